#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/ByteStream.h"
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

}  // namespace proxytunnel

// A tunnel through an HTTP proxy as a stream, over the stream connected to the proxy. Its
// handshake asks the proxy for a tunnel to authority: it sends the CONNECT request and reads
// the reply head. Done when the proxy answered 2xx (any Content-Length or Transfer-Encoding of
// that reply is ignored, as HTTP says) and sent nothing after it (a TLS server never speaks
// first: such bytes came from the proxy and would break the handshake in a way that hides the
// cause). Failed otherwise, with ProxyRefused (its status line), ProxyAuthentication (407, or
// the 401 some proxies send) or ProxyUnreachable (closed, failed), the cause never holding the
// credentials. Afterwards reads and writes pass to the stream beneath. Internal to the
// transport.
class TunnelStream final : public ByteStream {
  public:
    TunnelStream(std::unique_ptr<ByteStream> lower, const ProxyRoute& proxy, std::string authority);

    int descriptor() const override { return below->descriptor(); }
    Step handshake() override;
    Step read(char* data, std::size_t length) override;
    Step write(const char* data, std::size_t length) override;
    bool readsOnBeforeWait() const override { return below->readsOnBeforeWait(); }
    std::size_t readSize() const override { return below->readSize(); }

    // The cause of a handshake ended by a wait that timed out or failed (timedOut false).
    std::string waitCause(bool timedOut) const;

  private:
    Step passOn(Step s);
    Step judgeHead(std::size_t extra);

    std::unique_ptr<ByteStream> below;
    std::string where;      // the proxy as described in texts
    std::string hint;       // what to say on 407
    std::string authority;  // host:port of the tunnel's end
    std::string requestText;
    std::size_t sent = 0;
    std::string head;
    bool open = false;
};

}  // namespace PLX
