/*
 * Decides from a request's headers whether it was addressed to this server and came from a page of
 * the same host and port. checkHost cuts the port off the Host header and puts the name to
 * hostAllowed with the bind address and allowlist from the settings. originAllowed only compares
 * Origin with Host and never consults the allowlist, so neither check replaces the other.
 */
#include "server/hostCheck.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>

#include "tilvane/tilvane.hpp"

namespace tilvane::hostCheck {

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {

bool isLoopback(const std::string& bindAddr) {
  if (iequals(bindAddr, "localhost")) return true;
  // Asked by every request for the same address: the text is parsed only
  // when the address changes.
  struct Known {
    std::string address;
    bool loopback = false;
  };
  thread_local Known known;
  if (!known.address.empty() && known.address == bindAddr) return known.loopback;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(bindAddr, ec);
  known = {bindAddr, !ec && address.is_loopback()};
  return known.loopback;
}

}  // namespace

// The host is cut off first, so the colons inside an IPv6 address are not taken for the port's:
// "[::1]:8000" leaves ":8000" and gives "8000". A bare trailing colon, as in "a.test:", counts as
// no port.
std::string_view portOf(std::string_view authority, std::string_view defaultPort) {
  const std::string_view host = hostOfHeader(authority);
  std::string_view rest = authority.substr(host.size());
  if (!rest.starts_with(':') || rest.size() == 1) return defaultPort;
  return rest.substr(1);
}

std::string_view hostOfHeader(std::string_view hostHeader) {
  if (hostHeader.starts_with('[')) {
    const auto close = hostHeader.find(']');
    // An unclosed bracket returns the whole text, port included.
    return close == std::string_view::npos ? hostHeader : hostHeader.substr(0, close + 1);
  }
  return hostHeader.substr(0, hostHeader.find(':'));
}

std::string_view hostOfOrigin(std::string_view origin) {
  const auto scheme = origin.find("://");
  if (scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  return hostOfHeader(origin.substr(0, origin.find('/')));
}

bool hostAllowed(std::string_view host, const std::string& bindAddr,
                 const std::vector<std::string>& allowedHosts) {
  // A server open to every interface is reached under names we cannot know;
  // only an explicit list narrows it.
  if (!isLoopback(bindAddr) && allowedHosts.empty()) return true;
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"})
    if (iequals(host, name)) return true;
  // A wildcard address is no name a client should be matched against, so for these only the
  // loopback names and the list count.
  if (bindAddr != "0.0.0.0" && bindAddr != "::" && bindAddr != "[::]") {
    if (iequals(host, bindAddr)) return true;
    // An IPv6 address is named in brackets in a Host header.
    if (host.size() == bindAddr.size() + 2 && host.front() == '[' && host.back() == ']' &&
        iequals(host.substr(1, bindAddr.size()), bindAddr))
      return true;
  }
  // Entries are compared with a host already stripped of its port: "a.test" matches "a.test:8000",
  // but an entry written with a port does not.
  for (const std::string& name : allowedHosts)
    if (iequals(host, name)) return true;
  return false;
}

Verdict checkHost(const http::fields& headers) {
  const auto [first, last] = headers.equal_range(http::field::host);
  // The empty range is ruled out before std::next may step past the first header.
  if (first == last || std::next(first) != last) return Verdict::badRequest;
  return hostAllowed(hostOfHeader(first->value()), tilvaneSettings.bindAddr,
                     tilvaneSettings.allowedHosts)
             ? Verdict::allowed
             : Verdict::refused;
}

bool originAllowed(const http::fields& headers) {
  const auto origin = headers.find(http::field::origin);
  if (origin == headers.end()) return true;
  const auto host = headers.find(http::field::host);
  if (host == headers.end()) return false;
  const std::string_view value = origin->value();
  const auto scheme = value.find("://");
  if (scheme == std::string_view::npos) return false;  // "null" and the like
  const std::string_view authority = value.substr(scheme + 3);
  if (authority.find('/') != std::string_view::npos) return false;
  const std::string_view defaultPort = iequals(value.substr(0, scheme), "https") ? "443" : "80";
  // This server speaks plain HTTP: a Host without a port means 80.
  return iequals(hostOfHeader(authority), hostOfHeader(host->value())) &&
         portOf(authority, defaultPort) == portOf(host->value(), "80");
}

}  // namespace tilvane::hostCheck
