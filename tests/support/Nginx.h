#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace plxtest {

// A real HTTP server for tests: Debian's nginx, started in the foreground (one process, no
// master) on 127.0.0.1 on a free port with a generated configuration, and stopped by the
// destructor. Every request is answered with status 200 and reply (text/xml). Its access log
// names each request's connection, so that a test can count connections and requests.
class Nginx {
  public:
    struct Options {
        std::string reply;
        int keepaliveRequests = 100;  // keepalive_requests
        int keepaliveTimeout = 75;    // keepalive_timeout, seconds
        bool tls = false;             // serve HTTPS with the test PKI's server certificate
    };
    // Throws std::runtime_error when nginx is missing or does not listen within 10 s.
    explicit Nginx(const Options& options);
    // SIGTERM, then SIGKILL after a bounded wait; always reaped.
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // True when the nginx program is installed.
    static bool available();

    std::uint16_t port() const { return listenPort; }
    // One request served, as logged when it ended: nginx's connection number, the request
    // line, the request's "Connection" header ("" without one).
    struct Request {
        std::string connection;
        std::string line;
        std::string connectionHeader;
    };
    std::vector<Request> requests() const;
    // Waits (at most timeout) until at least n requests are logged: nginx logs a request
    // just after its reply went out. False when fewer came.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
    // Connections that carried the requests logged so far.
    std::size_t connectionCount() const;

  private:
    TempDir dir;
    std::uint16_t listenPort = 0;
    pid_t pid = -1;
};

}  // namespace plxtest
