/*
 * Treats the display policy as plain data: the tests write its public fields or call its methods
 * in a chosen order, then read back the stored choice and the answers derived from it. The policy
 * combines an automatic switch, an optional manual choice that overrides it, and the monitor count
 * it last observed. One table checks the answers for fixed fields, a second checks how calls
 * change those fields, and a final sequence joins the two.
 */
#include <gtest/gtest.h>

#include <functional>

#include "display/display-policy.h"

namespace lv {
namespace {

// manualOff decides when it holds a value, otherwise automatic does, and a count below one turns
// either into a no. With manualOff true and automatic false, a count of 3 gives true and a count
// of 0 gives false.
TEST(DisplayPolicy, WantsOffByTheEffectiveChoiceAndTheCount) {
    struct Case {
        std::optional<bool> manualOff;
        bool automatic;
        bool atZero;
        bool atOne;
    };
    const Case cases[] = {
        {std::nullopt, false, false, false}, {std::nullopt, true, false, true},
        {true, false, false, true},          {true, true, false, true},
        {false, false, false, false},        {false, true, false, false},
    };
    for (const Case& c : cases) {
        DisplayPolicy policy;
        policy.automatic = c.automatic;
        policy.manualOff = c.manualOff;
        EXPECT_EQ(policy.wantsOff(0), c.atZero);
        EXPECT_EQ(policy.wantsOff(-1), false) << "below one counts as no monitor";
        EXPECT_EQ(policy.wantsOff(1), c.atOne);
        EXPECT_EQ(policy.wantsOff(3), c.atOne);
        // An empty optional is not equal to false, so automatic mode without a manual choice does
        // not count as a pause.
        EXPECT_EQ(policy.isPaused(), c.automatic && c.manualOff == false);
    }
}

TEST(DisplayPolicy, TransitionsOfTheStoredFields) {
    using Step = std::function<void(DisplayPolicy&)>;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool automatic;
        std::optional<bool> manualOff;
    };
    auto manual = [](bool v) { return Step([v](DisplayPolicy& p) { p.manualOff = v; }); };
    // A first count above zero leaves the manual choice alone, whereas a first count of zero or a
    // later change drops it.
    auto observe = [](std::int64_t n) { return Step([n](DisplayPolicy& p) { p.observe(n); }); };
    auto automatic = [](bool v) { return Step([v](DisplayPolicy& p) { p.automatic = v; }); };
    auto setAutomatic = [](bool v) { return Step([v](DisplayPolicy& p) { p.setAutomatic(v); }); };
    Step emergency = [](DisplayPolicy& p) { p.emergencyRestore(); };
    const Case cases[] = {
        {"new", {}, false, std::nullopt},
        {"direct write keeps the manual choice", {manual(true), automatic(true)}, true, true},
        {"setAutomatic clears the manual choice", {manual(false), setAutomatic(true)}, true,
         std::nullopt},
        {"emergency restore", {setAutomatic(true), emergency}, false, false},
        {"first observation keeps a choice", {manual(true), observe(2)}, false, true},
        {"first observation of none clears it", {manual(true), observe(0)}, false, std::nullopt},
        {"same count keeps it", {observe(1), manual(false), observe(1)}, false, false},
        {"changed count clears it", {observe(1), manual(true), observe(2)}, false, std::nullopt},
        {"losing the last monitor clears it", {observe(1), manual(true), observe(0)}, false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        DisplayPolicy policy;
        for (const Step& step : c.steps) step(policy);
        EXPECT_EQ(policy.automatic, c.automatic) << c.name;
        EXPECT_EQ(policy.manualOff, c.manualOff) << c.name;
    }
}

TEST(DisplayPolicy, APauseLastsWhileTheSetupStaysTheSame) {
    DisplayPolicy policy;
    policy.setAutomatic(true);
    policy.observe(1);
    policy.manualOff = false;
    EXPECT_TRUE(policy.isPaused());
    EXPECT_FALSE(policy.wantsOff(1));
    policy.observe(1);
    EXPECT_TRUE(policy.isPaused());
    policy.observe(2);
    EXPECT_FALSE(policy.isPaused());
    EXPECT_TRUE(policy.wantsOff(2));

    DisplayPolicy manual;
    manual.manualOff = true;
    EXPECT_TRUE(manual.wantsOff(2));
    manual.observe(1);
    // automatic is false here, so once the change from 1 to 2 empties the manual choice nothing
    // asks for off any more.
    manual.observe(2);
    EXPECT_FALSE(manual.wantsOff(2));
}

}  // namespace
}  // namespace lv
