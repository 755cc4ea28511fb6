/*
 * Turns reads of standard input into whole command lines and prints one flushed answer for each,
 * keeping an unfinished line in `pending` from call to call.
 */
#include "bus/command-lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace lv::test {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool readCommandLines(std::string& pending,
                      const std::function<std::string(const std::string&)>& obey) {
    char chunk[1024];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    pending.append(chunk, static_cast<std::size_t>(n));
    // Reading "a\nb" answers "a" and keeps "b"; a later "c\n" makes it "bc".
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) say(obey(line));
    }
    return true;
}

}  // namespace lv::test
