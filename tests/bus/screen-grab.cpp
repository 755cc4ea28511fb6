// Saves the X screen of $DISPLAY, or a rectangle of it, as a user would see it, for tests that
// judge what a real tray host draws and for docs/take-screenshots:
//
//   screen-grab OUTPUT [X Y WIDTH HEIGHT]
//
// The format follows OUTPUT's extension (.png; .ppm, which a test reads without an image
// library). Exit status 2 for a wrong command line, 1 when the screen cannot be read or the
// file written.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        std::fputs("usage: screen-grab OUTPUT [X Y WIDTH HEIGHT]\n", stderr);
        return 2;
    }
    int area[4] = {0, 0, -1, -1};
    for (int i = 0; argc == 6 && i < 4; ++i) {
        char* end = nullptr;
        const long value = std::strtol(argv[i + 2], &end, 10);
        if (*argv[i + 2] == '\0' || *end != '\0' || value < 0 || value > 100000) {
            std::fprintf(stderr, "screen-grab: %s is not a size in pixels\n", argv[i + 2]);
            return 2;
        }
        area[i] = static_cast<int>(value);
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication application(argc, argv);
    const QPixmap shot =
        QGuiApplication::primaryScreen()->grabWindow(0, area[0], area[1], area[2], area[3]);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "screen-grab: cannot save the screen as %s\n", argv[1]);
        return 1;
    }
    return 0;
}
