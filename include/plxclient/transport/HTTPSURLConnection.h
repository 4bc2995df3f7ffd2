#pragma once

#include <string>

#include "../platform/Export.h"
#include "URLConnection.h"

namespace PLX {

class TlsStream;
class TunnelStream;

// One HTTP exchange over TLS (URLs of kind Https), with OpenSSL 3: a façade over TLS
// (TlsStream.h) over a socket stream, or over a proxy tunnel (TunnelStream), whose steps run
// in the one wait loop (StreamWait.h).
//
// The socket steps are those of HTTPURLConnection (resolution, optional bind, connect within
// connect-timeout, waits bounded by getTimeoutSeconds(), no SIGPIPE).
// On top runs OpenSSL's TLS client on the process-wide context (see TlsClientContext.h): the
// server's chain is verified against the default trusted roots and its certificate must match
// the URL's host (a name, or an IPv4 or IPv6 address); a name is sent as SNI. A session cached
// for the same host and port is offered, so the handshake may resume.
//
// The shared context and the connection's TLS object are made by the first connect.
// connect/connectUnbound: 0 when TCP and TLS are up; 1 when there is no TLS object (it could
// not be made, or close gave it up), a socket is already held, any TCP step fails (see
// HTTPURLConnection), the handshake fails (including a chain that does not verify or a
// certificate for another host) or does not finish within getTimeoutSeconds() (0 or less:
// no limit); -1 when binding to the URL's local address failed. After a failed handshake the
// socket stays held until close. The object serves one exchange: after close it cannot be
// connected again.
//
// Reads hand data on as HTTPURLConnection does (blocks of at most 255 bytes, appended whole,
// one blockRead per block). Data OpenSSL already holds is read without
// waiting on the socket. Not thread-safe: one thread at a time.
class PLX_API HTTPSURLConnection : public URLConnection {
  public:
    explicit HTTPSURLConnection(const URL& url);
    ~HTTPSURLConnection() override;

    // Requests are written by URLConnection as one TLS write of head and content
    // (TransportFailed also when the TLS session is not established).

    // Reads until the peer closes or TLS reports an error, without time-out; "" without a TLS
    // session.
    std::string readAll() override;
    // Total byte count when the response is complete by its framing or the peer closed (with
    // or without close_notify; the response parse then judges completeness);
    // TransportTimedOut when any wait reaches the time-out; TransportFailed on a failed wait,
    // a socket error (a reset) or a TLS error during the read, or without an established TLS
    // session; TransportNotConnected.
    long long readResponse(std::string& text, ReadListener* listener = nullptr) override;
    // Frees the TLS object (no close alert is sent), shuts down and closes the socket; 0.
    int close() override;
    // The TLS stream (over the socket or the tunnel), given up for a kept connection.
    std::unique_ptr<ByteStream> releaseStream() override;
    // Takes a kept TLS stream in place of connect.
    bool resumeOn(std::unique_ptr<ByteStream> stream, const ProxyRoute& route) override;

  protected:
    int connectWith(bool bindLocal) override;
    // One TLS write of all length bytes: length when OpenSSL took them; 0 when it must wait
    // for the socket (the same bytes must be offered again); TransportNotConnected;
    // TransportFailed when the TLS session is not established or the write failed.
    long long sendSome(const char* data, std::size_t length) override;
    // Waits for what the last TLS write asked for (the socket writable, or readable during a
    // renegotiation); TransportNotConnected without a socket.
    int waitWritable() override;

  private:
    // Opens the tunnel of the chosen proxy to the URL's host and port, beneath tls; 0 open, 1
    // failed (the failure detail says how).
    int openTunnel(TunnelStream& tunnel);
    // Runs the TLS handshake to its end; 0 done, 1 failed (the failure detail says how).
    int handshake();

    std::unique_ptr<TlsStream> tls;  // made by the first connect; none after close
    bool closed = false;             // close gave the TLS object up: no further connect
    bool writeWantsRead = false;     // the last TLS write waits for the socket to be readable
};

}  // namespace PLX
