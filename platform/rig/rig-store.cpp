/*
 * Provides the rig document from a JSON file that processes share, or from memory. Both sources
 * check the numbers with rigProblem and apply due pending changes before handing the document out
 * or running a caller's edit on it. load returns a pointer into the source's own document, which a
 * later load may alter or replace, so changes meant to last go through update, whose callback
 * returns false to refuse.
 */
#include "platform/rig/rig-store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/runtime/locked-json-file.h"
#include "platform/runtime/paths.h"

namespace lv::rig {

std::string defaultRigPath() {
    // An empty variable counts as unset and falls through to the default path.
    if (const char* path = std::getenv("LUMENVEIL_RIG"); path != nullptr && path[0] != '\0') {
        return path;
    }
    return stateHome() + "/lumenveil/rig.json";
}

namespace {

class RigFile : public RigSource {
public:
    explicit RigFile(std::string path) : path_(std::move(path)) {}

    RigLoad load() override {
        struct stat info {};
        if (::stat(path_.c_str(), &info) != 0) {
            // Only a missing file leads to creating one; other errors, such as a denied
            // permission, are reported.
            if (errno != ENOENT) return failure(errorText(errno));
            std::string error;
            if (!createIfMissing(error)) return RigLoad{false, error, nullptr};
            if (::stat(path_.c_str(), &info) != 0) return failure(errorText(errno));
        }
        // Re-read only when the file was replaced; pending changes are resolved either way.
        if (!cached_ || info.st_ino != inode_ || info.st_mtim.tv_sec != modified_.tv_sec ||
            info.st_mtim.tv_nsec != modified_.tv_nsec || info.st_size != size_) {
            // The file's identity was taken before this read. If the file is replaced in between,
            // the older identity is stored and the next load notices the difference and reads
            // again.
            JsonFileRead file = readJsonFile(path_);
            if (file.status != JsonFileStatus::ok) {
                cached_ = false;
                return RigLoad{false, rigUnreadable(file), nullptr};
            }
            if (std::optional<std::string> problem = rigProblem(file.value)) {
                cached_ = false;
                return RigLoad{false, notARig(*problem), nullptr};
            }
            document_ = std::move(file.value);
            inode_ = info.st_ino;
            modified_ = info.st_mtim;
            size_ = info.st_size;
            cached_ = true;
        }
        try {
            // Runs on each load, as deadlines pass without the file changing. The result stays in
            // the cached copy; load does not write it back.
            resolvePending(document_, nowMs());
        } catch (const Json::exception& error) {
            // An exception can leave the copy with some changes applied and the queue still whole,
            // so the next load must start from the file again.
            cached_ = false;
            return failure(error.what());
        }
        return RigLoad{true, {}, &document_};
    }

    bool update(const std::function<bool(Json& rig, std::string& error)>& change,
                std::string& error) override {
        // Forces the next load to read the file, even if the rewritten one happened to match the
        // remembered inode, time and size.
        cached_ = false;
        return updateJsonFile(
            path_,
            [&](JsonFileRead& current, std::string& failure) {
                // A missing file starts as the laptop rig, so update works without an earlier
                // load.
                if (current.status == JsonFileStatus::missing) {
                    current.value = laptopRig();
                } else if (current.status != JsonFileStatus::ok) {
                    failure = rigUnreadable(current);
                    return false;
                } else if (std::optional<std::string> problem = rigProblem(current.value)) {
                    failure = notARig(*problem);
                    return false;
                }
                try {
                    // Due changes are applied first, so the edit sees the state as of now and
                    // anything it schedules lands behind them.
                    resolvePending(current.value, nowMs());
                    return change(current.value, failure);
                } catch (const Json::exception& problem) {
                    failure = "The rig file " + path_ + " has an unexpected shape (" +
                              problem.what() + ").";
                    return false;
                }
            },
            error);
    }

private:
    RigLoad failure(const std::string& reason) {
        return RigLoad{false, "The rig file " + path_ + " cannot be read: " + reason + ".",
                       nullptr};
    }

    std::string rigUnreadable(const JsonFileRead& file) const {
        if (file.status == JsonFileStatus::corrupt) {
            return "The rig file " + path_ + " is not a valid rig; fix it or run "
                   "'lumenveil-rig reset'.";
        }
        return file.error;
    }

    std::string notARig(const std::string& problem) const {
        return "The rig file " + path_ + " is not a valid rig (" + problem +
               "); fix it or run 'lumenveil-rig reset'.";
    }

    bool createIfMissing(std::string& error) {
        // The callback returns false when another process was first, so the access check turns
        // that case into success: what counts is that the file now exists.
        return updateJsonFile(
            path_,
            [](JsonFileRead& current, std::string&) {
                // Another process may have created it meanwhile; keep theirs.
                if (current.status != JsonFileStatus::missing) return false;
                current.value = laptopRig();
                return true;
            },
            error) || ::access(path_.c_str(), F_OK) == 0;
    }

    std::string path_;
    Json document_;
    bool cached_ = false;
    // These three fields identify the file that document_ was read from and mean something only
    // while cached_ is true.
    ino_t inode_ = 0;
    timespec modified_{};
    off_t size_ = 0;
};

class MemoryRig : public RigSource {
public:
    explicit MemoryRig(Json rig) : document_(std::move(rig)) {}

    RigLoad load() override {
        if (std::optional<std::string> problem = rigProblem(document_)) {
            return RigLoad{false, "The rig is not valid (" + *problem + ").", nullptr};
        }
        resolvePending(document_, nowMs());
        return RigLoad{true, {}, &document_};
    }

    bool update(const std::function<bool(Json& rig, std::string& error)>& change,
                std::string& error) override {
        if (std::optional<std::string> problem = rigProblem(document_)) {
            error = "The rig is not valid (" + *problem + ").";
            return false;
        }
        // Works on a copy, so an edit that refuses or throws leaves the stored rig untouched,
        // including its pending list.
        Json copy = document_;
        resolvePending(copy, nowMs());
        if (!change(copy, error)) return false;
        document_ = std::move(copy);
        return true;
    }

private:
    Json document_;
};

}  // namespace

std::unique_ptr<RigSource> openRigFile(std::string path) {
    return std::make_unique<RigFile>(std::move(path));
}

std::unique_ptr<RigSource> memoryRig(Json rig) { return std::make_unique<MemoryRig>(std::move(rig)); }

}  // namespace lv::rig
