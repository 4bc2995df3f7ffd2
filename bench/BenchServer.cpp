/*
 * Answers every connection with one canned reply from a pool of worker threads, over plain TCP or
 * TLS. The constructor binds a port and starts the workers; each loops in run, where poll waits
 * for a connection or the wake-up byte, and passes an accepted socket to serve, which calls
 * readRequest and then writeReply. The workers share the listening socket, the pipe, the
 * unchanging reply and context, and atomic counters. The destructor writes the wake-up byte before
 * it joins them, since poll has no timeout that would end the wait.
 */
#include "bench/BenchServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace plxbench {

namespace {

void setNoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Content-Length of a request head, or 0 when there is none.
std::size_t contentLength(std::string_view head) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        // A name is compared only right after a CRLF, so the request line is not tested, and case
        // is ignored. strtoull skips the blanks after the colon and stops at the CR, which is
        // there because the caller's view keeps the last header's CRLF.
        pos += 2;
        constexpr std::string_view kName = "content-length:";
        if (head.size() - pos >= kName.size() &&
            ::strncasecmp(head.data() + pos, kName.data(), kName.size()) == 0) {
            return std::strtoull(head.data() + pos + kName.size(), nullptr, 10);
        }
    }
    return 0;
}

}  // namespace

std::string lengthFramedReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string chunkedReply(const std::string& body, std::size_t chunkSize) {
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\nTransfer-Encoding: "
        "chunked\r\nConnection: close\r\n\r\n";
    // chunkSize must not be zero: it divides here and drives the loop. Ten bytes a chunk cover the
    // framing; for 8192 bytes the line "2000" with its CRLF and the CRLF after the data make 8.
    reply.reserve(body.size() + body.size() / chunkSize * 10 + 200);
    char line[32];
    for (std::size_t pos = 0; pos < body.size(); pos += chunkSize) {
        const std::size_t n = std::min(chunkSize, body.size() - pos);
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        reply.append(line).append(body, pos, n).append("\r\n");
    }
    // The zero-length chunk ends the body; an empty body consists of it alone.
    reply.append("0\r\n\r\n");
    return reply;
}

BenchServer::BenchServer(std::string r, SSL_CTX* t, int workers) : reply(std::move(r)), tls(t) {
    // Non-blocking, so that a worker that lost the race for a connection goes back to poll.
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0 || ::pipe2(wakeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("bench server: socket failed");
    }
    const int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd, 1024) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(std::string("bench server: ") + std::strerror(errno));
    }
    listenPort = ntohs(addr.sin_port);
    for (int i = 0; i < workers; ++i) {
        workerThreads.emplace_back([this] { run(); });
    }
}

BenchServer::~BenchServer() {
    const char stop = 's';
    if (::write(wakeFds[1], &stop, 1) < 0) {
        // Without the wake-up the workers could not be ended.
    }
    for (std::thread& worker : workerThreads) {
        worker.join();
    }
    ::close(listenFd);
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
}

// Compares accepted with closed connections; those still queued in the listen backlog are in
// neither count. run raises closedCount last, so once this returns true the other counters include
// those connections too.
bool BenchServer::waitIdle(int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (closedCount.load() != acceptedCount.load()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void BenchServer::run() {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;  // the wake-up byte stays in the pipe, so every worker sees it
        }
        // Another worker may have taken the connection since poll returned, which ends in an error
        // here and a new round. On Linux the accepted socket does not inherit the non-blocking
        // flag, so its reads and writes wait, up to the limit set below.
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++acceptedCount;
        setNoDelay(fd);
        // A client that stalls cannot hold the server for long.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        serve(fd);
        ::close(fd);
        ++closedCount;
    }
}

void BenchServer::serve(int fd) {
    SSL* ssl = nullptr;
    if (tls != nullptr) {
        ssl = SSL_new(tls);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
            ++failureCount;
            SSL_free(ssl);
            return;
        }
        if (SSL_session_reused(ssl)) {
            ++resumedCount;
        }
    }
    if (readRequest(fd, ssl) && writeReply(fd, ssl)) {
        ++servedCount;
        if (ssl != nullptr) {
            SSL_shutdown(ssl);  // the close alert; the client's answer is not awaited
        }
    } else {
        ++failureCount;
    }
    SSL_free(ssl);
}

bool BenchServer::readRequest(int fd, SSL* ssl) {
    std::string request;
    char buffer[16384];
    std::size_t needed = std::string::npos;
    for (;;) {
        int n;
        if (ssl != nullptr) {
            n = SSL_read(ssl, buffer, sizeof buffer);
        } else {
            n = static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
            if (n < 0 && errno == EINTR) {
                continue;
            }
        }
        // Covers a closed peer, an error and the receive timeout alike; serve counts each as a
        // failure.
        if (n <= 0) {
            return false;
        }
        request.append(buffer, static_cast<std::size_t>(n));
        if (needed == std::string::npos) {
            const std::size_t blank = request.find("\r\n\r\n");
            if (blank == std::string::npos) {
                continue;
            }
            // The total is head, blank line and body: with the blank line found at 170 and a
            // Content-Length of 1024, that is 170 + 4 + 1024 = 1198 bytes. Until then npos marks a
            // head that is not complete.
            needed = blank + 4 + contentLength(std::string_view(request).substr(0, blank + 2));
        }
        if (request.size() >= needed) {
            return true;
        }
    }
}

bool BenchServer::writeReply(int fd, SSL* ssl) {
    std::size_t done = 0;
    while (done < reply.size()) {
        int n;
        // Capping a piece at 1 << 30 bytes keeps the length and the returned count within int. A
        // partial send just moves done forward.
        const std::size_t piece = std::min<std::size_t>(reply.size() - done, 1 << 30);
        if (ssl != nullptr) {
            n = SSL_write(ssl, reply.data() + done, static_cast<int>(piece));
        } else {
            n = static_cast<int>(::send(fd, reply.data() + done, piece, MSG_NOSIGNAL));
            if (n < 0 && errno == EINTR) {
                continue;
            }
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace plxbench
