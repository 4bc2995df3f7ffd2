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
//
// With keepAlive, a connection serves one request after another: a request without
// "Connection: close" gets the reply as given (Content-Length framed, no Connection header)
// and the server reads the next; a request with it gets the reply with "Connection: close"
// added, and the connection ends as above. A client that closes between requests, or stays
// idle for 5 seconds, ends the connection without a failure. A worker holds its connection
// for as long as it lasts, so a server meant for several kept clients at once needs as many
// workers.
class BenchServer {
  public:
    // reply: the complete HTTP response. tls: a server context to use (not owned; it must
    // outlive the server), or nullptr for plain HTTP. workers: threads accepting and serving
    // connections. keepAlive: serve several requests per connection (see above). Throws
    // std::runtime_error when the listening socket cannot be set up.
    BenchServer(std::string reply, SSL_CTX* tls, int workers = 1, bool keepAlive = false);
    ~BenchServer();
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    int port() const { return listenPort; }
    // Requests answered.
    std::uint64_t served() const { return servedCount.load(); }
    // Requests read whole: a client holding a reply knows its request is counted here (the
    // count of answers can still lag behind it).
    std::uint64_t requests() const { return requestCount.load(); }
    // Connections accepted.
    std::uint64_t connections() const { return acceptedCount.load(); }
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
    enum class Read { Request, Ended, Failed };
    // Reads one request; bytes after it stay in pending for the next. close: the request
    // asked for "Connection: close".
    Read readRequest(int fd, SSL* ssl, std::string& pending, bool& close);
    bool writeReply(int fd, SSL* ssl, const std::string& text);

    std::string reply;
    std::string closingReply;  // keepAlive: the reply with "Connection: close"
    SSL_CTX* tls;
    bool keepAlive;
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    int listenPort = 0;
    std::atomic<std::uint64_t> servedCount{0};
    std::atomic<std::uint64_t> requestCount{0};
    std::atomic<std::uint64_t> failureCount{0};
    std::atomic<std::uint64_t> resumedCount{0};
    std::atomic<std::uint64_t> acceptedCount{0};
    std::atomic<std::uint64_t> closedCount{0};
    std::vector<std::thread> workerThreads;
};

// "HTTP/1.1 200 OK" with Content-Length, Content-Type text/xml and, with close, Connection
// close.
std::string lengthFramedReply(const std::string& body, bool close = true);
// The same with Transfer-Encoding chunked, in chunks of chunkSize bytes.
std::string chunkedReply(const std::string& body, std::size_t chunkSize);

}  // namespace plxbench
