/*
 * Checks preferences from the typed getters up to several processes writing one file. The getters
 * run on a document held in memory; the other tests give a store a path in a temporary folder,
 * change it through set and remove, then look at the result through read or the raw file. A set
 * that cannot go ahead returns false and puts the reason in an error string, so the refusal tests
 * look at that text and at what is left on disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/runtime/preferences-store.h"
#include "support/temporary-folder.h"

namespace lv {
namespace {

// The getters convert nothing: 2.5 is not cut to 2, true is not 1 and 5 is not true. A value of
// another type looks just like a missing key, so one fallback covers both.
TEST(PreferencesStore, ReadsTypedValuesAndTreatsOtherTypesAsAbsent) {
    Preferences preferences(nlohmann::json{
        {"Text", "x"}, {"Number", 5}, {"Flag", true}, {"Fraction", 2.5}});
    EXPECT_EQ(preferences.string("Text"), "x");
    EXPECT_EQ(preferences.string("Number"), std::nullopt);
    EXPECT_EQ(preferences.integer("Number"), 5);
    EXPECT_EQ(preferences.integer("Fraction"), std::nullopt);
    EXPECT_EQ(preferences.integer("Flag"), std::nullopt);
    EXPECT_EQ(preferences.boolean("Flag"), true);
    EXPECT_EQ(preferences.boolean("Number"), std::nullopt);
    EXPECT_EQ(preferences.boolean("Missing"), std::nullopt);
}

TEST(PreferencesStore, WritesOneKeyAndKeepsTheRest) {
    test::TemporaryFolder folder;
    PreferencesStore store(folder.file("config/lumenveil/preferences.json"));
    // A store whose file does not exist yet reads as empty preferences, not as an error.
    EXPECT_EQ(store.read().boolean("AutomaticSwitching"), std::nullopt) << "missing store";
    std::string error;
    ASSERT_TRUE(store.set("AutomaticSwitching", true, error)) << error;
    ASSERT_TRUE(store.set("CachedBuiltinDisplayID", 3, error)) << error;
    ASSERT_TRUE(store.set("AutomaticSwitching", false, error)) << error;
    // Removing a key that was never written succeeds, so callers need not look for it first.
    ASSERT_TRUE(store.remove("Unknown", error)) << error;
    Preferences preferences = store.read();
    EXPECT_EQ(preferences.boolean("AutomaticSwitching"), false);
    EXPECT_EQ(preferences.integer("CachedBuiltinDisplayID"), 3);
    ASSERT_TRUE(store.remove("CachedBuiltinDisplayID", error)) << error;
    EXPECT_EQ(store.read().integer("CachedBuiltinDisplayID"), std::nullopt);
}

TEST(PreferencesStore, NeverOverwritesAStoreItCannotParse) {
    test::TemporaryFolder folder;
    std::string path = folder.file("preferences.json");
    // The first text breaks off inside a literal; the second is valid JSON but a list, not an
    // object. Writing one key over either would destroy content that could still be repaired by
    // hand.
    for (const char* damaged : {"{\"AutomaticSwitching\": tru", "[1, 2]"}) {
        test::writeFile(path, damaged);
        PreferencesStore store(path);
        EXPECT_EQ(store.read().boolean("AutomaticSwitching"), std::nullopt);
        std::string error;
        EXPECT_FALSE(store.set("AutomaticSwitching", false, error));
        EXPECT_NE(error.find("left unchanged"), std::string::npos) << error;
        EXPECT_EQ(test::readFile(path), damaged);
    }
}

TEST(PreferencesStore, AHeldLockHoldsUpAWriterTwoSecondsAtMostAndABackgroundWriterNotAtAll) {
    test::TemporaryFolder folder;
    const std::string path = folder.file("preferences.json");
    // The lock sits on a sibling file, not on the preferences themselves. An flock belongs to the
    // open file description, so this second open in the same process blocks the store just as
    // another process would.
    int holder = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    PreferencesStore store(path);
    std::string error;
    EXPECT_FALSE(store.set("AutomaticSwitching", true, error));
    EXPECT_EQ(error, "Another process has kept " + path + ".lock locked for 2 seconds; " + path +
                         " was left unchanged.");
    {
        PreferencesStore background(path);
        background.writeInBackground();
        // In background mode, true means the change was queued, not that it reached the disk: the
        // lock is still held here.
        EXPECT_TRUE(background.set("AutomaticSwitching", true, error));
        EXPECT_EQ(store.read().boolean("AutomaticSwitching"), std::nullopt) << "still queued";
        ::close(holder);
    }  // the last copy waits for what is queued
    // The inner block released the lock and then destroyed the background store, which waits for
    // its queue. Without that scope this read would race the write.
    EXPECT_EQ(store.read().boolean("AutomaticSwitching"), true);
}

TEST(PreferencesStore, ConcurrentWritersInSeparateProcessesLoseNothing) {
    test::TemporaryFolder folder;
    const std::string path = folder.file("config/lumenveil/preferences.json");
    constexpr int kWriters = 8;
    constexpr int kKeysEach = 25;
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PreferencesStore store(path);
            std::string error;
            // Eight writers with 25 keys make 200 keys in one file. A set that read the file
            // before it held the lock could save over a key another process had just added.
            for (int key = 0; key < kKeysEach; ++key) {
                std::string name = "Writer" + std::to_string(writer) + "Key" + std::to_string(key);
                // The child leaves through _exit, so it neither runs destructors of objects copied
                // from the parent nor goes on with the remaining tests.
                if (!store.set(name, key, error)) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Preferences preferences = PreferencesStore(path).read();
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int key = 0; key < kKeysEach; ++key) {
            std::string name = "Writer" + std::to_string(writer) + "Key" + std::to_string(key);
            EXPECT_EQ(preferences.integer(name), key) << name;
        }
    }
}

}  // namespace
}  // namespace lv
