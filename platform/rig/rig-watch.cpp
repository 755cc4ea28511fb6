#include "platform/rig/rig-watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/rig/rig-model.h"
#include "platform/runtime/locked-json-file.h"

namespace lv::rig {

namespace {

constexpr std::uint32_t kFileEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE;

struct Folder {
    std::string folder;
    std::string name;
};

Folder splitPath(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// What the watch needs from one version of the file. An unreadable file reads as "awake, with
// nothing pending", which is also what a missing one means.
struct RigFacts {
    bool sleeping = false;
    std::vector<std::int64_t> deadlines;  // atMs of every pending change
};

RigFacts readFacts(const std::string& path) {
    RigFacts facts;
    JsonFileRead file = readJsonFile(path);
    if (file.status != JsonFileStatus::ok || !file.value.is_object()) return facts;
    const Json& rig = file.value;
    if (auto sleeping = rig.find("sleeping"); sleeping != rig.end() && sleeping->is_boolean()) {
        facts.sleeping = sleeping->get<bool>();
    }
    if (auto pending = rig.find("pending"); pending != rig.end() && pending->is_array()) {
        for (const Json& change : *pending) {
            if (!change.is_object()) continue;
            auto at = change.find("atMs");
            if (at != change.end() && at->is_number_integer()) {
                facts.deadlines.push_back(at->get<std::int64_t>());
            }
        }
    }
    return facts;
}

class RigWatch : public Cancellable, public std::enable_shared_from_this<RigWatch> {
public:
    RigWatch(MainLoop& loop, std::string path, RigWatchCallbacks callbacks, int inotify)
        : loop_(loop),
          path_(std::move(path)),
          name_(splitPath(path_).name),
          callbacks_(std::move(callbacks)),
          inotify_(inotify) {}

    ~RigWatch() override { closeDescriptor(); }

    void start() {
        RigFacts facts = readFacts(path_);
        sleeping_ = facts.sleeping;
        // Changes already due have landed before we started; only later ones are news.
        landedUpToMs_ = nowMs();
        scheduleNextDeadline(facts);
        readable_ = loop_.watchReadable(
            inotify_, weakly(shared_from_this(), [](RigWatch& watch) { watch.drain(); }));
    }

    void cancel() override {
        if (readable_) readable_->cancel();
        if (deadline_) deadline_->cancel();
        readable_.reset();
        deadline_.reset();
        closeDescriptor();
    }

private:
    void closeDescriptor() {
        if (inotify_ >= 0) ::close(inotify_);
        inotify_ = -1;
    }

    // Reads every queued event; one or more about the rig's name count as one new version.
    void drain() {
        if (inotify_ < 0) return;
        bool changed = false;
        alignas(inotify_event) std::array<char, 4096> buffer{};
        for (;;) {
            ssize_t size = ::read(inotify_, buffer.data(), buffer.size());
            if (size <= 0) break;
            for (ssize_t offset = 0; offset < size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                if (event->len > 0 && name_ == event->name) changed = true;
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (changed) fileChanged();
    }

    void fileChanged() {
        RigFacts facts = readFacts(path_);
        landedUpToMs_ = std::max(landedUpToMs_, nowMs());
        scheduleNextDeadline(facts);
        bool wasSleeping = std::exchange(sleeping_, facts.sleeping);
        // Callbacks may cancel the watch; everything it needs is already done above.
        std::shared_ptr<RigWatch> keep = shared_from_this();
        if (!wasSleeping && facts.sleeping) call(callbacks_.willSleep);
        if (wasSleeping && !facts.sleeping) call(callbacks_.didWake);
        call(callbacks_.onReconfigured);
    }

    void scheduleNextDeadline(const RigFacts& facts) {
        if (deadline_) deadline_->cancel();
        deadline_.reset();
        if (!callbacks_.onReconfigured) return;
        std::optional<std::int64_t> next;
        for (std::int64_t at : facts.deadlines) {
            if (at > landedUpToMs_ && (!next || at < *next)) next = at;
        }
        if (!next) return;
        double seconds = static_cast<double>(std::max<std::int64_t>(*next - nowMs(), 0)) / 1000;
        deadline_ = loop_.postAfter(
            seconds, weakly(shared_from_this(),
                            [at = *next](RigWatch& watch) { watch.deadlineReached(at); }));
    }

    void deadlineReached(std::int64_t at) {
        landedUpToMs_ = std::max(landedUpToMs_, at);
        scheduleNextDeadline(readFacts(path_));
        std::shared_ptr<RigWatch> keep = shared_from_this();
        call(callbacks_.onReconfigured);
    }

    static void call(const std::function<void()>& callback) {
        if (callback) callback();
    }

    MainLoop& loop_;
    std::string path_;
    std::string name_;
    RigWatchCallbacks callbacks_;
    int inotify_;
    bool sleeping_ = false;
    std::int64_t landedUpToMs_ = std::numeric_limits<std::int64_t>::min();
    TaskHandle readable_;
    TaskHandle deadline_;
};

}  // namespace

TaskHandle watchRig(MainLoop& loop, const std::string& rigPath, RigWatchCallbacks callbacks) {
    int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) return nullptr;
    if (::inotify_add_watch(inotify, splitPath(rigPath).folder.c_str(), kFileEvents) < 0) {
        ::close(inotify);
        return nullptr;
    }
    auto watch = std::make_shared<RigWatch>(loop, rigPath, std::move(callbacks), inotify);
    watch->start();
    return watch;
}

TaskHandle watchRigDisplays(MainLoop& loop, const std::string& rigPath,
                            std::function<void()> onReconfigured) {
    return watchRig(loop, rigPath, RigWatchCallbacks{std::move(onReconfigured), {}, {}});
}

TaskHandle watchRigPower(MainLoop& loop, const std::string& rigPath,
                         std::function<void()> willSleep, std::function<void()> didWake) {
    return watchRig(loop, rigPath, RigWatchCallbacks{{}, std::move(willSleep), std::move(didWake)});
}

}  // namespace lv::rig
