#pragma once

#include <string>

#include "../platform/Export.h"
#include "URLConnection.h"

namespace PLX {

class SocketStream;

// One HTTP exchange over a plain TCP connection (URLs of kind Http): a façade over a socket
// stream (SocketStream.h), whose steps run in the one wait loop (StreamWait.h).
//
// The connect follows getSettings() (sockio::connectSocket): names resolve with getaddrinfo
// for the families ip allows, numeric IPv4 and IPv6 texts without a lookup, anew at every
// connect; the addresses are tried in the resolver's order, and lookup plus connect end within
// connect-timeout (and within max-time of the exchange). Sends and reads never block; a wait is
// entered only when one would (before a further piece of a request that did not go out at once,
// before a read that would find nothing, and before the first read), and each is bounded by
// getTimeoutSeconds() (0 or less: no limit). A signal does not fail a wait or a read.
// No write raises SIGPIPE.
//
// Reads take up to 256 KiB from the socket at a time and hand the data on as blocks of at
// most 255 bytes: each block is appended to the text whole (zero bytes too), and the
// listener's blockRead gets each block after it was appended.
//
// Results: connect/connectUnbound 0 connected; 1 on any failure (no socket, no address for
// the local or remote host, port outside 1..65535, connect refused, failed or timed out);
// -1 when binding to the URL's local address failed; getFailureDetail() says why. Write and
// read operations: byte count, or a TransportResult (TransportFailed: a failed wait, send or
// receive). The socket is released by close and, at the latest, by the destructor. Not
// thread-safe: one thread at a time.
class PLX_API HTTPURLConnection : public URLConnection {
  public:
    explicit HTTPURLConnection(const URL& url);
    ~HTTPURLConnection() override;

    // Reads until the peer closes, without time-out. "SOCKET ERROR" when a read failed (what
    // was read is dropped).
    std::string readAll() override;
    // Total byte count when the response is complete by its framing or the peer closed;
    // TransportTimedOut when any wait reaches the
    // time-out (even after data); TransportFailed on a failed wait or read;
    // TransportNotConnected.
    long long readResponse(std::string& text, ReadListener* listener = nullptr) override;
    // Shuts both directions down and closes the socket; 0 (also when not connected).
    int close() override;
    // The socket stream, given up for a kept connection.
    std::unique_ptr<ByteStream> releaseStream() override;
    // Takes a kept socket stream in place of connect.
    bool resumeOn(std::unique_ptr<ByteStream> stream, const ProxyRoute& route) override;

  protected:
    int connectWith(bool bindLocal) override;
    // One send step of the socket stream; TransportNotConnected without one.
    long long sendSome(const char* data, std::size_t length) override;
    // A wait until the socket is writable; TransportNotConnected without a socket.
    int waitWritable() override;

  private:
    std::unique_ptr<SocketStream> socket;  // none before connect and after close
    bool sentBefore = false;               // a send was made on this connection
    bool noDelay = false;                  // TCP_NODELAY is set
};

}  // namespace PLX
