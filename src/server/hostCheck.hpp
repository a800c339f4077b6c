// The Host allowlist that keeps DNS rebinding from turning the token gate
// into a same-origin formality: a page served under another name never gets
// an answer from a server that listens on a loopback address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

namespace tilvane::hostCheck {

enum class Verdict { allowed, refused, badRequest };

// The host part of a Host header value or of an Origin ("[::1]:8000" gives
// "[::1]", "http://a.test:80" gives "a.test").
std::string_view hostOfHeader(std::string_view hostHeader);
std::string_view hostOfOrigin(std::string_view origin);

// The port of "host:port", or `defaultPort` when it names none.
std::string_view portOf(std::string_view authority, std::string_view defaultPort);

// Whether `host` may be served while bound to `bindAddr`, with the extra
// names of `allowedHosts`. Case-insensitive.
bool hostAllowed(std::string_view host, const std::string& bindAddr,
                 const std::vector<std::string>& allowedHosts);

// One Host header whose host passes: allowed; none or several: badRequest.
Verdict checkHost(const boost::beast::http::fields& headers);
// An Origin header, when present, must name a host that passes as well.
bool originAllowed(const boost::beast::http::fields& headers);

}  // namespace tilvane::hostCheck
