#include "transport/SocketStream.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/URL.h"
#include "transport/URLConnection.h"

namespace PLX {

SocketStream::~SocketStream() {
    sockio::closeSocket(fd);
}

Step SocketStream::read(char* data, std::size_t length) {
    for (;;) {
        const ssize_t n = ::recv(fd, data, length, 0);
        if (n >= 0) {
            return Step::done(static_cast<std::size_t>(n));
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Step::wantRead();
        }
        if (errno != EINTR) {
            return fail(FailureKind::ReadFailed, std::strerror(errno));
        }
    }
}

Step SocketStream::write(const char* data, std::size_t length) {
    for (;;) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n >= 0) {
            return Step::done(static_cast<std::size_t>(n));
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Step::wantWrite();
        }
        if (errno != EINTR) {
            return fail(FailureKind::SendFailed, std::strerror(errno));
        }
    }
}

void SocketStream::setNoDelay() {
    sockio::setNoDelay(fd);
}

namespace {

constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

std::string errnoText(int e) {
    return std::strerror(e);
}

void traceStep(ExchangeTrace* trace, const char* what, const sockio::SocketAddress& address) {
    if (trace != nullptr) {
        trace->step(what + sockio::addressText(address));
    }
}

}  // namespace

TcpConnect::TcpConnect(const URL& url, bool bindLocal, const ConnectionSettings& settings,
                       Clock::time_point end, ExchangeTrace* trace)
    : url(url),
      bindLocal(bindLocal),
      settings(settings),
      end(end),
      started(Clock::now()),
      trace(trace),
      nextStart(started),
      lookedUpAt(started) {}

TcpConnect::~TcpConnect() {
    closeAll();
    if (connected != sockio::kInvalidSocket) {
        ::close(connected);
    }
}

void TcpConnect::closeAll() {
    for (Attempt& a : pending) {
        if (a.fd != sockio::kInvalidSocket) {
            ::close(a.fd);
        }
    }
    pending.clear();
    polled.clear();
}

int TcpConnect::takeSocket() {
    const int s = connected;
    connected = sockio::kInvalidSocket;
    return s;
}

TcpConnect::Clock::time_point TcpConnect::wakeAt() const {
    return next < targets.size() && nextStart < end ? nextStart : end;
}

Step TcpConnect::failWith(int code, FailureKind failed) {
    result = code;
    kind = failed;
    return {StepState::Failed, 0};
}

Result TcpConnect::failure() const {
    return result == 0 ? Result::success() : Result::failure(kind, why);
}

bool TcpConnect::begin() {
    const std::int32_t port = url.getPort();
    if (port < 1 || port > 65535) {
        why = "port " + std::to_string(port) + " is outside 1..65535";
        return false;
    }
    if (!sockio::lookup(url.hostRef(), port, settings.ipFamily, end, targets, why,
                        settings.seams.get())) {
        return false;
    }
    const std::string& local = url.getLocalAddress();
    if (bindLocal && !local.empty() &&
        !sockio::lookup(local, 0, settings.ipFamily, end, locals, why, settings.seams.get())) {
        why = "local address: " + why;
        return false;
    }
    nextStart = Clock::now();
    lookedUpAt = nextStart;
    return true;
}

void TcpConnect::waitFailed(int err) {
    failures.push_back("wait for connect: " + errnoText(err));
    closeAll();
    waitBroke = true;  // nothing further is tried
}

bool TcpConnect::startNext(Clock::time_point now) {
    const std::size_t index = next++;
    const sockio::SocketAddress& target = targets[index];
    traceStep(trace, "trying ", target);
    // The attempt is listed before its socket exists, so that the socket is never held where
    // a failed allocation could lose it.
    pending.push_back({sockio::kInvalidSocket, index});
    const int s = ::socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        const int err = errno;
        pending.pop_back();
        failures.push_back(sockio::addressText(target) + ": " + errnoText(err));
        return false;
    }
    pending.back().fd = s;
    if (!locals.empty()) {
        const sockio::SocketAddress* bindTo = nullptr;
        for (const sockio::SocketAddress& l : locals) {
            if (l.family() == target.family()) {
                bindTo = &l;
                break;
            }
        }
        if (bindTo == nullptr) {
            ::close(s);
            pending.pop_back();
            failures.push_back(sockio::addressText(target) + ": no local address of its family");
            return false;
        }
        if (::bind(s, bindTo->get(), bindTo->length) != 0) {
            const int err = errno;
            pending.pop_back();
            closeAll();
            connected = s;
            result = -1;
            why = "cannot bind to local address " + url.getLocalAddress() + ": " + errnoText(err);
            return true;
        }
    }
    if (::connect(s, target.get(), target.length) == 0) {
        pending.pop_back();
        closeAll();
        connected = s;
        result = 0;
        traceStep(trace, "connected to ", target);
        return true;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        // EINTR: the connect goes on in the background, awaited like EINPROGRESS.
        const int err = errno;
        ::close(s);
        pending.pop_back();
        failures.push_back(sockio::addressText(target) + ": " + errnoText(err));
        return false;
    }
    nextStart = now + kAttemptDelay;
    return false;
}

bool TcpConnect::judgeReady() {
    if (polled.size() != pending.size()) {
        return false;
    }
    int winner = sockio::kInvalidSocket;
    std::size_t winnerTarget = 0;
    std::size_t kept = 0;  // the attempts still under way move to the front, in their order
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (polled[i].revents == 0 || winner != sockio::kInvalidSocket) {
            pending[kept++] = pending[i];
            continue;
        }
        int err = 0;
        // Writable without an error or hang-up is connected; only a failed attempt needs
        // SO_ERROR for its reason.
        if ((polled[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            socklen_t len = sizeof err;
            if (::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                err = errno;
            }
        }
        if (err == 0) {
            winner = pending[i].fd;
            winnerTarget = pending[i].target;
        } else {
            failures.push_back(sockio::addressText(targets[pending[i].target]) + ": " +
                               errnoText(err));
            ::close(pending[i].fd);
        }
    }
    pending.resize(kept);
    polled.clear();
    if (winner != sockio::kInvalidSocket) {
        closeAll();
        connected = winner;
        result = 0;
        traceStep(trace, "connected to ", targets[winnerTarget]);
        return true;
    }
    if (pending.empty()) {
        nextStart = Clock::now();  // nothing left in flight: the next address at once
    }
    return false;
}

Step TcpConnect::step() {
    if (!begun) {
        begun = true;
        if (!begin()) {
            const std::int32_t port = url.getPort();
            return failWith(1, port < 1 || port > 65535 ? FailureKind::AddressUnusable
                               : Clock::now() >= end    ? FailureKind::ConnectTimeout
                                                        : FailureKind::NameLookup);
        }
    } else if (waitBroke) {
        return failWith(1, finishFailed());
    } else if (judgeReady()) {
        return Step::done();
    }
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            break;
        }
        if (next < targets.size() && (pending.empty() || now >= nextStart)) {
            if (startNext(now)) {
                return result == 0 ? Step::done() : failWith(result, FailureKind::Connect);
            }
            continue;
        }
        if (pending.empty()) {
            break;  // every address failed
        }
        polled.clear();
        for (const Attempt& a : pending) {
            polled.push_back({a.fd, POLLOUT, 0});
        }
        return Step::wantWrite();
    }
    return failWith(1, finishFailed());
}

FailureKind TcpConnect::finishFailed() {
    if (!pending.empty() || (next < targets.size() && Clock::now() >= end)) {
        std::string waiting;
        for (const Attempt& a : pending) {
            waiting += (waiting.empty() ? "" : ", ") + sockio::addressText(targets[a.target]);
        }
        closeAll();
        why = "connect to " + (waiting.empty() ? sockio::addressText(targets[next]) : waiting) +
              " timed out after " + sockio::secondsText(Clock::now() - started);
        if (!failures.empty()) {
            why += " (";
            for (std::size_t i = 0; i < failures.size(); ++i) {
                why += (i == 0 ? "" : "; ") + failures[i];
            }
            why += ")";
        }
        return FailureKind::ConnectTimeout;
    }
    why = "connect to ";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        why += (i == 0 ? "" : "; ") + failures[i];
    }
    return FailureKind::Connect;
}

namespace sockio {

int connectSocket(int& fd, const URL& url, bool bindLocal, const ConnectionSettings& settings,
                  std::chrono::steady_clock::time_point end, Result& failure, ExchangeTrace* trace,
                  std::chrono::steady_clock::time_point* lookedUp) {
    closeSocket(fd);
    failure = Result::success();
    TcpConnect connect(url, bindLocal, settings, end, trace);
    Step s = connect.step();
    while (s.wants()) {
        std::vector<pollfd>& polls = connect.polls();
        if (waitAny(polls.data(), polls.size(), Deadline::until(connect.wakeAt())) == WaitFailed) {
            connect.waitFailed(errno);
        }
        s = connect.step();
    }
    fd = connect.takeSocket();
    failure = connect.failure();
    if (lookedUp != nullptr) {
        *lookedUp = connect.lookupEnd();
    }
    return connect.code();
}

}  // namespace sockio
}  // namespace PLX
