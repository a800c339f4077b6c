// Network errors as a person reads them: the operation and the system's own
// message ("bind: Address already in use"), never a library's source
// location, which Boost's own exceptions append to what().
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace tilvane::server {

// An errno-based code becomes std::system_error in std::system_category()
// with `operation` as its text; anything else (a failed name lookup)
// becomes ServerException("operation: message").
// With `where` (an address and port), the text ends in " (where)":
// "bind: Address already in use (127.0.0.1:8000)".
[[noreturn]] void throwPlain(const boost::system::error_code& ec, std::string_view operation,
                             std::string_view where = {});

// The same translation for an error already thrown (a Boost system_error
// turns plain, anything else passes unchanged).
std::exception_ptr plainError(std::exception_ptr error);

}  // namespace tilvane::server
