#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transport/ByteStream.h"
#include "transport/ProxyRoute.h"
#include "transport/SocketIo.h"

namespace PLX {

class ResponseHead;

namespace keepalive {

// What a reply's head says about keeping its connection: keep false (why says why) for
// "Connection: close", and for an HTTP/1.0 reply without "Connection: keep-alive";
// idleSeconds the server's "Keep-Alive: timeout=N" (-1 without one).
struct Verdict {
    bool keep = false;
    std::int32_t idleSeconds = -1;
    const char* why = "";  // a text of static storage
};
Verdict judgeHead(const ResponseHead& head);

}  // namespace keepalive

// The connection a session keeps after an exchange for its next request to the same server:
// the stream (plain, TLS, or TLS through a proxy tunnel), the proxy route it took, and how long
// it may stay unused. Owned by the protocol session; one thread; never shared.
class KeptConnection {
  public:
    using Clock = std::chrono::steady_clock;

    // Clock::now(), read the cheaper way.
    static Clock::time_point now() noexcept { return sockio::steadyNow(); }

    // Keeps stream (replacing one held) for idleSeconds of idleness at most, from now.
    void keep(std::unique_ptr<ByteStream> stream, const ProxyRoute& route, std::int32_t idleSeconds,
              Clock::time_point now);
    // The kept stream, given up, when it may carry the next request: not unused past its
    // bound, and, checked without waiting, neither readable nor hung up (the server closed it,
    // or sent what no request asked for). Otherwise it is closed, nullptr is returned and why
    // says what happened; nullptr with why empty when none was held.
    std::unique_ptr<ByteStream> take(Clock::time_point now, std::string& why);
    // Closes a kept stream; false when none was held.
    bool close();
    bool held() const { return stream != nullptr; }
    // The proxy route of the stream last kept or taken.
    const ProxyRoute& route() const { return proxy; }
    // Requests the stream carried before it was kept, counted by the caller.
    std::uint32_t uses = 0;

  private:
    std::unique_ptr<ByteStream> stream;
    ProxyRoute proxy;
    Clock::time_point idleEnd{};
    std::int32_t idleBound = 0;
};

}  // namespace PLX
