// State files read when something other than a small regular file stands in their place.

#include "platform/runtime/regular-file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "platform/runtime/locked-json-file.h"
#include "platform/runtime/preferences-store.h"
#include "support/temporary-folder.h"

namespace lv {
namespace {

// Puts something other than a regular file at `path`.
using Oddity = std::function<void(const std::string& path)>;

// Opening a pipe for reading normally blocks until a writer appears, so a careless reader would
// hang here instead of failing.
void namedPipe(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }
// The device reports no useful size and never reaches an end, so neither a size check nor reading
// to the end of the file would stop a reader. The file type has to be checked after the link is
// followed.
void linkToDevice(const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }
void folder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }
// Holes only: larger than any state file without taking the disk's space.
void hugeFile(const std::string& path) {
    // Starts as a valid document and then grows to 2^36 bytes, 64 GiB, that read as zeros. The
    // shift needs off_t because 36 exceeds the width of a 32-bit int.
    test::writeFile(path, "{}");
    ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 36), 0);
}

// Uses lstat, so a link reports itself and not its target; stat would describe /dev/zero instead.
// The mask drops the permission bits and leaves the file type.
mode_t typeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & S_IFMT;
}

TEST(RegularFile, ReadsOnlyASmallRegularFileOrALinkToOne) {
    test::TemporaryFolder home;
    const std::string target = home.file("target");
    // Ten bytes, so the link to this file stays under the 12-byte limit used below.
    test::writeFile(target, "0123456789");
    struct Case {
        const char* name;
        Oddity prepare;
        FileReadStatus status;
        std::string content;
        std::string reason;  // after "Cannot read <path>: "
    };
    // The limit is inclusive: 12 bytes are read, while 13 are refused with no partial content. A
    // dangling link counts as missing, and missing carries no error text, so callers can treat it
    // as a normal first start.
    const Case cases[] = {
        {"regular file", [](const std::string& p) { test::writeFile(p, "0123456789"); },
         FileReadStatus::ok, "0123456789", ""},
        {"link to a regular file",
         [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
         FileReadStatus::ok, "0123456789", ""},
        {"exactly at the limit", [](const std::string& p) { test::writeFile(p, "0123456789ab"); },
         FileReadStatus::ok, "0123456789ab", ""},
        {"one byte over the limit",
         [](const std::string& p) { test::writeFile(p, "0123456789abc"); },
         FileReadStatus::unreadable, "", "it is larger than 12 bytes."},
        {"missing", [](const std::string&) {}, FileReadStatus::missing, "", ""},
        {"dangling link",
         [&](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); },
         FileReadStatus::missing, "", ""},
        {"named pipe", namedPipe, FileReadStatus::unreadable, "",
         "it is a named pipe, not a regular file."},
        {"link to a device", linkToDevice, FileReadStatus::unreadable, "",
         "it is a device, not a regular file."},
        {"folder", folder, FileReadStatus::unreadable, "", "it is a folder, not a regular file."},
        {"socket",
         [](const std::string& p) {
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // Copying one byte less than the field holds keeps the last zero of the initialised
             // address as the terminator.
             std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
             // Binding creates the socket file, which stays on disk after the descriptor is
             // closed, so the reader still finds it.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         FileReadStatus::unreadable, "", "it is a socket, not a regular file."},
        {"huge file", hugeFile, FileReadStatus::unreadable, "", "it is larger than 12 bytes."},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A path of its own for each case keeps leftovers of one from affecting the next.
        const std::string path = home.file("state-" + std::to_string(index++));
        c.prepare(path);
        FileRead read = readRegularFile(path, 12);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.content, c.content);
        // An empty reason stands for no error at all, not for a message with nothing after the
        // prefix.
        EXPECT_EQ(read.error, c.reason.empty() ? "" : "Cannot read " + path + ": " + c.reason);
    }
}

TEST(RegularFile, AJsonDocumentInPlaceOfAnOddityIsUnreadableNotCorrupt) {
    test::TemporaryFolder home;
    const std::string path = home.file("document.json");
    hugeFile(path);
    // The size is judged before the content: parsing "{}" followed by zeros would blame the JSON
    // instead. The limit of 1048576 bytes is 1 MiB.
    JsonFileRead read = readJsonFile(path);
    EXPECT_EQ(read.status, JsonFileStatus::unreadable);
    EXPECT_EQ(read.error, "Cannot read " + path + ": it is larger than 1048576 bytes.");
}

TEST(RegularFile, PreferencesInPlaceOfAnOddityReadEmptyAndAreNeverReplaced) {
    struct Case {
        const char* name;
        Oddity prepare;
        // What lstat must still report after the refused write. For the device case that is the
        // link, although the error speaks of the device behind it.
        mode_t type;
        std::string reason;
    };
    const Case cases[] = {
        {"named pipe", namedPipe, S_IFIFO, "it is a named pipe, not a regular file"},
        {"link to a device", linkToDevice, S_IFLNK, "it is a device, not a regular file"},
        {"huge file", hugeFile, S_IFREG, "it is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder home;
        const std::string path = home.file("preferences.json");
        c.prepare(path);
        PreferencesStore store(path);
        // read has no way to report the problem, so the caller sees empty preferences; the reason
        // comes out when something tries to write.
        EXPECT_EQ(store.read().boolean("AutomaticSwitching"), std::nullopt);
        std::string error;
        EXPECT_FALSE(store.set("AutomaticSwitching", true, error));
        EXPECT_EQ(error, "Cannot read " + path + ": " + c.reason +
                             "; the preferences were left unchanged.");
        // Saving by renaming a new file over the path would succeed even here and turn the pipe or
        // link into a regular file, so set has to refuse before it writes.
        EXPECT_EQ(typeOf(path), c.type) << "left in place";
    }
}

}  // namespace
}  // namespace lv
