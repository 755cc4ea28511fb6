/*
 * Checks the Keep Screen On switch against a fake assertion backend and a preferences file in a
 * temporary folder. The tests compare three things that must agree: the states reported to the
 * handler, the acquire and release calls that reached the backend, and the choice left in the
 * store. Failures are scripted by setting a status on the backend before the call that should
 * fail.
 */
#include <gtest/gtest.h>

#include "keepawake/keep-awake.h"
#include "support/temporary-folder.h"

namespace lv {
namespace {

class FakeAssertions : public KeepAwakeAssertionBackend {
public:
    std::uint32_t acquire() override {
        ++acquires;
        // Throws before an ID is handed out, so a failed acquire leaves both held and next as they
        // were.
        if (acquireStatus) {
            throw KeepAwakeFailure("keep the screen on", *acquireStatus, acquireCause);
        }
        held = next++;
        return *held;
    }
    void release(std::uint32_t id) override {
        // Noted before the possible throw, so failed attempts count in releases as well.
        releases.push_back(id);
        if (releaseStatus) throw KeepAwakeFailure("release its keep-screen-on request", *releaseStatus);
        held.reset();
    }

    int acquires = 0;
    std::vector<std::uint32_t> releases;
    std::optional<std::uint32_t> held;
    // An empty status means that the call succeeds; a value makes it fail with that code until the
    // test resets it.
    std::optional<std::uint32_t> acquireStatus;
    std::string acquireCause;
    std::optional<std::uint32_t> releaseStatus;
    std::uint32_t next = 7;
};

class KeepAwakeTest : public ::testing::Test {
protected:
    // Empty when no boolean is stored, which is different from a stored false.
    std::optional<bool> stored() { return store.read().boolean(KeepAwake::preferenceKey); }
    void remember(bool on) {
        std::string error;
        // A failed ASSERT in a helper leaves only the helper, so the test itself would carry on.
        ASSERT_TRUE(store.set(KeepAwake::preferenceKey, on, error)) << error;
    }
    KeepAwake::StateHandler recorder() {
        return [this](const KeepAwakeState& state) { states.push_back(state); };
    }

    // Must stay above the store, which takes its path from the folder; the store is then also
    // destroyed first.
    test::TemporaryFolder folder;
    PreferencesStore store{folder.file("preferences.json")};
    std::shared_ptr<FakeAssertions> backend = std::make_shared<FakeAssertions>();
    std::vector<KeepAwakeState> states;
};

// The first start reports one state although nothing is on, and writes false to a store that held
// no choice before.
TEST_F(KeepAwakeTest, FirstLaunchKeepsNothingOn) {
    KeepAwake keepAwake(store, backend);
    EXPECT_EQ(backend->acquires, 0) << "construction acquires nothing";
    keepAwake.start(recorder());
    EXPECT_EQ(states, (std::vector<KeepAwakeState>{{false, std::nullopt}}));
    EXPECT_EQ(backend->acquires, 0);
    EXPECT_EQ(stored(), false);
}

TEST_F(KeepAwakeTest, ALaunchWithTheOptionOnAcquiresOnceOrReportsWhyNot) {
    remember(true);
    {
        KeepAwake keepAwake(store, backend);
        keepAwake.start(recorder());
        EXPECT_EQ(states.back(), (KeepAwakeState{true, std::nullopt}));
        EXPECT_EQ(backend->acquires, 1);
    }
    EXPECT_EQ(backend->releases, (std::vector<std::uint32_t>{7})) << "released when destroyed";

    backend->acquireStatus = 0x80000001u;
    // The first object's end released the assertion but left the preference on, so this start
    // tries to acquire again and runs into the error.
    KeepAwake failing(store, backend);
    failing.start(recorder());
    EXPECT_EQ(states.back(),
              (KeepAwakeState{false, "Could not keep the screen on (error 0x80000001)."}))
        << "said once";
    EXPECT_EQ(stored(), false) << "a failed switch-on is remembered as off";

    // With what caused it, and what to do, once.
    backend->acquireCause = "no screen saver service runs; start one";
    failing.setEnabled(true);
    EXPECT_EQ(states.back(),
              (KeepAwakeState{false, "Could not keep the screen on: no screen saver service "
                                     "runs; start one (error 0x80000001)."}));
}

TEST_F(KeepAwakeTest, SwitchingTwiceDoesTheWorkOnce) {
    KeepAwake keepAwake(store, backend);
    keepAwake.start(recorder());
    keepAwake.setEnabled(true);
    keepAwake.setEnabled(true);
    EXPECT_EQ(backend->acquires, 1);
    EXPECT_EQ(stored(), true);

    keepAwake.setEnabled(false);
    keepAwake.setEnabled(false);
    EXPECT_EQ(backend->releases.size(), 1u);
    // One report from start and one from each of the four switches, including the two that had
    // nothing to do.
    EXPECT_EQ(states.size(), 5u) << "every setEnabled reports once";
    EXPECT_EQ(states.back(), (KeepAwakeState{false, std::nullopt}));
}

TEST_F(KeepAwakeTest, AFailedReleaseKeepsItOnWithAMessageThatTheNextSwitchClears) {
    KeepAwake keepAwake(store, backend);
    keepAwake.start(recorder());
    keepAwake.setEnabled(true);
    backend->releaseStatus = 0xe00002bcu;
    keepAwake.setEnabled(false);
    EXPECT_EQ(states.back(),
              (KeepAwakeState{true, "Keep Screen On is still on. Try turning it off again or "
                                    "quit Lumenveil. The desktop could not release its "
                                    "keep-screen-on request (error 0xe00002bc)."}));
    EXPECT_EQ(stored(), true);

    backend->releaseStatus.reset();
    keepAwake.setEnabled(false);
    EXPECT_EQ(states.back(), (KeepAwakeState{false, std::nullopt}));
    keepAwake.setEnabled(false);  // off while off: nothing called, message stays cleared
    // Two attempts reached the backend: the one that failed and the one that worked. The third
    // switch found nothing to release.
    EXPECT_EQ(backend->releases.size(), 2u);
}

TEST_F(KeepAwakeTest, ASecondStartOnlyReportsTheCurrentState) {
    KeepAwake keepAwake(store, backend);
    keepAwake.start(recorder());
    keepAwake.setEnabled(true);
    std::vector<KeepAwakeState> second;
    // Changed behind the object's back: a second start that read the preference again would report
    // off instead of on.
    remember(false);
    keepAwake.start([&](const KeepAwakeState& state) { second.push_back(state); });
    EXPECT_EQ(second, (std::vector<KeepAwakeState>{{true, std::nullopt}}));
    EXPECT_EQ(backend->acquires, 1);
    EXPECT_EQ(stored(), false) << "the preference was not touched";
}

// Unlike setEnabled(false), stop leaves the stored choice on, and that is what lets the later
// start acquire a second time.
TEST_F(KeepAwakeTest, StopReleasesButRemembersTheChoice) {
    KeepAwake keepAwake(store, backend);
    keepAwake.start(recorder());
    keepAwake.setEnabled(true);
    keepAwake.stop();
    EXPECT_EQ(states.back(), (KeepAwakeState{false, std::nullopt}));
    EXPECT_EQ(backend->releases, (std::vector<std::uint32_t>{7}));
    EXPECT_EQ(stored(), true);

    keepAwake.start(recorder());  // a start after a stop reads the preference again
    EXPECT_EQ(states.back(), (KeepAwakeState{true, std::nullopt}));
    EXPECT_EQ(backend->acquires, 2);
}

}  // namespace
}  // namespace lv
