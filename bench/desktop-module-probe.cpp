// One start of the menu-bar role's toolkit: loads lumenveil-desktop.so through the loader,
// creates the application, and turns the event loop once. Prints the milliseconds of each step
// and the process's peak resident memory in KiB; bench/desktop-module-load runs it many times.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "platform/desktop/desktop-module-loader.h"

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: desktop-module-probe FOLDER-OF-LUMENVEIL\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    lv::DesktopModuleLoad load = lv::loadDesktopModule(argv[1]);
    if (load.module == nullptr) {
        std::fprintf(stderr, "%s\n", load.error.c_str());
        return 1;
    }
    double loaded = millisecondsSince(start);

    int applicationArgc = 1;
    std::unique_ptr<lv::MainLoop> loop = load.module->createMainLoop(applicationArgc, argv);
    double created = millisecondsSince(start);

    loop->post([&] { load.module->quitEventLoop(0); });
    int status = load.module->runEventLoop();
    double turned = millisecondsSince(start);

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("load %.3f application %.3f first-turn %.3f peak-kib %ld\n", loaded,
                created - loaded, turned - created, usage.ru_maxrss);
    loop.reset();
    return status;
}
