#include "recovery/session-identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace lv {

namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::optional<BootTime> parseBootTime(std::string_view stat) {
    constexpr std::string_view key = "btime ";
    std::size_t at = 0;
    while (at < stat.size()) {
        std::size_t end = stat.find('\n', at);
        if (end == std::string_view::npos) end = stat.size();
        std::string_view line = stat.substr(at, end - at);
        if (line.starts_with(key)) {
            std::string_view digits = line.substr(key.size());
            std::int64_t seconds = 0;
            auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                                 seconds);
            if (error != std::errc() || rest != digits.data() + digits.size()) return std::nullopt;
            return BootTime{seconds, 0};
        }
        at = end + 1;
    }
    return std::nullopt;
}

// Decodes one UTF-8 code point; false on malformed input.
bool nextCodePoint(std::string_view text, std::size_t& at, char32_t& point) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                                      : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return false;
    point = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return false;
        point = (point << 6) | (next & 0x3F);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return false;
    }
    at += static_cast<std::size_t>(length);
    return true;
}

// Hexadecimal digits, their full-width forms, and the hyphen.
bool isSessionCharacter(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F') ||
           c == U'-' || (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF26) ||
           (c >= 0xFF41 && c <= 0xFF46);
}

std::optional<std::string> usableBootSessionUUID(const SessionSources& sources) {
    if (!sources.bootSessionUUID) return std::nullopt;
    std::optional<std::string> raw = sources.bootSessionUUID();
    if (!raw) return std::nullopt;
    // The size the kernel reports counts the terminating NUL.
    std::size_t size = raw->size() + 1;
    if (size < 2 || size > 1023) return std::nullopt;
    std::string_view text(raw->data(), strnlen(raw->data(), raw->size()));
    if (text.empty()) return std::nullopt;
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = 0;
        if (!nextCodePoint(text, at, point) || !isSessionCharacter(point)) return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

SessionSources sessionSourcesFromFiles(std::string bootIDPath, std::string statPath) {
    SessionSources sources;
    sources.bootSessionUUID = [bootIDPath]() -> std::optional<std::string> {
        std::optional<std::string> content = readSmallFile(bootIDPath);
        if (content && content->ends_with('\n')) content->pop_back();
        return content;
    };
    sources.bootTime = [statPath]() -> std::optional<BootTime> {
        std::optional<std::string> content = readSmallFile(statPath);
        if (!content) return std::nullopt;
        return parseBootTime(*content);
    };
    return sources;
}

std::string computeSessionID(const SessionSources& sources) {
    if (std::optional<std::string> uuid = usableBootSessionUUID(sources)) return *uuid;
    std::optional<BootTime> boot = sources.bootTime ? sources.bootTime() : std::nullopt;
    if (!boot) return "unavailable";
    return std::to_string(boot->seconds) + "-" + std::to_string(boot->microseconds);
}

const std::string& sessionID() {
    static const std::string id = computeSessionID(
        sessionSourcesFromFiles("/proc/sys/kernel/random/boot_id", "/proc/stat"));
    return id;
}

}  // namespace lv
