// JSON that crosses the library's edge: text from pages, replay files, the
// storage file and callers is parsed here, and text for the page is quoted here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tilvane/tilvane.hpp"

namespace tilvane {

// Parses `text` like Json::parse, but refuses arrays and objects nested deeper
// than tilvaneSettings.maxJsonDepth with a Json::parse_error, before the
// document nests any deeper: printing a deep value recurses, and one hostile
// request must not exhaust the stack. `nestedIn` counts the levels the value
// will sit inside once placed in a message.
Json parseJson(std::string_view text, std::size_t nestedIn = 0);
// The same for a request body: a body with at least jsonReadAhead bytes of
// spare capacity is read in place instead of being copied first.
Json parseJsonBody(const std::string& body);
// What the JSON reader may read past the end of its text.
inline constexpr std::size_t jsonReadAhead = 64;

// What dispatch needs of a message for a handler of a string form.
struct StringMessage {
  std::string request;
  std::string args[2];    // the first elements of "data"
  std::size_t argCount = 0;  // how many "data" holds
};
// Reads a request body, as parseJsonBody would, only as far as dispatch
// needs: true for a JSON object whose "request" is a string and whose "data"
// is an array of strings, each once, every other member a string, number,
// boolean or null. False, with `out` unspecified, for every other text,
// valid or not, which is then left to parseJsonBody: where the two could
// read a text differently, this one declines it.
bool readStringMessage(const std::string& body, StringMessage& out);

bool isValidUtf8(std::string_view text);

// `text` as a double-quoted JSON string literal that is also safe JavaScript
// source anywhere a literal may stand: U+2028/U+2029 (line terminators for
// older engines) and "<" (so "</script>" or "<!--" cannot end a script
// element) are escaped as \uXXXX. Bytes that are not UTF-8 become U+FFFD.
std::string jsStringLiteral(std::string_view text);

// window.ui.callFunction("name",args); with the name quoted.
std::string frontendCallScript(std::string_view functionName, std::string_view argsList);
// {"function":"name","args":[args]} with the name quoted.
std::string frontendCallMessage(std::string_view functionName, std::string_view argsList);

}  // namespace tilvane
