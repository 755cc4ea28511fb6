#pragma once

// A command's time limit: a display server that stopped (SIGSTOP, a debugger) blocks its
// clients for ever, and a command must end with a sentence instead.

namespace lv {

// Ends the process with `sentence` (static, ending in a line feed) on standard error and exit
// status 1 unless it is destroyed within `seconds`. One at a time: it holds the process's alarm.
class TimeLimit {
public:
    TimeLimit(unsigned seconds, const char* sentence);
    ~TimeLimit();
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;
};

// What a command says when the display server gave no answer at all within its limit: a
// backstop beyond each stack's own limits for its calls (GNOME's and KWin's are 5 s a call; an
// X server gives its clients none).
inline constexpr unsigned kNoAnswerSeconds = 15;
inline constexpr const char* kNoAnswerSentence =
    "The display server did not answer within 15 seconds (it may be busy or stopped). Try "
    "again in a moment.\n";

}  // namespace lv
