// Kept connections (the setting keep-alive) against scripted loopback servers, plain and TLS:
// which requests share a connection, which headers they carry, and what closes a kept one.
#include "session/HTTPSession.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackServer.h"
#include "tests/support/Nginx.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TestPki.h"
#include "tests/support/Tinyproxy.h"
#include "transport/URLConnection.h"

namespace {

using namespace std::chrono_literals;
using plxtest::httpOk;
using plxtest::LoopbackServer;
using plxtest::Script;

const std::string kReply = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";

// The trace's steps; the request's and the reply's head lines ("> ", "< ") are not counted.
struct Lines : PLX::ExchangeTrace {
    std::vector<std::string> lines;
    void step(const std::string& line) override { lines.push_back(line); }
    std::size_t count(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& l : lines) {
            const bool head = l.rfind("> ", 0) == 0 || l.rfind("< ", 0) == 0;
            n += !head && l.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

bool isTls(LoopbackServer::Mode mode) {
    return mode == LoopbackServer::Mode::Tls;
}

std::string address(const LoopbackServer& server) {
    return (isTls(server.mode()) ? "localhost:" : "127.0.0.1:") + std::to_string(server.port()) +
           "/plx";
}

PLX::ConnectionSettings kept(const char* idle = "25") {
    PLX::ConnectionSettings s;
    EXPECT_TRUE(s.set("keep-alive", "1"));
    EXPECT_TRUE(s.set("keep-alive-idle", idle));
    EXPECT_TRUE(s.set("timeout", "5"));
    return s;
}

// A server that answers `replies` requests on one connection, then waits for the client to
// close it.
Script serving(const std::vector<std::string>& replies) {
    Script s;
    for (const auto& r : replies) {
        s.readRequest().send(r);
    }
    s.readRequest().close();
    return s;
}

std::string chunkedWithTrailer(const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + body +
           "\r\n0\r\nX-Trailer: t\r\n\r\n";
}

class KeepAliveTest : public ::testing::TestWithParam<LoopbackServer::Mode> {
  protected:
    static void SetUpTestSuite() { plxtest::useTestCa(); }
};

// Replies framed by length and by chunks (trailer included, the bytes trickling in), each
// complete by its framing: every request goes on the one connection, none says "close".
TEST_P(KeepAliveTest, OneConnectionCarriesEveryRequest) {
    const std::string byLength = httpOk(kReply, "Keep-Alive: timeout=20, max=100\r\n");
    const std::string byChunks = chunkedWithTrailer(kReply);
    Script script;
    script.readRequest().send(byLength);
    script.readRequest().sendSlowly(byChunks, 3, 2ms);
    script.readRequest().send(byChunks.substr(0, 20)).send(byChunks.substr(20));
    script.readRequest().sendSlowly(byLength, 7, 1ms);
    script.readRequest().close();
    LoopbackServer server(script, GetParam());
    Lines trace;
    {
        HTTPSession session(address(server).c_str(), "u", "p", isTls(GetParam()), false, kept());
        session.setExchangeTrace(&trace);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(session.executeRequest(u"<Request/>")) << i << session.getErrorText();
            EXPECT_EQ(session.getResponseText(), kReply);
        }
    }
    ASSERT_TRUE(server.waitIdle(5s));
    EXPECT_EQ(server.connectionCount(), 1u);
    const std::string received = server.received().at(0);
    EXPECT_EQ(occurrences(received, "POST "), 4u);
    EXPECT_EQ(occurrences(received, "Connection:"), 0u);
    EXPECT_EQ(trace.count("opening a new connection"), 1u);
    EXPECT_EQ(trace.count("reusing the kept connection (request 4 on it)"), 1u);
    EXPECT_EQ(trace.count("connection kept for the next request (unused for up to 20 s)"), 2u);
    EXPECT_EQ(trace.count("connection kept for the next request"), 4u);
    if (isTls(GetParam())) {
        EXPECT_EQ(server.handshakeCount(), 1u);
    }
}

// Without the setting every request has its own connection and says "Connection: close", even
// when the server would keep it.
TEST_P(KeepAliveTest, WithoutTheSettingEachRequestHasItsConnection) {
    LoopbackServer server(serving({httpOk(kReply)}), GetParam());
    Lines trace;
    HTTPSession session(address(server).c_str(), "u", "p", isTls(GetParam()), false);
    session.setExchangeTrace(&trace);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
    }
    ASSERT_TRUE(server.waitIdle(5s));
    EXPECT_EQ(server.connectionCount(), 3u);
    for (const auto& r : server.received()) {
        EXPECT_EQ(occurrences(r, "POST "), 1u);
        EXPECT_EQ(occurrences(r, "\r\nConnection: close\r\n"), 1u);
    }
    EXPECT_EQ(trace.count("connection"), 0u) << "no kept-connection lines without the setting";
}

// What a reply's head and framing say decides whether its connection is kept.
TEST_P(KeepAliveTest, TheReplyDecidesWhetherItsConnectionIsKept) {
    struct Case {
        const char* name;
        std::string reply;
        bool kept;
        const char* why;  // the trace line of a connection not kept
    };
    const Case cases[] = {
        {"close", httpOk(kReply, "Connection: close\r\n"), false, "Connection: close"},
        {"close among tokens", httpOk(kReply, "connection: Upgrade, CLOSE\r\n"), false,
         "Connection: close"},
        {"HTTP/1.0",
         "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kReply.size()) + "\r\n\r\n" +
             kReply,
         false, "HTTP/1.0 reply"},
        {"HTTP/1.0 keep-alive",
         "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: " +
             std::to_string(kReply.size()) + "\r\n\r\n" + kReply,
         true, ""},
        {"no framing", "HTTP/1.1 200 OK\r\n\r\n" + kReply, false, "ended at the close"},
        {"timeout=0", httpOk(kReply, "Keep-Alive: timeout=0\r\n"), false, "timeout=0"},
        {"status 500 framed", "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nno", true, ""},
        // No body by definition: the reply ends with its head, without waiting for a close.
        {"status 204", "HTTP/1.1 204 No Content\r\n\r\n", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first connection answers once and then waits for the client to close it (a
        // reply without framing ends with the close); a kept one carries the second request.
        Script first = std::string(c.name) == "no framing"
                           ? Script().readRequest().send(c.reply).close()
                           : serving(c.kept ? std::vector<std::string>{c.reply, httpOk(kReply)}
                                            : std::vector<std::string>{c.reply});
        LoopbackServer server({first, serving({httpOk(kReply)})}, GetParam());
        Lines trace;
        HTTPSession session(address(server).c_str(), "u", "p", isTls(GetParam()), false, kept());
        session.setExchangeTrace(&trace);
        session.executeRequest(u"<Request/>");
        ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
        EXPECT_EQ(server.connectionCount(), c.kept ? 1u : 2u);
        EXPECT_EQ(occurrences(server.received().at(0), "POST "), c.kept ? 2u : 1u);
        if (!c.kept) {
            EXPECT_EQ(trace.count("connection closed: "), 1u);
            EXPECT_EQ(trace.count(c.why), 1u);
        }
    }
}

// The server's Keep-Alive timeout lowers the idle bound: past it the kept connection is
// closed, not reused, and the request goes on a new one.
TEST_P(KeepAliveTest, UnusedPastItsBoundTheConnectionIsNotReused) {
    LoopbackServer server(
        {serving({httpOk(kReply, "Keep-Alive: timeout=1\r\n")}), serving({httpOk(kReply)})},
        GetParam());
    Lines trace;
    HTTPSession session(address(server).c_str(), "u", "p", isTls(GetParam()), false, kept());
    session.setExchangeTrace(&trace);
    ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
    EXPECT_EQ(server.connectionCount(), 2u);
    EXPECT_EQ(occurrences(server.received().at(0), "POST "), 1u);
    EXPECT_EQ(trace.count("kept connection unused for more than 1 s: closed, opening a new one"),
              1u);
}

// A settings change of the route closes the kept connection; one of the time-out does not;
// endSession closes it.
TEST_P(KeepAliveTest, RouteChangesAndTheSessionEndCloseIt) {
    LoopbackServer server({serving({httpOk(kReply), httpOk(kReply)}), serving({httpOk(kReply)})},
                          GetParam());
    Lines trace;
    HTTPSession session(address(server).c_str(), "u", "p", isTls(GetParam()), false, kept());
    session.setExchangeTrace(&trace);
    ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
    ASSERT_TRUE(session.setConnectionSetting("timeout", "7"));
    ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
    EXPECT_EQ(server.connectionCount(), 1u);
    ASSERT_TRUE(session.setConnectionSetting("ip", "4"));
    EXPECT_EQ(trace.count("kept connection closed: the settings of its route changed"), 1u);
    ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
    EXPECT_EQ(server.connectionCount(), 2u);
    session.endSession();
    EXPECT_EQ(trace.count("kept connection closed: the session ended"), 1u);
    // The server's second connection saw the close: its script ended.
    EXPECT_TRUE(server.waitIdle(5s));
}

// The exchanges on one kept connection: each request carries its own headers once, the
// cookie the reply before it set and none of that reply's fields; a setting changed between
// them (max-reply-size) holds for the next exchange on the kept connection.
TEST_P(KeepAliveTest, EachKeptRequestIsItsOwnAndFollowsTheSettingsOfItsTime) {
    const std::string withCookie = httpOk(kReply, "Set-Cookie: s=1\r\nX-Reply-Field: r\r\n");
    LoopbackServer server(serving({withCookie, httpOk(kReply), httpOk(kReply)}), GetParam());
    HTTPSession session(address(server).c_str(), "u", "p", isTls(GetParam()), false, kept());
    ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
    ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
    ASSERT_TRUE(session.setConnectionSetting("max-reply-size", "16"));
    EXPECT_FALSE(session.executeRequest(u"<Request/>"));
    EXPECT_NE(session.getFailureDetail().find("max-reply-size of 16"), std::string::npos)
        << session.getFailureDetail();
    session.endSession();
    ASSERT_TRUE(server.waitIdle(5s));
    EXPECT_EQ(server.connectionCount(), 1u);
    const std::string received = server.received().at(0);
    EXPECT_EQ(occurrences(received, "POST "), 3u);
    for (const char* once : {"Host: ", "User-Agent: PLX Client\r\n", "Content-Type: "}) {
        EXPECT_EQ(occurrences(received, once), 3u) << once;
    }
    EXPECT_EQ(occurrences(received, "cookie: s=1\r\n"), 2u);
    EXPECT_EQ(occurrences(received, "X-Reply-Field"), 0u);
}

// The timings of each exchange: the steps in order, the bytes as the server saw them, a kept
// connection without connect times, a second TLS connection resuming the first's session.
TEST_P(KeepAliveTest, TimingsOfEachExchange) {
    const std::string replyText = httpOk(kReply);
    LoopbackServer server({serving({replyText, replyText}), serving({replyText})}, GetParam());
    HTTPSession session(address(server).c_str(), "u", "p", isTls(GetParam()), false, kept());
    std::vector<PLX::ExchangeTimings> seen;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
        seen.push_back(session.getExchangeTimings());
    }
    // A route change closes the kept connection: the third request has a new one.
    ASSERT_TRUE(session.setConnectionSetting("ip", "4"));
    ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
    seen.push_back(session.getExchangeTimings());
    session.endSession();
    ASSERT_TRUE(server.waitIdle(5s));
    const std::vector<std::string> received = server.received();
    ASSERT_EQ(received.size(), 2u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i));
        const PLX::ExchangeTimings& t = seen[i];
        const bool reused = i == 1;
        EXPECT_EQ(t.reused, reused);
        if (reused) {
            EXPECT_EQ(t.nameLookup, 0.0);
            EXPECT_EQ(t.connect, 0.0);
            EXPECT_EQ(t.tls, 0.0);
        } else {
            EXPECT_GT(t.connect, 0.0);
            EXPECT_LE(t.nameLookup, t.connect);
            if (isTls(GetParam())) {
                EXPECT_GT(t.tls, t.connect);
            } else {
                EXPECT_EQ(t.tls, 0.0);
            }
        }
        EXPECT_GE(t.requestSent, std::max(t.connect, t.tls));
        EXPECT_GT(t.firstByte, t.requestSent);
        EXPECT_GE(t.total, t.firstByte);
        EXPECT_EQ(t.bytesRead, replyText.size());
        EXPECT_EQ(t.tlsResumed, isTls(GetParam()) && i == 2);
    }
    // The first connection carried the first two requests, the second the third.
    EXPECT_EQ(seen[0].bytesWritten + seen[1].bytesWritten, received[0].size());
    EXPECT_EQ(seen[2].bytesWritten, received[1].size());
}

// The descriptor of this process's TCP socket connected to 127.0.0.1:port; -1 if none.
int socketConnectedTo(std::uint16_t port) {
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

// A kept connection that takes nothing of the next request (its sending side shut, which the
// check before reuse cannot see): the request goes on a new connection, once, and reaches the
// server once.
TEST(KeepAliveRetryTest, AWriteThatTookNothingGoesOnANewConnection) {
    LoopbackServer server(
        {Script().readRequest().send(httpOk(kReply)).sleep(1s).close(), serving({httpOk(kReply)})});
    Lines trace;
    HTTPSession session(address(server).c_str(), "u", "p", false, false, kept());
    session.setExchangeTrace(&trace);
    ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
    const int fd = socketConnectedTo(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    ASSERT_TRUE(session.executeRequest(u"<Request/>"))
        << session.getErrorText() << " / " << session.getFailureDetail();
    EXPECT_FALSE(session.getExchangeTimings().reused);
    EXPECT_EQ(trace.count("kept connection failed before the request was written: closed, "
                          "opening a new one"),
              1u);
    session.endSession();
    ASSERT_TRUE(server.waitIdle(5s));
    ASSERT_EQ(server.connectionCount(), 2u);
    EXPECT_EQ(occurrences(server.received().at(0), "POST "), 1u);
    EXPECT_EQ(occurrences(server.received().at(1), "POST "), 1u);
}

// The exchanges on a kept connection leave the proxy environment unread. Once the server
// closed the kept one, the next request goes on a new connection through the proxy the
// environment names now, and the credentials in that address are masked in what it shows.
TEST(KeepAliveProxyTest, ANewConnectionMasksTheCredentialsTheEnvironmentGivesNow) {
    plxtest::ScopedEnvironment environment = plxtest::ScopedEnvironment::withoutProxyVariables();
    const std::string echo =
        "<Talvex_PLX><Response Status=\"Error\" ErrorCode=\"1314\" Message=\"proxy user "
        "pr0xy-s3cret refused\"/></Talvex_PLX>";
    LoopbackServer proxy(serving({httpOk(echo)}));
    LoopbackServer server(Script().readRequest().send(httpOk(kReply)).close());
    HTTPSession session(address(server).c_str(), "u", "p", false, false, kept());
    ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
    ASSERT_TRUE(server.waitIdle(5s));  // the kept connection is closed at the server's end
    const std::string via = "http://puser:pr0xy-s3cret@127.0.0.1:" + std::to_string(proxy.port());
    setenv("http_proxy", via.c_str(), 1);
    EXPECT_FALSE(session.executeRequest(u"<Request/>"));
    EXPECT_FALSE(session.getExchangeTimings().reused);
    EXPECT_EQ(proxy.connectionCount(), 1u);
    const std::string detail = session.getFailureDetail();
    EXPECT_EQ(detail.find("pr0xy-s3cret"), std::string::npos) << detail;
    EXPECT_NE(detail.find("proxy user ********"), std::string::npos) << detail;
}

// Against real peers: nginx, and tinyproxy in front of it.
class KeepAlivePeerTest : public ::testing::TestWithParam<bool> {  // true: HTTPS
  protected:
    static void SetUpTestSuite() { plxtest::useTestCa(); }
    void SetUp() override {
        if (!plxtest::Nginx::available()) {
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
        }
    }
    plxtest::ScopedEnvironment environment = plxtest::ScopedEnvironment::withoutProxyVariables();

    plxtest::Nginx::Options nginx(int requests, int timeout) const {
        plxtest::Nginx::Options o;
        o.reply = kReply;
        o.keepaliveRequests = requests;
        o.keepaliveTimeout = timeout;
        o.tls = GetParam();
        return o;
    }
    std::string address(const plxtest::Nginx& server) const {
        return (GetParam() ? "localhost:" : "127.0.0.1:") + std::to_string(server.port()) + "/plx";
    }
    // count requests on one session; each must be accepted with the reply.
    static void send(HTTPSession& session, int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(session.executeRequest(u"<Request/>"))
                << "request " << i << ": " << session.getErrorText() << " / "
                << session.getFailureDetail();
            EXPECT_EQ(session.getResponseText(), kReply);
        }
    }
};

// nginx closes a connection after its fifth request (answering it with "Connection: close"):
// 12 requests take at most 3 connections, and each reaches nginx once.
TEST_P(KeepAlivePeerTest, NginxEndsItsConnectionsAfterFiveRequests) {
    plxtest::Nginx server(nginx(5, 75));
    {
        HTTPSession session(address(server).c_str(), "u", "p", GetParam(), false, kept());
        send(session, 12);
    }
    EXPECT_TRUE(server.waitForRequests(12, 5s));
    EXPECT_EQ(server.requests().size(), 12u);
    EXPECT_LE(server.connectionCount(), 3u);
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.connectionHeader, "");
    }
}

// nginx closes a connection unused for a second: after a 2-second pause the kept one is found
// closed before anything is written, and the request goes on a new one.
TEST_P(KeepAlivePeerTest, NginxClosesAnUnusedConnection) {
    plxtest::Nginx server(nginx(100, 1));
    Lines trace;
    HTTPSession session(address(server).c_str(), "u", "p", GetParam(), false, kept());
    session.setExchangeTrace(&trace);
    send(session, 1);
    std::this_thread::sleep_for(2s);
    send(session, 1);
    EXPECT_TRUE(server.waitForRequests(2, 5s));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connectionCount(), 2u);
    EXPECT_EQ(trace.count("kept connection closed by the server while unused"), 1u);
}

// Without the setting: one connection per request, each saying "Connection: close".
TEST_P(KeepAlivePeerTest, NginxWithoutTheSetting) {
    plxtest::Nginx server(nginx(100, 75));
    HTTPSession session(address(server).c_str(), "u", "p", GetParam(), false);
    send(session, 12);
    EXPECT_TRUE(server.waitForRequests(12, 5s));
    ASSERT_EQ(server.requests().size(), 12u);
    EXPECT_EQ(server.connectionCount(), 12u);
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.connectionHeader, "close");
    }
}

// Through tinyproxy: TLS in a CONNECT tunnel that is kept with its TLS session; plain requests
// in absolute form are not kept (a proxy may close its side after any reply, as tinyproxy
// does). Every request reaches nginx once.
TEST_P(KeepAlivePeerTest, ThroughTinyproxy) {
    if (!plxtest::Tinyproxy::available()) {
        GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)";
    }
    plxtest::Tinyproxy proxy;
    plxtest::Nginx server(nginx(100, 75));
    PLX::ConnectionSettings settings = kept();
    ASSERT_TRUE(settings.set("proxy", proxy.url()));
    Lines trace;
    {
        HTTPSession session(address(server).c_str(), "u", "p", GetParam(), false, settings);
        session.setExchangeTrace(&trace);
        send(session, 6);
    }
    EXPECT_TRUE(server.waitForRequests(6, 5s));
    EXPECT_EQ(server.requests().size(), 6u);
    if (GetParam()) {
        EXPECT_EQ(trace.count("CONNECT "), 1u) << "the tunnel is kept";
        EXPECT_EQ(server.connectionCount(), 1u);
    } else {
        EXPECT_EQ(trace.count("connection closed: a plain exchange through a proxy is not kept"),
                  6u);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, KeepAlivePeerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Https" : "Http");
                         });

INSTANTIATE_TEST_SUITE_P(Plain, KeepAliveTest, ::testing::Values(LoopbackServer::Mode::Plain));
INSTANTIATE_TEST_SUITE_P(Tls, KeepAliveTest, ::testing::Values(LoopbackServer::Mode::Tls));

}  // namespace
