// The About window offscreen: what it says, and that only one is ever open.

#include "menubar/about-panel.h"

#include <gtest/gtest.h>

#include "ui/offscreen-application.h"
#include <stdlib.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>

#include "build-info.h"

namespace lv {
namespace {

// Checks the texts of the About window and how long the window lives. One test compares the text
// values alone, one reads them back from the labels of a shown window, and one opens the window
// twice and then again after a close. The window tests find child labels by object name and hold
// the dialog in a QPointer, which does not own it but turns null when it is destroyed.
constexpr char kCredits[] =
    "Use your external monitor with your laptop open.\n"
    "Keep your screen on for as long as you need.\n"
    "\n"
    "Emergency restore: Ctrl+Alt+Super+R\n"
    "Your built-in display restores when you quit.";

class AboutPanelTest : public test::OffscreenQtTest {
protected:

    // Needs a panel that is already shown, since a child of a hidden window does not count as
    // visible. The checks are EXPECTs because an ASSERT cannot return from a function with a
    // result; a missing label gives a null string, so the caller's comparison fails as well.
    static QString labelText(QDialog* panel, const char* objectName) {
        auto* label = panel->findChild<QLabel*>(QString::fromLatin1(objectName));
        EXPECT_NE(label, nullptr) << objectName;
        if (label == nullptr) return {};
        EXPECT_TRUE(label->isVisible()) << objectName;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << objectName;
        return label->text();
    }
    static void closeAndDelete(QDialog* panel) {
        panel->close();
        // No event loop runs in these tests, so a deletion queued by the close would stay queued;
        // this delivers it at once. The caller's raw pointers to the panel and its labels dangle
        // afterwards.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

};


TEST_F(AboutPanelTest, TextsCarryTheBuildVersionOrTheFallback) {
    struct Case {
        const char* buildVersion;
        const char* version;
    };
    // A suffix such as -rc1 is kept whole, and an empty build version gives 0.1.0.
    const Case cases[] = {{"2.4.1", "2.4.1"}, {"0.1.0-rc1", "0.1.0-rc1"}, {"", "0.1.0"}};
    for (const Case& c : cases) {
        EXPECT_EQ(aboutTexts(c.buildVersion), (AboutTexts{"Lumenveil", c.version, kCredits}))
            << "build version \"" << c.buildVersion << "\"";
    }
    // Repeats the fallback rule for the compiled-in version, so the test holds whether or not the
    // build sets one.
    EXPECT_EQ(aboutTexts().version,
              std::string(LUMENVEIL_VERSION).empty() ? "0.1.0" : LUMENVEIL_VERSION);
}

TEST_F(AboutPanelTest, ShowsTheNameTheVersionAndTheCredits) {
    QPointer<QDialog> panel = createAboutPanel(aboutTexts("2.4.1"));
    panel->show();
    EXPECT_EQ(panel->windowTitle(), QString("About Lumenveil"));
    EXPECT_EQ(labelText(panel, "name"), QString("Lumenveil"));
    EXPECT_EQ(labelText(panel, "version"), QString("Version 2.4.1"));
    EXPECT_EQ(labelText(panel, "credits"), QString::fromUtf8(kCredits));
    auto* credits = panel->findChild<QLabel*>("credits");
    ASSERT_NE(credits, nullptr);
    EXPECT_EQ(credits->font().pointSize(), 12);
    EXPECT_EQ(credits->foregroundRole(), QPalette::WindowText);
    auto* name = panel->findChild<QLabel*>("name");
    ASSERT_NE(name, nullptr);
    EXPECT_GT(name->font().pointSize(), credits->font().pointSize()) << "the name heads it";

    // The app's icon, built in where no theme has it, and a link to the licence.
    auto* icon = panel->findChild<QLabel*>("icon");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->pixmap().size(), QSize(64, 64));
    auto* licence = panel->findChild<QLabel*>("licence");
    ASSERT_NE(licence, nullptr);
    EXPECT_TRUE(licence->openExternalLinks());
    EXPECT_EQ(licence->text(), QString("Open source under the <a "
                                       "href=\"https://opensource.org/license/mit\">MIT "
                                       "License</a>."));
    closeAndDelete(panel);
    EXPECT_TRUE(panel.isNull()) << "a closed About window is deleted";
}

TEST_F(AboutPanelTest, ShowingItAgainRaisesTheOpenWindowInsteadOfASecondOne) {
    QPointer<QDialog> first = showAboutPanel();
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(labelText(first, "version"), QString("Version ") + aboutTexts().version.c_str());
    EXPECT_EQ(showAboutPanel(), first.data());
    EXPECT_EQ(QApplication::topLevelWidgets().count(first.data()), 1);
    closeAndDelete(first);
    // The old window must be gone first, or the next call could pass by returning it again.
    ASSERT_TRUE(first.isNull());

    QPointer<QDialog> next = showAboutPanel();
    ASSERT_FALSE(next.isNull());
    EXPECT_TRUE(next->isVisible()) << "a new window once the last was closed";
    closeAndDelete(next);
}

}  // namespace
}  // namespace lv
