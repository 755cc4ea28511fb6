/*
 * Arms the process's alarm on construction and cancels it on destruction; if SIGALRM comes first,
 * the handler writes the stored sentence and ends the process.
 */
#include "app/time-limit.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "app/output.h"

namespace lv {

namespace {

const char* limitSentence = nullptr;
std::size_t limitLength = 0;

void endAtTheLimit(int) {
    // A signal handler may not use stdio or allocate, hence write with a length measured
    // beforehand.
    ssize_t ignored = ::write(STDERR_FILENO, limitSentence, limitLength);
    (void)ignored;
    ::_exit(kExitFailure);  // the kernel releases any lock the process holds
}

}  // namespace

TimeLimit::TimeLimit(unsigned seconds, const char* sentence) {
    limitSentence = sentence;
    limitLength = std::strlen(sentence);
    struct sigaction action {};
    action.sa_handler = endAtTheLimit;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    ::alarm(seconds);
}

TimeLimit::~TimeLimit() { ::alarm(0); }

}  // namespace lv
