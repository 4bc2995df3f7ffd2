#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestPki.h"

namespace plxtest {

// What the server does on one accepted connection, step by step. Every wait of a step ends
// when the server is stopped, so a script never keeps a test from finishing.
class Script {
  public:
    struct Step {
        enum Kind {
            ReadRequest,
            ReadBytes,
            Send,
            SendSlowly,
            Sleep,
            Close,
            CloseNotify,
            Reset,
            StallHandshake
        };
        Kind kind;
        std::string bytes;
        std::size_t count = 0;
        std::chrono::milliseconds duration{0};
    };

    // Reads until a whole HTTP request arrived (head, then as many body bytes as its
    // Content-Length says), or the peer closed.
    Script& readRequest();
    // Reads exactly n bytes (or until the peer closed).
    Script& readBytes(std::size_t n);
    // Writes these bytes (a failed write ends the script).
    Script& send(std::string bytes);
    // Writes the bytes in pieces of pieceSize, waiting gap before each piece but the first.
    Script& sendSlowly(std::string bytes, std::size_t pieceSize, std::chrono::milliseconds gap);
    // Stays silent with the connection open.
    Script& sleep(std::chrono::milliseconds d);
    // Closes the connection (TLS: without close_notify). Ends the script.
    Script& close();
    // TLS: sends close_notify, then closes (plain: as close). Ends the script.
    Script& closeNotify();
    // Abortive close (SO_LINGER 0, so the peer gets RST). Ends the script.
    Script& reset();
    // TLS: accepts TCP but never answers the ClientHello for d, then closes. Must be the first
    // step; the handshake is run before the first step otherwise.
    Script& stallHandshake(std::chrono::milliseconds d);

    const std::vector<Step>& steps() const { return list; }

  private:
    std::vector<Step> list;
};

// A script that reads the request, sends response, closes.
Script reply(std::string response);

// A complete "HTTP/1.1 200 OK" response with Content-Length (and the optional extra header
// lines, each ending in "\r\n") carrying body.
std::string httpOk(const std::string& body, const std::string& extraHeaders = "");

// An in-process TCP (or TLS) server on 127.0.0.1 on an ephemeral port, on its own thread. It
// serves accepted connections one after another: the i-th connection plays scripts[i]; once
// the list is used up, the last script repeats. It records the exact bytes it received on
// each connection (decrypted for TLS). Writes never raise SIGPIPE in the process.
class LoopbackServer {
  public:
    enum class Mode { Plain, Tls };

    // tls: identity for Mode::Tls (defaults to TestPki::instance().server()); it must outlive
    // the constructor only. Throws std::runtime_error when the server cannot be set up.
    explicit LoopbackServer(std::vector<Script> scripts, Mode mode = Mode::Plain,
                            const TlsIdentity* tls = nullptr);
    explicit LoopbackServer(Script script, Mode mode = Mode::Plain,
                            const TlsIdentity* tls = nullptr);

    struct Options {
        Mode mode = Mode::Plain;
        const TlsIdentity* tls = nullptr;
        // Listen on [::1] (IPv6 only) in place of 127.0.0.1.
        bool ipv6 = false;
        // TLS: ask for a client certificate, verified against this CA file, and refuse a
        // handshake without one. Empty: no client certificate asked for.
        std::string clientCaFile;
        // TLS: the highest protocol version offered (TLS1_1_VERSION, ...); 0: no bound.
        int maxTlsVersion = 0;
        // TLS: security level 0, so that weak keys load and old protocol versions work, for
        // tests of clients that must refuse them.
        bool weakTls = false;
        // TLS: the cipher list for TLS 1.2 and older; empty: OpenSSL's default.
        std::string tls12Ciphers;
    };
    LoopbackServer(std::vector<Script> scripts, const Options& options);
    // Stops and joins within a bounded time (every wait of the server is sliced).
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const;
    Mode mode() const;
    // "http://127.0.0.1:PORT/" + path, or "https://localhost:PORT/" + path for Mode::Tls;
    // with ipv6 "http://[::1]:PORT/" or "https://[::1]:PORT/".
    std::string url(const std::string& path = "plx/XmlService") const;
    // The same with the given host.
    std::string url(const std::string& host, const std::string& path) const;

    // Connections accepted so far.
    std::size_t connectionCount() const;
    // Bytes received, one entry per connection accepted while recording.
    std::vector<std::string> received() const;
    // Recording is on from the start; switched off, later connections keep nothing (for long
    // runs that measure memory).
    void setRecording(bool on);
    // TLS: connections whose handshake resumed an earlier session.
    std::size_t resumedCount() const;
    // TLS: connections whose handshake completed.
    std::size_t handshakeCount() const;
    // TLS: the server name (SNI) each completed handshake carried, "" for none, in order.
    std::vector<std::string> serverNames() const;
    // TLS: the subject of the client certificate of each completed handshake ("" for none).
    std::vector<std::string> clientSubjects() const;
    bool waitForConnections(std::size_t n, std::chrono::milliseconds timeout) const;
    // True when every accepted connection's script has finished.
    bool waitIdle(std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// A port on 127.0.0.1 with nothing listening (bound and closed), for refused connections.
std::uint16_t refusedPort();

// A port on 127.0.0.1 where nothing listens, held for the object's life: its socket is bound
// and never listens, so connects are refused and no other socket is given the port meanwhile
// (refusedPort's port is free again at once, which a long test beside others may lose).
class RefusedPortHold {
  public:
    RefusedPortHold();
    ~RefusedPortHold();
    RefusedPortHold(const RefusedPortHold&) = delete;
    RefusedPortHold& operator=(const RefusedPortHold&) = delete;
    std::uint16_t port() const { return held; }

  private:
    int fd = -1;
    std::uint16_t held = 0;
};

// A socket listening on 127.0.0.1 on a port of the system's choice (stored in port), with the
// given backlog; nothing accepts from it. -1 when it cannot be made. The caller closes it.
int listenOnLoopback(int backlog, std::uint16_t& port);

}  // namespace plxtest
