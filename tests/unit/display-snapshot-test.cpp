/*
 * Checks how the plain integer status record becomes a DisplaySnapshot, first through fromStatus
 * on literal records, then through read on an installed rig. The second test also shows that a
 * refusal reaches the caller as a DisplayFailure carrying the backend's text.
 */
#include <gtest/gtest.h>

#include "backend/display-snapshot.h"
#include "platform/rig/rig-model.h"
#include "support/rig-fixture.h"

namespace lv {
namespace {

TEST(DisplaySnapshot, ConvertsEveryField) {
    struct Case {
        DisplayStatus status;
        DisplaySnapshot expected;
    };
    const Case cases[] = {
        {{7, 1, 0, 2, 0, 1}, {7, true, false, 2, false, true}},
        {{7, 0, 1, -1, 1, 0}, {7, false, true, -1, true, false}},
        {{0, 0, 0, 0, -1, 0}, {0, false, false, 0, false, false}},  // unknown lid reads as open
        {{1, 5, 5, 0, 2, 5}, {1, true, true, 0, false, true}},      // only exactly 1 is closed
    };
    for (const Case& c : cases) EXPECT_EQ(DisplaySnapshot::fromStatus(c.status), c.expected);
}

TEST(DisplaySnapshot, ReadReturnsTheStatusOrThrowsTheBackendSentence) {
    rig::Json document = rig::deskRig();
    {
        // The inner block ends this guard's life before the mirrored rig is installed below, so
        // the two installations never overlap.
        test::InstalledRig installed(document);
        EXPECT_EQ(DisplaySnapshot::read(), (DisplaySnapshot{1, true, true, 1, false, true}));
    }
    rig::setMirroring(document, true);
    test::InstalledRig installed(document);
    try {
        // The result is dropped because merely reaching the next line is the failure.
        DisplaySnapshot::read();
        FAIL() << "a mirrored arrangement must not yield a snapshot";
    } catch (const DisplayFailure& failure) {
        EXPECT_EQ(failure.message(),
                  "Set your monitor to an extended display in the rig before turning the "
                  "built-in screen off.");
        EXPECT_STREQ(failure.what(), failure.message().c_str());
    }
}

}  // namespace
}  // namespace lv
