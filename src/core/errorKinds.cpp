/*
 * Turns failures into what the page and the C interface are told, from one constant table indexed
 * by the value of ErrorKind. An exception is classified by rethrowing it, so the first matching
 * catch clause decides; an outcome without one is looked up by its kind. An exception_ptr passed
 * in must not be null.
 */
#include "core/errorKinds.hpp"

#include <cxxabi.h>

#include <stdexcept>

#include "tilvane/tilvane.h"

namespace tilvane::errorKinds {

namespace {

constexpr Row rows[] = {
    {ErrorKind::unknownRequest, "unknown", 404, "", TILVANE_ERROR_UNKNOWN_REQUEST},
    {ErrorKind::denied, "denied", 403, "", TILVANE_ERROR_DENIED},
    {ErrorKind::handler, "handler", 500, serverErrorPrefix, TILVANE_ERROR_HANDLER},
    {ErrorKind::internal, "internal", 500, serverErrorPrefix, TILVANE_ERROR_INTERNAL},
    {ErrorKind::cancelled, "cancelled", 503, serverErrorPrefix, TILVANE_ERROR_CANCELLED},
    {ErrorKind::timeout, "timeout", 504, serverErrorPrefix, TILVANE_ERROR_TIMEOUT},
};

constexpr bool inEnumOrder() {
  for (std::size_t i = 0; i < std::size(rows); ++i)
    if (static_cast<std::size_t>(rows[i].kind) != i) return false;
  return true;
}
// row() uses the enum value as an index, so a misplaced row would give a kind another's status and
// prefix.
static_assert(inEnumOrder(), "one row per ErrorKind, in its order");

}  // namespace

std::span<const Row> table() { return rows; }

const Row& row(ErrorKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // A value past the table, such as one cast from an integer, gets the internal row; that row is
  // in range, so the recursion ends.
  return i < std::size(rows) ? rows[i] : row(ErrorKind::internal);
}

ErrorKind ofCCode(int code) {
  for (const Row& r : rows)
    if (r.cCode == code) return r.kind;
  return ErrorKind::handler;
}

}  // namespace tilvane::errorKinds

namespace tilvane {
ErrorKind detail::errorKindOfCCode(int code) { return errorKinds::ofCCode(code); }
}  // namespace tilvane

namespace tilvane::errorKinds {

ErrorKind kindOf(const std::exception_ptr& error, ErrorKind otherwise) {
  try {
    std::rethrow_exception(error);
  } catch (abi::__forced_unwind&) {
    // glibc cancels a thread by unwinding with this exception; were catch (...) to swallow it, the
    // process would abort.
    throw;
  } catch (const ReqUnknownException&) {
    return ErrorKind::unknownRequest;
  } catch (const ReqDeniedException&) {
    return ErrorKind::denied;
  } catch (...) {
    return otherwise;
  }
}

PageError pageErrorOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const ReqUnknownException& e) {
    return {ErrorKind::unknownRequest, row(ErrorKind::unknownRequest).status, e.what()};
  } catch (const ReqDeniedException& e) {
    return {ErrorKind::denied, row(ErrorKind::denied).status, e.what()};
  } catch (const ServerException& e) {
    return {ErrorKind::handler, row(ErrorKind::handler).status, e.what()};
  } catch (const Json::parse_error&) {
    // The Json errors derive from std::exception, so their clauses must precede that one, or the
    // page would get the parser's own text.
    return {ErrorKind::internal, row(ErrorKind::internal).status, invalidJson};
  } catch (const Json::out_of_range&) {
    return {ErrorKind::internal, row(ErrorKind::internal).status, invalidJson};
  } catch (const std::exception& e) {
    return {ErrorKind::handler, row(ErrorKind::handler).status, serverErrorPrefix + std::string(e.what())};
  } catch (...) {
    return {ErrorKind::handler, row(ErrorKind::handler).status,
            serverErrorPrefix + std::string("unknown error")};
  }
}

PageError pageErrorOf(const ReplyOutcome& outcome) {
  // A stored exception outranks the kind. Without one, a timeout with message "late" gives 504 and
  // "server error: late".
  if (outcome.exception) return pageErrorOf(outcome.exception);
  const Row& r = row(outcome.kind);
  return {outcome.kind, r.status, std::string(r.prefix) + outcome.message};
}

void rethrow(const ReplyOutcome& outcome) {
  if (outcome.exception) std::rethrow_exception(outcome.exception);
  switch (outcome.kind) {
    case ErrorKind::unknownRequest: throw ReqUnknownException(outcome.message);
    case ErrorKind::denied: throw ReqDeniedException(outcome.message);
    // The other kinds become a plain runtime_error, which pageErrorOf reads as handler: a timeout
    // then yields 500, not 504.
    default: throw std::runtime_error(outcome.message);
  }
}

}  // namespace tilvane::errorKinds
