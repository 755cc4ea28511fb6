#include "platform/linux/lid-state.h"

#include <dirent.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/linux/dbus-property-reader.h"
#include "platform/runtime/regular-file.h"

namespace lv {

namespace {

// A lid read happens in the middle of a status read: a system bus that takes the call and never
// answers must not hold it up for long.
constexpr int kLogindTimeoutMs = 500;

std::mutex earlyMutex;
std::future<int> earlyAnswer;  // an EarlyLidReading's, until taken

int askLid() {
    int logind = readLogindLidClosed();
    return logind != -1 ? logind : readAcpiLidClosed();
}

}  // namespace

int readLogindLidClosed() {
    // One connection for the life of the process (the guardian reads the lid every second).
    static std::mutex mutex;
    static DBusPropertyReader reader(DBusPropertyReader::systemBusAddress());
    std::lock_guard lock(mutex);
    std::optional<bool> closed =
        reader.readBoolean("org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "LidClosed", kLogindTimeoutMs);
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
    {
        std::lock_guard lock(earlyMutex);
        if (earlyAnswer.valid()) return earlyAnswer.get();
    }
    return askLid();
}

EarlyLidReading::EarlyLidReading() {
    std::lock_guard lock(earlyMutex);
    try {
        earlyAnswer = std::async(std::launch::async, askLid);
    } catch (const std::system_error&) {
        // No thread to spare: the lid is asked when it is needed, as without this.
    }
}

EarlyLidReading::~EarlyLidReading() {
    std::lock_guard lock(earlyMutex);
    if (earlyAnswer.valid()) earlyAnswer.wait();
    earlyAnswer = {};
}

}  // namespace lv
