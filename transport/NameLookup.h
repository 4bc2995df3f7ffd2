#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Seams.h"
#include "transport/ConnectionSettings.h"

namespace PLX {
namespace sockio {

// One address to connect to, as the resolver gave it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "192.0.2.1:80", "[2001:db8::1]:443" or, with a scope, "[fe80::1%eth0]:443" (port 0: the
// address alone).
std::string addressText(const SocketAddress& address);

// A duration in seconds to the nearest tenth, as failure details give it: "1.0 s".
std::string secondsText(std::chrono::steady_clock::duration d);

// Turns host into the addresses to try, in the order the resolver gives them, each with
// port (1..65535), restricted to the family that ip allows. A numeric IPv4 or IPv6 text is
// used without a lookup; an IPv6 zone ("fe80::1%eth0", or the interface's number) becomes the
// address's scope, and a zone that names no interface fails with a detail that names it. A
// name is looked up by getaddrinfo on a helper thread, one per lookup, so that a resolver that
// does not answer holds the caller no longer than until end: the lookup is then abandoned (the
// thread outlives it, finishes on its own and frees what it got). True with at least one
// address; false with a one-line reason in detail (the name and the resolver's own text, or
// that the lookup of the name timed out, with the time waited). A name is looked up with the
// resolver of seams (a connection's settings), or of the seams in force when seams is null.
bool lookup(const std::string& host, int port, ConnectionSettings::IpFamily ip,
            std::chrono::steady_clock::time_point end, std::vector<SocketAddress>& out,
            std::string& detail, const platform::Seams* seams = nullptr);

// A stand-in for getaddrinfo (platform::Seams::resolve): a lookup of a name calls the one it
// starts with, and keeps it also after its caller has returned.
using ResolveFunction = platform::Seams::Resolve;

}  // namespace sockio
}  // namespace PLX
