#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace plxbench {

// A loopback HTTP server on 127.0.0.1 and an ephemeral port, on a thread of its own, that
// serves every client the same way: accept, (TLS handshake,) read the request until its
// Content-Length body is complete, write the canned reply in one piece, (send the TLS close
// alert,) close. Each of its worker threads serves one connection after another, so a server
// with several workers serves that many connections in parallel. The server's side of every
// socket runs with TCP_NODELAY.
class BenchServer {
  public:
    // reply: the complete HTTP response. tls: a server context to use (not owned; it must
    // outlive the server), or nullptr for plain HTTP. workers: threads accepting and serving
    // connections. Throws std::runtime_error when the listening socket cannot be set up.
    BenchServer(std::string reply, SSL_CTX* tls, int workers = 1);
    ~BenchServer();
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    int port() const { return listenPort; }
    std::uint64_t served() const { return servedCount.load(); }
    // Connections that ended before the reply was written (handshake or read failures).
    std::uint64_t failures() const { return failureCount.load(); }
    // Handshakes that resumed a session (TLS only).
    std::uint64_t resumed() const { return resumedCount.load(); }
    // Waits (at most timeoutMs) until every connection accepted so far is closed: a client
    // that stops reading at the end of the reply can be done before the server is. True when
    // the server is idle.
    bool waitIdle(int timeoutMs) const;

  private:
    void run();
    void serve(int fd);
    bool readRequest(int fd, SSL* ssl);
    bool writeReply(int fd, SSL* ssl);

    std::string reply;
    SSL_CTX* tls;
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    int listenPort = 0;
    std::atomic<std::uint64_t> servedCount{0};
    std::atomic<std::uint64_t> failureCount{0};
    std::atomic<std::uint64_t> resumedCount{0};
    std::atomic<std::uint64_t> acceptedCount{0};
    std::atomic<std::uint64_t> closedCount{0};
    std::vector<std::thread> workerThreads;
};

// "HTTP/1.1 200 OK" with Content-Length, Content-Type text/xml and Connection close.
std::string lengthFramedReply(const std::string& body);
// The same with Transfer-Encoding chunked, in chunks of chunkSize bytes.
std::string chunkedReply(const std::string& body, std::size_t chunkSize);

}  // namespace plxbench
