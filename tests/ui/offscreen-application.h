#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

namespace lv::test {

// A test suite with one application object on the offscreen platform, never the machine's
// display, created before the suite's first test and destroyed after its last.
class OffscreenQtTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "ui-tests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete application;
        application = nullptr;
    }

    static inline QApplication* application = nullptr;
};

}  // namespace lv::test
