// Inside the desktop module only: the core functions the window's sources
// call, each forwarded through the HostTable that libtilvane.so handed over
// at load. The module thus logs through the library's loggers, parses under
// its limits and sees its run-time record, and holds no second copy of any.
#include "desktop/moduleHost.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/callQueue.hpp"
#include "core/globals.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "desktop/module.hpp"

namespace tilvane {

namespace {
// A handle to the library's record, not a record of its own: the library
// creates it once at start-up and never replaces it. Never destroyed, as the
// library's own handle is not.
constinit NeverDestroyed<std::shared_ptr<RuntimeVars>> runtime;
}  // namespace
std::shared_ptr<RuntimeVars>& tilvaneVars = runtime.value;

namespace desktop {
namespace {
const HostTable* host = nullptr;

// Called only after setHost: the entry point refuses to hand out the
// interface before.
const HostTable& table() {
  if (!host) {
    std::fputs("tilvane desktop module: used before the library handed over its table\n", stderr);
    std::abort();
  }
  return *host;
}
}  // namespace

bool setHost(const HostTable* table) {
  if (!table || table->version != hostTableVersion || table->size != sizeof(HostTable) ||
      !table->libraryVersion || std::string_view(table->libraryVersion) != TILVANE_LIBRARY_VERSION)
    return false;
  if (!host) {
    host = table;
    tilvaneVars = *table->runtime;
  }
  return true;
}

}  // namespace desktop

namespace logging {
int globalLevel() { return desktop::table().globalLevel(); }
void log(Level level, std::string_view message) { desktop::table().log(level, message); }
}  // namespace logging

Json parseJson(std::string_view text, std::size_t nestedIn) {
  return desktop::table().parseJson(text, nestedIn);
}
std::string jsStringLiteral(std::string_view text) {
  return desktop::table().jsStringLiteral(text);
}
std::string frontendCallScript(std::string_view functionName, std::string_view argsList) {
  return desktop::table().frontendCallScript(functionName, argsList);
}
bool isBlank(std::string_view text) { return desktop::table().isBlank(text); }

void CallQueue::pageReady(Room room) { desktop::table().pageReady(*this, room); }
void CallQueue::pageGone(Room room) { desktop::table().pageGone(*this, room); }

}  // namespace tilvane
