// Loaded with LD_PRELOAD ahead of libtilvane: these definitions of the
// operations behind the Python wrappers win, so each call is recorded as
// one line "name|arg|arg..." instead of starting a server or a window.
// recorder_take() hands the lines to the test; recorder_settings() sets the
// settings that serve as the wrappers' defaults.
#include <cstdint>
#include <sstream>
#include <string>

#include "tilvane/tilvane.hpp"

namespace {

// Holds the lines recorded since the last take, in call order, each ended by a newline. record()
// appends and recorder_take() empties it; there is no lock, so the two must not run at the same
// time.
std::string calls;

// The comma fold writes the arguments left to right, each behind its own '|', so a call without
// arguments leaves just its name: run() gives "run". Arguments go in verbatim, and a '|' or
// newline inside one reads like a separator.
template <class... Args>
void record(const char* name, const Args&... args) {
  std::ostringstream line;
  // With boolalpha a bool is written as a word, so setUseServer(true) records "setUseServer|true"
  // and not "setUseServer|1".
  line << std::boolalpha << name;
  ((line << '|' << args), ...);
  calls += line.str() + '\n';
}

}  // namespace

namespace tilvane {

void start(const std::string& indexHtmlFile, std::int64_t port, const std::string& bindAddr,
           const std::string& title, std::int64_t width, std::int64_t height, bool resizable,
           bool debug, bool run) {
  record("start", indexHtmlFile, port, bindAddr, title, width, height, resizable, debug, run);
}

void start(const StartOptions& o) {
  // The separate name tells which overload was reached; the fields follow the order of the
  // positional start(), so the rest of the line compares directly.
  record("startOptions", o.indexHtmlFile, o.port, o.bindAddr, o.title, o.width, o.height,
         o.resizable, o.debug, o.run);
}

void init(const std::string& indexHtmlFile, std::int64_t port, const std::string& bindAddr,
          const std::string& title, std::int64_t width, std::int64_t height, bool resizable,
          bool debug, bool run) {
  record("init", indexHtmlFile, port, bindAddr, title, width, height, resizable, debug, run);
}

void run() { record("run"); }

void startHttpServer(const std::string& indexHtmlFile, std::int64_t port,
                     const std::string& bindAddr, bool run) {
  record("startHttpServer", indexHtmlFile, port, bindAddr, run);
}

void startDesktop(const std::string& indexHtmlFile, const std::string& title, std::int64_t width,
                  std::int64_t height, bool resizable, bool debug, bool run) {
  record("startDesktop", indexHtmlFile, title, width, height, resizable, debug, run);
}

void callJs(const std::string& functionName, const std::string& argsString) {
  record("callJs", functionName, argsString);
}

void setUseServer(bool val) { record("setUseServer", val); }

// Not UTF-8, so that the wrapper must hand back bytes.
std::string selectFolderDialog(const std::string& title) {
  record("selectFolderDialog", title);
  return "\xff" + title;
}

std::string selectFileDialog(const std::string& title) {
  record("selectFileDialog", title);
  // Building the answer from the title lets a caller check both directions at once: "Open" comes
  // back as "file:Open".
  return "file:" + title;
}

void setIcon(const std::string& icon) { record("setIcon", icon); }
void setBorderless(bool decorated) { record("setBorderless", decorated); }
void setFullscreen(bool fullScreen) { record("setFullscreen", fullScreen); }

void setColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t alpha) {
  // A stream writes std::uint8_t as a character, so each channel is widened to int first: 65 is
  // recorded as "65", not "A".
  record("setColor", int{r}, int{g}, int{b}, int{alpha});
}

void setMaxSize(std::int64_t width, std::int64_t height) { record("setMaxSize", width, height); }
void setMinSize(std::int64_t width, std::int64_t height) { record("setMinSize", width, height); }
void focus(std::int64_t width, std::int64_t height) { record("focus", width, height); }

}  // namespace tilvane

extern "C" {

__attribute__((visibility("default"))) const char* recorder_take() {
  // Static, so the returned pointer outlives the call; it stays valid until the next take
  // overwrites the string.
  static std::string taken;
  taken = std::move(calls);
  // A moved-from string has unspecified contents, so only this clear guarantees that the next take
  // starts empty.
  calls.clear();
  return taken.c_str();
}

__attribute__((visibility("default"))) void recorder_settings(const char* indexHtmlFile,
                                                              long long port, const char* bindAddr,
                                                              const char* title, long long width,
                                                              long long height, int resizable,
                                                              int debug, int run) {
  // Bound by reference, so the assignments change the global settings themselves and not a copy.
  auto& s = tilvane::tilvaneSettings;
  s.indexHtmlFile = indexHtmlFile;
  s.port = port;
  s.bindAddr = bindAddr;
  s.title = title;
  s.width = width;
  s.height = height;
  // Flags cross the C interface as int; any nonzero value counts as true.
  s.resizable = resizable != 0;
  s.debug = debug != 0;
  s.run = run != 0;
}
}
