// The kind of every failure an exchange can come to, as the session reports it, and the text
// chosen for it: one row per kind, each against a real peer on the loopback.
#include "session/HTTPSession.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/Seams.h"
#include "tests/support/TestPki.h"
#include "text/MessageText.h"

namespace {

using namespace std::chrono_literals;
using Kind = PLX::FailureKind;
using plxtest::httpOk;
using plxtest::LoopbackServer;
using plxtest::reply;
using plxtest::Script;

const std::string kOk = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";

// Names under ".invalid" do not exist; a name under ".slow.test" is answered (as unknown) only
// after two seconds, past a connect-timeout of one. Every other name resolves as usual.
int resolve(const char* node, const char* service, const addrinfo* hints, addrinfo** out) {
    const std::string name = node != nullptr ? node : "";
    const auto endsWith = [&](const char* end) {
        const std::size_t n = std::strlen(end);
        return name.size() >= n && name.compare(name.size() - n, n, end) == 0;
    };
    if (endsWith(".slow.test")) {
        std::this_thread::sleep_for(2s);
        return EAI_NONAME;
    }
    if (endsWith(".invalid")) {
        return EAI_NONAME;
    }
    return ::getaddrinfo(node, service, hints, out);
}

// The fixed time of every message of these tests.
std::time_t fixedNow() {
    return 1766700000;  // 2025-12-25 22:00:00 UTC
}

class HTTPSessionFailureKindTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plxtest::useTestCa();
        plxtest::setResolve(&resolve);
        plxtest::setClock(&fixedNow);
    }
    void TearDown() override {
        plxtest::setResolve(nullptr);
        plxtest::setClock(nullptr);
    }
    plxtest::ScopedEnvironment environment = plxtest::ScopedEnvironment::withoutProxyVariables();
};

using Peers = std::vector<std::unique_ptr<LoopbackServer>>;

// One failure: the peers it needs, the address and settings that meet them, and what the host
// must see.
struct Row {
    Kind kind;
    // Starts the peers (kept alive in peers) and gives the server address for the session;
    // sets proxy to the address of a proxy among them that the session must go through.
    std::function<std::string(Peers& peers, std::string& proxy)> start;
    bool https;
    std::vector<std::pair<std::string, std::string>> settings;
    MessageNumber message;
    // The words after "On <date> at <time> ", with "{server}" for the server's name.
    std::string firstWords;
    std::string request = "<R/>";
};

std::string portOf(const LoopbackServer& server) {
    return std::to_string(server.port());
}

// A server on the loopback with these scripts, kept in peers; its address as "host:port/plx".
std::string serve(Peers& peers, std::vector<Script> scripts,
                  LoopbackServer::Mode mode = LoopbackServer::Mode::Plain,
                  const plxtest::TlsIdentity* identity = nullptr) {
    peers.push_back(std::make_unique<LoopbackServer>(std::move(scripts), mode, identity));
    const bool tls = mode == LoopbackServer::Mode::Tls;
    return (tls ? "localhost:" : "127.0.0.1:") + portOf(*peers.back()) + "/plx";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST_F(HTTPSessionFailureKindTest, EveryKindIsReportedWithItsText) {
    const auto& pki = plxtest::TestPki::instance();
    const std::string refused = std::to_string(plxtest::refusedPort());
    const std::string proxySays = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    const std::string proxyAsks =
        "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
    // A proxy on the loopback that answers its first request (CONNECT, or a plain request in
    // absolute form) with proxyReply; nothing is reached behind it.
    const auto behindProxy = [](std::string proxyReply, bool https) {
        return [proxyReply, https](Peers& peers, std::string& proxy) {
            peers.push_back(std::make_unique<LoopbackServer>(reply(proxyReply)));
            proxy = "http://127.0.0.1:" + portOf(*peers.back());
            return std::string(https ? "localhost" : "127.0.0.1") + ":9/plx";
        };
    };
    const auto direct = [](std::string address) {
        return [address](Peers&, std::string&) { return address; };
    };
    const auto server = [](std::vector<Script> scripts,
                           LoopbackServer::Mode mode = LoopbackServer::Mode::Plain,
                           const plxtest::TlsIdentity* identity = nullptr) {
        return [scripts, mode, identity](Peers& peers, std::string&) {
            return serve(peers, scripts, mode, identity);
        };
    };
    const std::string dead = "the server {server} did not answer: the connection failed";
    const std::string large = "<R D=\"" + std::string(32u << 20, 'd') + "\"/>";
    std::vector<Row> rows = {
        {Kind::AddressUnusable, direct("127.0.0.1:4294975592/plx"), false, {}, kMsgNoReply, dead},
        {Kind::NameLookup,
         direct("nohost.invalid:80/plx"),
         false,
         {},
         kMsgNameNotFound,
         "the name of the server {server} could not be resolved"},
        {Kind::Connect, direct("127.0.0.1:" + refused + "/plx"), false, {}, kMsgNoReply, dead},
        {Kind::ConnectTimeout,
         direct("host.slow.test:80/plx"),
         false,
         {{"connect-timeout", "1"}},
         kMsgNoReply,
         dead},
        {Kind::WaitTimeout,
         server({Script().readRequest().sleep(3s).close()}),
         false,
         {{"timeout", "1"}},
         kMsgNoReply,
         dead},
        // A byte every 200 ms: no wait reaches the time-out, the whole exchange max-time.
        {Kind::MaxTime,
         server({Script().readRequest().sendSlowly(httpOk(kOk), 1, 200ms).close()}),
         false,
         {{"max-time", "1"}},
         kMsgNoReply,
         dead},
        // A plain server where TLS is expected.
        {Kind::TlsHandshake,
         server({Script().readBytes(5).send(httpOk(kOk)).close()}),
         true,
         {},
         kMsgTlsFailed,
         "no secure (TLS) connection could be made with the server {server}"},
        {Kind::CertificateNotTrusted,
         server({reply(httpOk(kOk))}, LoopbackServer::Mode::Tls, &pki.untrusted()),
         true,
         {},
         kMsgCertificateNotTrusted,
         "the server {server} could not be trusted"},
        {Kind::TrustFileUnreadable,
         server({reply(httpOk(kOk))}, LoopbackServer::Mode::Tls),
         true,
         {{"cacert", "/nonexistent/ca.pem"}},
         kMsgTrustFileUnreadable,
         "no secure connection to the server {server} was tried"},
        {Kind::ProxyUnreachable,
         direct("127.0.0.1:9/plx"),
         false,
         {{"proxy", "http://127.0.0.1:" + refused}},
         kMsgProxyUnreachable,
         "the proxy for the server {server} could not be reached"},
        {Kind::ProxyRefused,
         behindProxy(proxySays, true),
         true,
         {},
         kMsgProxyRefused,
         "the proxy refused the connection to the server {server}"},
        {Kind::ProxyAuthentication,
         behindProxy(proxyAsks, true),
         true,
         {},
         kMsgProxyCredentials,
         "the proxy asked for a user name and password for the connection to the server {server}"},
        // A plain exchange through the proxy: its 407 is the proxy's, not the server's.
        {Kind::ProxyAuthentication,
         behindProxy(proxyAsks, false),
         false,
         {},
         kMsgProxyCredentials,
         "the proxy asked for a user name and password for the connection to the server {server}"},
        {Kind::HttpStatus,
         server({reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")}),
         false,
         {},
         kMsgHttpStatus,
         "the server {server} answered with an HTTP error status"},
        {Kind::ReplyCut,
         server({reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc")}),
         false,
         {},
         kMsgNoReply,
         dead},
        {Kind::ReplyTooLarge,
         server({reply(httpOk(std::string(5000, 'x')))}),
         false,
         {{"max-reply-size", "1000"}},
         kMsgReplyTooLarge,
         "the reply of the server {server} was larger than max-reply-size allows"},
        {Kind::FramingFault,
         server({reply("HTTP/1.1 200.0 OK\r\n\r\n" + kOk)}),
         false,
         {},
         kMsgHttpUnreadable,
         "the server {server} answered, but not with an HTTP response that can be read"},
        // The server is gone while the request is still being written.
        {Kind::SendFailed,
         server({Script().readBytes(16).reset()}),
         false,
         {},
         kMsgNoReply,
         dead,
         large},
        {Kind::ReadFailed, server({Script().readRequest().reset()}), false, {}, kMsgNoReply, dead},
    };
    for (Row& row : rows) {
        Peers peers;
        std::string proxy;
        const std::string address = row.start(peers, proxy);
        const std::string name = PLX::failureKindName(row.kind);
        if (!proxy.empty()) {
            row.settings.push_back({"proxy", proxy});
        }
        HTTPSession session(address.c_str(), "user", "pass", row.https, false);
        for (const auto& [setting, value] : row.settings) {
            std::string why;
            ASSERT_TRUE(session.setConnectionSetting(setting, value, &why)) << name << ": " << why;
        }
        EXPECT_FALSE(session.executeRequest(row.request, false)) << name;
        EXPECT_EQ(session.getFailureKind(), row.kind)
            << name << ": " << PLX::failureKindName(session.getFailureKind()) << ", "
            << session.getFailureDetail();
        EXPECT_FALSE(session.getFailureDetail().empty()) << name;

        std::string date;
        std::string time;
        platform::localDateAndTime(date, time);
        const std::string start = "On " + date + " at " + time + " " +
                                  replaced(row.firstWords, "{server}", session.getServerHost());
        EXPECT_EQ(session.getErrorText().rfind(start, 0), 0u)
            << name << ": " << session.getErrorText() << "\nexpected the start: " << start;
        EXPECT_EQ(session.getErrorText(),
                  messageText(row.message, {date, time, session.getServerHost()}))
            << name;
        // No reply: the host's copy of the reply is the protocol session's error number.
        EXPECT_EQ(session.getResponseText(),
                  row.kind == Kind::WaitTimeout || row.kind == Kind::MaxTime ? "10002" : "10001")
            << name;
    }
}

// A server whose reply is itself one of the protocol session's error numbers is judged as an
// exchange that got no reply, as it always was.
TEST_F(HTTPSessionFailureKindTest, AReplyThatIsAnErrorNumberCountsAsNoReply) {
    for (const std::string& body : {std::string("10001"), std::string("10002")}) {
        LoopbackServer server({reply(httpOk(body)), reply(httpOk(kOk))});
        const std::string address = "127.0.0.1:" + portOf(server) + "/plx";
        HTTPSession session(address.c_str(), "user", "pass", false, false);
        EXPECT_FALSE(session.executeRequest(std::string("<R/>"), false)) << body;
        EXPECT_EQ(session.getFailureKind(), body == "10002" ? Kind::WaitTimeout : Kind::ReadFailed)
            << body;
        std::string date;
        std::string time;
        platform::localDateAndTime(date, time);
        EXPECT_EQ(session.getErrorText(),
                  messageText(kMsgNoReply, {date, time, session.getServerHost()}));
        EXPECT_EQ(session.getResponseText(), body);
        EXPECT_TRUE(session.executeRequest(std::string("<R/>"), false)) << session.getErrorText();
        EXPECT_EQ(session.getFailureKind(), Kind::None);
    }
}

}  // namespace
