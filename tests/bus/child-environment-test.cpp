// The test helpers start their programs with the environment the test gives them and nothing
// else, except the test's own sanitizer options: a sanitized child must report its findings and
// apply the leak suppressions just like the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "bus/streamed-process.h"
#include "support/process-runner.h"

namespace lv {
namespace {

constexpr const char* kEnv = "/usr/bin/env";

// Sets (or, without a value, unsets) a variable of this process for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedVariable() { set(old_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

    const char* name_;
    std::optional<std::string> old_;
};

using Lines = std::set<std::string>;
using Helper = std::function<Lines(const test::Environment&)>;

Lines splitLines(const std::string& text) {
    Lines lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.insert(line);
    return lines;
}

// The environment that `env` sees when each helper starts it, one "NAME=value" per entry.
const std::pair<const char*, Helper> kHelpers[] = {
    {"runProcess",
     [](const test::Environment& environment) {
         test::ProcessResult result = test::runProcess({kEnv}, environment);
         EXPECT_EQ(result.status, 0) << result.err;
         return splitLines(result.out);
     }},
    {"StreamedProcess",
     [](const test::Environment& environment) {
         test::StreamedProcess process({kEnv}, environment);
         Lines lines;
         while (std::optional<std::string> line = process.readLine()) lines.insert(*line);
         EXPECT_EQ(process.waitForExit(), 0);
         return lines;
     }},
};

TEST(ChildEnvironment, TheTestsSanitizerOptionsAreAddedAndNothingElse) {
    ScopedVariable asan("ASAN_OPTIONS", "exitcode=86");
    ScopedVariable ubsan("UBSAN_OPTIONS", std::nullopt);
    ScopedVariable lsan("LSAN_OPTIONS", "suppressions=/tmp/leaks.supp");
    ScopedVariable other("LUMENVEIL_CHILD_ENVIRONMENT_TEST", "not for children");
    for (const auto& [name, startEnv] : kHelpers) {
        SCOPED_TRACE(name);
        EXPECT_EQ(startEnv({{"HOME", "/nonexistent"}}),
                  (Lines{"ASAN_OPTIONS=exitcode=86", "HOME=/nonexistent",
                         "LSAN_OPTIONS=suppressions=/tmp/leaks.supp"}));
        // A test that sets an option for its child keeps it.
        EXPECT_EQ(startEnv({{"LSAN_OPTIONS", "detect_leaks=0"}}),
                  (Lines{"ASAN_OPTIONS=exitcode=86", "LSAN_OPTIONS=detect_leaks=0"}));
    }
}

}  // namespace
}  // namespace lv
