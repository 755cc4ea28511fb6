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

// The part of a rig that a display reconfiguration is about: which displays there are, their
// identity, online, active, main and mirroring state, the framebuffers behind them, and the
// lid. A display's brightness and whether it can change are settings, not topology: the
// brightness keys write them many times a second, and each write must not look like a new
// monitor. Faults, delays, sleep and changes still pending are not topology either.
Json topologyOf(const Json& rig) {
    if (!rig.is_object()) return rig;
    Json topology = Json::object();
    for (const char* name : {"displays", "framebuffers", "rootDomain"}) {
        if (auto field = rig.find(name); field != rig.end()) topology[name] = *field;
    }
    if (auto displays = topology.find("displays");
        displays != topology.end() && displays->is_array()) {
        for (Json& display : *displays) {
            if (!display.is_object()) continue;
            display.erase("brightness");
            display.erase("canChangeBrightness");
        }
    }
    return topology;
}

// What the watch needs from one version of the file. An unreadable file reads as "awake, with
// nothing pending" and a null topology, which is also what a missing one means.
struct RigFacts {
    bool sleeping = false;
    std::vector<std::int64_t> deadlines;  // atMs of every pending change
    Json topology;                        // with the changes due by then landed
};

RigFacts readFacts(const std::string& path, std::int64_t landedBy) {
    RigFacts facts;
    JsonFileRead file = readJsonFile(path);
    if (file.status != JsonFileStatus::ok) return facts;
    Json& rig = file.value;
    if (!rig.is_object()) {
        facts.topology = topologyOf(rig);
        return facts;
    }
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
    // What every reader of the rig sees by then, although no one has written it back yet. A
    // rig whose pending changes cannot be applied is compared as it stands.
    Json landed = rig;
    try {
        resolvePending(landed, landedBy);
        facts.topology = topologyOf(landed);
    } catch (const Json::exception&) {
        facts.topology = topologyOf(rig);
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
        // Changes already due have landed before we started; only later ones are news.
        landedUpToMs_ = nowMs();
        RigFacts facts = readFacts(path_, landedUpToMs_);
        sleeping_ = facts.sleeping;
        topology_ = std::move(facts.topology);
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
        landedUpToMs_ = std::max(landedUpToMs_, nowMs());
        RigFacts facts = readFacts(path_, landedUpToMs_);
        scheduleNextDeadline(facts);
        bool wasSleeping = std::exchange(sleeping_, facts.sleeping);
        bool reconfigured = topologyChanged(std::move(facts.topology));
        // Callbacks may cancel the watch; everything it needs is already done above.
        std::shared_ptr<RigWatch> keep = shared_from_this();
        if (!wasSleeping && facts.sleeping) call(callbacks_.willSleep);
        if (wasSleeping && !facts.sleeping) call(callbacks_.didWake);
        if (reconfigured) call(callbacks_.onReconfigured);
    }

    bool topologyChanged(Json topology) {
        if (topology == topology_) return false;
        topology_ = std::move(topology);
        return true;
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

    // A landed change is news only when it changes the topology: one that a later version of
    // the file already showed, or that puts a display where it already was, is not.
    void deadlineReached(std::int64_t at) {
        // The loop's timer may fire a little before the shared clock reads the deadline.
        landedUpToMs_ = std::max({landedUpToMs_, at, nowMs()});
        RigFacts facts = readFacts(path_, landedUpToMs_);
        scheduleNextDeadline(facts);
        bool reconfigured = topologyChanged(std::move(facts.topology));
        std::shared_ptr<RigWatch> keep = shared_from_this();
        if (reconfigured) call(callbacks_.onReconfigured);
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
    Json topology_;  // as of the last version or landed change reported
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
