// The error kinds' one table, held against the page client that reads the
// same kinds and statuses, and the answers it gives for each error.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "core/errorKinds.hpp"
#include "testSupport.hpp"
#include "tilvane/tilvane.h"

namespace tilvane {
namespace {

// Read when the test runs, from the folder the build passes in as a macro. A file that cannot be
// opened gives an empty string, which the test checks first.
std::string pageClient() { return test::readAll(TILVANE_WEB_DIR "/tilvane.js"); }

// The text between `start` and the first `end` after it.
std::string between(const std::string& text, const std::string& start, const std::string& end) {
  // Both markers are left out: for "a[b]c" with "[" and "]", from is 1 and to is 3, so one
  // character is taken at position 2, "b". An absent start gives an empty string.
  const auto from = text.find(start);
  if (from == std::string::npos) return {};
  const auto to = text.find(end, from + start.size());
  return text.substr(from + start.size(), to - from - start.size());
}

// The first two groups of every match of `pattern` in `text`.
std::vector<std::pair<std::string, std::string>> matches(const std::string& text, const char* pattern) {
  const std::regex re(pattern);
  std::vector<std::pair<std::string, std::string>> found;
  // The size of a match counts the whole match as group 0. A pattern with one group thus has size
  // 2 and gets an empty second string; one with two groups has size 3.
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    found.emplace_back((*it)[1], it->size() > 2 ? (*it)[2].str() : std::string());
  return found;
}

TEST(ErrorKinds, TheTableIsThePageClients) {
  const std::string js = pageClient();
  ASSERT_FALSE(js.empty());

  // Kept as a vector because the order counts: it is compared element by element with the table's
  // names at the end.
  std::vector<std::string> pageKinds;
  for (const auto& [kind, unused] : matches(between(js, "const kinds = [", "]"), "'([a-z]+)'"))
    pageKinds.push_back(kind);
  std::map<std::string, unsigned> pageStatus;
  for (const auto& [kind, status] : matches(between(js, "const statusOfKind = {", "}"), "([a-z]+): ([0-9]+)"))
    pageStatus[kind] = static_cast<unsigned>(std::stoul(status));
  // Kinds may share a status, as handler and internal share 500, so this map holds just one kind
  // for each status. Only cases written as "case N: return 'kind'" ahead of the default are found.
  std::map<unsigned, std::string> kindOfStatus;
  for (const auto& [status, kind] :
       matches(between(js, "function kindOfStatus(status) {", "default:"), "case ([0-9]+): return '([a-z]+)'"))
    kindOfStatus[static_cast<unsigned>(std::stoul(status))] = kind;

  std::vector<std::string> names;
  std::set<int> codes;
  for (const errorKinds::Row& row : errorKinds::table()) {
    SCOPED_TRACE(std::string(row.name));
    names.emplace_back(row.name);
    // A kind the page lacks is inserted here with status 0 and so fails the comparison.
    EXPECT_EQ(pageStatus[std::string(row.name)], row.status);
    EXPECT_STREQ(errorKindName(row.kind), std::string(row.name).c_str());
    EXPECT_EQ(errorKinds::ofCCode(row.cCode), row.kind);
    EXPECT_TRUE(codes.insert(row.cCode).second) << "one C code per kind";
    // The page reads the status back as this kind, or as one of the same status.
    ASSERT_TRUE(kindOfStatus.contains(row.status)) << row.status;
    // For a shared status the kind read back may differ from the row's, so the statuses are
    // compared: an internal error read back as handler still passes, both being 500.
    EXPECT_EQ(pageStatus[kindOfStatus[row.status]], row.status);
  }
  EXPECT_EQ(names, pageKinds);
  // Catches a page status whose kind the table does not have, which the loop over the rows cannot
  // notice.
  EXPECT_EQ(pageStatus.size(), names.size());
  // The opposite direction: each status the page decodes must belong to a row with that very kind.
  for (const auto& [status, kind] : kindOfStatus) {
    bool found = false;
    for (const errorKinds::Row& row : errorKinds::table()) found |= row.name == kind && row.status == status;
    EXPECT_TRUE(found) << "the page reads " << status << " as " << kind;
  }
  // A code that no row carries falls back to handler.
  EXPECT_EQ(errorKinds::ofCCode(99), ErrorKind::handler);
  EXPECT_EQ(errorKinds::ofCCode(TILVANE_ERROR_TIMEOUT), ErrorKind::timeout);
}

TEST(ErrorKinds, EachErrorReachesThePageAsItsKindSays) {
  struct Case {
    std::exception_ptr error;
    ErrorKind kind;
    unsigned status;
    std::string message;
  };
  // The two JSON errors are provoked by real calls and kept with current_exception, which holds
  // the exception alive after its catch block has ended. The variable merely takes the results.
  Json parsed;
  std::exception_ptr parseError, missingKey;
  try {
    parsed = Json::parse("{");
  } catch (...) {
    parseError = std::current_exception();
  }
  try {
    parsed = Json::object().at("data");
  } catch (...) {
    missingKey = std::current_exception();
  }
  // The request exceptions and ServerException pass their text on unchanged, another
  // std::exception gets the prefix "server error: ", and JSON errors are replaced by one fixed
  // sentence.
  const Case cases[] = {
      {std::make_exception_ptr(ReqUnknownException("404 - Request unknown")), ErrorKind::unknownRequest, 404,
       "404 - Request unknown"},
      {std::make_exception_ptr(ReqDeniedException("403 - Token expired")), ErrorKind::denied, 403,
       "403 - Token expired"},
      {std::make_exception_ptr(ServerException("needs 1 argument")), ErrorKind::handler, 500, "needs 1 argument"},
      {parseError, ErrorKind::internal, 500, "request doesn't contain valid json"},
      {missingKey, ErrorKind::internal, 500, "request doesn't contain valid json"},
      {std::make_exception_ptr(std::runtime_error("disk full")), ErrorKind::handler, 500, "server error: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const errorKinds::PageError page = errorKinds::pageErrorOf(c.error);
    EXPECT_EQ(page.kind, c.kind);
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.message, c.message);
  }
  // A rejection without an error: by the table.
  const std::pair<ErrorKind, std::pair<unsigned, const char*>> rejections[] = {
      {ErrorKind::unknownRequest, {404, "gone"}},        {ErrorKind::denied, {403, "gone"}},
      {ErrorKind::handler, {500, "server error: gone"}}, {ErrorKind::internal, {500, "server error: gone"}},
      {ErrorKind::cancelled, {503, "server error: gone"}}, {ErrorKind::timeout, {504, "server error: gone"}},
  };
  for (const auto& [kind, answer] : rejections) {
    ReplyOutcome outcome;
    // With only kind and message set, the kind alone decides the prefix: "gone" stays bare for 404
    // and 403 and becomes "server error: gone" for 500, 503 and 504. A handler rejection gets it
    // too, although a ServerException does not.
    outcome.kind = kind;
    outcome.message = "gone";
    const errorKinds::PageError page = errorKinds::pageErrorOf(outcome);
    EXPECT_EQ(page.status, answer.first) << errorKindName(kind);
    EXPECT_EQ(page.message, answer.second) << errorKindName(kind);
  }
}

}  // namespace
}  // namespace tilvane
