// The stream steps driven one at a time against a loopback peer: what each step returns
// before, while and after the peer acts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/ProxyRoute.h"
#include "transport/ProxyTunnel.h"
#include "transport/SocketStream.h"
#include "transport/StreamWait.h"
#include "transport/URL.h"

namespace {

using PLX::FailureKind;
using PLX::Step;
using PLX::StepState;
using PLX::sockio::Deadline;

constexpr std::int32_t kWaitSeconds = 10;  // bounds every wait of these tests

// A listening socket on 127.0.0.1 and an ephemeral port.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    ~Listener() { ::close(fd); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Drives a TCP connect step by step; the connected stream, or none with the step's detail.
std::unique_ptr<PLX::SocketStream> connectTo(const std::string& address, std::string& detail,
                                             int& waits, FailureKind* kind = nullptr) {
    const PLX::URL url(address);
    const PLX::ConnectionSettings settings;
    PLX::TcpConnect connect(url, false, settings,
                            std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds),
                            nullptr);
    Step s = connect.step();
    waits = 0;
    while (s.state == StepState::WantWrite) {
        ++waits;
        auto& polls = connect.polls();
        EXPECT_FALSE(polls.empty());
        PLX::sockio::waitAny(polls.data(), polls.size(), Deadline::until(connect.wakeAt()));
        s = connect.step();
    }
    detail = connect.detail();
    EXPECT_EQ(connect.failure().cause, s.state == StepState::Done ? "" : detail);
    if (kind != nullptr) {
        *kind = connect.failure().kind;
    }
    if (s.state != StepState::Done) {
        EXPECT_EQ(s.state, StepState::Failed);
        return nullptr;
    }
    EXPECT_EQ(connect.code(), 0);
    return std::make_unique<PLX::SocketStream>(connect.takeSocket());
}

// The time a limit leaves: a limit for a wait that begins at once counts from that first look,
// one that has passed leaves none, and an outer end that comes sooner bounds it.
TEST(ByteStreamTest, WaitLimitsLeaveTheTimeTheySay) {
    EXPECT_EQ(Deadline::forWaitNow(7, false, {}).remainingMs(), 7000);
    EXPECT_EQ(Deadline::forWaitNow(0, false, {}).remainingMs(), -1);
    EXPECT_EQ(Deadline::passed().remainingMs(), 0);
    const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const int bounded = Deadline::forWaitNow(7, true, soon).remainingMs();
    EXPECT_GT(bounded, 0);
    EXPECT_LE(bounded, 2000);
    const Deadline limit = Deadline::forWaitNow(7, false, {});
    EXPECT_EQ(limit.remainingMs(), 7000);
    EXPECT_LE(limit.remainingMs(), 7000);  // counted from the first look on
}

TEST(ByteStreamTest, SocketStepsAgainstALoopbackPeer) {
    Listener listener;
    ASSERT_NE(listener.port, 0);
    std::string detail;
    int waits = 0;
    std::unique_ptr<PLX::SocketStream> stream = connectTo(listener.url(), detail, waits);
    ASSERT_TRUE(stream) << detail;
    const int peer = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    char buffer[64];
    // An idle peer: the read wants the socket readable, and a bounded wait for it times out.
    EXPECT_EQ(stream->read(buffer, sizeof buffer).state, StepState::WantRead);
    EXPECT_EQ(PLX::streamio::waitFor(*stream, StepState::WantRead,
                                     Deadline::until(std::chrono::steady_clock::now())),
              PLX::sockio::WaitTimedOut);
    EXPECT_EQ(PLX::streamio::waitFor(*stream, StepState::WantRead, Deadline::passed()),
              PLX::sockio::WaitTimedOut);

    // Data from the peer: ready, then Done with the count.
    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    ASSERT_EQ(PLX::streamio::waitFor(*stream, StepState::WantRead,
                                     Deadline::forWaitNow(kWaitSeconds, false, {})),
              PLX::sockio::WaitReady);
    EXPECT_EQ(PLX::streamio::waitFor(*stream, StepState::WantRead, Deadline::passed()),
              PLX::sockio::WaitReady);
    Step s = stream->read(buffer, sizeof buffer);
    ASSERT_EQ(s.state, StepState::Done);
    EXPECT_EQ(std::string(buffer, s.count), "abc");
    s = stream->write("xyz", 3);
    EXPECT_EQ(s.state, StepState::Done);
    EXPECT_EQ(s.count, 3u);
    ASSERT_EQ(::recv(peer, buffer, sizeof buffer, 0), 3);

    // A reset: the read fails as a read, in the system's words.
    const linger abort{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(peer);
    ASSERT_EQ(PLX::streamio::waitFor(*stream, StepState::WantRead, Deadline(kWaitSeconds)),
              PLX::sockio::WaitReady);
    s = stream->read(buffer, sizeof buffer);
    EXPECT_EQ(s.state, StepState::Failed);
    EXPECT_EQ(stream->failure().kind, FailureKind::ReadFailed);
    EXPECT_EQ(stream->failure().cause, "Connection reset by peer");
}

TEST(ByteStreamTest, ConnectToAClosedPortFailsWithTheAddressAndTheSystemsWords) {
    int port = 0;
    {
        Listener gone;  // a port just given up: nothing listens on it
        port = gone.port;
    }
    ASSERT_NE(port, 0);
    std::string detail;
    int waits = 0;
    FailureKind kind = FailureKind::None;
    EXPECT_FALSE(connectTo("http://127.0.0.1:" + std::to_string(port) + "/", detail, waits, &kind));
    EXPECT_EQ(detail, "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    EXPECT_EQ(kind, FailureKind::Connect);
}

// A proxy's answers to CONNECT, and what the tunnel's handshake makes of each.
TEST(ByteStreamTest, TunnelHandshakeJudgesTheProxysAnswer) {
    struct Case {
        const char* answer;
        StepState state;
        FailureKind kind;
        const char* causeEnd;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", StepState::Done, FailureKind::None, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", StepState::Failed,
         FailureKind::ProxyRefused, "sent data after its answer to CONNECT example.test:443"},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", StepState::Failed, FailureKind::ProxyRefused,
         "refused CONNECT example.test:443: HTTP/1.1 403 Forbidden"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", StepState::Failed,
         FailureKind::ProxyAuthentication, "(the proxy asks for credentials)"},
        {"", StepState::Failed, FailureKind::ProxyUnreachable,
         "closed the connection before answering CONNECT example.test:443"},
    };
    for (const Case& c : cases) {
        Listener listener;
        ASSERT_NE(listener.port, 0);
        std::string detail;
        int waits = 0;
        std::unique_ptr<PLX::SocketStream> socket = connectTo(listener.url(), detail, waits);
        ASSERT_TRUE(socket) << detail;
        const int peer = ::accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);

        PLX::ProxyRoute route;
        ASSERT_TRUE(route.parse(listener.url()));
        PLX::TunnelStream tunnel(std::move(socket), route, "example.test:443");
        // The request goes out at once; the answer is not there yet.
        EXPECT_EQ(tunnel.handshake().state, StepState::WantRead) << c.answer;
        char request[512];
        const ssize_t got = ::recv(peer, request, sizeof request, 0);
        ASSERT_GT(got, 0);
        EXPECT_EQ(std::string(request, static_cast<std::size_t>(got)).substr(0, 32),
                  "CONNECT example.test:443 HTTP/1.");
        const std::string answer = c.answer;
        if (answer.empty()) {
            ::shutdown(peer, SHUT_WR);
        } else {
            ASSERT_EQ(::send(peer, answer.data(), answer.size(), 0),
                      static_cast<ssize_t>(answer.size()));
        }
        PLX::sockio::WaitResult waited = PLX::sockio::WaitReady;
        const Step s = PLX::streamio::run(
            tunnel, Deadline(kWaitSeconds), [&tunnel] { return tunnel.handshake(); }, waited);
        EXPECT_EQ(waited, PLX::sockio::WaitReady) << c.answer;
        EXPECT_EQ(s.state, c.state) << c.answer;
        EXPECT_EQ(tunnel.failure().kind, c.kind) << c.answer;
        const std::string& cause = tunnel.failure().cause;
        const std::string end = c.causeEnd;
        EXPECT_TRUE(cause.size() >= end.size() &&
                    cause.compare(cause.size() - end.size(), end.size(), end) == 0)
            << c.answer << " -> " << cause;
        ::close(peer);
    }
}

}  // namespace
