// The error kinds, in one table: how each reaches the page (its name in the
// page client, its HTTP status in server mode, the start of its message),
// and its code in the C interface. Both renderers, the C layer and the
// deferred replies read it; a test holds it against the page client
// (web/tilvane.js). To add a kind: a value of ErrorKind, a row here, a
// TILVANE_ERROR_ code in tilvane.h and the kind in the page client.
#pragma once

#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "tilvane/tilvane.hpp"

namespace tilvane::errorKinds {

struct Row {
  ErrorKind kind;
  std::string_view name;    // the page's `kind`
  unsigned status;          // the HTTP status of server mode
  std::string_view prefix;  // put before the message on the page
  int cCode;                // TILVANE_ERROR_...
};

// Every kind, in the order of ErrorKind.
std::span<const Row> table();
const Row& row(ErrorKind kind);
// The kind of a C code; any other code is the handler's failure.
ErrorKind ofCCode(int code);

// A JSON error raised by a handler itself, not by reading the message: the
// handler's failure, with its own text.
struct HandlerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The texts of the errors the library raises itself.
inline constexpr const char* requestUnknown = "404 - Request unknown";
inline constexpr const char* fileNotFound = "404 - File not found";
inline constexpr const char* tokenExpired = "403 - Token expired";
inline constexpr const char* tokenMissing = "403 - Token missing";
inline constexpr const char* invalidJson = "request doesn't contain valid json";
inline constexpr const char* serverErrorPrefix = "server error: ";

// The kind an error stands for: unknownRequest for ReqUnknownException,
// denied for ReqDeniedException, `otherwise` for every other error.
ErrorKind kindOf(const std::exception_ptr& error, ErrorKind otherwise = ErrorKind::handler);

// How a failure reaches the page: its kind, status and message.
struct PageError {
  ErrorKind kind;
  unsigned status;
  std::string message;
};
// For an error thrown: a named kind's message as it is, the JSON library's
// parse and missing-key errors as invalidJson, any other error's message
// after serverErrorPrefix (status 500 unless its kind says otherwise).
PageError pageErrorOf(const std::exception_ptr& error);
// For a request's failed outcome: the error its handler threw, if any, as
// above; otherwise its kind and message by the table.
PageError pageErrorOf(const ReplyOutcome& outcome);

// The same outcome as an exception for a caller that needs the text at once:
// the handler's own error, or the named kind that stands for the rejection.
[[noreturn]] void rethrow(const ReplyOutcome& outcome);

}  // namespace tilvane::errorKinds
