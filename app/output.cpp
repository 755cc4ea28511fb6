/*
 * Writes results and failures to the standard streams and returns the exit status to use.
 */
#include "app/output.h"

#include <cerrno>
#include <cstdio>

#include "platform/runtime/paths.h"

namespace lv {

int printResult(const std::string& text, int status) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Buffered output may fail only when flushed, so the flush comes before status is returned.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        return reportFailure("Cannot write the result: " + errorText(errno) + ".");
    }
    return status;
}

int reportFailure(const std::string& description, int status) {
    std::string line = description + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return status;
}

}  // namespace lv
