#pragma once

// The About window: the application's name, its version and a few lines on what it does, how to
// get the built-in display back in an emergency, and its licence. Main thread only.

#include <string>
#include <string_view>

class QDialog;
class QWidget;

namespace lv {

// Shown when the build carries no version of its own.
inline constexpr const char* kFallbackVersion = "0.1.0";

struct AboutTexts {
    std::string name;
    std::string version;
    std::string credits;

    bool operator==(const AboutTexts&) const = default;
};

// The texts for a build whose version is `buildVersion` (empty when it has none).
AboutTexts aboutTexts(std::string_view buildVersion);
// The texts for this build.
AboutTexts aboutTexts();

// A new About window with `texts`, not yet shown, deleted once it is closed.
QDialog* createAboutPanel(const AboutTexts& texts, QWidget* parent = nullptr);

// Shows this build's About window in front of every other window, raising the one already open
// rather than opening a second; returns it.
QDialog* showAboutPanel();

}  // namespace lv
