// Drives DdcBrightness as a display stack does, one step per argument, printing each result on
// a line of its own:
//
//   ddc-brightness-driver [--memory FILE] [--edid HEX] [--connector NAME] [--timed] STEP...
//   STEP: can | get | set:VALUE | press:up|down[-fine] | changed | bus | library
//
// "can 0", "get 0 0.500", "set 0", "bus 3", or for an error "get 6 <sentence>". A press reads
// the level, steps it as a brightness key does (Shift+Alt: -fine) and sets it, then reads it
// again: "press 0 0.560". The EDID is
// the testbed's monitor unless --edid names another, on the output --connector names ("DP-1")
// when given; --memory keeps the session memory in FILE;
// --timed ends each line with the step's time in milliseconds, for bench/ddc-brightness.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "brightness/brightness-key-input.h"
#include "platform/linux/ddc-brightness.h"
#include "support/edid-builder.h"

namespace {

class FileMemory : public lv::SessionMemory {
public:
    explicit FileMemory(std::string path) : path_(std::move(path)) {}
    std::optional<std::string> load() override {
        std::ifstream in(path_);
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool save(const std::string& content) override {
        std::ofstream out(path_, std::ios::trunc);
        out << content;
        return static_cast<bool>(out);
    }
    void forget() override { std::remove(path_.c_str()); }

private:
    std::string path_;
};

std::vector<std::uint8_t> fromHex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    std::shared_ptr<lv::SessionMemory> memory;
    std::vector<std::uint8_t> edid =
        lv::test::composeEdid({"LVT", 0x2201, 7001, std::string("Lumen Test")});
    std::vector<std::string> steps;
    std::string connector;
    bool timed = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--memory" && i + 1 < argc) {
            memory = std::make_shared<FileMemory>(argv[++i]);
        } else if (argument == "--timed") {
            timed = true;
        } else if (argument == "--connector" && i + 1 < argc) {
            connector = argv[++i];
        } else if (argument == "--edid" && i + 1 < argc) {
            edid = fromHex(argv[++i]);
        } else {
            steps.push_back(argument);
        }
    }
    lv::DdcBrightness brightness(memory);
    const lv::MonitorRef monitor{edid, connector};
    auto started = std::chrono::steady_clock::now();
    auto report = [&](const std::string& step, std::int32_t error, std::string rest) {
        if (timed) {
            std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - started;
            rest += " " + std::to_string(took.count());
        }
        if (error == 0) {
            std::printf("%s 0%s\n", step.c_str(), rest.c_str());
        } else {
            std::printf("%s %d %s\n", step.c_str(), error, brightness.describe(error).c_str());
        }
        std::fflush(stdout);
    };
    for (const std::string& step : steps) {
        started = std::chrono::steady_clock::now();
        if (step == "can") {
            report(step, brightness.canChange(monitor), "");
        } else if (step == "get") {
            float value = 0;
            std::int32_t error = brightness.get(monitor, value);
            char text[32];
            std::snprintf(text, sizeof text, " %.3f", static_cast<double>(value));
            report(step, error, text);
        } else if (step.rfind("set:", 0) == 0) {
            report("set", brightness.set(monitor, std::stof(step.substr(4))), "");
        } else if (step.rfind("press:", 0) == 0) {
            const std::string key = step.substr(6);
            const lv::BrightnessKeyInput input{key.rfind("up", 0) == 0 ? 1 : -1, true,
                                               key.ends_with("-fine")};
            float level = 0;
            std::int32_t error = brightness.get(monitor, level);
            if (error == 0) error = brightness.set(monitor, input.applying(level));
            if (error == 0) error = brightness.get(monitor, level);
            char text[32];
            std::snprintf(text, sizeof text, " %.4f", static_cast<double>(level));
            report("press", error, text);
        } else if (step == "changed") {
            brightness.displaysChanged();
            report(step, 0, "");
        } else if (step == "bus") {
            report(step, 0, " " + std::to_string(brightness.busOf(monitor)));
        } else if (step == "library") {
            // Whether this process has loaded libddcutil (and so paid for its detection).
            std::ifstream maps("/proc/self/maps");
            std::stringstream text;
            text << maps.rdbuf();
            bool loaded = text.str().find("libddcutil") != std::string::npos;
            report(step, 0, loaded ? " loaded" : " not loaded");
        } else {
            std::fprintf(stderr, "ddc-brightness-driver: unknown step %s.\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
