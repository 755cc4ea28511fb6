/*
 * Checks a simulated display setup kept as one JSON document, with displays, framebuffers, delays,
 * faults and pending changes. Some helpers edit the document directly; an installed rig answers
 * display stack calls from it, and a rig file source loads and updates it on disk. A delayed
 * change waits in the pending list until resolvePending is given a time past its due time.
 * rigProblem names a field whose value is out of range, and both the display stack and the file
 * source refuse such a document.
 */
#include <gtest/gtest.h>

#include "backend/display-stack.h"
#include "platform/rig/rig-display-stack.h"
#include "platform/rig/rig-model.h"
#include "platform/rig/rig-store.h"
#include "support/rig-fixture.h"
#include "support/temporary-folder.h"

namespace lv {
namespace {

using rig::Json;

TEST(RigModel, SetAndUnsetByDottedPath) {
    Json document = rig::deskRig();
    std::string error;
    // A number in the path indexes a list from zero, so displays.1 is the second display, whatever
    // its id.
    EXPECT_TRUE(rig::setPath(document, "displays.1.active", false, error));
    EXPECT_EQ(document["displays"][1]["active"], false);
    EXPECT_TRUE(rig::setPath(document, "faults.activeList", 1000, error));
    EXPECT_TRUE(rig::setPath(document, "rootDomain.deep.er", "x", error)) << "creates objects";
    EXPECT_EQ(document["rootDomain"]["deep"]["er"], "x");
    EXPECT_TRUE(rig::unsetPath(document, "framebuffers.1.properties.DisplayAttributes", error));
    EXPECT_FALSE(document["framebuffers"][1]["properties"].contains("DisplayAttributes"));

    struct Bad {
        const char* path;
        bool set;
    };
    // In order: an index past the end, a name where a list needs an index, a step into a plain
    // value, a key to remove that is not there, and a list entry to remove that is not there.
    for (const Bad& bad : {Bad{"displays.9.active", true}, Bad{"displays.x.active", true},
                           Bad{"arm64.x", true}, Bad{"nothing.here", false},
                           Bad{"displays.5", false}}) {
        error.clear();
        // The copy shows that a refused path changes nothing, not even by leaving behind objects
        // created on the way.
        Json before = document;
        bool ok = bad.set ? rig::setPath(document, bad.path, 1, error)
                          : rig::unsetPath(document, bad.path, error);
        EXPECT_FALSE(ok) << bad.path;
        EXPECT_FALSE(error.empty()) << bad.path;
        EXPECT_EQ(document, before) << bad.path;
    }
}

TEST(RigModel, PlugAndUnplugKeepDisplaysAndFramebuffersTogether) {
    Json document = rig::laptopRig();
    std::uint32_t first = rig::plugMonitor(document, {.vendor = 9u, .model = 8u, .serial = 7u});
    // This monitor has no framebuffer, so the rig now has three displays but two framebuffers.
    // Code that pairs the two lists by position would go wrong here.
    std::uint32_t second = rig::plugMonitor(document, {.framebuffer = false, .main = true});
    EXPECT_NE(first, second);
    EXPECT_EQ(document["framebuffers"].size(), 2u);
    // The monitor's model number has to reappear as the ProductID of its framebuffer.
    EXPECT_EQ(document["framebuffers"][1]["properties"]["DisplayAttributes"]["ProductAttributes"]
                      ["ProductID"],
              8);
    EXPECT_EQ(document["displays"][0]["main"], false) << "--main takes the main role";

    // Both ids are refused, for different reasons: 1 exists but is the built-in panel, and 99 does
    // not exist.
    EXPECT_FALSE(rig::unplugMonitor(document, 1)) << "the panel is not a monitor";
    EXPECT_FALSE(rig::unplugMonitor(document, 99));
    EXPECT_TRUE(rig::unplugMonitor(document, first));
    // Unplugging the first monitor takes its framebuffer along, from two down to one.
    EXPECT_EQ(document["framebuffers"].size(), 1u);
    rig::unplugAllMonitors(document);
    EXPECT_EQ(document["displays"].size(), 1u);
}

TEST(RigModel, ChangesShowAfterTheirDelayOrNever) {
    Json document = rig::deskRig();
    // A number is the wait in milliseconds; null means the change never shows, so scheduleChange
    // drops it.
    document["delays"] = {{"topologyMs", 5000}, {"powerMs", nullptr}};
    rig::scheduleChange(document, "topology", 1, false);
    rig::scheduleChange(document, "power", 1, false);
    ASSERT_EQ(document["pending"].size(), 1u) << "a change that never shows is not queued";

    rig::resolvePending(document, rig::nowMs());
    EXPECT_EQ(document["displays"][0]["active"], true) << "not yet";
    // The time is passed in, so the test need not sleep. The change was scheduled before this
    // call, which puts the present plus 5001 ms past its due time of scheduling plus 5000.
    rig::resolvePending(document, rig::nowMs() + 5001);
    EXPECT_EQ(document["displays"][0]["active"], false);
    // The two kinds touch different fields: topology clears active and leaves online alone, while
    // power clears online.
    EXPECT_EQ(document["displays"][0]["online"], true) << "the power change never shows";
    EXPECT_TRUE(document["pending"].empty());

    document["delays"]["powerMs"] = 0;
    rig::scheduleChange(document, "power", 1, false);
    // No resolvePending comes in between, so a delay of 0 has to take effect inside
    // scheduleChange. The framebuffer's power state follows the display.
    EXPECT_EQ(document["displays"][0]["online"], false) << "no delay applies at once";
    EXPECT_EQ(document["framebuffers"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"],
              0);
}

TEST(RigDisplayStack, TransactionsChangeTheTopologyOnlyWhenCompleted) {
    Json document = rig::deskRig();
    // Without a delay, the completed change is visible to the very next list call.
    document["delays"]["topologyMs"] = 0;
    test::InstalledRig installed(document);
    DisplayStack& stack = installed.stack();
    DisplayID ids[64];
    std::uint32_t count = 0;

    ConfigRef cancelled = 0;
    ASSERT_EQ(stack.beginDisplayConfiguration(cancelled), 0);
    ASSERT_EQ(stack.configureDisplayEnabled(cancelled, 1, false), 0);
    ASSERT_EQ(stack.cancelDisplayConfiguration(cancelled), 0);
    // The cancelled transaction had switched display 1 off, yet both displays are still listed.
    ASSERT_EQ(stack.activeDisplayList(64, ids, count), 0);
    EXPECT_EQ(count, 2u);

    ConfigRef config = 0;
    ASSERT_EQ(stack.beginDisplayConfiguration(config), 0);
    // The unknown id is refused without spoiling the transaction: the next call uses the same
    // reference, and its change is the one that takes effect.
    EXPECT_EQ(stack.configureDisplayEnabled(config, 99, false), 1001) << "unknown display";
    ASSERT_EQ(stack.configureDisplayEnabled(config, 1, false), 0);
    ASSERT_EQ(stack.completeDisplayConfigurationForSession(config), 0);
    ASSERT_EQ(stack.activeDisplayList(64, ids, count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 2u);
}

TEST(RigDisplayStack, MapsDisplaysToToolkitScreensByTheirPlaceInTheRig) {
    Json document = rig::deskRig();
    std::uint32_t studio = rig::plugMonitor(document, {.name = std::string("Studio")});
    test::InstalledRig installed(document);
    std::optional<ToolkitScreen> screen = installed.stack().toolkitScreen(studio);
    ASSERT_TRUE(screen);
    // The index is the place in the displays list, not the id: the desk rig has two displays, so
    // the plugged one comes third, at index 2. Display 1 is at index 0, and an unknown id gives no
    // screen.
    EXPECT_EQ(screen->index, 2);
    EXPECT_EQ(screen->name, "Studio");
    EXPECT_EQ(installed.stack().toolkitScreen(1)->index, 0);
    EXPECT_FALSE(installed.stack().toolkitScreen(99));
}

TEST(RigDisplayStack, ReportsRegistryProperties) {
    Json document = rig::deskRig();
    auto& attributes =
        document["framebuffers"][1]["properties"]["DisplayAttributes"]["ProductAttributes"];
    // This is 2^64 - 1, too large for a signed 64-bit number, so the property is present but its
    // number is not readable. 3.0 is, because turning it into a whole number loses nothing, while
    // 3.5 would lose its half.
    attributes["Huge"] = 18446744073709551615u;
    attributes["Exact"] = 3.0;
    attributes["Fraction"] = 3.5;
    attributes["List"] = Json::array();
    test::InstalledRig installed(document);
    DisplayStack& stack = installed.stack();
    ServiceIterator iterator;
    ASSERT_EQ(stack.matchFramebufferServices(iterator), 0);
    // Services come in the order of the framebuffers list, and 0 marks the end. The references are
    // still used after the iterator has been released.
    ServiceRef panel = stack.nextService(iterator);
    ServiceRef monitor = stack.nextService(iterator);
    EXPECT_EQ(stack.nextService(iterator), 0u);
    stack.releaseIterator(iterator);

    const char* name[] = {"IONameMatched"};
    EXPECT_STREQ(stack.serviceProperty(panel, name).text, "disp0,t8112");
    // The path lists keys from the outermost dictionary inwards, so the last key alone varies
    // between the checks.
    auto property = [&](const char* key) {
        const char* path[] = {"DisplayAttributes", "ProductAttributes", key};
        return stack.serviceProperty(monitor, path);
    };
    EXPECT_EQ(property("ProductID").number, 41156);
    EXPECT_FALSE(property("Huge").numberReadable);
    EXPECT_TRUE(property("Exact").numberReadable);
    EXPECT_FALSE(property("Fraction").numberReadable);
    // A list is present but of a kind callers cannot use, which differs from a key that is absent.
    EXPECT_EQ(property("List").type, PropertyType::other);
    EXPECT_EQ(property("Missing").type, PropertyType::absent);
    const char* dictionary[] = {"DisplayAttributes"};
    EXPECT_EQ(stack.serviceProperty(monitor, dictionary).type, PropertyType::dictionary);
}

// A desk rig with one change waiting, so that every list the readers walk has an entry.
Json rigWithPending() {
    Json document = rig::deskRig();
    // The due time lies so far ahead that the entry is still waiting whenever the rig is read.
    document["pending"].push_back(
        {{"kind", "topology"}, {"display", 1}, {"enabled", false}, {"atMs", 9000000000000000}});
    return document;
}

TEST(RigModel, ANumberItsReadersCannotTakeMakesTheRigUnreadable) {
    struct Case {
        const char* path;
        const char* value;  // as JSON
        std::string expected;
    };
    const std::string whole32 = "a whole number from 0 to 4294967295";
    const std::string result = "a whole number from -2147483648 to 2147483647";
    const std::string delay = "null or a whole number from 0 to 1000000000000000";
    // Many values sit one step past a bound or would look valid after a careless conversion. Cut
    // to 32 bits, 18446744073709551615 becomes 4294967295 and 4294967297 becomes 1, both within
    // range. 1e39 is a fine double but exceeds a 32-bit float, whose largest value is about
    // 3.4e38.
    const Case cases[] = {
        {"delays.topologyMs", "1e300", delay},
        {"delays.powerMs", "-1", delay},
        {"delays.powerMs", "30.5", delay},
        {"delays.topologyMs", "\"30\"", delay},
        {"delays.topologyMs", "1000000000000001", delay},
        {"displays.1.id", "4294967296", whole32},
        {"displays.1.id", "-1", whole32},
        {"displays.1.id", "18446744073709551615", whole32},
        {"displays.0.vendor", "1e10", whole32},
        {"displays.1.model", "1e300", whole32},
        {"displays.1.serial", "true", whole32},
        {"displays.1.mirrorsDisplay", "1.5", whole32},
        {"displays.1.canChangeBrightness", "2147483648", result},
        {"displays.1.brightness", "1e39", "a number that a 32-bit float holds, or a string for a "
                                          "reading that is not a number"},
        {"displays.1.brightness", "[]", "a number that a 32-bit float holds, or a string for a "
                                        "reading that is not a number"},
        {"faults.powerOn", "-2147483649", result},
        {"faults.activeList", "1e300", result},
        {"faults.getBrightness", "-1e300", result},
        {"arm64", "4294967297", "null or " + result},
        {"arm64", "\"yes\"", "null or " + result},
        {"nextDisplayID", "-5", whole32},
        {"framebuffers.1.display", "1e20", whole32},
        {"pending.0.display", "-1", whole32},
        {"pending.0.atMs", "1e19", "a whole number from -9223372036854775808 to "
                                   "9223372036854775807"},
        {"pending.0.atMs", "9223372036854775808", "a whole number from -9223372036854775808 to "
                                                  "9223372036854775807"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " = " + c.value);
        Json document = rigWithPending();
        std::string error;
        // setPath takes any JSON value; ranges are judged by rigProblem alone. Parsing the text
        // keeps the type under test, so 30.5 arrives as a number and the quoted 30 as a string.
        ASSERT_TRUE(rig::setPath(document, c.path, Json::parse(c.value), error)) << error;
        // The field is named by the same dotted path that setPath accepts, list index included, so
        // the message points straight at what to change.
        EXPECT_EQ(rig::rigProblem(document),
                  "the field " + std::string(c.path) + " must be " + c.expected);

        // To the display stack such a rig is one that cannot be read at all.
        test::InstalledRig installed(document);
        DisplayID ids[64];
        std::uint32_t count = 0;
        // The call fails with a code of its own, unlike the 1001 for an unknown display, and
        // reports no displays instead of a partly read list.
        EXPECT_EQ(installed.stack().activeDisplayList(64, ids, count), 1000);
        EXPECT_EQ(count, 0u);
    }
}

TEST(RigModel, EveryValueItsReadersCanTakeIsAccepted) {
    struct Case {
        const char* path;
        const char* value;
    };
    // These are the accepted sides of the bounds. 1e3 is written as a floating-point number but is
    // whole, so it passes as 1000 ms. Brightness is held to what a float can store, not to 0
    // through 1, and faults may also hold text or a flag, as hang and powerOffReactivates do.
    const Case cases[] = {
        {"delays.topologyMs", "1000000000000000"},
        {"delays.topologyMs", "null"},
        {"delays.powerMs", "0"},
        {"delays.powerMs", "1e3"},
        {"displays.1.id", "4294967295"},
        {"displays.1.serial", "0"},
        {"displays.1.canChangeBrightness", "-2147483648"},
        {"displays.1.brightness", "\"nan\""},
        {"displays.1.brightness", "1.2"},
        {"displays.1.brightness", "-3.4e38"},
        {"faults.powerOn", "-536870206"},
        {"faults.hang", "\"configure\""},
        {"faults.powerOffReactivates", "true"},
        {"arm64", "null"},
        {"arm64", "2147483647"},
        {"nextDisplayID", "4294967295"},
        {"pending.0.atMs", "-9223372036854775808"},
        // The registry tree may hold anything: its readers take every value as it comes.
        {"framebuffers.1.properties.DisplayAttributes.ProductAttributes.ProductID", "1e300"},
        {"framebuffers.1.properties.IOPowerManagement.CurrentPowerState", "-1e300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " = " + c.value);
        Json document = rigWithPending();
        std::string error;
        ASSERT_TRUE(rig::setPath(document, c.path, Json::parse(c.value), error)) << error;
        // No problem is reported as an empty optional, not as an empty string.
        EXPECT_EQ(rig::rigProblem(document), std::nullopt);
    }
    EXPECT_EQ(rig::rigProblem(rig::laptopRig()), std::nullopt);
}

TEST(RigModel, ARigFileWithANumberOutOfRangeIsReportedAndKept) {
    test::TemporaryFolder folder;
    const std::string path = folder.file("rig.json");
    Json document = rig::deskRig();
    document["delays"]["topologyMs"] = 1e300;
    // Keeps the exact bytes, so the last check would notice even a rewrite that changed nothing
    // but the formatting.
    const std::string text = document.dump(2);
    test::writeFile(path, text);
    const std::string expected =
        "The rig file " + path +
        " is not a valid rig (the field delays.topologyMs must be null or a whole number from 0 "
        "to 1000000000000000); fix it or run 'lumenveil-rig reset'.";

    // Opening the source already succeeds with a damaged file; the problem is reported by load and
    // update.
    auto source = rig::openRigFile(path);
    rig::RigLoad load = source->load();
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error, expected);
    std::string error;
    // The callback edits an unrelated field and returns true, so the refusal can come only from
    // the document on disk. A valid edit must not let the bad value be saved again.
    bool changed = source->update(
        [](Json& rig, std::string&) {
            rig["sleeping"] = true;
            return true;
        },
        error);
    EXPECT_FALSE(changed);
    // Loading and updating give the same message, with the path, the field and the allowed range.
    EXPECT_EQ(error, expected);
    // The file stays byte for byte as it was, so the user can correct one number instead of losing
    // the whole rig to a reset.
    EXPECT_EQ(test::readFile(path), text);
}

}  // namespace
}  // namespace lv
