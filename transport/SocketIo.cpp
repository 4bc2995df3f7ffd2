#include "transport/SocketIo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "transport/NameLookup.h"

#include "transport/URL.h"
#include "transport/URLConnection.h"

namespace PLX {
namespace sockio {

Deadline::Deadline(std::int32_t seconds) : limited(seconds > 0) {
    if (limited) {
        end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
}

Deadline::Deadline(std::int32_t seconds, bool outerBounded, Clock::time_point outerEnd)
    : Deadline(seconds) {
    if (outerBounded && (!limited || outerEnd < end)) {
        limited = true;
        end = outerEnd;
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

namespace {

constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

std::string errnoText(int e) {
    return std::strerror(e);
}

// One connect under way; target indexes the address list, whose text is only made for a
// failure or a trace.
struct Attempt {
    int fd;
    std::size_t target;
};

void closeAll(std::vector<Attempt>& attempts) {
    for (Attempt& a : attempts) {
        if (a.fd != kInvalidSocket) {
            ::close(a.fd);
        }
    }
    attempts.clear();
}

// Closes the sockets of the attempts still listed on every way out of connectSocket, also when
// an allocation fails on the way (no descriptor may be left open then).
struct AttemptsGuard {
    std::vector<Attempt>& attempts;
    ~AttemptsGuard() { closeAll(attempts); }
};

// Milliseconds from now until t for poll(), at least 0, at most INT_MAX.
int msUntil(Deadline::Clock::time_point t) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - Deadline::Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > INT_MAX ? INT_MAX : static_cast<int>(left) + 1;
}

void traceStep(ExchangeTrace* trace, const char* what, const SocketAddress& address) {
    if (trace != nullptr) {
        trace->step(what + addressText(address));
    }
}

}  // namespace

int connectSocket(int& fd, const URL& url, bool bindLocal, const ConnectionSettings& settings,
                  std::chrono::steady_clock::time_point end, std::string& detail,
                  ExchangeTrace* trace) {
    using Clock = Deadline::Clock;
    const Clock::time_point started = Clock::now();
    closeSocket(fd);
    detail.clear();
    const std::int32_t port = url.getPort();
    if (port < 1 || port > 65535) {
        detail = "port " + std::to_string(port) + " is outside 1..65535";
        return 1;
    }
    std::vector<SocketAddress> targets;
    if (!lookup(url.hostRef(), port, settings.ipFamily, end, targets, detail)) {
        return 1;
    }
    const std::string& local = url.getLocalAddress();
    std::vector<SocketAddress> locals;
    if (bindLocal && !local.empty() && !lookup(local, 0, settings.ipFamily, end, locals, detail)) {
        detail = "local address: " + detail;
        return 1;
    }

    std::vector<Attempt> pending;
    const AttemptsGuard closeOnExit{pending};
    std::vector<std::string> failures;
    std::size_t next = 0;
    Clock::time_point nextStart = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            break;
        }
        if (next < targets.size() && (pending.empty() || now >= nextStart)) {
            const std::size_t index = next++;
            const SocketAddress& target = targets[index];
            traceStep(trace, "trying ", target);
            // The attempt is listed before its socket exists, so that the socket is never
            // held where a failed allocation could lose it.
            pending.push_back({kInvalidSocket, index});
            int s = ::socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (s < 0) {
                const int err = errno;
                pending.pop_back();
                failures.push_back(addressText(target) + ": " + errnoText(err));
                continue;
            }
            pending.back().fd = s;
            if (!locals.empty()) {
                const SocketAddress* bindTo = nullptr;
                for (const SocketAddress& l : locals) {
                    if (l.family() == target.family()) {
                        bindTo = &l;
                        break;
                    }
                }
                if (bindTo == nullptr) {
                    ::close(s);
                    pending.pop_back();
                    failures.push_back(addressText(target) + ": no local address of its family");
                    continue;
                }
                if (::bind(s, bindTo->get(), bindTo->length) != 0) {
                    const int err = errno;
                    pending.pop_back();
                    closeAll(pending);
                    fd = s;
                    detail = "cannot bind to local address " + local + ": " + errnoText(err);
                    return -1;
                }
            }
            if (::connect(s, target.get(), target.length) == 0) {
                pending.pop_back();
                closeAll(pending);
                fd = s;
                traceStep(trace, "connected to ", target);
                break;
            }
            if (errno != EINPROGRESS && errno != EINTR) {
                // EINTR: the connect goes on in the background, awaited like EINPROGRESS.
                const int err = errno;
                ::close(s);
                pending.pop_back();
                failures.push_back(addressText(target) + ": " + errnoText(err));
                continue;
            }
            nextStart = now + kAttemptDelay;
            continue;
        }
        if (pending.empty()) {
            break;  // every address failed
        }
        Clock::time_point until = end;
        if (next < targets.size() && nextStart < until) {
            until = nextStart;
        }
        std::vector<pollfd> polls;
        for (const Attempt& a : pending) {
            polls.push_back({a.fd, POLLOUT, 0});
        }
        int r = ::poll(polls.data(), polls.size(), msUntil(until));
        if (r < 0 && errno != EINTR) {
            failures.push_back("wait for connect: " + errnoText(errno));
            closeAll(pending);
            break;
        }
        if (r <= 0) {
            continue;
        }
        int winner = kInvalidSocket;
        std::size_t winnerTarget = 0;
        std::vector<Attempt> still;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (polls[i].revents == 0 || winner != kInvalidSocket) {
                still.push_back(pending[i]);
                continue;
            }
            int err = 0;
            // Writable without an error or hang-up is connected; only a failed attempt needs
            // SO_ERROR for its reason.
            if ((polls[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                socklen_t len = sizeof err;
                if (::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    err = errno;
                }
            }
            if (err == 0) {
                winner = pending[i].fd;
                winnerTarget = pending[i].target;
            } else {
                failures.push_back(addressText(targets[pending[i].target]) + ": " + errnoText(err));
                ::close(pending[i].fd);
                pending[i].fd = kInvalidSocket;
            }
        }
        pending.swap(still);
        if (winner != kInvalidSocket) {
            closeAll(pending);
            fd = winner;
            traceStep(trace, "connected to ", targets[winnerTarget]);
            break;
        }
        if (pending.empty()) {
            nextStart = Clock::now();  // nothing left in flight: the next address at once
        }
    }
    if (fd == kInvalidSocket) {
        if (!pending.empty() || (next < targets.size() && Clock::now() >= end)) {
            std::string waiting;
            for (const Attempt& a : pending) {
                waiting += (waiting.empty() ? "" : ", ") + addressText(targets[a.target]);
            }
            closeAll(pending);
            detail = "connect to " + (waiting.empty() ? addressText(targets[next]) : waiting) +
                     " timed out after " + secondsText(Clock::now() - started);
            if (!failures.empty()) {
                detail += " (";
                for (std::size_t i = 0; i < failures.size(); ++i) {
                    detail += (i == 0 ? "" : "; ") + failures[i];
                }
                detail += ")";
            }
        } else {
            detail = "connect to ";
            for (std::size_t i = 0; i < failures.size(); ++i) {
                detail += (i == 0 ? "" : "; ") + failures[i];
            }
        }
        return 1;
    }
    return 0;
}

void setNoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

long long receiveSome(int fd, char* data, std::size_t len) {
    for (;;) {
        const ssize_t n = ::recv(fd, data, len, 0);
        if (n >= 0) {
            return static_cast<long long>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return kWouldBlock;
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

void adviseHugePages(const std::string& text) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto from = reinterpret_cast<std::uintptr_t>(text.data());
    const std::uintptr_t first = (from + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (from + text.capacity()) & ~(kHugePage - 1);
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

void deliverBlocks(const char* data, std::size_t n, std::string& text, ReadListener* listener) {
    if (listener == nullptr) {
        text.append(data, n);  // the same text as block by block, in one step
        return;
    }
    text.reserve(text.size() + n);  // one growth for the piece, not one per block
    for (std::size_t off = 0; off < n; off += kBlockSize) {
        const std::size_t len = n - off < kBlockSize ? n - off : kBlockSize;
        text.append(data + off, len);
        listener->blockRead(data + off, len);
    }
}

void growRoom(std::string& text, std::size_t more, std::uint64_t cap) {
    const std::size_t room = text.capacity();
    if (cap == 0 || more > SIZE_MAX - text.size() || text.size() + more <= room) {
        return;
    }
    const std::size_t need = text.size() + more;
    std::uint64_t target = room > SIZE_MAX / 2 ? SIZE_MAX : std::uint64_t{room} * 2;
    target = std::max<std::uint64_t>(std::min(target, cap), need);
    if (target > SIZE_MAX) {
        return;
    }
    try {
        if (target >= std::uint64_t{room} * 2) {
            text.reserve(static_cast<std::size_t>(target));
            return;
        }
        // The string's own growth would double the room; a new string gets exactly the target.
        std::string grown;
        grown.reserve(static_cast<std::size_t>(target));
        grown.append(text);
        text.swap(grown);
    } catch (const std::exception&) {
        // the append that follows grows as it can
    }
}

int countResult(long long n) {
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace sockio
}  // namespace PLX
