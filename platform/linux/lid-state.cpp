#include "platform/linux/lid-state.h"

#include <dirent.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/linux/sd-bus-library.h"
#include "platform/runtime/regular-file.h"

namespace lv {

namespace {

// A lid read happens in the middle of a status read: a system bus that takes the call and never
// answers must not hold it up for sd-bus's default 25 s.
constexpr std::uint64_t kLogindTimeoutUs = 500'000;

// One connection for the life of the process, opened again after it broke.
class LogindConnection {
public:
    int lidClosed() {
        std::lock_guard lock(mutex_);
        const sdbus::Library* sd = sdbus::library();
        if (sd == nullptr) return -1;
        if (bus_ == nullptr) {
            if (sd->openSystem(&bus_) < 0) {
                bus_ = nullptr;
                return -1;
            }
            sd->setMethodCallTimeout(bus_, kLogindTimeoutUs);
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int closed = 0;
        int status = sd->getPropertyTrivial(
            bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "LidClosed", &error, 'b', &closed);
        sd->errorFree(&error);
        if (status >= 0) return closed != 0 ? 1 : 0;
        // A broken connection is opened afresh next time; logind missing answers the same.
        sd->closeUnref(bus_);
        bus_ = nullptr;
        return -1;
    }

private:
    std::mutex mutex_;
    sd_bus* bus_ = nullptr;
};

}  // namespace

int readLogindLidClosed() {
    static LogindConnection connection;
    return connection.lidClosed();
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

}  // namespace lv
