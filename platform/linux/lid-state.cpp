#include "platform/linux/lid-state.h"

#include <dirent.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/linux/dbus-property-reader.h"
#include "platform/runtime/regular-file.h"

namespace lv {

namespace {

// A lid read happens in the middle of a status read: a system bus that takes the call and never
// answers must not hold it up for long.
constexpr int kLogindTimeoutMs = 500;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLidClosed = "LidClosed";

// One connection for the life of the process (the guardian reads the lid every second), and the
// read an EarlyLidReading sent on it, until taken.
std::mutex logindMutex;
std::optional<DBusPropertyReader::PendingRead> earlyRead;

DBusPropertyReader& logindReader() {
    static DBusPropertyReader reader(DBusPropertyReader::systemBusAddress());
    return reader;
}

}  // namespace

int readLogindLidClosed() {
    std::lock_guard lock(logindMutex);
    std::optional<bool> closed;
    if (earlyRead) {
        closed = logindReader().awaitBoolean(*earlyRead, kLogindTimeoutMs);
        earlyRead.reset();
    } else {
        closed = logindReader().readBoolean(kLogind, kLogindPath, kLogindManager, kLidClosed,
                                            kLogindTimeoutMs);
    }
    return closed ? (*closed ? 1 : 0) : -1;
}

int readAcpiLidClosed(const std::string& folder) {
    DIR* lids = ::opendir(folder.c_str());
    if (lids == nullptr) return -1;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(lids)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(lids);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        FileRead state = readRegularFile(folder + "/" + name + "/state", 4096);
        if (state.status != FileReadStatus::ok) continue;
        if (state.content.find("closed") != std::string::npos) return 1;
        if (state.content.find("open") != std::string::npos) return 0;
    }
    return -1;
}

int readLidClosed() {
    int logind = readLogindLidClosed();
    return logind != -1 ? logind : readAcpiLidClosed();
}

EarlyLidReading::EarlyLidReading() {
    std::lock_guard lock(logindMutex);
    earlyRead = logindReader().sendReadBoolean(kLogind, kLogindPath, kLogindManager, kLidClosed,
                                               kLogindTimeoutMs);
}

EarlyLidReading::~EarlyLidReading() {
    // An answer still on its way is passed by as a reply to another call when the connection
    // is used again.
    std::lock_guard lock(logindMutex);
    earlyRead.reset();
}

}  // namespace lv
