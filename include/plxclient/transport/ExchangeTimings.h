#pragma once

#include <cstdint>

namespace PLX {

// How one exchange went, as data: each time in seconds from its start (the connect, or the
// reuse of a kept connection) to the end of that step, and what it moved. A step that did
// not happen (no name to look up, a reused connection, plain HTTP, a reply that never came)
// keeps 0. Through a proxy, connect is the proxy's; tls includes the tunnel's CONNECT.
struct ExchangeTimings {
    double nameLookup = 0;           // the server's name resolved
    double connect = 0;              // TCP connected
    double tls = 0;                  // TLS handshake done
    double requestSent = 0;          // the request's last byte written
    double firstByte = 0;            // the reply's first byte read
    double total = 0;                // the exchange over
    std::uint64_t bytesWritten = 0;  // of the request, head included
    std::uint64_t bytesRead = 0;     // of the reply, head included
    bool reused = false;             // on a connection kept from an earlier exchange
    bool tlsResumed = false;         // the TLS handshake resumed an earlier session
};

}  // namespace PLX
