// Dispatch for the renderers, in the shapes that spare a request the work its
// handler does not need. Each answers, or throws, as dispatchJsonRequest does.
#pragma once

#include <optional>
#include <string>

#include "tilvane/tilvane.hpp"

namespace tilvane {

// Answers a request body for a handler of a string form straight from its
// text: the handler gets the message's strings, and the message's JSON value
// is never built. Taken only for a message that names a string-form handler
// first, as the page client writes it, and that readStringMessage reads,
// while no request log is kept (its record is the message's value, printed),
// and for a handler that then needs no conversion. nullopt, having called
// nothing, for anything else, which goes the general way.
std::optional<std::string> dispatchStringRequest(const std::string& body);

// Answers a message whose handler answers at once, without a Reply; nullopt,
// having done nothing, when its handler is a deferred one.
std::optional<std::string> dispatchAtOnce(const Json& jsonMessage);

}  // namespace tilvane
