// A program as applications are built: linked with libtilvane.so only. It
// prepares one mode, uses the window operations, and prints which mode it got
// and whether WebKitGTK and the window's module are mapped into it.
//   windowModuleProbe server|desktop|held PAGE
// server   server mode, then every window operation and a call into the page
// desktop  the window, or whatever start-up falls back to without one
// held     three calls into the page before the window exists (two kept), then
//          the window's loop until the page has answered both
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tilvane/tilvane.hpp"

namespace {

bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(name) != std::string::npos) return true;
  return false;
}

void report() {
  std::cout << "useHttpServer=" << bool(tilvane::tilvaneSettings.useHttpServer)
            << " webkit=" << mapped("libwebkit2gtk") << " module=" << mapped("libtilvane-desktop")
            << std::endl;
}

void prepare(const std::string& page) {
  tilvane::init(page, 0, "127.0.0.1", "probe", 320, 240, true, false, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: windowModuleProbe server|desktop|held PAGE\n";
    return 2;
  }
  const std::string what = argv[1], page = argv[2];
  if (what == "server") {
    tilvane::setUseServer(true);
    prepare(page);
    // Not one of them needs a window, so not one may load it.
    tilvane::callJs("showPush", "x");
    tilvane::setFullscreen(true);
    tilvane::setColor(1, 2, 3, 4);
    tilvane::setMaxSize(800, 600);
    tilvane::setMinSize(400, 300);
    tilvane::setIcon(page);
    tilvane::setBorderless(true);
    tilvane::focus();
    tilvane::stopDesktop();
    std::cout << "dialog=[" << tilvane::selectFileDialog("") << tilvane::selectFolderDialog("")
              << "]" << std::endl;
    report();
    return 0;
  }
  tilvane::setUseServer(false);
  if (what == "desktop") {
    prepare(page);
    report();
    return 0;
  }
  if (what != "held") return 2;

  int seen = 0;
  tilvane::add("seen", tilvane::OneStringHandler([&](const std::string& call) {
                 std::cout << "seen " << call << std::endl;
                 if (++seen == 2) tilvane::stop();
                 return std::string("ok");
               }));
  tilvane::tilvaneSettings.maxQueuedCalls = 2;
  for (const char* arg : {"a", "b", "c"}) tilvane::callJs("probe", arg);
  report();  // nothing loaded for them yet
  prepare(page);
  report();
  // Bounded: a page that never answers ends the loop after 30 s.
  std::thread watchdog([] {
    for (int i = 0; i < 300 && tilvane::tilvaneSettings.run; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tilvane::stop();
  });
  tilvane::run();
  tilvane::tilvaneSettings.run = false;
  watchdog.join();
  std::cout << "seen=" << seen << std::endl;
  return 0;
}
