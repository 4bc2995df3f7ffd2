#pragma once

#include <cstdint>
#include <string>

#include "transport/SocketIo.h"

namespace PLX {

class ProxyRoute;
class URL;

// The CONNECT step of an https exchange through an HTTP proxy. Internal to the transport.
namespace proxytunnel {

// Largest CONNECT reply head taken from a proxy.
constexpr std::size_t kMaxReplyHead = 64 * 1024;

// The authority of a CONNECT request for url: "host:port", an IPv6 literal in brackets.
std::string authority(const URL& url);

// The CONNECT request for authority, with Proxy-Authorization when the route has credentials.
std::string request(const ProxyRoute& proxy, const std::string& authority);

// Asks the proxy on the connected non-blocking socket fd for a tunnel to authority: sends the
// CONNECT request, then reads the reply head and no byte past it, so that what follows belongs
// to the tunnel. Every wait is bounded by deadline. 0 when the proxy answered 2xx (any
// Content-Length or Transfer-Encoding of that reply is ignored, as HTTP says); otherwise 1, or
// TransportTimedOut when a wait reached the time-out, and detail says what the proxy did (its
// status line, closed, silent), never with the credentials.
int open(int fd, const ProxyRoute& proxy, const std::string& authority,
         const sockio::Deadline& deadline, std::string& detail);

}  // namespace proxytunnel
}  // namespace PLX
