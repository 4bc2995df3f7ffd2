#include "transport/SocketIo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "transport/URL.h"
#include "transport/URLConnection.h"

namespace PLX {
namespace sockio {

Deadline::Deadline(std::int32_t seconds) : limited(seconds > 0) {
    if (limited) {
        end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
}

int Deadline::remainingMs() const {
    if (!limited) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
        return 0;
    }
    // poll() takes an int; longer waits are continued by the caller's loop.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

WaitResult wait(int fd, short events, const Deadline& deadline) {
    if (fd < 0) {
        return WaitFailed;
    }
    for (;;) {
        int ms = deadline.remainingMs();
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        if (r > 0) {
            return (p.revents & POLLNVAL) != 0 ? WaitFailed : WaitReady;
        }
        if (r == 0) {
            if (ms >= 0 && deadline.remainingMs() == 0) {
                return WaitTimedOut;
            }
            continue;  // a wait longer than poll() can take at once
        }
        if (errno != EINTR) {
            return WaitFailed;
        }
    }
}

int waitCode(int fd, short events, const Deadline& deadline) {
    switch (wait(fd, events, deadline)) {
        case WaitTimedOut:
            return TransportTimedOut;
        case WaitFailed:
            return TransportFailed;
        case WaitReady:
            break;
    }
    return 0;
}

bool resolveIPv4(const std::string& host, in_addr& address) {
    if (host.empty()) {
        return false;
    }
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
        return false;
    }
    bool found = false;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
            found = true;
            break;
        }
    }
    ::freeaddrinfo(list);
    return found;
}

namespace {

// connect() on a blocking socket; a signal during it does not fail it: the connect goes on
// in the background and its outcome is awaited without limit.
bool connectBlocking(int fd, const sockaddr_in& addr) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        return true;
    }
    if (errno != EINTR) {
        return false;
    }
    if (wait(fd, POLLOUT, Deadline(0)) != WaitReady) {
        return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

int connectSocket(int& fd, const URL& url, bool bindLocal) {
    closeSocket(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string& local = url.getLocalAddress();
    if (bindLocal && !local.empty()) {
        if (fd < 0) {
            return 1;
        }
        sockaddr_in localAddr{};
        localAddr.sin_family = AF_INET;
        if (!resolveIPv4(local, localAddr.sin_addr)) {
            return 1;
        }
        localAddr.sin_port = 0;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&localAddr), sizeof localAddr) != 0) {
            return -1;
        }
    }
    if (fd < 0) {
        return 1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (!resolveIPv4(url.hostRef(), addr.sin_addr)) {
        return 1;
    }
    std::int32_t port = url.getPort();
    bool connected = false;
    if (port >= 1 && port <= 65535) {
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        connected = connectBlocking(fd, addr);
    }
    if (!connected) {
        ::close(fd);
        fd = kInvalidSocket;
        return 1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Blocking mode has no further use: every wait is a poll() and every operation after it
    // must not block beyond its time-out.
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return 0;
}

long long sendSome(int fd, const char* data, std::size_t len) {
    for (;;) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<long long>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return TransportFailed;
        }
    }
}

void closeSocket(int& fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        fd = kInvalidSocket;
    }
}

void deliverBlocks(const char* data, std::size_t n, std::string& text, ReadListener* listener) {
    if (listener == nullptr) {
        text.append(data, n);  // the same text as block by block, in one step
        return;
    }
    for (std::size_t off = 0; off < n; off += kBlockSize) {
        const std::size_t len = n - off < kBlockSize ? n - off : kBlockSize;
        text.append(data + off, len);
        listener->blockRead(data + off, len);
    }
}

int countResult(long long n) {
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace sockio
}  // namespace PLX
