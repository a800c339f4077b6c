// Notes: a page of notes kept in storage, a folder listing done natively, a
// clock pushed from a thread.
//
//     notes [--window] [port]
//
// Opens a window, or serves http://localhost:8000 where no display exists or
// /.dockerenv is present; --window asks for the window even then.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tilvane/tilvane.hpp>

namespace fs = std::filesystem;

// Runs on the loop's thread, like every handler: a slow one holds up the page.
std::string listFolder(const std::string& path) {
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path.empty() ? "." : path, error))
    names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
  // Thrown, it reaches the page as a failed request.
  if (error) throw std::runtime_error("cannot list " + path + ": " + error.message());
  std::sort(names.begin(), names.end());
  return tilvane::Json(names).dump();
}

std::string now() {
  std::time_t t = std::time(nullptr);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&t));
  return text;
}

int main(int argc, char** argv) {
  int port = 8000;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--window")
      tilvane::setUseServer(false);
    else
      port = std::stoi(argv[i]);
  }

  tilvane::add("listFolder", tilvane::OneStringHandler(listFolder));
  tilvane::add("quit", tilvane::NoArgHandler([] {
                 tilvane::stop();
                 return std::string("bye");
               }));
  // The page reads and writes its notes with "getStoredVal" / "setStoredVal".
  tilvane::enableStorage(tilvane::getCurrentAppDir() + "/notes.json");

  // Calls into the page are safe from any thread while start() runs.
  std::jthread clock([](std::stop_token stopping) {
    while (!stopping.stop_requested()) {
      tilvane::callJs("clock", now());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });

  // Relative to the program's folder, where the build copies web/.
  tilvane::start("./web/index.html", port, "localhost", "Notes", 480, 640, true, false, true);
  std::cout << "notes: bye" << std::endl;
}
