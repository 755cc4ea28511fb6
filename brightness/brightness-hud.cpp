#include "brightness/brightness-hud.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lv {

namespace {

// The layout in the panel's own coordinates (top-left origin), in device-independent pixels.
const QRectF kSunFrame(18, 30, 28, 28);
const QRectF kNameFrame(57, 24, 144, 19);
const QRectF kPercentageFrame(201, 24, 40, 19);
const QRectF kTrackFrame(59, 55, 180, 6);
constexpr qreal kCornerRadius = 19;
constexpr qreal kTrackRadius = 3;

// A dark heads-up material: black that lets the desktop show through.
const QColor kBackground(0, 0, 0, 184);
const QColor kText(255, 255, 255);
const QColor kPercentage(255, 255, 255, 204);
const QColor kTrack(255, 255, 255, 51);
const QColor kFill(255, 255, 255);

// Text sizes are in device-independent pixels, the unit the layout above uses: a 12-point Qt
// font is 16 pixels at 96 DPI and would not fit its 19-pixel field.
QFont labelFont(QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(12);
    font.setWeight(weight);
    return font;
}

// A sun: a filled disc and eight rays with round ends, drawn to fill `frame`.
void drawSun(QPainter& painter, const QRectF& frame) {
    const qreal size = std::min(frame.width(), frame.height());
    const QPointF centre = frame.center();
    painter.setPen(Qt::NoPen);
    painter.setBrush(kText);
    painter.drawEllipse(centre, size * 0.22, size * 0.22);
    QPen ray(kText, size * 0.09, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(ray);
    const qreal inner = size * 0.33;
    const qreal outer = size * 0.455;
    for (int i = 0; i < 8; ++i) {
        const qreal angle = i * std::numbers::pi / 4;
        const QPointF direction(std::cos(angle), std::sin(angle));
        painter.drawLine(centre + direction * inner, centre + direction * outer);
    }
}

// Right-aligned text whose digits all take the width of the widest one, so the percentage
// does not jitter as it changes.
void drawWithTabularDigits(QPainter& painter, const QRectF& frame, const QString& text) {
    const QFontMetricsF metrics(painter.font());
    qreal digitWidth = 0;
    for (char digit = '0'; digit <= '9'; ++digit) {
        digitWidth = std::max(digitWidth, metrics.horizontalAdvance(QChar(digit)));
    }
    auto advance = [&](QChar c) { return c.isDigit() ? digitWidth : metrics.horizontalAdvance(c); };
    qreal width = 0;
    for (QChar c : text) width += advance(c);
    qreal x = frame.right() - width;
    const qreal baseline = frame.top() + (frame.height() - metrics.height()) / 2 + metrics.ascent();
    for (QChar c : text) {
        const qreal cell = advance(c);
        painter.drawText(QPointF(x + (cell - metrics.horizontalAdvance(c)) / 2, baseline),
                         QString(c));
        x += cell;
    }
}

// The panel as drawn: `level` is 0..1, `percentage` its text.
struct PanelContent {
    QString name;
    QString percentage;
    double level = 0;
};

PanelContent panelContent(const QString& name, float value) {
    const double level = value <= 0 ? 0.0 : std::min(static_cast<double>(value), 1.0);
    // std::lround takes halves away from zero: 0.125 shows 13%.
    return {name, QString::number(std::lround(level * 100)) + QLatin1Char('%'), level};
}

QString elided(const QString& name) {
    return QFontMetricsF(labelFont(QFont::Medium))
        .elidedText(name, Qt::ElideRight, kNameFrame.width());
}

void paintPanel(QPainter& painter, const PanelContent& content) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    painter.setPen(Qt::NoPen);
    painter.setBrush(kBackground);
    painter.drawRoundedRect(
        QRectF(0, 0, BrightnessIndicator::kWidth, BrightnessIndicator::kHeight), kCornerRadius,
        kCornerRadius);

    drawSun(painter, kSunFrame);

    painter.setFont(labelFont(QFont::Medium));
    painter.setPen(kText);
    painter.drawText(kNameFrame, Qt::AlignLeft | Qt::AlignVCenter, elided(content.name));

    painter.setFont(labelFont(QFont::Normal));
    painter.setPen(kPercentage);
    drawWithTabularDigits(painter, kPercentageFrame, content.percentage);

    QPainterPath track;
    track.addRoundedRect(kTrackFrame, kTrackRadius, kTrackRadius);
    painter.setPen(Qt::NoPen);
    painter.fillPath(track, kTrack);
    if (content.level > 0) {
        // Intersected rather than clipped, so that the rounded end stays antialiased.
        QPainterPath level;
        level.addRect(QRectF(kTrackFrame.left(), kTrackFrame.top(),
                             kTrackFrame.width() * content.level, kTrackFrame.height()));
        painter.fillPath(track.intersected(level), kFill);
    }
}

}  // namespace

void paintBrightnessIndicator(const std::string& name, float value, std::uint32_t* pixels,
                              int width, int height, int stride, int scale) {
    if (!std::isfinite(value)) return;
    QImage image(reinterpret_cast<uchar*>(pixels), width, height, stride,
                 QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.scale(scale, scale);
    paintPanel(painter, panelContent(QString::fromStdString(name), value));
}

// The window: a frameless tool window that the window manager leaves alone, that never takes
// focus and that the pointer passes through; everything in it is painted here.
class BrightnessHUDPanel final : public QWidget {
public:
    BrightnessHUDPanel()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                               Qt::X11BypassWindowManagerHint) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_X11DoNotAcceptFocus);
        setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(BrightnessIndicator::kWidth, BrightnessIndicator::kHeight);
        setAccessibleName(QStringLiteral("Display brightness"));
    }

    PanelContent content;
    QString accessibleValue;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintPanel(painter, content);
    }
};

namespace {

// Gives the panel an accessible value ("DELL U2720Q, 56%"), which a plain QWidget cannot carry.
class AccessiblePanel final : public QAccessibleWidget {
public:
    explicit AccessiblePanel(BrightnessHUDPanel* panel)
        : QAccessibleWidget(panel, QAccessible::Window), panel_(panel) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return panel_->accessibleValue;
        return QAccessibleWidget::text(kind);
    }

private:
    BrightnessHUDPanel* panel_;
};

QAccessibleInterface* accessiblePanelFactory(const QString&, QObject* object) {
    auto* panel = dynamic_cast<BrightnessHUDPanel*>(object);
    return panel != nullptr ? new AccessiblePanel(panel) : nullptr;
}

}  // namespace

BrightnessHUD::BrightnessHUD(MainLoop& loop, ScreenLookup screenLookup)
    : loop_(loop), screenLookup_(std::move(screenLookup)) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(accessiblePanelFactory);
        return true;
    }();
    (void)factoryInstalled;
    panel_ = std::make_unique<BrightnessHUDPanel>();
}

// The pending hide goes first (members are destroyed in reverse order), then the window.
BrightnessHUD::~BrightnessHUD() = default;

void BrightnessHUD::show(float value, std::uint32_t displayID) {
    if (!std::isfinite(value)) return;
    const std::optional<Screen> found = screenLookup_ ? screenLookup_(displayID) : std::nullopt;
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (!found) return;
    // A real stack knows the toolkit's name for the screen (the output's name); the rig's
    // screens are known by their place in the list.
    QScreen* screen = nullptr;
    for (QScreen* candidate : screens) {
        if (!found->toolkitName.empty() &&
            candidate->name() == QString::fromStdString(found->toolkitName)) {
            screen = candidate;
        }
    }
    if (screen == nullptr) {
        if (found->index < 0 || found->index >= screens.size()) return;
        screen = screens[found->index];
    }
    const QString name = found->name.empty() ? screen->name() : QString::fromStdString(found->name);

    panel_->content = panelContent(name, value);
    panel_->accessibleValue = name + QStringLiteral(", ") + panel_->content.percentage;
    panel_->update();

    // Centred on the area that panels and docks leave free, its bottom edge 54 pixels above
    // that area's bottom edge (QRect::bottom() is the last row, hence the + 1).
    const QRect available = screen->availableGeometry();
    const int x =
        available.left() + static_cast<int>(std::floor((available.width() - kWidth) / 2.0));
    const int y = available.bottom() + 1 - kBottomMargin - kHeight;
    panel_->setScreen(screen);
    panel_->move(x, y);
    panel_->show();
    panel_->raise();

    if (dismissal_) dismissal_->cancel();
    dismissal_ = loop_.postAfter(kDismissalDelay, [panel = QPointer<QWidget>(panel_.get())] {
        if (panel) panel->hide();
    });
}

QString BrightnessHUD::displayText() const { return panel_->content.name; }

QString BrightnessHUD::displayTextAsDrawn() const { return elided(panel_->content.name); }

QString BrightnessHUD::percentageText() const { return panel_->content.percentage; }

double BrightnessHUD::trackValue() const { return panel_->content.level; }

QString BrightnessHUD::accessibleValue() const {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(panel_.get());
    return accessible != nullptr ? accessible->text(QAccessible::Value) : QString();
}

QRect BrightnessHUD::frame() const { return panel_->frameGeometry(); }

bool BrightnessHUD::isVisible() const { return panel_->isVisible(); }

QWidget& BrightnessHUD::window() const { return *panel_; }

}  // namespace lv
