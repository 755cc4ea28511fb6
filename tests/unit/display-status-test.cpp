/*
 * Runs LVReadDisplayStatus against simulated rigs and compares the return code, the message and
 * the fields of the record. A table drives one parameterised test: each case edits a fresh desk
 * rig, which is then installed and read once. In that table canDisable is expected to be 1 only
 * where the panel is active, the lid reads open and at least one monitor is counted. The separate
 * tests cover what a table row cannot express, such as null or short buffers, one-time loading and
 * the limit on displays.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "backend/backend-internal.h"
#include "backend/lumenveil-backend.h"
#include "platform/rig/rig-model.h"
#include "support/rig-fixture.h"

namespace lv {
namespace {

using rig::Json;

// Shared by the three mirroring cases, which reach the same refusal through different rig fields.
// The comparison is exact, so a change of wording in the backend has to be repeated here.
constexpr const char* kMirrorMessage =
    "Set your monitor to an extended display in the rig before turning the built-in "
    "screen off.";

// One row of the table. A refusal and a filled record are not exclusive: the mirroring cases
// expect result 1 together with {1, 1, 1, 1, 0, 0}, while a failed display list leaves zeros and a
// lid of -1.
struct StatusCase {
    const char* name;
    std::function<void(Json&)> setup;
    // Matters only while no built-in panel is online. With the panel off, 1 is reported back as 1
    // and the unknown 9 stays 9, but 2 gives 0 because display 2 is an online monitor. With the
    // panel online, 7 is ignored and the ID is 1.
    std::uint32_t cachedID;
    // 0 for success and 1 for failure. Being unable to switch is not a failure: laptopAlone
    // returns 0 with canDisable 0.
    int result;
    DisplayStatus expected;  // builtinID, active, online, externalCount, lidClosed, canDisable
    const char* message;
};

// Leaves the panel's entry at index 0 and its framebuffer in place and clears just the two flags,
// so the monitor keeps index 1 and still counts.
void panelOff(Json& rig) {
    rig["displays"][0]["online"] = false;
    rig["displays"][0]["active"] = false;
}

// Returns a reference into the document, so a case can erase or overwrite an attribute in place.
// Index 1 is the monitor's framebuffer and 0 the panel's.
Json& productAttributes(Json& rig, std::size_t framebuffer) {
    return rig["framebuffers"][framebuffer]["properties"]["DisplayAttributes"]["ProductAttributes"];
}

// The rig starts as a laptop with one monitor (display 2, framebuffer 1) unless a case changes it.
const StatusCase kCases[] = {
    {"laptopAlone", [](Json& r) { rig::unplugAllMonitors(r); }, 0, 0, {1, 1, 1, 0, 0, 0}, ""},
    {"laptopWithMonitor", [](Json&) {}, 0, 0, {1, 1, 1, 1, 0, 1}, ""},
    {"lidClosed", [](Json& r) { r["rootDomain"]["AppleClamshellState"] = true; }, 0, 0,
     {1, 1, 1, 1, 1, 0}, ""},
    {"lidUnknownWithoutState", [](Json& r) { r["rootDomain"].erase("AppleClamshellState"); }, 0,
     0, {1, 1, 1, 1, -1, 0}, ""},
    {"lidUnknownWithoutRootDomain", [](Json& r) { r.erase("rootDomain"); }, 0, 0,
     {1, 1, 1, 1, -1, 0}, ""},
    {"lidNumberNonZeroIsClosed", [](Json& r) { r["rootDomain"]["AppleClamshellState"] = 5; }, 0,
     0, {1, 1, 1, 1, 1, 0}, ""},
    {"lidNumberZeroIsOpen", [](Json& r) { r["rootDomain"]["AppleClamshellState"] = 0; }, 0, 0,
     {1, 1, 1, 1, 0, 1}, ""},
    {"lidUnreadableNumberIsUnknown",
     [](Json& r) { r["rootDomain"]["AppleClamshellState"] = 0.5; }, 0, 0, {1, 1, 1, 1, -1, 0},
     ""},
    {"lidTextIsUnknown", [](Json& r) { r["rootDomain"]["AppleClamshellState"] = "open"; }, 0, 0,
     {1, 1, 1, 1, -1, 0}, ""},
    {"softwareMirrorFails", [](Json& r) { rig::setMirroring(r, true); }, 0, 1,
     {1, 1, 1, 1, 0, 0}, kMirrorMessage},
    {"mirrorsDisplayFails", [](Json& r) { r["displays"][1]["mirrorsDisplay"] = 1; }, 0, 1,
     {1, 1, 1, 1, 0, 0}, kMirrorMessage},
    {"hardwareMirrorFails", [](Json& r) { r["displays"][0]["inHWMirrorSet"] = true; }, 0, 1,
     {1, 1, 1, 1, 0, 0}, kMirrorMessage},
    {"panelOffRecognisedByCachedID", panelOff, 1, 0, {1, 0, 0, 1, 0, 0}, ""},
    {"panelOffWithoutCachedID", panelOff, 0, 0, {0, 0, 0, 1, 0, 0}, ""},
    {"cachedIDOfAnOnlineMonitorIsRejected", panelOff, 2, 0, {0, 0, 0, 1, 0, 0}, ""},
    {"cachedIDOfAnUnknownDisplayIsKept", panelOff, 9, 0, {9, 0, 0, 1, 0, 0}, ""},
    {"onlineBuiltinWinsOverCachedID", [](Json&) {}, 7, 0, {1, 1, 1, 1, 0, 1}, ""},
    {"monitorWithoutFramebufferNotCounted", [](Json& r) { r["framebuffers"].erase(1); }, 0, 0,
     {1, 1, 1, 0, 0, 0}, ""},
    {"missingProductIDNotCounted", [](Json& r) { productAttributes(r, 1).erase("ProductID"); },
     0, 0, {1, 1, 1, 0, 0, 0}, ""},
    {"zeroManufacturerNotCounted",
     [](Json& r) { productAttributes(r, 1)["LegacyManufacturerID"] = 0; }, 0, 0,
     {1, 1, 1, 0, 0, 0}, ""},
    {"textProductIDNotCounted", [](Json& r) { productAttributes(r, 1)["ProductID"] = "41156"; },
     0, 0, {1, 1, 1, 0, 0, 0}, ""},
    {"productAttributesNotADictionary",
     [](Json& r) { r["framebuffers"][1]["properties"]["DisplayAttributes"]["ProductAttributes"] = 3; },
     0, 0, {1, 1, 1, 0, 0, 0}, ""},
    {"serialMismatchNotCounted", [](Json& r) { productAttributes(r, 1)["SerialNumber"] = 42; },
     0, 0, {1, 1, 1, 0, 0, 0}, ""},
    {"serialZeroMatchesOnVendorAndModel",
     [](Json& r) { productAttributes(r, 1)["SerialNumber"] = 0; }, 0, 0, {1, 1, 1, 1, 0, 1},
     ""},
    {"absentSerialMatchesOnVendorAndModel",
     [](Json& r) { productAttributes(r, 1).erase("SerialNumber"); }, 0, 0, {1, 1, 1, 1, 0, 1},
     ""},
    {"panelNamedFramebufferNeverCounts",
     [](Json& r) { r["framebuffers"][1]["properties"]["IONameMatched"] = "disp0,other"; }, 0, 0,
     {1, 1, 1, 0, 0, 0}, ""},
    {"unnamedFramebufferCounts",
     [](Json& r) { r["framebuffers"][1]["properties"].erase("IONameMatched"); }, 0, 0,
     {1, 1, 1, 1, 0, 1}, ""},
    {"twoIdenticalMonitorsOneServiceCountTwice",
     [](Json& r) {
         rig::unplugAllMonitors(r);
         rig::plugMonitor(r, {.serial = 0u});
         // Adds a second display with the same zero serial but no framebuffer of its own. Both
         // displays match the single service on vendor and model, so the count is 2: displays are
         // counted, not services.
         rig::plugMonitor(r, {.serial = 0u, .framebuffer = false});
     },
     0, 0, {1, 1, 1, 2, 0, 1}, ""},
    {"twoServicesForOneMonitorCountOnce",
     [](Json& r) { r["framebuffers"].push_back(r["framebuffers"][1]); }, 0, 0,
     {1, 1, 1, 1, 0, 1}, ""},
    {"panelServiceMissingForbidsSwitching", [](Json& r) { r["framebuffers"].erase(0); }, 0, 0,
     {1, 1, 1, 1, 0, 0}, ""},
    {"registryMatchingFails", [](Json& r) { r["faults"]["matchServices"] = 3; }, 0, 0,
     {1, 1, 1, 0, 0, 0}, ""},
    {"notArm64", [](Json& r) { r["arm64"] = 0; }, 0, 1, {1, 1, 1, 1, 0, 0},
     "The rig describes a machine Lumenveil does not support (its arm64 is 0)."},
    {"arm64QueryFails", [](Json& r) { r["arm64"] = nullptr; }, 0, 1, {1, 1, 1, 1, 0, 0},
     "The rig describes a machine Lumenveil does not support (its arm64 is 0)."},
    {"architectureRefusalComesBeforeMirroring",
     [](Json& r) {
         // Both refusals apply at once, so the expected message reveals which check comes first.
         r["arm64"] = 0;
         rig::setMirroring(r, true);
     },
     0, 1, {1, 1, 1, 1, 0, 0}, "The rig describes a machine Lumenveil does not support (its arm64 is 0)."},
    {"configureEntryMissing", [](Json& r) { r["entries"]["SLSConfigureDisplayEnabled"] = false; },
     0, 1, {1, 1, 1, 1, 0, 0},
     "This rig version does not provide the display controls Lumenveil needs."},
    {"powerEntryMissing",
     [](Json& r) { r["entries"].erase("IOMobileFramebufferRequestPowerChange"); }, 0, 1,
     {1, 1, 1, 1, 0, 0},
     "This rig version does not provide the display controls Lumenveil needs."},
    {"getIDEntryIsOptional", [](Json& r) { r["entries"]["IOMobileFramebufferGetID"] = false; },
     0, 0, {1, 1, 1, 1, 0, 1}, ""},
    {"activeListFails", [](Json& r) { r["faults"]["activeList"] = 1001; }, 0, 1,
     {0, 0, 0, 0, -1, 0}, "Cannot read active displays (rig error 1001)."},
    {"onlineListFails", [](Json& r) { r["faults"]["onlineList"] = 7; }, 0, 1,
     {0, 0, 0, 0, -1, 0}, "Cannot read connected displays (rig error 7)."},
};

class DisplayStatusTest : public ::testing::TestWithParam<StatusCase> {};

// The rig is edited before it is installed, and the status is read once per case.
TEST_P(DisplayStatusTest, ReadsTheRig) {
    const StatusCase& c = GetParam();
    Json document = rig::deskRig();
    c.setup(document);
    test::InstalledRig installed(document);

    DisplayStatus status{};
    char message[1024];
    // Filling the buffer with a non-zero byte makes the empty message of a successful case
    // meaningful: the comparison with "" passes only if the call itself wrote a terminator at the
    // start.
    std::memset(message, 'x', sizeof message);
    int result = LVReadDisplayStatus(c.cachedID, &status, message, sizeof message);

    EXPECT_EQ(result, c.result);
    EXPECT_STREQ(message, c.message);
    EXPECT_EQ(status.builtinID, c.expected.builtinID);
    EXPECT_EQ(status.builtinActive, c.expected.builtinActive);
    EXPECT_EQ(status.builtinOnline, c.expected.builtinOnline);
    EXPECT_EQ(status.externalCount, c.expected.externalCount);
    EXPECT_EQ(status.lidClosed, c.expected.lidClosed);
    EXPECT_EQ(status.canDisable, c.expected.canDisable);
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, so each new row needs a distinct name of that form.
INSTANTIATE_TEST_SUITE_P(Cases, DisplayStatusTest, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Counts how often the interface tables are asked for.
class CountingStack : public rig::RigDisplayStack {
public:
    CountingStack() : RigDisplayStack(rig::memoryRig(rig::deskRig())) {}
    // Still forwards to the rig after counting, so the load sees the real value and can succeed.
    int readArm64Flag(std::int32_t& value) override {
        ++loads;
        return RigDisplayStack::readArm64Flag(value);
    }
    // Public so that the test can read it directly between calls.
    int loads = 0;
};

// The same stack serves all three calls, so the counter tells the whole story: 0 after the refused
// call, then 1 after two successful reads.
TEST(DisplayStatusCalls, NullDestinationFailsBeforeLoadingAnything) {
    CountingStack stack;
    installDisplayStack(&stack);
    char message[1024];
    EXPECT_EQ(LVReadDisplayStatus(0, nullptr, message, sizeof message), 1);
    EXPECT_STREQ(message, "No destination was supplied for display status.");
    EXPECT_EQ(stack.loads, 0);

    DisplayStatus status{};
    EXPECT_EQ(LVReadDisplayStatus(0, &status, message, sizeof message), 0);
    EXPECT_EQ(LVReadDisplayStatus(0, &status, message, sizeof message), 0);
    EXPECT_EQ(stack.loads, 1) << "the interface tables load once";
    // The stack is a local object installed by raw pointer, so it must be uninstalled before it
    // goes out of scope. The checks above are EXPECT, not ASSERT, so a failed one still reaches
    // this line.
    installDisplayStack(nullptr);
}

// Mirroring makes both reads fail, so there is a message that could be written. Without it, an
// untouched buffer would prove little.
TEST(DisplayStatusCalls, NoBufferOrZeroSizeWritesNothing) {
    Json document = rig::deskRig();
    rig::setMirroring(document, true);
    test::InstalledRig installed(document);
    DisplayStatus status{};
    char message[8] = "intact";
    EXPECT_EQ(LVReadDisplayStatus(0, &status, message, 0), 1);
    EXPECT_STREQ(message, "intact");
    EXPECT_EQ(LVReadDisplayStatus(0, &status, nullptr, 1024), 1);
    EXPECT_EQ(status.externalCount, 1) << "the record is still filled";
}

// The terminator counts towards the size: 10 bytes hold nine characters, "Cannot re", and 1024
// bytes hold 1023 of the 2000 letters.
TEST(DisplayStatusCalls, MessagesAreCutToTheBufferAndTerminated) {
    char small[10];
    backend::fail(small, sizeof small, "%s", "Cannot read active displays.");
    EXPECT_STREQ(small, "Cannot re");

    std::string longText(2000, 'a');
    char full[1024];
    backend::fail(full, sizeof full, "%s", longText.c_str());
    EXPECT_EQ(std::strlen(full), 1023u);
}

TEST(DisplayStatusCalls, OnlyTheFirst64DisplaysAreSeen) {
    Json document = rig::laptopRig();
    for (int i = 0; i < 70; ++i) {
        // Only the first monitor brings a framebuffer. The zero serials let the others match that
        // one service, so the limit on displays, not a lack of services, decides the count: 71
        // displays are present, 64 are seen and 63 of those are monitors.
        rig::plugMonitor(document, {.serial = 0u, .framebuffer = i == 0});
    }
    test::InstalledRig installed(document);
    DisplayStatus status{};
    // Asserted because the count below means nothing if the read failed.
    ASSERT_EQ(LVReadDisplayStatus(0, &status, nullptr, 0), 0);
    EXPECT_EQ(status.externalCount, 63) << "the panel takes one of the 64 places";
}

TEST(DisplayStatusCalls, BackendVersion) {
    EXPECT_STREQ(LVBackendVersion(), "Lumenveil simulated display backend 1");
}

}  // namespace
}  // namespace lv
