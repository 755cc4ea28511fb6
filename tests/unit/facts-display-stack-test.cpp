// The backend's status read over a real stack's facts: what each desk situation must give.

#include "platform/linux/facts-display-stack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/lumenveil-backend.h"

namespace lv {
namespace {

// These words reach the expected strings below: the first is the backend's version, "TestOS"
// stands in the read-error and missing-brightness sentences, and "your display settings" in the
// mirror message. Changing one here means changing those strings too.
const StackWords kWords{"Test display backend 1", "TestOS", "The test server",
                        "your display settings", "laptop"};

// A desk held in plain fields, which a test fills in before it hands the table to a stack. Reads
// return the fields as they stand at that moment, so a switched output shows its new state at the
// next read.
class FactsTable : public DisplayFactsSource {
public:
    std::optional<DisplayFacts> read(std::int32_t& error) override {
        // A non-zero readError wins over whatever facts are set. On success error is left
        // untouched.
        if (readError != 0) {
            error = readError;
            return std::nullopt;
        }
        return facts;
    }
    // As a display server does: the next read shows the change.
    std::int32_t setOutputLit(DisplayID output, bool lit) override {
        // The request is recorded before any match is looked for, and an unknown id still returns
        // 0. A refusal of an unknown output therefore has to come from the stack.
        changes.emplace_back(output, lit);
        for (OutputFacts& shown : facts.outputs) {
            if (shown.id == output) shown.lit = lit;
        }
        return 0;
    }
    const StackWords& words() const override { return kWords; }

    DisplayFacts facts;
    std::int32_t readError = 0;
    std::vector<std::pair<DisplayID, bool>> changes;
};

// A lit, primary built-in panel, 1920x1080 on CRTC 60. Cases start from this and change only the
// fields they are about.
OutputFacts panel() {
    OutputFacts output;
    output.id = 70;
    output.name = "eDP-1";
    output.connected = output.builtin = output.lit = true;
    output.vendor = 0x09e5;  // BOE
    output.product = 0x08df;
    output.crtc = 60;
    output.width = 1920;
    output.height = 1080;
    output.primary = true;
    return output;
}

// A lit external monitor with a CRTC of its own and a full EDID identity, so that it counts as a
// real monitor until a case takes something away.
OutputFacts monitor() {
    OutputFacts output;
    output.id = 71;
    output.name = "HDMI-1";
    output.connected = output.lit = true;
    output.vendor = 0x10ac;  // DEL
    output.product = 0xa0c4;
    output.serial = 0x4c4b3030;
    output.crtc = 61;
    // The panel is 1920 wide, so the monitor begins exactly at its right edge. The mirror cases
    // move it back to 0.
    output.x = 1920;
    output.width = 2560;
    output.height = 1440;
    return output;
}

// Installs a stack for one test, and leaves none behind it.
struct Installed {
    // The stack is installed by plain pointer, so declare this after the stack: locals are
    // destroyed in reverse order, and the pointer is cleared before the stack goes.
    explicit Installed(DisplayStack& stack) { installDisplayStack(&stack); }
    ~Installed() { installDisplayStack(nullptr); }
};

struct StatusCase {
    const char* name;
    // Changes the default desk before the stack is built. The lid is 0 for open, 1 for closed and
    // -1 for unknown.
    std::function<void(DisplayFacts&, OutputOverrides&, int& lid)> setup;
    int result;
    DisplayStatus expected;  // builtinID, active, online, externalCount, lidClosed, canDisable
    const char* message;
};

// GoogleTest finds this by its name and argument type, and prints the case's name instead of a
// dump of the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

// Compared as a whole, including the "your display settings" that comes from kWords.
constexpr const char* kMirrorMessage =
    "Set your monitor to an extended display in your display settings before turning the "
    "built-in screen off.";

// Each setup starts from a lit panel and a lit monitor side by side with the lid open, which gives
// {70, 1, 1, 1, 0, 1}. The last number, canDisable, stays 1 only while the panel is lit, an
// external monitor counts, the lid is known to be open and nothing is mirrored.
const StatusCase kCases[] = {
    {"panelAlone",
     [](DisplayFacts& f, OutputOverrides&, int&) { f.outputs.pop_back(); },
     0,
     {70, 1, 1, 0, 0, 0},
     ""},
    {"panelAndMonitor", [](DisplayFacts&, OutputOverrides&, int&) {}, 0, {70, 1, 1, 1, 0, 1}, ""},
    {"monitorWithoutEdidIsNoMonitor",
     [](DisplayFacts& f, OutputOverrides&, int&) { f.outputs[1].vendor.reset(); },
     0,
     {70, 1, 1, 0, 0, 0},
     ""},
    {"physicalOutputNamesCountAMonitorWithoutEdid",
     [](DisplayFacts& f, OutputOverrides& o, int&) {
         // The same missing vendor gives a count of 0 in "monitorWithoutEdidIsNoMonitor"; naming
         // the connector as physical brings it back to 1.
         f.outputs[1].vendor.reset();
         o.physicalNames = {"HDMI-1"};
     },
     0,
     {70, 1, 1, 1, 0, 1},
     ""},
    {"productCodeZeroStillCounts",
     [](DisplayFacts& f, OutputOverrides&, int&) { f.outputs[1].product = 0; },
     0,
     {70, 1, 1, 1, 0, 1},
     ""},
    {"builtinOutputNameOverridesTheGuess",
     [](DisplayFacts& f, OutputOverrides& o, int&) {
         // Both built-in flags point the wrong way here, so only the name can give 70 as the panel
         // and leave 71 as the one external monitor.
         f.outputs[0].builtin = false;
         f.outputs[0].name = "DP-3";
         f.outputs[1].builtin = true;  // firmware calling the monitor a panel
         o.builtinName = "DP-3";
     },
     0,
     {70, 1, 1, 1, 0, 1},
     ""},
    {"panelSwitchedOff",
     [](DisplayFacts& f, OutputOverrides&, int&) { f.outputs[0].lit = false; },
     0,
     {70, 0, 1, 1, 0, 0},
     ""},
    {"unpluggedMonitorWithItsCrtcStillLit",
     [](DisplayFacts& f, OutputOverrides&, int&) {
         // The output stays lit and keeps its CRTC; being unconnected must be enough to drop the
         // count to 0 and to keep the mirror message away.
         f.outputs[1].connected = false;
         f.outputs[1].x = 0;  // even where it would mirror the panel
     },
     0,
     {70, 1, 1, 0, 0, 0},
     ""},
    {"lidClosed",
     [](DisplayFacts&, OutputOverrides&, int& lid) { lid = 1; },
     0,
     {70, 1, 1, 1, 1, 0},
     ""},
    {"lidUnknown",
     [](DisplayFacts&, OutputOverrides&, int& lid) { lid = -1; },
     0,
     {70, 1, 1, 1, -1, 0},
     ""},
    {"hardwareMirror",
     [](DisplayFacts& f, OutputOverrides&, int&) {
         // Both outputs now share CRTC 60 as well as the same rectangle. The result is 1, yet the
         // status is still filled in and compared.
         f.outputs[1].crtc = 60;
         f.outputs[1].x = 0;
         f.outputs[1].width = 1920;
         f.outputs[1].height = 1080;
     },
     1,
     {70, 1, 1, 1, 0, 0},
     kMirrorMessage},
    {"softwareMirror",
     [](DisplayFacts& f, OutputOverrides&, int&) {
         // The CRTCs stay apart, 60 and 61, so only the equal position and size give the mirror
         // away.
         f.outputs[1].x = 0;
         f.outputs[1].width = 1920;
         f.outputs[1].height = 1080;
     },
     1,
     {70, 1, 1, 1, 0, 0},
     kMirrorMessage},
    {"sameSizeSideBySideIsNoMirror",
     [](DisplayFacts& f, OutputOverrides&, int&) {
         // The monitor keeps x = 1920, so the two equal rectangles touch without overlapping:
         // columns 0 to 1919 and 1920 to 3839.
         f.outputs[1].width = 1920;
         f.outputs[1].height = 1080;
     },
     0,
     {70, 1, 1, 1, 0, 1},
     ""},
};

class FactsStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(FactsStatusTest, ReadsTheDesk) {
    const StatusCase& c = GetParam();
    auto table = std::make_unique<FactsTable>();
    // The setups address the panel as outputs[0] and the monitor as outputs[1], so this order
    // matters.
    table->facts.outputs = {panel(), monitor()};
    OutputOverrides overrides;
    int lid = 0;
    // Has to run before the stack is built, because the table is moved into it and the overrides
    // are passed to it there.
    c.setup(table->facts, overrides, lid);
    FactsDisplayStack stack(
        std::move(table), [&lid] { return lid; }, overrides);
    Installed installed(stack);

    DisplayStatus status{};
    char message[512];
    EXPECT_EQ(LVReadDisplayStatus(0, &status, message, sizeof message), c.result);
    EXPECT_STREQ(message, c.message);
    const DisplayStatus& e = c.expected;
    EXPECT_EQ(status.builtinID, e.builtinID);
    EXPECT_EQ(status.builtinActive, e.builtinActive);
    EXPECT_EQ(status.builtinOnline, e.builtinOnline);
    EXPECT_EQ(status.externalCount, e.externalCount);
    EXPECT_EQ(status.lidClosed, e.lidClosed);
    EXPECT_EQ(status.canDisable, e.canDisable);
    EXPECT_STREQ(LVBackendVersion(), "Test display backend 1");
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// a new case needs a name without spaces.
INSTANTIATE_TEST_SUITE_P(Desks, FactsStatusTest, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(FactsDisplayStackTest, AReadErrorIsTheServersErrorInTheStacksWords) {
    auto table = std::make_unique<FactsTable>();
    // The table hands this number out instead of facts, and the sentence must carry it next to the
    // "TestOS" of kWords.
    table->readError = 1002;
    FactsDisplayStack stack(std::move(table), [] { return 0; }, {});
    Installed installed(stack);
    DisplayStatus status{};
    char message[512];
    EXPECT_EQ(LVReadDisplayStatus(0, &status, message, sizeof message), 1);
    EXPECT_STREQ(message, "Cannot read active displays (TestOS error 1002).");
}

TEST(FactsDisplayStackTest, MainDisplayIsTheLitPrimaryElseTheFirstActive) {
    struct Case {
        bool panelPrimary, monitorPrimary, monitorLit;
        DisplayID main;
    };
    // In turn: the lit primary panel, the lit primary monitor, a dark primary that gives way to
    // the panel, and no primary at all, where the first lit output is taken.
    for (Case c : {Case{true, false, true, 70}, Case{false, true, true, 71},
                   Case{false, true, false, 70}, Case{false, false, true, 70}}) {
        auto table = std::make_unique<FactsTable>();
        table->facts.outputs = {panel(), monitor()};
        table->facts.outputs[0].primary = c.panelPrimary;
        table->facts.outputs[1].primary = c.monitorPrimary;
        table->facts.outputs[1].lit = c.monitorLit;
        FactsDisplayStack stack(std::move(table), [] { return 0; }, {});
        EXPECT_EQ(stack.mainDisplay(), c.main);
    }
}

TEST(FactsDisplayStackTest, TopologyAndPowerChangesLightOrDarkenThePanelsOutput) {
    auto table = std::make_unique<FactsTable>();
    // Taken before the move. Moving the unique_ptr passes on the pointer and not the object, so
    // this reference still reaches the table the stack works on.
    FactsTable& facts = *table;
    facts.facts.outputs = {panel(), monitor()};
    FactsDisplayStack stack(std::move(table), [] { return 0; }, {});
    ConfigRef config = 0;
    ASSERT_EQ(stack.beginDisplayConfiguration(config), 0);
    ASSERT_EQ(stack.configureDisplayEnabled(config, 70, false), 0);
    EXPECT_NE(stack.configureDisplayEnabled(config, 99, false), 0);  // no such output
    ASSERT_EQ(stack.completeDisplayConfigurationForSession(config), 0);

    ServiceIterator services;
    ASSERT_EQ(stack.matchFramebufferServices(services), 0);
    ServiceRef first = stack.nextService(services);
    const char* name[] = {"IONameMatched"};
    // The name ends in the connector name from panel(), which ties the service to that output.
    EXPECT_STREQ(stack.serviceProperty(first, name).text, "disp0,eDP-1");
    FramebufferHandle handle = 0;
    ASSERT_EQ(stack.framebufferOpen(first, handle), 0);
    // The panel was darkened by the configuration above; power state 1 has to light it again.
    ASSERT_EQ(stack.framebufferRequestPowerChange(handle, 1), 0);
    DisplayID id = 0;
    ASSERT_EQ(stack.framebufferGetID(handle, id), 0);
    EXPECT_EQ(id, 70u);
    using Change = std::pair<DisplayID, bool>;
    // An exact match of the list checks the order, off and then on, and that the refused output 99
    // never reached the table.
    EXPECT_EQ(facts.changes, (std::vector<Change>{{70, false}, {70, true}}));
}

// A monitor's brightness as a DDC/CI implementation would answer, by EDID.
class FakeBrightness : public MonitorBrightness {
public:
    // Notes which monitor was asked for before it answers, so the test can check the EDID and
    // connector even when the answer is a refusal.
    std::int32_t canChange(const MonitorRef& monitor) override {
        seen.assign(monitor.edid.begin(), monitor.edid.end());
        seenConnector = monitor.connector;
        return canChangeError;
    }
    // The value is written even when an error is returned, so a caller has to go by the error.
    std::int32_t get(const MonitorRef&, float& value) override {
        value = level;
        return readError;
    }
    std::int32_t set(const MonitorRef&, float value) override {
        level = value;
        return 0;
    }
    void displaysChanged() override { ++changes; }
    // The number in the sentence shows which call failed: 7 is set for canChange and 9 for get.
    std::string describe(std::int32_t error) const override {
        return "Reason " + std::to_string(error) + ".";
    }

    std::int32_t canChangeError = 0;
    std::int32_t readError = 0;
    float level = 0.25f;
    std::vector<std::uint8_t> seen;
    std::string seenConnector;
    int changes = 0;
};

TEST(FactsDisplayStackTest, BrightnessGoesToTheMonitorFoundByItsEdidWithItsOwnSentences) {
    struct Case {
        const char* name;
        std::int32_t canChangeError, readError;
        int result;
        const char* message;
    };
    const Case cases[] = {
        {"reads", 0, 0, 0, ""},
        {"cannotChange", 7, 0, 1, "Reason 7."},
        {"readFails", 0, 9, 1, "Reason 9."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = std::make_unique<FactsTable>();
        table->facts.outputs = {panel(), monitor()};
        table->facts.outputs[0].lit = false;  // brightness is redirected while the panel is off
        table->facts.outputs[1].edid = {0x00, 0xff, 0x42};
        // Shared, because the test looks at what the fake recorded after the stack has been given
        // it.
        auto brightness = std::make_shared<FakeBrightness>();
        brightness->canChangeError = c.canChangeError;
        brightness->readError = c.readError;
        FactsDisplayStack stack(
            std::move(table), [] { return 0; }, {}, brightness);
        Installed installed(stack);
        // A value the fake does not return, so 0.25 can only have come from its level.
        float value = -1;
        char message[512];
        EXPECT_EQ(LVReadExternalBrightness(71, &value, message, sizeof message), c.result);
        EXPECT_STREQ(message, c.message);
        if (c.result == 0) {
            EXPECT_FLOAT_EQ(value, 0.25f);
        }
        EXPECT_EQ(brightness->seen, (std::vector<std::uint8_t>{0x00, 0xff, 0x42}));
        EXPECT_EQ(brightness->seenConnector, "HDMI-1") << "its connector with it";
        EXPECT_EQ(brightness->changes, 1) << "the first read finds the monitors";
    }
}

TEST(FactsDisplayStackTest, WithoutDdcTheBrightnessEntriesAreMissing) {
    auto table = std::make_unique<FactsTable>();
    table->facts.outputs = {panel(), monitor()};
    table->facts.outputs[0].lit = false;
    // No brightness object is passed, which sets this desk apart from the "reads" case above and
    // must end in a sentence of the stack's own.
    FactsDisplayStack stack(std::move(table), [] { return 0; }, {});
    Installed installed(stack);
    float value = -1;
    char message[512];
    EXPECT_EQ(LVReadExternalBrightness(71, &value, message, sizeof message), 1);
    EXPECT_STREQ(message,
                 "Native monitor brightness controls are unavailable on this TestOS version.");
}

}  // namespace
}  // namespace lv
