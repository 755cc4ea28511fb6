/*
 * Exercises a session folder through the real file system: a private directory holding the pending
 * restore request and the lock that serialises display changes. A fixture gives each test its own
 * temporary parent, and the tests damage the folder, marker or lock with plain system calls before
 * calling the class. Changing operations are expected to throw with an exact message, whereas
 * reading the token never throws here but answers with a fixed token when the folder or marker
 * cannot be used. The ownership cases need the right to give files away, which on Linux means root
 * or CAP_CHOWN.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "recovery/recovery-coordinator.h"
#include "support/temporary-folder.h"
#include "support/virtual-clock.h"

namespace lv {
namespace {

constexpr const char* kPermissionsMessage =
    "Lumenveil's session folder has unexpected permissions. Display switching has been stopped.";
constexpr uid_t kNobody = 65534;

// Returns the message of a DisplayFailure, or an empty string when the operation succeeds. Any
// other exception passes through and fails the test.
std::string failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const DisplayFailure& failure) {
        return failure.message();
    }
    return "";
}

// Every operation that can fail, on one folder.
std::vector<std::pair<const char*, std::function<void()>>> operations(const SessionFolder& folder) {
    // The lambdas refer to the caller's folder, so it must outlive the returned list. restoreToken
    // is checked separately because it reports trouble by its value.
    return {{"prepare", [&] { folder.prepare(); }},
            {"requestRestore", [&] { folder.requestRestore(); }},
            {"allowOff", [&] { folder.allowOff(); }},
            {"withMutationLock", [&] { folder.withMutationLock([] {}); }}};
}

class SessionFolderTest : public ::testing::Test {
protected:
    // Must stay the first member: the ones below are initialised from it in order of declaration.
    // Constructing the folder object creates nothing at the path, so tests may put a link or a
    // spoiled directory there first.
    test::TemporaryFolder runtime;
    std::string path = runtime.file("lumenveil-0-boot");
    SessionFolder folder{"boot", path};
    std::string marker = path + "/restore-request";
};

TEST_F(SessionFolderTest, AnUnknownSessionStopsEverythingButTheTokenRead) {
    // The path is usable, so only the session name can cause the refusals.
    SessionFolder unknown("unavailable", path);
    for (const auto& [name, operation] : operations(unknown)) {
        EXPECT_EQ(failureOf(operation),
                  "Lumenveil could not identify this login session. Restart the app before "
                  "switching displays.")
            << name;
    }
    EXPECT_EQ(unknown.restoreToken(), "coordination-unavailable");
    EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "nothing is created";
}

TEST_F(SessionFolderTest, CreatesThePrivateFolderAndReusesIt) {
    folder.prepare();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A second call has to accept the existing directory; a throw here would fail the test.
    folder.prepare();
}

TEST_F(SessionFolderTest, RefusesAFolderThatIsNotPrivateOrNotOurs) {
    const std::vector<std::pair<const char*, std::function<void()>>> spoilers = {
        {"mode 0755", [&] { ::chmod(path.c_str(), 0755); }},
        {"another owner", [&] { ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0); }},
    };
    for (const auto& [spoiler, spoil] : spoilers) {
        ::mkdir(path.c_str(), 0700);
        // Each round starts from a 0700 directory and spoils one property. The rmdir at the end
        // removes only an empty directory, so refused operations must leave no file inside.
        spoil();
        for (const auto& [name, operation] : operations(folder)) {
            EXPECT_EQ(failureOf(operation), kPermissionsMessage) << spoiler << ", " << name;
        }
        EXPECT_EQ(folder.restoreToken(), "coordination-unavailable") << spoiler;
        ::rmdir(path.c_str());
    }
}

TEST_F(SessionFolderTest, NeverFollowsALinkInPlaceOfTheFolder) {
    // The target is itself a private directory of ours, so the refusal can only come from the
    // link.
    std::string elsewhere = runtime.file("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    for (const auto& [name, operation] : operations(folder)) {
        EXPECT_EQ(failureOf(operation),
                  "Lumenveil recovery coordination could not open its session folder: Not a "
                  "directory.")
            << name;
    }
    EXPECT_EQ(folder.restoreToken(), "coordination-unavailable");
}

TEST_F(SessionFolderTest, RestoreRequestsComeAndGo) {
    // Nothing has been prepared yet: a missing folder means no request, and requestRestore below
    // creates what it needs.
    EXPECT_EQ(folder.restoreToken(), std::nullopt);
    std::string first = folder.requestRestore();
    EXPECT_EQ(folder.restoreToken(), first);
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(first.find_first_of("abcdef"), std::string::npos) << "upper case";
    std::string second = folder.requestRestore();
    EXPECT_NE(second, first);
    // The marker holds the newest token alone, without a trailing newline; a second request
    // replaces the first.
    EXPECT_EQ(test::readFile(marker), second);
    struct stat info {};
    ASSERT_EQ(::stat(marker.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    folder.allowOff();
    EXPECT_EQ(folder.restoreToken(), std::nullopt);
    folder.allowOff();  // nothing to withdraw is fine
    EXPECT_EQ(::access((path + "/restore-" + second + ".tmp").c_str(), F_OK), -1);
}

TEST_F(SessionFolderTest, ReadsHostileMarkersAsPendingRequests) {
    folder.prepare();
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string token;
    };
    const std::string longContent(200, 'A');
    // A marker that exists always yields some token, never nullopt. Readable content is cut at 128
    // bytes, so 200 become 128. In the UTF-8 case, FF can never occur and C3 lacks its
    // continuation byte, so each turns into U+FFFD (EF BF BD).
    const Case cases[] = {
        {"empty", [&] { test::writeFile(marker, ""); }, "coordination-unavailable"},
        {"a folder", [&] { ::mkdir(marker.c_str(), 0700); }, "coordination-unavailable"},
        {"a link",
         [&] {
             test::writeFile(runtime.file("target"), "TOKEN");
             ASSERT_EQ(::symlink(runtime.file("target").c_str(), marker.c_str()), 0);
         },
         "coordination-unavailable"},
        {"another owner",
         [&] {
             test::writeFile(marker, "TOKEN");
             ASSERT_EQ(::chown(marker.c_str(), kNobody, kNobody), 0);
         },
         "coordination-unavailable"},
        {"200 bytes", [&] { test::writeFile(marker, longContent); }, longContent.substr(0, 128)},
        {"invalid UTF-8", [&] { test::writeFile(marker, "AB\xFF\xC3"); }, "AB\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"kept untrimmed", [&] { test::writeFile(marker, " T \n"); }, " T \n"},
    };
    // The marker may be a directory, file or link, so both rmdir and unlink are tried afterwards;
    // the one that does not fit simply fails.
    for (const Case& c : cases) {
        c.make();
        EXPECT_EQ(folder.restoreToken(), c.token) << c.name;
        ::rmdir(marker.c_str());
        ::unlink(marker.c_str());
    }
}

TEST_F(SessionFolderTest, TheLockWaitsFourSecondsThenGivesUp) {
    folder.prepare();
    // flock locks belong to the open file description, so this separate open conflicts with the
    // folder's own even within one process. Mode 0600 keeps the permission check from refusing
    // first.
    int holder = ::open((path + "/mutation.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    bool ran = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(folder.withMutationLock([&] { ran = true; }), LockBusy);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(ran);
    EXPECT_GE(waited, std::chrono::milliseconds(4000));
    // Waits a second time while the lock is still held. failureOf catches it only because LockBusy
    // is also a DisplayFailure.
    EXPECT_EQ(failureOf([&] { folder.withMutationLock([&] { ran = true; }); }),
              "Another display change is still running. Wait a moment, then use Restore "
              "Built-in Display.");
    ::close(holder);

    folder.withMutationLock([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(SessionFolderTest, AWaiterTakesTheLockAsItComesFree) {
    folder.prepare();
    int holder = ::open((path + "/mutation.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // Closing the only descriptor drops the lock after 300 ms, well inside the four-second wait.
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(holder);
    });
    bool ran = false;
    folder.withMutationLock([&] {
        ran = true;
        EXPECT_TRUE(folder.changeUnderWay()) << "seen as held by anyone else";
    });
    release.join();
    EXPECT_TRUE(ran) << "taken within the wait";
    EXPECT_FALSE(folder.changeUnderWay());
}

TEST_F(SessionFolderTest, AFailingBodyLeavesTheLockFree) {
    EXPECT_THROW(folder.withMutationLock([] { throw DisplayFailure("body failed"); }),
                 DisplayFailure);
    // Opened without O_CREAT, so the lock file must outlast its use. LOCK_NB makes a lock still
    // held fail at once instead of hanging the test.
    int probe = ::open((path + "/mutation.lock").c_str(), O_RDWR);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
}

TEST_F(SessionFolderTest, RefusesALockFileOthersCouldTouch) {
    folder.prepare();
    const std::string lock = path + "/mutation.lock";
    for (mode_t mode : {0640, 0604, 0660}) {
        test::writeFile(lock, "");
        // Set explicitly because the umask affects the mode of a newly created file. One bit for
        // group or others is enough to be refused, as 0640 and 0604 show.
        ASSERT_EQ(::chmod(lock.c_str(), mode), 0);
        EXPECT_EQ(failureOf([&] { folder.withMutationLock([] {}); }),
                  "Lumenveil's display lock has unexpected ownership or permissions.")
            << std::oct << mode;
    }
    // The same file works again at 0600, which shows that the mode alone caused the refusals
    // before ownership is tried.
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    EXPECT_EQ(failureOf([&] { folder.withMutationLock([] {}); }), "");
    ASSERT_EQ(::chown(lock.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(failureOf([&] { folder.withMutationLock([] {}); }),
              "Lumenveil's display lock has unexpected ownership or permissions.");
}

}  // namespace
}  // namespace lv
