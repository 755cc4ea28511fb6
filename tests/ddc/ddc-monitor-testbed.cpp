// One DDC/CI monitor on /dev/i2c-3 (and its twin on /dev/i2c-4), emulated with umockdev, for a
// command run under it:
//
//   ddc-monitor-testbed [--no-ddc] [--no-brightness] [--silent-while FILE]
//                       [--garbage-while FILE] [--log FILE] [--node-group NAME]
//                       [--brightness N] [--maximum N] [--manufacturer ABC] [--product N]
//                       [--serial N] [--name TEXT] [--transfer-delay MS]
//                       [--connector NAME [--connector-shows-another]] [--address-taken]
//                       [--twin CONNECTOR]
//                       -- COMMAND...
//
// Address 0x50 serves the monitor's EDID; address 0x37 speaks DDC/CI (Get VCP, Set VCP,
// Capabilities). --no-ddc leaves 0x37 silent, as a monitor with DDC/CI switched off in its menu;
// --silent-while does the same only while FILE exists (a monitor that stops answering, switched
// to another input); --garbage-while answers every read at 0x37 with bytes that fail the
// checksum while FILE exists;
// --no-brightness answers "unsupported" for feature 0x10. --log appends one line per Get VCP
// ("T get") and Set VCP ("T set VALUE") request of feature 0x10 the monitor takes, per reply
// the host reads at 0x37 ("T reply") and per EDID read from its start ("T edid"), in order, T in
// milliseconds of CLOCK_MONOTONIC.
// --transfer-delay makes each transfer take MS milliseconds more (a slow bus: a long cable, a
// dock, a loaded machine).
// --connector adds the DRM connector NAME (card0-DP-1, say) whose DDC channel is i2c-3, as the
// kernel shows it in /sys/class/drm: its `ddc` link and its `edid` file, which holds the
// monitor's EDID, or with --connector-shows-another that of another monitor (one plugged there
// since).
// --twin CONNECTOR adds a second unit of the same model (the same EDID, no serial told apart) on
// /dev/i2c-4 with a state of its own (and no log), its DDC channel linked from the DRM connector
// CONNECTOR.
// --address-taken refuses I2C_SLAVE at 0x37 with EBUSY, as the kernel does while its ddcci
// driver is bound to the monitor (I2C_SLAVE_FORCE still gets through).
// --node-group gives /dev/i2c-3 to root and group NAME, mode 0660, as udev does, and opens the
// testbed's folder to other users, so that a command run as another user meets the node's
// permissions. Every
// process the command starts shares the one monitor, so a value one client sets is what the
// next one reads. Exits with the command's status.

#include <grp.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "support/edid-builder.h"

namespace {

constexpr std::uint8_t kEdidAddress = 0x50;
constexpr std::uint8_t kDdcAddress = 0x37;

struct Monitor {
    bool ddc = true;
    bool brightness = true;
    bool addressTaken = false;
    std::string silentWhile;   // 0x37 is silent while this file exists
    std::string garbageWhile;  // and answers garbage while this one does
    unsigned transferDelayMs = 0;
    FILE* log = nullptr;
    std::uint16_t current = 50;
    std::uint16_t maximum = 100;
    std::vector<std::uint8_t> edid;
    std::string capabilities;
    // The bus's state: the slave address chosen with I2C_SLAVE, the EDID offset last written,
    // and the reply the monitor has ready for the next read at 0x37.
    std::uint16_t address = 0;
    std::size_t edidOffset = 0;
    std::vector<std::uint8_t> reply;
};

void note(const Monitor& monitor, const std::string& event) {
    if (monitor.log == nullptr) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(monitor.log, "%.3f %s\n",
                 static_cast<double>(now.tv_sec) * 1e3 + now.tv_nsec / 1e6, event.c_str());
}

// A reply as the monitor frames it: source address, length, payload, checksum over the host's
// virtual address 0x50 and everything before it.
std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(payload.size() + 3);
    bytes.push_back(0x6E);
    bytes.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    for (std::uint8_t b : payload) bytes.push_back(b);
    std::uint8_t sum = 0x50;
    for (std::uint8_t b : bytes) sum ^= b;
    bytes.push_back(sum);
    return bytes;
}

// A request from the host, as written to 0x37: 0x51, 0x80 | length, payload, checksum.
void receive(Monitor& monitor, const std::uint8_t* bytes, std::size_t length) {
    monitor.reply = frame({});
    if (length < 3 || bytes[0] != 0x51) return;
    std::size_t size = bytes[1] & 0x7F;
    if (size + 3 > length) return;
    std::uint8_t sum = 0x6E;
    for (std::size_t i = 0; i < size + 2; ++i) sum ^= bytes[i];
    if (sum != bytes[size + 2]) return;
    const std::uint8_t* payload = bytes + 2;
    if (size == 2 && payload[0] == 0x01) {  // Get VCP Feature
        std::uint8_t feature = payload[1];
        if (feature == 0x10) note(monitor, "get");
        bool known = (feature == 0x10 && monitor.brightness) || feature == 0xDF;
        std::uint16_t maximum = feature == 0x10 && known ? monitor.maximum : 0;
        std::uint16_t current = feature == 0x10 && known ? monitor.current : 0x0201;  // MCCS 2.1
        monitor.reply = frame(
            {0x02, static_cast<std::uint8_t>(known ? 0x00 : 0x01), feature, 0x00,
             static_cast<std::uint8_t>(maximum >> 8), static_cast<std::uint8_t>(maximum & 0xFF),
             static_cast<std::uint8_t>(current >> 8), static_cast<std::uint8_t>(current & 0xFF)});
    } else if (size == 4 && payload[0] == 0x03) {  // Set VCP Feature: no reply
        if (payload[1] == 0x10 && monitor.brightness) {
            std::uint16_t value = static_cast<std::uint16_t>(payload[2] << 8 | payload[3]);
            monitor.current = value > monitor.maximum ? monitor.maximum : value;
            note(monitor, "set " + std::to_string(value));
        }
    } else if (size == 3 && payload[0] == 0xF3) {  // Capabilities Request, in 32-byte pieces
        std::size_t offset = static_cast<std::size_t>(payload[1] << 8 | payload[2]);
        std::vector<std::uint8_t> piece = {0xE3, payload[1], payload[2]};
        for (std::size_t i = offset; i < monitor.capabilities.size() && i < offset + 32; ++i)
            piece.push_back(static_cast<std::uint8_t>(monitor.capabilities[i]));
        monitor.reply = frame(piece);
    }
}

bool exists(const std::string& path) {
    return !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

// One transfer to or from the current address: false when nothing answers there.
bool transfer(Monitor& monitor, std::uint16_t address, bool read, std::uint8_t* bytes,
              std::size_t length) {
    if (monitor.transferDelayMs != 0) g_usleep(monitor.transferDelayMs * 1000UL);
    if (address == kEdidAddress) {
        if (read) {
            for (std::size_t i = 0; i < length; ++i) {
                std::size_t at = monitor.edidOffset + i;
                bytes[i] = at < monitor.edid.size() ? monitor.edid[at] : 0xFF;
            }
            monitor.edidOffset += length;
        } else if (length > 0) {
            monitor.edidOffset = bytes[0];
            if (bytes[0] == 0) note(monitor, "edid");
        }
        return true;
    }
    const bool silent = exists(monitor.silentWhile);
    if (address == kDdcAddress && monitor.ddc && !silent) {
        if (read) {
            for (std::size_t i = 0; i < length; ++i)
                bytes[i] = i < monitor.reply.size() ? monitor.reply[i] : 0x00;
            note(monitor, "reply");
            // The reply as a noisy cable delivers it: every byte flipped, the checksum wrong.
            if (exists(monitor.garbageWhile)) {
                for (std::size_t i = 0; i < length; ++i) bytes[i] ^= 0x5A;
            }
            monitor.reply = frame({});
        } else {
            receive(monitor, bytes, length);
        }
        return true;
    }
    return false;
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& monitor = *static_cast<Monitor*>(data);
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
        unsigned long address = 0;
        std::memcpy(&address, arg->data, sizeof address);
        if (request == I2C_SLAVE && address == kDdcAddress && monitor.addressTaken) {
            umockdev_ioctl_client_complete(client, -1, EBUSY);
            return TRUE;
        }
        monitor.address = static_cast<std::uint16_t>(address);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    if (request == I2C_FUNCS) {
        UMockdevIoctlData* funcs =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned long), nullptr);
        if (funcs == nullptr) return FALSE;
        unsigned long value = I2C_FUNC_I2C;
        umockdev_ioctl_data_update(funcs, 0, reinterpret_cast<guint8*>(&value), sizeof value);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    if (request == I2C_RDWR) {
        UMockdevIoctlData* transfers =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(i2c_rdwr_ioctl_data), nullptr);
        if (transfers == nullptr) return FALSE;
        i2c_rdwr_ioctl_data header;
        std::memcpy(&header, transfers->data, sizeof header);
        UMockdevIoctlData* messages =
            umockdev_ioctl_data_resolve(transfers, offsetof(i2c_rdwr_ioctl_data, msgs),
                                        header.nmsgs * sizeof(i2c_msg), nullptr);
        if (messages == nullptr) return FALSE;
        for (std::uint32_t i = 0; i < header.nmsgs; ++i) {
            i2c_msg message;
            std::memcpy(&message, messages->data + i * sizeof(i2c_msg), sizeof message);
            UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
                messages, i * sizeof(i2c_msg) + offsetof(i2c_msg, buf), message.len, nullptr);
            if (buffer == nullptr) return FALSE;
            std::vector<std::uint8_t> bytes(buffer->data, buffer->data + message.len);
            bool read = (message.flags & I2C_M_RD) != 0;
            if (!transfer(monitor, message.addr, read, bytes.data(), bytes.size())) {
                umockdev_ioctl_client_complete(client, -1, ENXIO);
                return TRUE;
            }
            if (read) umockdev_ioctl_data_update(buffer, 0, bytes.data(), message.len);
        }
        umockdev_ioctl_client_complete(client, header.nmsgs, 0);
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
}

gboolean onReadOrWrite(Monitor& monitor, UMockdevIoctlClient* client, bool read) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::vector<std::uint8_t> bytes(arg->data, arg->data + arg->data_len);
    if (!transfer(monitor, monitor.address, read, bytes.data(), bytes.size())) {
        umockdev_ioctl_client_complete(client, -1, ENXIO);
        return TRUE;
    }
    if (read) umockdev_ioctl_data_update(arg, 0, bytes.data(), static_cast<gint>(bytes.size()));
    umockdev_ioctl_client_complete(client, static_cast<glong>(bytes.size()), 0);
    return TRUE;
}

gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    return onReadOrWrite(*static_cast<Monitor*>(data), client, true);
}

gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    return onReadOrWrite(*static_cast<Monitor*>(data), client, false);
}

int usage(const char* message) {
    std::fprintf(stderr, "ddc-monitor-testbed: %s\n", message);
    return 2;
}

// /dev/i2c-NUMBER with `monitor` on it, and the DRM connector `connector` (when named) whose DDC
// channel it is, showing `connectorEdid`: the handler that serves the node, or null after saying
// why.
UMockdevIoctlBase* addBus(UMockdevTestbed* testbed, const gchar* root, int number, Monitor& monitor,
                          const std::string& connector,
                          const std::vector<std::uint8_t>& connectorEdid,
                          const std::string& nodeGroup) {
    const std::string name = "i2c-" + std::to_string(number);
    const std::string devnum = "89:" + std::to_string(number);
    const std::string minor = std::to_string(number);
    const std::string devname = "/dev/" + name;
    gchar* device = umockdev_testbed_add_device(
        testbed, "i2c-dev", name.c_str(), nullptr,
        // attributes
        "name", name.c_str(), "dev", devnum.c_str(), nullptr,
        // properties
        "DEVNAME", devname.c_str(), "MAJOR", "89", "MINOR", minor.c_str(), nullptr);
    if (device == nullptr) {
        usage(("umockdev could not add " + devname + ".").c_str());
        return nullptr;
    }
    if (!connector.empty()) {
        gchar* card = umockdev_testbed_add_device(testbed, "drm", connector.c_str(), nullptr,
                                                  "status", "connected", nullptr, nullptr);
        if (card == nullptr) {
            g_free(device);
            usage("umockdev could not add the connector.");
            return nullptr;
        }
        umockdev_testbed_set_attribute_binary(testbed, card, "edid",
                                              const_cast<guint8*>(connectorEdid.data()),
                                              static_cast<gssize>(connectorEdid.size()));
        std::string target = std::string("../") + (std::strrchr(device, '/') + 1);
        umockdev_testbed_set_attribute_link(testbed, card, "ddc", target.c_str());
        g_free(card);
    }
    g_free(device);
    // umockdev makes no node for a device without a recorded one: an empty file stands in.
    std::string folder = std::string(root) + "/dev";
    g_mkdir_with_parents(folder.c_str(), 0755);
    const std::string node = folder + "/" + name;
    if (!g_file_set_contents(node.c_str(), "", 0, nullptr)) {
        usage(("the node " + devname + " could not be made.").c_str());
        return nullptr;
    }
    if (!nodeGroup.empty()) {
        const group* owner = ::getgrnam(nodeGroup.c_str());
        if (owner == nullptr) {
            usage(("no group " + nodeGroup + ".").c_str());
            return nullptr;
        }
        if (::chown(node.c_str(), 0, owner->gr_gid) != 0 || ::chmod(node.c_str(), 0660) != 0 ||
            ::chmod(root, 0755) != 0) {
            usage("the node's owner could not be set.");
            return nullptr;
        }
    }
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), &monitor);
    g_signal_connect(handler, "handle-read", G_CALLBACK(onRead), &monitor);
    g_signal_connect(handler, "handle-write", G_CALLBACK(onWrite), &monitor);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, devname.c_str(), handler, &error)) {
        std::fprintf(stderr, "ddc-monitor-testbed: %s\n", error->message);
        g_error_free(error);
        g_object_unref(handler);
        return nullptr;
    }
    return handler;
}

}  // namespace

int main(int argc, char** argv) {
    Monitor monitor;
    lv::test::MonitorIdentity identity{"LVT", 0x2201, 7001, std::string("Lumen Test")};
    int first = argc;
    std::string nodeGroup;
    std::string connector;
    bool connectorShowsAnother = false;
    Monitor twin;
    std::string twinConnector;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        bool hasValue = i + 1 < argc;
        if (option == "--") {
            first = i + 1;
            break;
        } else if (option == "--no-ddc") {
            monitor.ddc = false;
        } else if (option == "--no-brightness") {
            monitor.brightness = false;
        } else if (option == "--garbage-while" && hasValue) {
            monitor.garbageWhile = argv[++i];
        } else if (option == "--silent-while" && hasValue) {
            monitor.silentWhile = argv[++i];
        } else if (option == "--node-group" && hasValue) {
            nodeGroup = argv[++i];
        } else if (option == "--log" && hasValue) {
            monitor.log = std::fopen(argv[++i], "a");
            if (monitor.log == nullptr) return usage("the log file cannot be opened.");
            std::setvbuf(monitor.log, nullptr, _IOLBF, 0);
        } else if (option == "--brightness" && hasValue) {
            monitor.current = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (option == "--maximum" && hasValue) {
            monitor.maximum = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (option == "--manufacturer" && hasValue) {
            identity.manufacturer = argv[++i];
        } else if (option == "--product" && hasValue) {
            identity.productCode = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (option == "--serial" && hasValue) {
            identity.serialNumber = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (option == "--name" && hasValue) {
            identity.name = std::string(argv[++i]);
        } else if (option == "--connector" && hasValue) {
            connector = argv[++i];
        } else if (option == "--twin" && hasValue) {
            twinConnector = argv[++i];
        } else if (option == "--address-taken") {
            monitor.addressTaken = true;
        } else if (option == "--connector-shows-another") {
            connectorShowsAnother = true;
        } else if (option == "--transfer-delay" && hasValue) {
            monitor.transferDelayMs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            return usage(("unknown option " + option + ".").c_str());
        }
    }
    if (first >= argc) return usage("give the command to run after --.");
    monitor.edid = lv::test::composeEdid(identity);
    monitor.capabilities =
        std::string("(prot(monitor)type(LCD)model(LVTEST)cmds(01 02 03 0C E3 F3)") + "vcp(02 04 " +
        (monitor.brightness ? "10 " : "") + "12 14(05 06 08 0B) 16 18 1A 60(0F 11))mccs_ver(2.1))";
    // The same model: all but its state and its log.
    twin = monitor;
    twin.log = nullptr;

    UMockdevTestbed* testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    lv::test::MonitorIdentity shown = identity;
    if (connectorShowsAnother) shown.serialNumber += 1;
    std::vector<UMockdevIoctlBase*> handlers;
    std::vector<std::pair<int, Monitor*>> buses = {{3, &monitor}};
    if (!twinConnector.empty()) buses.emplace_back(4, &twin);
    for (const auto& [number, unit] : buses) {
        const std::string& linkedFrom = number == 3 ? connector : twinConnector;
        UMockdevIoctlBase* handler =
            addBus(testbed, root, number, *unit, linkedFrom,
                   lv::test::composeEdid(number == 3 ? shown : identity), nodeGroup);
        if (handler == nullptr) return 2;
        handlers.push_back(handler);
    }
    // The command runs with umockdev's preload, in front of whatever it already preloads.
    const char* preload = g_getenv("LD_PRELOAD");
    std::string preloads = "libumockdev-preload.so.0";
    if (preload != nullptr && *preload != '\0') preloads += std::string(":") + preload;
    g_setenv("LD_PRELOAD", preloads.c_str(), TRUE);
    // Under AddressSanitizer the preload comes before the sanitizer's runtime, which it would
    // refuse; the two work together all the same.
    if (const char* asan = g_getenv("ASAN_OPTIONS"); asan != nullptr) {
        g_setenv("ASAN_OPTIONS", (std::string(asan) + ":verify_asan_link_order=0").c_str(), TRUE);
    }

    GPid child = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv + first, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_CHILD_INHERITS_STDIN),
                       nullptr, nullptr, &child, &error)) {
        std::fprintf(stderr, "ddc-monitor-testbed: %s\n", error->message);
        return 2;
    }
    g_unsetenv("LD_PRELOAD");

    struct Ending {
        GMainLoop* loop;
        int status;
    } ending{g_main_loop_new(nullptr, FALSE), 0};
    g_child_watch_add(
        child,
        [](GPid, gint status, gpointer data) {
            auto* end = static_cast<Ending*>(data);
            end->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            g_main_loop_quit(end->loop);
        },
        &ending);
    g_main_loop_run(ending.loop);
    g_main_loop_unref(ending.loop);

    for (UMockdevIoctlBase* handler : handlers) g_object_unref(handler);
    g_object_unref(testbed);
    if (monitor.log != nullptr) std::fclose(monitor.log);
    // The testbed's folder stays behind after the object goes; the caller's TMPDIR holds it.
    g_free(root);
    return ending.status;
}
