#include "platform/linux/ddc-brightness.h"

#include <ddcutil_c_api.h>
#include <ddcutil_status_codes.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "platform/linux/edid.h"

namespace lv {

namespace {

constexpr DDCA_Vcp_Feature_Code kBrightness = 0x10;
// Monitors are matched on this much of the EDID alone: a 256-byte EDID with one extension block is
// cut to its first 128 bytes, and a shorter one matches no monitor.
constexpr std::size_t kEdidSize = 128;

// libddcutil 2.x wants ddca_init before anything else (1.4 has none and initialises itself
// when loaded); it is not in the 1.4 header we build with.
using InitFunction = DDCA_Status (*)(const char* options, int syslogLevel, int initOptions);

// The calls both 1.4 and 2.x share, with the same signatures and the same DDCA_Display_Info.
struct Library {
    // Stays null when the library has no such call, which load accepts; the pointers below must
    // all be found.
    InitFunction init = nullptr;  // 2.x only
    decltype(&::ddca_set_fout) setFout = nullptr;
    decltype(&::ddca_set_ferr) setFerr = nullptr;
    decltype(&::ddca_get_display_info_list2) displayInfoList = nullptr;
    decltype(&::ddca_free_display_info_list) freeDisplayInfoList = nullptr;
    decltype(&::ddca_get_display_info) displayInfo = nullptr;
    decltype(&::ddca_free_display_info) freeDisplayInfo = nullptr;
    decltype(&::ddca_create_busno_display_identifier) busIdentifier = nullptr;
    decltype(&::ddca_free_display_identifier) freeIdentifier = nullptr;
    decltype(&::ddca_get_display_ref) displayRef = nullptr;
    decltype(&::ddca_redetect_displays) redetect = nullptr;
    decltype(&::ddca_open_display2) openDisplay = nullptr;
    decltype(&::ddca_close_display) closeDisplay = nullptr;
    decltype(&::ddca_get_non_table_vcp_value) getValue = nullptr;
    decltype(&::ddca_set_non_table_vcp_value) setValue = nullptr;
};

// The type comes from the field passed in, so each pointer gets the signature the 1.4 header
// declares. dlsym checks the name only: a call whose parameters changed under the same name would
// still resolve.
template <typename Function>
bool resolve(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
}

// Points standard output and error at /dev/null while the library loads: 1.4 prints from its
// constructor, before any of its own output controls can be set. Another thread writing in
// that moment loses its line; the library loads once per process, on the first brightness
// call, before which our roles have written nothing on other threads.
class SilencedDescriptors {
public:
    SilencedDescriptors() {
        // Text already buffered must reach the real output first; flushed later, it would end up
        // in /dev/null.
        std::fflush(stdout);
        std::fflush(stderr);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        // The copies are numbered 3 or higher so that they cannot take the place of a standard
        // descriptor, and are close-on-exec so that a child process does not inherit them.
        out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    }
    ~SilencedDescriptors() {
        // What the library printed may still sit in the stdio buffers. It is flushed while 1 and 2
        // point at /dev/null, or it would appear on the real output once they are restored.
        std::fflush(stdout);
        std::fflush(stderr);
        if (out_ >= 0) ::dup2(out_, 1), ::close(out_);
        if (err_ >= 0) ::dup2(err_, 2), ::close(err_);
    }
    // A copy would restore and close the same saved descriptors a second time.
    SilencedDescriptors(const SilencedDescriptors&) = delete;
    SilencedDescriptors& operator=(const SilencedDescriptors&) = delete;

private:
    // -1 means there is nothing to restore, as when /dev/null could not be opened.
    int out_ = -1;
    int err_ = -1;
};

// Gives the filled table, or null when neither library version is found or a required call is
// missing. The handle is not closed on success, because the table's pointers lead into the loaded
// library.
const Library* load() {
    void* handle = nullptr;
    {
        // The inner block ends the silence as soon as dlopen has returned, so that the rest of the
        // process gets its output back.
        SilencedDescriptors silence;
        handle = ::dlopen("libddcutil.so.4", RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr) handle = ::dlopen("libddcutil.so.5", RTLD_LAZY | RTLD_LOCAL);
    }
    if (handle == nullptr) return nullptr;
    // Static because the caller keeps a pointer to it after this function returns.
    static Library loaded;
    resolve(handle, "ddca_init", loaded.init);
    bool ok = resolve(handle, "ddca_set_fout", loaded.setFout) &&
              resolve(handle, "ddca_set_ferr", loaded.setFerr) &&
              resolve(handle, "ddca_get_display_info_list2", loaded.displayInfoList) &&
              resolve(handle, "ddca_free_display_info_list", loaded.freeDisplayInfoList) &&
              resolve(handle, "ddca_get_display_info", loaded.displayInfo) &&
              resolve(handle, "ddca_free_display_info", loaded.freeDisplayInfo) &&
              resolve(handle, "ddca_create_busno_display_identifier", loaded.busIdentifier) &&
              resolve(handle, "ddca_free_display_identifier", loaded.freeIdentifier) &&
              resolve(handle, "ddca_get_display_ref", loaded.displayRef) &&
              resolve(handle, "ddca_redetect_displays", loaded.redetect) &&
              resolve(handle, "ddca_open_display2", loaded.openDisplay) &&
              resolve(handle, "ddca_close_display", loaded.closeDisplay) &&
              resolve(handle, "ddca_get_non_table_vcp_value", loaded.getValue) &&
              resolve(handle, "ddca_set_non_table_vcp_value", loaded.setValue);
    if (!ok) return nullptr;
    // Runs before the table is handed out, so no caller can reach a 2.x library that has not been
    // through ddca_init.
    if (loaded.init != nullptr) {
        // No options of ours: 2.x keeps its own defaults, dynamic sleep among them, and the
        // user's [libddcutil] settings. -1: syslog level as configured.
        SilencedDescriptors silence;
        loaded.init(nullptr, -1, 0);
    }
    return &loaded;
}

const Library* library() {
    // The static is set once, even with several threads arriving together. A null result is kept
    // too: a library installed later is seen only by a new process.
    static const Library* loaded = load();
    return loaded;
}

// The library writes its reports and complaints on the calling thread's own streams: none of
// it belongs on ours.
void quiet(const Library& lib) {
    // A null stream discards the output. The setting belongs to a thread, so it is repeated on the
    // way into the library instead of being made once in load.
    lib.setFout(nullptr);
    lib.setFerr(nullptr);
}

// Whether `info` reads as the DDCA_Display_Info we were built with: its marker, and the
// manufacturer letters the library decoded from the very EDID bytes it hands over.
bool readable(const DDCA_Display_Info& info) {
    if (std::memcmp(info.marker, DDCA_DISPLAY_INFO_MARKER, 4) != 0) return false;
    // Bytes 8 and 9 hold three letters of five bits each, with 1 standing for A: 0x0443 splits
    // into 1, 2 and 3 and gives "ABC". If the library's structure had another layout, the letters
    // in mfg_id would not agree with these bytes.
    unsigned code = static_cast<unsigned>(info.edid_bytes[8] << 8 | info.edid_bytes[9]);
    // With no letters to compare, the marker alone decides.
    if (code == 0) return true;
    char letters[4] = {static_cast<char>('A' - 1 + (code >> 10 & 31)),
                       static_cast<char>('A' - 1 + (code >> 5 & 31)),
                       static_cast<char>('A' - 1 + (code & 31)), '\0'};
    return std::strncmp(info.mfg_id, letters, 3) == 0;
}

// The vector's length sets how much is compared, so `bytes` must point at no fewer bytes than
// that; an empty vector would match anything. The callers here pass a 128-byte key.
bool sameEdid(const std::uint8_t* bytes, const std::vector<std::uint8_t>& edid) {
    return std::equal(edid.begin(), edid.end(), bytes);
}

// Two lower-case digits per byte, high half first, so 0x0A becomes "0a". remembered and forgetBus
// compare this text with stored lines, so changing its form would orphan the entries already
// saved.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Whether bus `number` carries the monitor with these first EDID bytes: as the kernel read it
// on the connector the bus belongs to, else as the monitor hands it over on the bus.
bool carries(DdcBus& bus, int number, const std::vector<std::uint8_t>& key) {
    if (std::optional<std::vector<std::uint8_t>> edid = connectorEdidOfBus(number)) {
        return edid->size() >= key.size() && std::equal(key.begin(), key.end(), edid->begin());
    }
    return bus.edidIs(key);
}

// The error for what the monitor's own bus said, else `otherwise`.
std::int32_t causeOf(DdcBus::Failure failure, std::int32_t otherwise) {
    switch (failure) {
        case DdcBus::Failure::garbled:
            return DdcBrightness::kGarbled;
        case DdcBus::Failure::busy:
            return DdcBrightness::kBusBusy;
        case DdcBus::Failure::addressTaken:
            return DdcBrightness::kAddressTaken;
        default:
            return otherwise;
    }
}

// Both codes mean that the monitor lacks the feature, not that the exchange failed, and open
// reports the two cases differently.
bool unsupported(DDCA_Status status) {
    return status == DDCRC_REPORTED_UNSUPPORTED || status == DDCRC_DETERMINED_UNSUPPORTED;
}

}  // namespace

// `memory` may be null; remembering is then skipped and monitors are found through the library
// alone.
DdcBrightness::DdcBrightness(std::shared_ptr<SessionMemory> memory) : memory_(std::move(memory)) {}

DdcBrightness::~DdcBrightness() {
    std::lock_guard lock(mutex_);
    closeAll();
}

// The caller holds mutex_. Only the library's handles are closed here; direct buses are dropped
// separately, in catchUp and dropDirect.
void DdcBrightness::closeAll() {
    // Nothing open, nothing to load: a process that never touched brightness (every --status,
    // the guardian) must not load the library on its way out.
    if (monitors_.empty()) return;
    const Library* lib = library();
    for (auto& monitor : monitors_) {
        if (lib != nullptr && monitor->handle != nullptr) {
            quiet(*lib);
            lib->closeDisplay(monitor->handle);
        }
    }
    monitors_.clear();
}

std::int32_t DdcBrightness::checkDevices() {
    deniedNode_.clear();
    deniedGroup_.clear();
    DIR* folder = ::opendir("/dev");
    if (folder == nullptr) return kNoI2cDevices;
    int found = 0;
    int usable = 0;
    while (dirent* entry = ::readdir(folder)) {
        if (std::strncmp(entry->d_name, "i2c-", 4) != 0) continue;
        ++found;
        std::string node = std::string("/dev/") + entry->d_name;
        if (::access(node.c_str(), R_OK | W_OK) == 0) {
            ++usable;
        } else if (errno == EACCES && deniedNode_.empty()) {
            deniedNode_ = node;
            struct stat status {};
            if (::stat(node.c_str(), &status) == 0) {
                deniedGid_ = status.st_gid;
                if (group* owner = ::getgrgid(status.st_gid)) deniedGroup_ = owner->gr_name;
            }
            if (deniedGroup_.empty()) deniedGroup_ = "i2c";
        }
    }
    ::closedir(folder);
    if (found == 0) return kNoI2cDevices;
    if (usable == 0 && !deniedNode_.empty()) return kNoPermission;
    return 0;
}

std::int32_t DdcBrightness::open(std::span<const std::uint8_t> edid, void* dref, int bus,
                                 Monitor*& opened) {
    const Library& lib = *library();
    DDCA_Display_Handle handle = nullptr;
    DDCA_Status status = lib.openDisplay(dref, true, &handle);
    if (status != 0) return status == -EACCES ? kNoPermission : kNoDdc;
    DDCA_Non_Table_Vcp_Value value{};
    status = lib.getValue(handle, kBrightness, &value);
    std::uint16_t maximum = static_cast<std::uint16_t>(value.mh << 8 | value.ml);
    if (status != 0 || maximum == 0) {
        lib.closeDisplay(handle);
        return status == 0 || unsupported(status) ? kNoBrightness : kReadFailed;
    }
    auto monitor = std::make_unique<Monitor>();
    monitor->edid.assign(edid.begin(), edid.begin() + kEdidSize);
    monitor->bus = bus;
    monitor->handle = handle;
    monitor->maximum = maximum;
    monitor->current = static_cast<std::uint16_t>(value.sh << 8 | value.sl);
    opened = monitor.get();
    monitors_.push_back(std::move(monitor));
    if (bus >= 0) remember(opened->edid, bus, maximum);
    return 0;
}

DdcBrightness::Monitor* DdcBrightness::find(std::span<const std::uint8_t> edid,
                                            std::int32_t& error) {
    const Library* lib = library();
    if (lib == nullptr) {
        error = kNoLibrary;
        return nullptr;
    }
    quiet(*lib);
    if (edid.size() < kEdidSize) {
        error = kMonitorNotFound;
        return nullptr;
    }
    std::vector<std::uint8_t> key(edid.begin(), edid.begin() + kEdidSize);
    for (auto& monitor : monitors_) {
        if (monitor->edid == key && onBoundBus(monitor->bus)) return monitor.get();
    }
    error = checkDevices();
    if (error != 0) return nullptr;
    if (stale_ && detected_) lib->redetect();
    stale_ = false;

    // The bus that answered for this monitor before, in this session: the library's record of
    // that bus must still carry the same EDID.
    Monitor* opened = nullptr;
    int bus = boundBus_ >= 0 ? boundBus_ : remembered(key).number;
    if (bus >= 0) {
        DDCA_Display_Identifier identifier = nullptr;
        DDCA_Display_Ref dref = nullptr;
        bool matches = false;
        if (lib->busIdentifier(bus, &identifier) == 0) {
            matches = lib->displayRef(identifier, &dref) == 0;
            lib->freeIdentifier(identifier);
        }
        detected_ = true;
        DDCA_Display_Info* info = nullptr;
        if (matches && lib->displayInfo(dref, &info) == 0 && info != nullptr) {
            matches = readable(*info) && info->dispno > 0 && sameEdid(info->edid_bytes, key);
            lib->freeDisplayInfo(info);
        } else {
            matches = false;
        }
        if (matches) {
            error = open(edid, dref, bus, opened);
            if (error == 0) return opened;
        }
        if (boundBus_ < 0) forgetBus(key);
    }

    DDCA_Display_Info_List* list = nullptr;
    lib->displayInfoList(true, &list);
    detected_ = true;
    error = deniedNode_.empty() ? kMonitorNotFound : kNoPermission;
    // Without a connector to say which is which, two units of one model are not guessed at.
    int sameModel = 0;
    for (int i = 0; boundBus_ < 0 && list != nullptr && i < list->ct; ++i) {
        if (readable(list->info[i]) && sameEdid(list->info[i].edid_bytes, key)) ++sameModel;
    }
    if (sameModel > 1) {
        lib->freeDisplayInfoList(list);
        error = kTwinsUnbound;
        return nullptr;
    }
    for (int i = 0; list != nullptr && i < list->ct; ++i) {
        const DDCA_Display_Info& info = list->info[i];
        if (!readable(info)) {
            error = kUnknownLibrary;
            break;
        }
        if (!sameEdid(info.edid_bytes, key)) continue;
        if (boundBus_ >= 0 &&
            (info.path.io_mode != DDCA_IO_I2C || info.path.path.i2c_busno != boundBus_)) {
            continue;
        }
        if (info.dispno <= 0) {
            // Silent, or held by the kernel's ddcci driver, which the library does not tell.
            std::optional<DdcBus> itsBus = info.path.io_mode == DDCA_IO_I2C
                                               ? DdcBus::open(info.path.path.i2c_busno)
                                               : std::nullopt;
            error = itsBus && itsBus->ddcAddressTaken() ? kAddressTaken : kNoDdc;
            break;
        }
        int found = info.path.io_mode == DDCA_IO_I2C ? info.path.path.i2c_busno : -1;
        error = open(edid, info.dref, found, opened);
        break;
    }
    lib->freeDisplayInfoList(list);
    return error == 0 ? opened : nullptr;
}

DdcBrightness::DirectBus* DdcBrightness::directBus(const std::vector<std::uint8_t>& key) {
    if (key.size() < kEdidSize) return nullptr;
    for (DirectBus& direct : direct_) {
        if (direct.edid == key && onBoundBus(direct.number)) return &direct;
    }
    // The bus the library found the monitor on in this process, else (before the library has
    // looked at the buses here) the one the session remembers. Either way the monitor is then
    // spoken to directly, at the standard's waits rather than the library's longer ones.
    RememberedBus known;
    for (const auto& monitor : monitors_) {
        if (monitor->edid == key && onBoundBus(monitor->bus))
            known = {monitor->bus, monitor->maximum};
    }
    // Asked already when the library found it here. A connector's own bus is spoken to
    // whatever the library has seen.
    const bool asked = known.number >= 0;
    if (!asked && detected_ && boundBus_ < 0) return nullptr;
    if (!asked) {
        // Bound, the memory holds that bus's line only: its maximum, if any.
        known = remembered(key);
        if (boundBus_ >= 0) known.number = boundBus_;
    }
    std::optional<DdcBus> bus = DdcBus::open(known.number);
    if (!bus || !carries(*bus, known.number, key)) return nullptr;
    direct_.push_back({key, known.number, std::move(*bus), std::nullopt, {}, known.maximum, asked});
    return &direct_.back();
}

std::optional<VcpValue> DdcBrightness::readDirect(DirectBus& direct, bool fresh) {
    if (!fresh && direct.lastRead &&
        std::chrono::steady_clock::now() - direct.readAt < std::chrono::milliseconds(100)) {
        return direct.lastRead;
    }
    std::optional<VcpValue> value = direct.bus.get(kBrightness);
    direct.asked = true;
    direct.lastRead.reset();
    if (!value || value->maximum == 0) return std::nullopt;
    direct.lastRead = value;
    if (value->maximum != direct.knownMaximum) {
        direct.knownMaximum = value->maximum;
        remember(direct.edid, direct.number, value->maximum);
    }
    // Stamped as the answer arrives: a slow bus must not make every reading stale at once.
    direct.readAt = std::chrono::steady_clock::now();
    return value;
}

std::int32_t DdcBrightness::withDirectCause(std::int32_t error) const {
    if (directCause_ == 0 || error == 0) return error;
    // What the bus itself said outweighs what the library makes of it.
    if (directCause_ == kGarbled || directCause_ == kBusBusy || directCause_ == kAddressTaken)
        return directCause_;
    const bool libraryUnusable = error == kNoLibrary || error == kUnknownLibrary;
    return libraryUnusable ? directCause_ : error;
}

void DdcBrightness::dropDirect(const std::vector<std::uint8_t>& key) {
    for (const DirectBus& direct : direct_) {
        if (direct.edid == key && onBoundBus(direct.number))
            directCause_ = causeOf(direct.bus.lastFailure(), kNoDdc);
    }
    std::erase_if(direct_, [&](const DirectBus& direct) {
        return direct.edid == key && onBoundBus(direct.number);
    });
}

namespace {

// The monitor's own unit for the level `value`: the nearest one, except that a level away from
// where the monitor is never rounds back onto it. A key press asks for the next step of a grid
// that the monitor's units need not fit (a maximum of 100 against sixteenths): it still moves
// the monitor one unit its way.
std::uint16_t nearestUnit(float value, std::uint16_t maximum) {
    return static_cast<std::uint16_t>(
        std::lround(std::clamp(value, 0.0f, 1.0f) * static_cast<float>(maximum)));
}

std::uint16_t unitFor(float value, std::uint16_t current, std::uint16_t maximum) {
    const float wanted = std::clamp(value, 0.0f, 1.0f) * static_cast<float>(maximum);
    std::uint16_t unit = nearestUnit(value, maximum);
    if (unit == current && wanted > current + 0.01f && current < maximum) ++unit;
    if (unit == current && wanted < current - 0.01f && current > 0) --unit;
    return unit;
}

// An EDID that is too short gives an empty key, which directBus refuses; find then reports
// kMonitorNotFound.
std::vector<std::uint8_t> keyOf(std::span<const std::uint8_t> edid) {
    if (edid.size() < kEdidSize) return {};
    return std::vector<std::uint8_t>(edid.begin(), edid.begin() + kEdidSize);
}

}  // namespace

std::int32_t DdcBrightness::begin(const MonitorRef& monitor, std::vector<std::uint8_t>& key) {
    catchUp();
    directCause_ = 0;
    key = keyOf(monitor.edid);
    boundBus_ = busOfConnector(monitor.connector);
    // Two units of one model carry one EDID: only a connector says which bus is whose.
    if (boundBus_ < 0 && !key.empty() && connectorsShowing(key) > 1) return kTwinsUnbound;
    return 0;
}

std::int32_t DdcBrightness::canChange(const MonitorRef& wanted) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> key;
    if (std::int32_t error = begin(wanted, key); error != 0) return error;
    const std::span<const std::uint8_t> edid = wanted.edid;
    if (DirectBus* direct = directBus(key)) {
        if (direct->takenAtItsWord() || readDirect(*direct)) return 0;
        dropDirect(key);
    }
    std::int32_t error = 0;
    find(edid, error);
    return withDirectCause(error);
}

std::int32_t DdcBrightness::get(const MonitorRef& wanted, float& value) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> key;
    if (std::int32_t error = begin(wanted, key); error != 0) return error;
    const std::span<const std::uint8_t> edid = wanted.edid;
    if (DirectBus* direct = directBus(key)) {
        if (std::optional<VcpValue> reply = readDirect(*direct)) {
            // Not clamped: a reading above the maximum is the monitor's fault, and said.
            value = static_cast<float>(reply->current) / reply->maximum;
            return 0;
        }
        dropDirect(key);
    }
    std::int32_t error = 0;
    Monitor* monitor = find(edid, error);
    if (monitor == nullptr) return withDirectCause(error);
    DDCA_Non_Table_Vcp_Value reply{};
    if (library()->getValue(monitor->handle, kBrightness, &reply) != 0) {
        return withDirectCause(kReadFailed);
    }
    std::uint16_t maximum = static_cast<std::uint16_t>(reply.mh << 8 | reply.ml);
    if (maximum == 0) return withDirectCause(kReadFailed);
    monitor->maximum = maximum;
    monitor->current = static_cast<std::uint16_t>(reply.sh << 8 | reply.sl);
    value = static_cast<float>(monitor->current) / maximum;
    return 0;
}

std::int32_t DdcBrightness::set(const MonitorRef& wanted, float value) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> key;
    if (std::int32_t error = begin(wanted, key); error != 0) return error;
    const std::span<const std::uint8_t> edid = wanted.edid;
    if (DirectBus* direct = directBus(key)) {
        // Where the monitor is decides which way a level rounds: the reading a key press
        // just took serves. A monitor taken at its word is set to the nearest unit, and the
        // reading after the change is its check: one that does not answer then goes the way
        // of any monitor that stopped answering on its bus.
        const bool atItsWord = direct->takenAtItsWord();
        const std::uint16_t assumedMaximum = direct->knownMaximum;
        std::optional<VcpValue> now = atItsWord ? std::nullopt : readDirect(*direct);
        if (now || atItsWord) {
            const std::uint16_t step = now ? unitFor(value, now->current, now->maximum)
                                           : nearestUnit(value, assumedMaximum);
            direct->lastRead.reset();
            const bool written = direct->bus.set(kBrightness, step);
            if (!written && !atItsWord) return causeOf(direct->bus.lastFailure(), kWriteFailed);
            std::optional<VcpValue> after;
            if (written) after = readDirect(*direct, true);
            // A maximum the session had wrong: the level goes where it was meant to.
            if (after && atItsWord && after->maximum != assumedMaximum) {
                direct->lastRead.reset();
                if (!direct->bus.set(kBrightness, unitFor(value, after->current, after->maximum)))
                    return causeOf(direct->bus.lastFailure(), kWriteFailed);
                after = readDirect(*direct, true);
            }
            if (after) return 0;
            if (!atItsWord) return causeOf(direct->bus.lastFailure(), kReadFailed);
            remember(key, direct->number, 0);
        }
        dropDirect(key);
    }
    std::int32_t error = 0;
    Monitor* monitor = find(edid, error);
    if (monitor == nullptr) return withDirectCause(error);
    const Library& lib = *library();
    const std::uint16_t step = unitFor(value, monitor->current, monitor->maximum);
    if (lib.setValue(monitor->handle, kBrightness, static_cast<std::uint8_t>(step >> 8),
                     static_cast<std::uint8_t>(step & 0xFF)) != 0)
        return withDirectCause(kWriteFailed);
    // What the monitor took may differ from what was asked: its own steps, its own limits.
    DDCA_Non_Table_Vcp_Value reply{};
    if (lib.getValue(monitor->handle, kBrightness, &reply) != 0) {
        return withDirectCause(kReadFailed);
    }
    monitor->current = static_cast<std::uint16_t>(reply.sh << 8 | reply.sl);
    return 0;
}

// Called by the display stack while it reads the displays: it must not wait for a DDC/CI call
// under way on another thread, so the monitors are let go at the next call.
void DdcBrightness::displaysChanged() { changed_ = true; }

// Runs under mutex_ before the caches are used. The exchange reads and clears the flag in one
// step, so a change reported during the clean-up raises it again for the next call. The session
// memory stays, since its entries are checked against the EDID before use.
void DdcBrightness::catchUp() {
    if (!changed_.exchange(false)) return;
    closeAll();
    direct_.clear();
    identified_.clear();
    stale_ = true;
}

int DdcBrightness::busOf(const MonitorRef& monitor) {
    std::lock_guard lock(mutex_);
    catchUp();
    const std::vector<std::uint8_t> key = keyOf(monitor.edid);
    if (key.empty()) return -1;
    boundBus_ = busOfConnector(monitor.connector);
    for (auto& open : monitors_) {
        if (open->edid == key && onBoundBus(open->bus)) return open->bus;
    }
    for (const DirectBus& direct : direct_) {
        if (direct.edid == key && onBoundBus(direct.number)) return direct.number;
    }
    return -1;
}

namespace {

// Whether `edid` is the monitor a compositor reports as `identity` (its own way of writing a
// product code or serial number that has no text).
bool reportedAs(const std::vector<std::uint8_t>& edid, const ReportedIdentity& identity) {
    std::string whyNot;
    std::optional<EdidIdentity> parsed = parseEdid(edid, &whyNot);
    if (!parsed) return false;
    // Room for "0x", four digits and the terminator; a product code of 0xA3 is written "0x00a3".
    // The number below needs eight digits in the same way.
    char code[8];
    std::snprintf(code, sizeof code, "0x%04x", parsed->productCode);
    char number[12];
    std::snprintf(number, sizeof number, "0x%08x", parsed->serialNumber);
    // All three parts must agree. The numeric forms stand in only where the EDID has no text of
    // its own.
    return parsed->manufacturer == identity.vendor &&
           parsed->monitorName.value_or(code) == identity.product &&
           parsed->serialText.value_or(number) == identity.serial;
}

// A pair that is not hex empties the whole result, and an odd last digit is ignored. edidOf checks
// the length afterwards, so a damaged line is passed over.
std::vector<std::uint8_t> fromHex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return {};
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return bytes;
}

// One line of the session memory: "i2c-N", the EDID's 128 bytes in hex and, once the monitor
// has answered on the bus, the maximum of its brightness (lines written before that was kept
// have no third field).
struct MemoryLine {
    std::string bus;
    std::string edid;
    std::string maximum;
};

MemoryLine parseLine(const std::string& line) {
    MemoryLine parsed;
    std::istringstream fields(line);
    fields >> parsed.bus >> parsed.edid >> parsed.maximum;
    return parsed;
}

// A whole number from 0 to `largest` written in plain digits, or -1: a field that reads as
// anything else (junk, a sign, one out of range) is a field forgotten.
long wholeNumber(const std::string& text, long largest) {
    long number = -1;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last || first == last || number < 0 || number > largest)
        return -1;
    return number;
}

}  // namespace

std::vector<std::uint8_t> DdcBrightness::edidOf(const ReportedIdentity& identity) {
    std::lock_guard lock(mutex_);
    catchUp();
    for (const auto& [known, edid] : identified_) {
        if (known == identity) return edid;
    }
    auto found = [&](std::vector<std::uint8_t> edid) {
        identified_.emplace_back(identity, edid);
        return edid;
    };
    // The monitors this session's processes found before: no bus is touched.
    if (memory_) {
        if (std::optional<std::string> text = memory_->load()) {
            std::istringstream lines(*text);
            std::string line;
            while (std::getline(lines, line)) {
                std::vector<std::uint8_t> edid = fromHex(parseLine(line).edid);
                if (edid.size() == kEdidSize && reportedAs(edid, identity)) return found(edid);
            }
        }
    }
    const Library* lib = library();
    if (lib == nullptr || checkDevices() != 0) return {};
    quiet(*lib);
    if (stale_ && detected_) lib->redetect();
    stale_ = false;
    DDCA_Display_Info_List* list = nullptr;
    lib->displayInfoList(true, &list);
    detected_ = true;
    std::vector<std::uint8_t> edid;
    for (int i = 0; list != nullptr && i < list->ct && edid.empty(); ++i) {
        const DDCA_Display_Info& info = list->info[i];
        if (!readable(info)) break;
        std::vector<std::uint8_t> bytes(info.edid_bytes, info.edid_bytes + kEdidSize);
        if (reportedAs(bytes, identity)) edid = std::move(bytes);
    }
    if (list != nullptr) lib->freeDisplayInfoList(list);
    return edid.empty() ? edid : found(edid);
}

// The session keeps one line per bus and EDID: "i2c-3 <EDID hex> 100". Two units of one model
// have a line each, which only their connectors tell apart.
DdcBrightness::RememberedBus DdcBrightness::remembered(const std::vector<std::uint8_t>& edid) {
    RememberedBus found;
    if (!memory_) return found;
    std::optional<std::string> text = memory_->load();
    if (!text) return found;
    std::istringstream lines(*text);
    std::string line;
    const std::string wanted = hex(edid);
    int candidates = 0;
    while (std::getline(lines, line)) {
        const MemoryLine parsed = parseLine(line);
        if (parsed.edid != wanted) continue;
        const int number = i2cBusNumber(parsed.bus);
        if (number < 0 || !onBoundBus(number)) continue;
        ++candidates;
        found.number = number;
        const long maximum = wholeNumber(parsed.maximum, 0xFFFF);
        found.maximum = maximum > 0 ? static_cast<std::uint16_t>(maximum) : 0;
    }
    // Without a connector, a line of two is no memory of which one.
    return candidates == 1 ? found : RememberedBus{};
}

namespace {

// `text` without the lines about the monitor whose EDID reads `edid` in hex: all of them, or
// those of bus `bus` only.
std::string withoutLinesOf(const std::string& text, const std::string& edid, int bus = -1) {
    std::istringstream lines(text);
    std::string line;
    std::string kept;
    const std::string busName = "i2c-" + std::to_string(bus);
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const MemoryLine parsed = parseLine(line);
        if (parsed.edid == edid && (bus < 0 || parsed.bus == busName)) continue;
        kept += line + "\n";
    }
    return kept;
}

}  // namespace

void DdcBrightness::remember(const std::vector<std::uint8_t>& edid, int bus,
                             std::uint16_t maximum) {
    if (!memory_) return;
    const std::string wanted = hex(edid);
    std::string line = "i2c-" + std::to_string(bus) + " " + wanted;
    if (maximum != 0) line += " " + std::to_string(maximum);
    const std::string text = memory_->load().value_or("");
    // Found without a connector, the monitor is the only one with its EDID: any other line of
    // it is stale. Found through its connector, it replaces its own line only.
    const std::string others = withoutLinesOf(text, wanted, boundBus_);
    if (others + line + "\n" != text) memory_->save(others + line + "\n");
}

void DdcBrightness::forgetBus(const std::vector<std::uint8_t>& edid) {
    if (!memory_) return;
    std::optional<std::string> text = memory_->load();
    if (!text) return;
    const std::string kept = withoutLinesOf(*text, hex(edid), boundBus_);
    if (kept.empty()) {
        memory_->forget();
    } else if (kept != *text) {
        memory_->save(kept);
    }
}

std::string DdcBrightness::describe(std::int32_t error) const {
    switch (error) {
        case 0:
            return "";
        case kNoLibrary:
            return "Changing a monitor's own brightness needs libddcutil: install it (the "
                   "libddcutil4 package on Debian 12).";
        case kUnknownLibrary:
            return "The installed libddcutil describes monitors in a way Lumenveil does not "
                   "know: install libddcutil 1.4 (the libddcutil4 package on Debian 12).";
        case kNoI2cDevices:
            return "No I2C device reaches the monitor because the i2c-dev kernel module is not "
                   "loaded: run `sudo modprobe i2c-dev`, and add it to /etc/modules-load.d to "
                   "keep it.";
        case kNoPermission: {
            std::lock_guard lock(mutex_);
            std::string node = deniedNode_.empty() ? "/dev/i2c-N" : deniedNode_;
            std::string owner = deniedGroup_.empty() ? "i2c" : deniedGroup_;
            // A node left to root (no package has given the I2C devices a group yet) is never a
            // reason to join root: the i2c group that i2c-tools or ddcutil sets up is.
            if (deniedGid_ == 0) {
                return "Only root may use " + node +
                       ": install ddcutil (or i2c-tools), whose udev rule gives the I2C devices "
                       "to the i2c group, then add yourself with `sudo usermod -aG i2c $USER` "
                       "and log in again.";
            }
            return "You are not in the group that owns " + node + " (" + owner +
                   "): add yourself with `sudo usermod -aG " + owner + " $USER` and log in again.";
        }
        case kMonitorNotFound:
            return "The monitor answers on no I2C bus: connect it without a dock or adapter in "
                   "between, or change its brightness with its own buttons.";
        case kNoDdc:
            return "The monitor does not answer DDC/CI: switch DDC/CI on in its on-screen menu, "
                   "or change its brightness with its own buttons.";
        case kNoBrightness:
            return "The monitor does not let its brightness be changed over DDC/CI: change it "
                   "with its own buttons.";
        case kReadFailed:
            return "The monitor did not answer when asked its brightness: try again, and check "
                   "its cable if it keeps failing.";
        case kWriteFailed:
            return "The monitor did not take the new brightness: try again, and check its "
                   "cable if it keeps failing.";
        case kGarbled:
            return "The monitor answers, but its replies arrive garbled: check its cable, and "
                   "connect it without a dock or adapter in between if it keeps failing.";
        case kBusBusy:
            return "Another program (ddcutil, or the desktop's own brightness control) kept the "
                   "monitor's DDC/CI bus busy for " +
                   std::to_string(kBusLockWaitMs / 1000) + " seconds: try again in a moment.";
        case kTwinsUnbound:
            return "Two monitors of the same model are connected, and Lumenveil cannot tell which "
                   "I2C bus belongs to which: change their brightness with their own buttons.";
        case kAddressTaken:
            return "The kernel's ddcci driver holds the monitor's DDC/CI address: change the "
                   "brightness through its backlight device, or unload it (`sudo modprobe -r "
                   "ddcci_backlight ddcci`) so that Lumenveil can reach the monitor.";
        default:
            return "The monitor's brightness could not be reached over DDC/CI.";
    }
}

}  // namespace lv
