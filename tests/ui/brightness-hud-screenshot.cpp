// Shows the brightness indicator over a made-up desktop on $DISPLAY and saves the screen as a
// PNG: brightness-hud-screenshot OUTPUT.png. docs/take-screenshots runs it on an
// Xvfb of its own with a compositor, so that the translucency shows.

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <cstdio>

#include "brightness/brightness-hud.h"
#include "platform/desktop/qt-main-loop.h"

namespace {

// Something recognisable behind the indicator: a gradient wallpaper and a light document
// window whose text runs under the panel.
class Desktop final : public QWidget {
public:
    Desktop() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient wallpaper(0, 0, width(), height());
        wallpaper.setColorAt(0, QColor(0x25, 0x6d, 0xc9));
        wallpaper.setColorAt(0.55, QColor(0x8e, 0x44, 0xad));
        wallpaper.setColorAt(1, QColor(0xf3, 0x9c, 0x12));
        painter.fillRect(rect(), wallpaper);

        const QRect document(width() / 2 - 230, 40, 460, height() - 120);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(250, 250, 247));
        painter.drawRoundedRect(document, 8, 8);
        painter.setBrush(QColor(0xe2, 0xe2, 0xe0));
        painter.drawRoundedRect(QRect(document.left(), document.top(), document.width(), 28), 8, 8);
        painter.setPen(QColor(0x33, 0x33, 0x33));
        QFont font = painter.font();
        font.setPixelSize(13);
        painter.setFont(font);
        painter.drawText(document.adjusted(0, 0, 0, -(document.height() - 28)), Qt::AlignCenter,
                         QStringLiteral("Notes"));
        int y = document.top() + 56;
        for (const char* line :
             {"The quick brown fox jumps over the lazy dog.",
              "Pack my box with five dozen liquor jugs.", "Sphinx of black quartz, judge my vow.",
              "How vexingly quick daft zebras jump!", "The five boxing wizards jump quickly.",
              "Jackdaws love my big sphinx of quartz.", "Bright vixens jump; dozy fowl quack.",
              "Quick zephyrs blow, vexing daft Jim."}) {
            painter.drawText(document.left() + 24, y, QString::fromUtf8(line));
            y += 26;
        }
        painter.fillRect(QRect(document.left() + 24, y - 10, 300, 14), QColor(0xff, 0xd8, 0x4d));
        painter.drawText(document.left() + 24, y, QStringLiteral("Highlighted under the panel."));
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    QApplication application(argc, argv);
    lv::QtMainLoop loop;

    Desktop desktop;
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();

    lv::BrightnessHUD hud(loop, [](std::uint32_t displayID) {
        return displayID == 1 ? std::optional(lv::BrightnessHUD::Screen{0, "DELL U2720Q", ""})
                              : std::nullopt;
    });
    // Long enough for the compositor to draw both windows, well before the 1.2 s hide.
    lv::TaskHandle show = loop.postAfter(0.3, [&] { hud.show(0.5625f, 1); });
    int status = 1;
    lv::TaskHandle grab = loop.postAfter(0.8, [&] {
        status =
            hud.isVisible() && QGuiApplication::primaryScreen()->grabWindow(0).save(output) ? 0 : 1;
        QApplication::exit(status);
    });
    QApplication::exec();
    if (status != 0) std::fprintf(stderr, "could not take the screenshot\n");
    return status;
}
