/*
 * Derives a name for the current boot from two kernel files and keeps it for the life of the
 * process. The sources are closures that read nothing until called, and computeSessionID asks the
 * second one only when the first gives no usable text. The parsing helpers turn malformed content
 * into nullopt, which moves the chain on to its next fallback and finally to a fixed word.
 */
#include "recovery/session-identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/runtime/utf8.h"

namespace lv {

namespace {

// Reads until end of file instead of asking for the size first, because files under /proc do not
// report their real length.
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
            // A failure midway drops what was already read, so a caller never takes a truncated
            // file for a whole one.
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Walks the text line by line; "btime 1700000000" gives {1700000000, 0}, the microseconds being
// zero because the line carries whole seconds.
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
            // The number must fill the rest of the line: "12x", an empty rest and a value too
            // large for 64 bits all yield nothing.
            if (error != std::errc() || rest != digits.data() + digits.size()) return std::nullopt;
            return BootTime{seconds, 0};
        }
        // After a last line without a newline this lands one past the size, which ends the loop.
        at = end + 1;
    }
    return std::nullopt;
}

// Hexadecimal digits, their full-width forms, and the hyphen.
bool isSessionCharacter(char32_t c) {
    // A slash or a dot fails here, which matters because the session ID becomes part of a folder
    // name.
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
    // With the NUL counted, this admits 1 to 1022 bytes of text.
    if (size < 2 || size > 1023) return std::nullopt;
    // Text stops at the first embedded NUL, so "ab\0cd" is judged and returned as "ab".
    std::string_view text(raw->data(), strnlen(raw->data(), raw->size()));
    if (text.empty()) return std::nullopt;
    // The loop has no step of its own; it relies on decodeUTF8 to move `at` past each character.
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = 0;
        if (!decodeUTF8(text, at, point) || !isSessionCharacter(point)) return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

SessionSources sessionSourcesFromFiles(std::string bootIDPath, std::string statPath) {
    SessionSources sources;
    sources.bootSessionUUID = [bootIDPath]() -> std::optional<std::string> {
        std::optional<std::string> content = readSmallFile(bootIDPath);
        // Only one line end is dropped; any other whitespace fails the character check later.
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
    // A boot time of {1700000000, 0} becomes "1700000000-0".
    return std::to_string(boot->seconds) + "-" + std::to_string(boot->microseconds);
}

const std::string& sessionID() {
    static const std::string id = computeSessionID(
        sessionSourcesFromFiles("/proc/sys/kernel/random/boot_id", "/proc/stat"));
    return id;
}

}  // namespace lv
