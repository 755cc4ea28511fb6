#pragma once

// What a user does with the lid closed over a dark panel, on any real desk: the restore command,
// the toggle, a quit, the session's SIGTERM. Nothing relights a panel when the lid opens on
// Linux (mutter aside): whatever the command did, the panel must be lit once the lid is open, and
// nothing may have said "restored" while it was dark.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/process-runner.h"

namespace lv::test {

enum class LidAction { restore, toggle, quit, terminate };

inline std::string lidActionName(const ::testing::TestParamInfo<LidAction>& action) {
    const char* const names[] = {"restore", "toggle", "quit", "sigterm"};
    return names[static_cast<int>(action.param)];
}

inline auto everyLidAction() {
    return ::testing::Values(LidAction::restore, LidAction::toggle, LidAction::quit,
                             LidAction::terminate);
}

// Carries out `action` against the running `app`; `client` runs the command line beside it and
// `panelLit` asks the peer's own client. A display server that lights a panel behind a closed lid
// must have done so when the command says "restored".
inline void performLidAction(
    LidAction action, BackgroundProcess& app,
    const std::function<ProcessResult(const std::vector<std::string>&)>& client,
    const std::function<bool()>& panelLit) {
    switch (action) {
        case LidAction::restore: {
            ProcessResult restored = client({"--restore"});
            EXPECT_EQ(restored.status, 0) << restored.err;
            EXPECT_EQ(restored.out, "Built-in display restored.\n");
            EXPECT_TRUE(panelLit()) << "restored means lit";
            break;
        }
        case LidAction::toggle:
            ASSERT_EQ(client({"--toggle"}).status, 0);
            ASSERT_TRUE(eventually(panelLit, 10000));
            break;
        case LidAction::quit:
            ASSERT_EQ(client({"--quit"}).status, 0);
            ASSERT_TRUE(app.waitFor(10000));
            break;
        case LidAction::terminate: {
            auto asked = std::chrono::steady_clock::now();
            app.signal(SIGTERM);
            ASSERT_TRUE(app.waitFor(10000));
            EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5))
                << "a session's end never waits long on the app";
            break;
        }
    }
}

}  // namespace lv::test
