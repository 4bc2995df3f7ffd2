/*
 * A small HTTP server that answers each request with the same prepared bytes, so that a measured
 * difference comes from the client. The constructor listens on a port the kernel picks and starts
 * the workers; each of them polls, accepts one connection, serves it to its end and closes it
 * before it takes another. For a connection, reading and answering alternate, with bytes that
 * arrived early carried over to the next request. The workers share nothing that changes but the
 * atomic counters, and a byte in a pipe tells them to end.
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

// Without this, Nagle's algorithm could hold back the last short segment of a reply until the
// client has acknowledged the earlier ones, and that delay would show up in the client's time.
void setNoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The value of the header named (lower case, with its colon) in head, empty when absent.
std::string_view headerValue(std::string_view head, std::string_view name) {
    std::size_t pos = 0;
    // The search goes from line end to line end, so the request line itself is never taken for a
    // header. The value comes back with its leading blank; both callers cope with that.
    while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
        pos += 2;
        if (head.size() - pos >= name.size() &&
            ::strncasecmp(head.data() + pos, name.data(), name.size()) == 0) {
            const std::size_t start = pos + name.size();
            const std::size_t end = head.find("\r\n", start);
            return head.substr(start, end == std::string_view::npos ? end : end - start);
        }
    }
    return {};
}

bool asksToClose(std::string_view head) {
    const std::string_view value = headerValue(head, "connection:");
    // Looks for the word anywhere in the value and in any case, so "keep-alive, Close" counts as
    // well. Writing the test as i + 5 keeps it right for values shorter than five characters.
    for (std::size_t i = 0; i + 5 <= value.size(); ++i) {
        if (::strncasecmp(value.data() + i, "close", 5) == 0) {
            return true;
        }
    }
    return false;
}

// The Content-Length of a head, or 0 when it has none.
std::size_t headContentLength(std::string_view head) {
    const std::string_view value = headerValue(head, "content-length:");
    std::size_t length = 0;
    for (const char c : value) {
        if (c >= '0' && c <= '9') {
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
    }
    return length;
}

}  // namespace

std::string lengthFramedReply(const std::string& body, bool close) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: " +
           std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

// Each chunk is its size in hex, a line end, the data and a line end: 20 bytes in chunks of 8 go
// out as 8, 8 and 4. chunkSize must not be 0, since it is a divisor and the step of the loop.
std::string chunkedReply(const std::string& body, std::size_t chunkSize) {
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\nTransfer-Encoding: "
        "chunked\r\nConnection: close\r\n\r\n";
    // Ten bytes of framing for each full chunk are enough for the usual size: 8192 is written as
    // 2000, which makes 8 with its two line ends. The 200 cover the head, a short last chunk and
    // the terminator.
    reply.reserve(body.size() + body.size() / chunkSize * 10 + 200);
    char line[32];
    for (std::size_t pos = 0; pos < body.size(); pos += chunkSize) {
        const std::size_t n = std::min(chunkSize, body.size() - pos);
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        reply.append(line).append(body, pos, n).append("\r\n");
    }
    reply.append("0\r\n\r\n");
    return reply;
}

BenchServer::BenchServer(std::string r, SSL_CTX* t, int workers, bool keep)
    : reply(std::move(r)), tls(t), keepAlive(keep) {
    if (keepAlive) {
        const std::size_t blank = reply.find("\r\n\r\n");
        closingReply = reply;
        // blank + 2 lies just after the line end of the last header, so the new header becomes the
        // last one and the blank line still follows it.
        closingReply.insert(blank == std::string::npos ? 0 : blank + 2, "Connection: close\r\n");
    }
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
    // Port 0 lets the kernel choose a free one; getsockname below reads back which it was.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd, 1024) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(std::string("bench server: ") + std::strerror(errno));
    }
    listenPort = ntohs(addr.sin_port);
    // The threads start last, because run() uses the listening socket and the pipe at once.
    for (int i = 0; i < workers; ++i) {
        workerThreads.emplace_back([this] { run(); });
    }
}

// Workers look at the pipe only between connections, so join waits for the connections in hand. A
// kept one that is idle ends when its client closes it or its 5 second receive limit runs out.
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

bool BenchServer::waitIdle(int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A worker raises the first count only after it has closed the descriptor, so equal counts
    // mean that no accepted connection is still open on this side.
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
        // On Linux the accepted socket does not inherit the listener's non-blocking mode, so the
        // reads and writes in serve() block, within the limits set below.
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
    std::string pending;
    for (bool first = true;; first = false) {
        bool close = false;
        const Read read = readRequest(fd, ssl, pending, close);
        // A connection that ends before its first request is a failure; after at least one
        // answered request it is simply the client leaving.
        if (read == Read::Ended && keepAlive && !first) {
            break;  // the client closed, or left, between requests
        }
        if (read != Read::Request ||
            !writeReply(fd, ssl, keepAlive && close ? closingReply : reply)) {
            ++failureCount;
            break;
        }
        ++servedCount;
        if (close) {
            if (ssl != nullptr) {
                SSL_shutdown(ssl);  // the close alert; the client's answer is not awaited
            }
            break;
        }
    }
    SSL_free(ssl);
}

// Bytes left by the previous call are examined before anything is read, so a request that is
// already complete in pending does not wait on the socket.
BenchServer::Read BenchServer::readRequest(int fd, SSL* ssl, std::string& pending, bool& close) {
    char buffer[16384];
    std::size_t needed = std::string::npos;
    for (;;) {
        if (needed == std::string::npos) {
            const std::size_t blank = pending.find("\r\n\r\n");
            if (blank != std::string::npos) {
                const std::string_view head = std::string_view(pending).substr(0, blank + 2);
                // The 4 is the blank line's own length: with the head ending at 180 and a body of
                // 1024 bytes the request takes 1208. The head was cut at blank + 2, so its last
                // header still ends in a line end.
                needed = blank + 4 + headContentLength(head);
                close = !keepAlive || asksToClose(head);
            }
        }
        if (pending.size() >= needed) {
            pending.erase(0, needed);
            ++requestCount;
            return Read::Request;
        }
        int n;
        if (ssl != nullptr) {
            n = SSL_read(ssl, buffer, sizeof buffer);
        } else {
            n = static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
            if (n < 0 && errno == EINTR) {
                continue;
            }
        }
        if (n <= 0) {
            // Silence with nothing pending is an end, be it a close, an error or the receive
            // limit; half a request is a failure.
            return pending.empty() ? Read::Ended : Read::Failed;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

bool BenchServer::writeReply(int fd, SSL* ssl, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        int n;
        // SSL_write takes an int, so one call is never given more than 1 GiB.
        const std::size_t piece = std::min<std::size_t>(text.size() - done, 1 << 30);
        if (ssl != nullptr) {
            n = SSL_write(ssl, text.data() + done, static_cast<int>(piece));
        } else {
            n = static_cast<int>(::send(fd, text.data() + done, piece, MSG_NOSIGNAL));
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
