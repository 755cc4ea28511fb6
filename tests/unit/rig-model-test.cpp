#include <gtest/gtest.h>

#include "backend/display-stack.h"
#include "platform/rig/rig-display-stack.h"
#include "platform/rig/rig-model.h"
#include "support/rig-fixture.h"

namespace lv {
namespace {

using rig::Json;

TEST(RigModel, SetAndUnsetByDottedPath) {
    Json document = rig::deskRig();
    std::string error;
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
    for (const Bad& bad : {Bad{"displays.9.active", true}, Bad{"displays.x.active", true},
                           Bad{"arm64.x", true}, Bad{"nothing.here", false},
                           Bad{"displays.5", false}}) {
        error.clear();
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
    std::uint32_t second = rig::plugMonitor(document, {.framebuffer = false, .main = true});
    EXPECT_NE(first, second);
    EXPECT_EQ(document["framebuffers"].size(), 2u);
    EXPECT_EQ(document["framebuffers"][1]["properties"]["DisplayAttributes"]["ProductAttributes"]
                      ["ProductID"],
              8);
    EXPECT_EQ(document["displays"][0]["main"], false) << "--main takes the main role";

    EXPECT_FALSE(rig::unplugMonitor(document, 1)) << "the panel is not a monitor";
    EXPECT_FALSE(rig::unplugMonitor(document, 99));
    EXPECT_TRUE(rig::unplugMonitor(document, first));
    EXPECT_EQ(document["framebuffers"].size(), 1u);
    rig::unplugAllMonitors(document);
    EXPECT_EQ(document["displays"].size(), 1u);
}

TEST(RigModel, ChangesShowAfterTheirDelayOrNever) {
    Json document = rig::deskRig();
    document["delays"] = {{"topologyMs", 5000}, {"powerMs", nullptr}};
    rig::scheduleChange(document, "topology", 1, false);
    rig::scheduleChange(document, "power", 1, false);
    ASSERT_EQ(document["pending"].size(), 1u) << "a change that never shows is not queued";

    rig::resolvePending(document, rig::nowMs());
    EXPECT_EQ(document["displays"][0]["active"], true) << "not yet";
    rig::resolvePending(document, rig::nowMs() + 5001);
    EXPECT_EQ(document["displays"][0]["active"], false);
    EXPECT_EQ(document["displays"][0]["online"], true) << "the power change never shows";
    EXPECT_TRUE(document["pending"].empty());

    document["delays"]["powerMs"] = 0;
    rig::scheduleChange(document, "power", 1, false);
    EXPECT_EQ(document["displays"][0]["online"], false) << "no delay applies at once";
    EXPECT_EQ(document["framebuffers"][0]["properties"]["IOPowerManagement"]["CurrentPowerState"],
              0);
}

TEST(RigDisplayStack, TransactionsChangeTheTopologyOnlyWhenCompleted) {
    Json document = rig::deskRig();
    document["delays"]["topologyMs"] = 0;
    test::InstalledRig installed(document);
    DisplayStack& stack = installed.stack();
    DisplayID ids[64];
    std::uint32_t count = 0;

    ConfigRef cancelled = 0;
    ASSERT_EQ(stack.beginDisplayConfiguration(cancelled), 0);
    ASSERT_EQ(stack.configureDisplayEnabled(cancelled, 1, false), 0);
    ASSERT_EQ(stack.cancelDisplayConfiguration(cancelled), 0);
    ASSERT_EQ(stack.activeDisplayList(64, ids, count), 0);
    EXPECT_EQ(count, 2u);

    ConfigRef config = 0;
    ASSERT_EQ(stack.beginDisplayConfiguration(config), 0);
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
    EXPECT_EQ(screen->index, 2);
    EXPECT_EQ(screen->name, "Studio");
    EXPECT_EQ(installed.stack().toolkitScreen(1)->index, 0);
    EXPECT_FALSE(installed.stack().toolkitScreen(99));
}

TEST(RigDisplayStack, ReportsRegistryProperties) {
    Json document = rig::deskRig();
    auto& attributes =
        document["framebuffers"][1]["properties"]["DisplayAttributes"]["ProductAttributes"];
    attributes["Huge"] = 18446744073709551615u;
    attributes["Exact"] = 3.0;
    attributes["Fraction"] = 3.5;
    attributes["List"] = Json::array();
    test::InstalledRig installed(document);
    DisplayStack& stack = installed.stack();
    ServiceIterator iterator;
    ASSERT_EQ(stack.matchFramebufferServices(iterator), 0);
    ServiceRef panel = stack.nextService(iterator);
    ServiceRef monitor = stack.nextService(iterator);
    EXPECT_EQ(stack.nextService(iterator), 0u);
    stack.releaseIterator(iterator);

    const char* name[] = {"IONameMatched"};
    EXPECT_STREQ(stack.serviceProperty(panel, name).text, "disp0,t8112");
    auto property = [&](const char* key) {
        const char* path[] = {"DisplayAttributes", "ProductAttributes", key};
        return stack.serviceProperty(monitor, path);
    };
    EXPECT_EQ(property("ProductID").number, 41156);
    EXPECT_FALSE(property("Huge").numberReadable);
    EXPECT_TRUE(property("Exact").numberReadable);
    EXPECT_FALSE(property("Fraction").numberReadable);
    EXPECT_EQ(property("List").type, PropertyType::other);
    EXPECT_EQ(property("Missing").type, PropertyType::absent);
    const char* dictionary[] = {"DisplayAttributes"};
    EXPECT_EQ(stack.serviceProperty(monitor, dictionary).type, PropertyType::dictionary);
}

}  // namespace
}  // namespace lv
