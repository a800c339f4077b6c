/*
 * Turns Boost error codes into exceptions whose text holds only operation, message and place.
 * plainError unpacks a stored Boost exception and passes its code through throwPlain, catching the
 * result to return it as a pointer.
 */
#include "server/plainError.hpp"

#include <system_error>

#include <boost/system/system_error.hpp>

#include "tilvane/tilvane.hpp"

namespace tilvane::server {

namespace {

// A system error whose text is given whole.
class PlacedSystemError : public std::system_error {
 public:
  PlacedSystemError(int value, std::string text)
      : std::system_error(value, std::system_category()), text_(std::move(text)) {}
  // The standard what() ends with the system's message, so a place could not follow it; code()
  // still comes from the base.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace

void throwPlain(const boost::system::error_code& ec, std::string_view operation, std::string_view where) {
  const auto& category = ec.category();
  const std::string place = where.empty() ? std::string() : " (" + std::string(where) + ")";
  if (category == boost::system::system_category() || category == boost::system::generic_category()) {
    if (place.empty()) throw std::system_error(ec.value(), std::system_category(), std::string(operation));
    throw PlacedSystemError(ec.value(), std::string(operation) + ": " +
                                            std::system_category().message(ec.value()) + place);
  }
  throw ServerException(std::string(operation) + ": " + ec.message() + place);
}

std::exception_ptr plainError(std::exception_ptr error) {
  // Rethrowing a null pointer is undefined, so null goes back as it came.
  if (!error) return error;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Boost's what() is "operation: message [category:value at file:line]";
    // the operation is whatever precedes the message.
    const std::string what = e.what();
    const std::string message = e.code().message();
    // In "bind: Address already in use [...]" the match is at 4, leaving "bind"; without an
    // operation before the message nothing matches, and "server" stands in.
    const auto at = what.find(": " + message);
    try {
      throwPlain(e.code(), at == std::string::npos ? std::string_view("server") : std::string_view(what).substr(0, at));
    } catch (...) {
      return std::current_exception();
    }
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace tilvane::server
