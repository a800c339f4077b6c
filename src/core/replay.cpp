#include "core/replay.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/dispatch.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"

namespace tilvane::replay {

// The name is a member value, never part of the JSON text: a name holding
// quotes must not turn into another request.
std::string dispatchRequest(const Dispatcher& dispatch, const std::string& request,
                            const std::string& value) {
  if (!isValidUtf8(request)) throw std::invalid_argument("the request name is not valid UTF-8");
  Json message = Json::object();
  message["request"] = request;
  message["data"] = parseJson(value, 1);  // as deep as inside a whole message
  return dispatch.dispatch(message);
}

std::string dispatchCommandLineArg(const Dispatcher& dispatch, const std::string& escapedArgv) {
  try {
    return dispatch.dispatch(parseJson(escapedArgv));
  } catch (const ReqUnknownException&) {
    TILVANE_LOG(Warn, "Request is unknown in " + logPreview(escapedArgv));
  } catch (const ServerException&) {
    TILVANE_LOG(Warn, "Error calling function, args: " + logPreview(escapedArgv));
  } catch (const Json::parse_error&) {
    TILVANE_LOG(Warn, "Error in json parsing, args: " + logPreview(escapedArgv));
  } catch (const std::exception& e) {
    TILVANE_LOG(Warn, "Error calling line arg: " + logPreview(escapedArgv) + ", " + logPreview(e.what()));
  } catch (...) {
    TILVANE_LOG(Warn, "Error calling line arg: " + logPreview(escapedArgv) + ", unknown error");
  }
  return {};
}

// Only the bytes the file holds when the replay starts are replayed: with the
// request logger enabled, every replayed line is appended to the same file,
// and reading on would never end.
void readAndParseJsonCmdFile(const Dispatcher& dispatch, const std::string& filename) {
  // A replay that silently does nothing would pass for one that found
  // nothing to do.
  if (!paths::isRegularFile(filename)) {
    struct stat st {};
    const bool exists = ::stat(filename.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
      throw std::system_error(EISDIR, std::generic_category(), "Not a file to replay: " + filename);
    throw std::system_error(exists ? EINVAL : ENOENT, std::generic_category(),
                            "File does not exist: " + filename);
  }
  TILVANE_LOG(Debug, "opening file for parsing: " + filename);

  std::ifstream in(filename, std::ios::binary);
  struct stat st {};
  if (!in || ::stat(filename.c_str(), &st) != 0)
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open: " + filename);

  const auto limit = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t consumed = 0;
  std::string line;
  while (consumed < limit && std::getline(in, line)) {
    const bool endedByLf = !in.eof();
    if (consumed + line.size() > limit) line.resize(limit - consumed);  // appended meanwhile
    consumed += line.size() + (endedByLf ? 1 : 0);
    if (endedByLf && !line.empty() && line.back() == '\r') line.pop_back();
    const std::string reply = dispatchCommandLineArg(dispatch, line);
    TILVANE_LOG(Debug, logPreview(reply));
  }
}

}  // namespace tilvane::replay
