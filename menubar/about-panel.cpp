/*
 * Builds the About dialog and shows one instance at a time. The strings come from aboutTexts(),
 * createAboutPanel() stacks them in a single column under the icon, and showAboutPanel() either
 * builds the dialog or brings the open one forward.
 */
#include "menubar/about-panel.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "build-info.h"
#include "platform/runtime/application-id.h"

namespace lv {

namespace {

constexpr char kCredits[] =
    "Use your external monitor with your laptop open.\n"
    "Keep your screen on for as long as you need.\n"
    "\n"
    "Emergency restore: Ctrl+Alt+Super+R\n"
    "Your built-in display restores when you quit.";
// The licence's own text, where the desktop opens links.
constexpr char kLicence[] =
    "Open source under the <a href=\"https://opensource.org/license/mit\">MIT License</a>.";

constexpr int kCreditsPointSize = 12;
constexpr int kNamePointSize = 20;  // the heading: larger than everything under it
constexpr int kIconSize = 64;
constexpr char kBundledIcon[] = ":/lumenveil/org.lumenveil.Lumenveil.svg";

// The label is created without a parent; the layout's widget takes ownership once it is added. It
// is returned so that the caller can adjust its font.
QLabel* addLabel(QVBoxLayout* layout, const char* objectName, const std::string& text) {
    auto* label = new QLabel(QString::fromStdString(text));
    label->setObjectName(QString::fromLatin1(objectName));
    label->setTextFormat(Qt::PlainText);  // the texts are never markup
    label->setAlignment(Qt::AlignHCenter);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
    return label;
}

}  // namespace

AboutTexts aboutTexts(std::string_view buildVersion) {
    return AboutTexts{
        "Lumenveil",
        buildVersion.empty() ? std::string(kFallbackVersion) : std::string(buildVersion),
        kCredits,
    };
}

AboutTexts aboutTexts() { return aboutTexts(LUMENVEIL_VERSION); }

QDialog* createAboutPanel(const AboutTexts& texts, QWidget* parent) {
    auto* panel = new QDialog(parent);
    // Closing destroys the dialog, so a plain pointer to it must not be kept beyond that.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowTitle(QString::fromStdString("About " + texts.name));
    auto* layout = new QVBoxLayout(panel);
    // Ties the dialog to its layout's size hint: the user cannot resize it, and longer texts make
    // it larger.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The installed theme's icon, else the one built in.
    QIcon icon = QIcon::fromTheme(QString::fromLatin1(kApplicationID),
                                  QIcon(QString::fromLatin1(kBundledIcon)));
    if (!icon.isNull()) {
        auto* image = new QLabel;
        image->setObjectName(QStringLiteral("icon"));
        image->setPixmap(icon.pixmap(kIconSize, kIconSize));
        image->setAlignment(Qt::AlignHCenter);
        layout->addWidget(image);
    }

    QLabel* name = addLabel(layout, "name", texts.name);
    // Starting from the label's own font keeps its family; only weight and size change.
    QFont nameFont = name->font();
    nameFont.setBold(true);
    nameFont.setPointSize(kNamePointSize);
    name->setFont(nameFont);

    addLabel(layout, "version", "Version " + texts.version);

    // In the label colour of the window's palette, which QLabel uses unless told otherwise.
    QLabel* credits = addLabel(layout, "credits", texts.credits);
    QFont creditsFont = credits->font();
    creditsFont.setPointSize(kCreditsPointSize);
    credits->setFont(creditsFont);

    auto* licence = new QLabel(QString::fromLatin1(kLicence));
    licence->setObjectName(QStringLiteral("licence"));
    // Needed for the anchor to appear as a link, which the plain text of addLabel() would show as
    // markup.
    licence->setTextFormat(Qt::RichText);
    licence->setAlignment(Qt::AlignHCenter);
    // Without this a click would only emit linkActivated, which nothing here handles.
    licence->setOpenExternalLinks(true);
    licence->setFont(creditsFont);
    layout->addWidget(licence);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    // The Close button has the reject role, so clicking it emits rejected(); reject() then also
    // deletes the dialog because of WA_DeleteOnClose.
    QObject::connect(buttons, &QDialogButtonBox::rejected, panel, &QDialog::reject);
    layout->addWidget(buttons);
    return panel;
}

QDialog* showAboutPanel() {
    // Becomes null by itself when the dialog is destroyed, so the next call builds a new one
    // instead of using a dangling pointer.
    static QPointer<QDialog> open;
    if (open.isNull()) open = createAboutPanel(aboutTexts());
    open->show();
    // For a dialog that is already visible show() changes nothing, so these two calls bring it to
    // the front.
    open->raise();
    open->activateWindow();
    return open.data();
}

}  // namespace lv
