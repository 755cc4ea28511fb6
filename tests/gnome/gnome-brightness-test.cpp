// A monitor's own brightness on the GNOME stack: mutter hands out no EDID bytes, so the monitor
// is found over DDC/CI by the identity mutter reports (vendor, product, serial), here an
// emulated DDC/CI monitor with DUMMY1's EDID on /dev/i2c-3, checked with ddcutil.

#include <gtest/gtest.h>

#include "gnome/gnome-desk.h"

namespace lv::test {
namespace {

TEST(GnomeBrightnessTest, TheMonitorMutterReportsIsFoundByItsIdentityAndAgreesWithDdcutil) {
    GnomeDesk gnome;
    for (const char* folder : {"tmp", "cache"}) {
        ::mkdir(gnome.desk.sandbox.folder().file(folder).c_str(), 0700);
    }
    ProcessResult off = gnome.lumenveil({"--set", "off"});
    ASSERT_EQ(off.status, 0) << off.err;

    MonitorIdentity identity = madeUpMonitor("DUMMY1");
    Environment env = gnome.environment();
    env["TMPDIR"] = gnome.desk.sandbox.folder().file("tmp");
    env["XDG_CACHE_HOME"] = gnome.desk.sandbox.folder().file("cache");
    env["LUMENVEIL"] = LUMENVEIL_EXE;
    // 24 of 80 is 0.3; after 0.8, ddcutil reads 64 of 80.
    ProcessResult result = runProcess(
        {DDC_MONITOR_TESTBED_EXE, "--brightness", "24", "--maximum", "80", "--manufacturer",
         identity.manufacturer, "--product", std::to_string(identity.productCode), "--serial",
         std::to_string(identity.serialNumber), "--name", *identity.name, "--", "/bin/bash", "-c",
         R"("$LUMENVEIL" --brightness-status && "$LUMENVEIL" --brightness-set 0.8 &&)"
         R"( { ddcutil --terse getvcp 10 2>/dev/null | grep '^VCP'; })"},
        env);
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> printed = lines(result.out);
    ASSERT_EQ(printed.size(), 3u) << result.out;
    EXPECT_DOUBLE_EQ(nlohmann::json::parse(printed[0])["brightness"].get<double>(), 0.3);
    EXPECT_DOUBLE_EQ(nlohmann::json::parse(printed[1])["brightness"].get<double>(), 0.8);
    EXPECT_EQ(printed[2], "VCP 10 C 64 80");
}

}  // namespace
}  // namespace lv::test
