#pragma once

// The simulated display hardware as a JSON document. A document looks like this (every field
// may be changed with `lumenveil-rig set`):
//
//   arm64          the hw.optional.arm64 answer; null makes the query fail
//   entries        private entry name -> present (true/false)
//   displays[]     id, name, builtin, online, active, main, vendor, model, serial,
//                  mirrorsDisplay, inMirrorSet, inHWMirrorSet, brightness, canChangeBrightness;
//                  a display is in the active list only when it is both online and active
//   framebuffers[] display (the rig's link to its display), properties (the registry tree:
//                  IONameMatched, DisplayAttributes.ProductAttributes, IOPowerManagement)
//   rootDomain     the power root domain's properties (AppleClamshellState), or null for none
//   sleeping       system sleep state
//   delays         topologyMs, powerMs: how long a change takes to show; null = never
//   faults         forced results of calls, by call name (see rig-display-stack.cpp)
//   pending        changes waiting for their deadline on the shared clock
//   powerOnRequests  how many times a panel was asked to power on (each switch-on asks once,
//                  and again only when the first request is not seen to work)
//
// Numbers must fit what the stack reads them as, or no process can read the rig: IDs, vendor,
// model and serial 0...4294967295, call results (faults, canChangeBrightness, arm64) 32-bit
// signed, delays null or 0...10^15 ms, atMs 64-bit signed, brightness any number a 32-bit float
// holds or a string for a reading that is not a number. Whole numbers may be written 1e3.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lv::rig {

using Json = nlohmann::json;

// Milliseconds on a clock that every process of this boot shares.
std::int64_t nowMs();

Json laptopRig();
Json deskRig();  // the laptop with one external monitor

struct MonitorOptions {
    std::optional<std::uint32_t> vendor{};
    std::optional<std::uint32_t> model{};
    std::optional<std::uint32_t> serial{};
    std::optional<std::string> name{};
    bool framebuffer = true;
    bool main = false;
};

// Connects an active external monitor and returns its display ID.
std::uint32_t plugMonitor(Json& rig, const MonitorOptions& options);
// Disconnects one display with its framebuffers; false when the ID names no external monitor.
bool unplugMonitor(Json& rig, std::uint32_t id);
void unplugAllMonitors(Json& rig);

Json* findDisplay(Json& rig, std::uint32_t id);
const Json* findDisplay(const Json& rig, std::uint32_t id);
Json* builtinDisplay(Json& rig);

// Mirrors the panel and the first monitor (software mirror set); false when either is missing.
bool setMirroring(Json& rig, bool on);

// Schedules a change after the rig's delay for its kind ("topology" or "power"), or applies
// it at once when the delay is 0. A null delay means the change never shows.
void scheduleChange(Json& rig, const std::string& kind, std::uint32_t display, bool enabled);

// Applies every pending change whose deadline has passed, in order.
void resolvePending(Json& rig, std::int64_t now);

// Why no process can read the rig: the first number the rig's readers would take that is not a
// number of the kind they read, or out of its range ("the field delays.topologyMs must be
// ..."); nothing for a rig that reads safely. Fields that are absent take their defaults, and
// the registry properties under framebuffers.N.properties may hold anything.
std::optional<std::string> rigProblem(const Json& rig);

// Reads, sets and removes a field by dotted path ("displays.0.active"); numbers index arrays.
// Setting creates missing objects on the way. False with a sentence on a bad path.
bool setPath(Json& rig, const std::string& path, Json value, std::string& error);
bool unsetPath(Json& rig, const std::string& path, std::string& error);

}  // namespace lv::rig
