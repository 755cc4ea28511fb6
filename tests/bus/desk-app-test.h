#pragma once

// A test of the app as a real process on a compositor's desk (KWinDesk, SwayDesk: a sandbox, a
// session bus and the compositor): it starts the app offscreen, runs its commands, reads its
// tray icon, and shows the app's standard error when the test has failed.

#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bus/tray-menu-reader.h"
#include "support/process-runner.h"

namespace lv::test {

template <class Desk>
class DeskAppTest : public ::testing::Test {
protected:
    template <class... DeskArguments>
    explicit DeskAppTest(DeskArguments&&... arguments)
        : desk(std::forward<DeskArguments>(arguments)...) {}

    Environment environment() const {
        Environment env = desk.environment();
        env["QT_QPA_PLATFORM"] = "offscreen";
        return env;
    }

    void startApp() {
        app = std::make_unique<BackgroundProcess>(desk.sandbox.lumenveilArgv({}), environment());
        ASSERT_TRUE(eventually(
            [&] {
                return command({"--keep-screen-on", "off"}).status == 0;
            },
            10000))
            << "the app never answered";
    }

    ProcessResult command(const std::vector<std::string>& arguments) const {
        return runProcess(desk.sandbox.lumenveilArgv(arguments), environment());
    }

    // The app's worker still confirms a change for a moment after the compositor shows it; its
    // tray icon tells when it is done.
    bool appSettlesOn(const char* icon) const {
        return tray.settlesOn(trayItemOf(app->pid()), icon);
    }

    void TearDown() override {
        if (!::testing::Test::HasFailure() || !app) return;
        app->signal(SIGKILL);
        std::cerr << "The app's standard error:\n" << app->result().err;
    }

    Desk desk;
    TrayMenuReader tray{desk.sessionBus.address(), BUSCTL_EXE};
    std::unique_ptr<BackgroundProcess> app;
};

}  // namespace lv::test
