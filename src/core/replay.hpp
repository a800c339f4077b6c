// Requests given as text by the application: one request by name and value,
// one line of "requests.log", or a whole such file.
#pragma once

#include <string>

namespace tilvane {

class Dispatcher;

namespace replay {

// {"request": request, "data": value parsed}; errors pass to the caller.
std::string dispatchRequest(const Dispatcher& dispatch, const std::string& request,
                            const std::string& value);
// One logged line; a failure is logged as a warning and answered "".
std::string dispatchCommandLineArg(const Dispatcher& dispatch, const std::string& escapedArgv);
// Every line the file holds when the call starts.
void readAndParseJsonCmdFile(const Dispatcher& dispatch, const std::string& filename);

}  // namespace replay
}  // namespace tilvane
