// Exchanges through a real HTTP proxy (tinyproxy), plain and TLS, with and without
// credentials, chosen by the settings or by the environment.
#include "session/HTTPSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/LoopbackServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TestPki.h"
#include "tests/support/Tinyproxy.h"

namespace {

using namespace std::chrono_literals;
using plxtest::LoopbackServer;
using plxtest::Script;
using plxtest::Tinyproxy;

const std::string kReply = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";

// Clears the proxy variables for a test and puts them back afterwards.
class ProxyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { plxtest::useTestCa(); }
    // A member of the fixture, which gtest builds anew for each test, so variables set with setenv
    // in one test do not carry over into the next.
    plxtest::ScopedEnvironment environment = plxtest::ScopedEnvironment::withoutProxyVariables();

    // Settings go in as text, the timeout included. The checks are EXPECTs because an ASSERT
    // cannot be used in a function that returns a value. An empty proxy is a valid argument and
    // means no proxy at all, even if the environment names one.
    static PLX::ConnectionSettings viaProxy(const std::string& proxy, int timeout = 30) {
        PLX::ConnectionSettings s;
        std::string why;
        EXPECT_TRUE(s.set("proxy", proxy, &why)) << why;
        EXPECT_TRUE(s.set("timeout", std::to_string(timeout), &why)) << why;
        return s;
    }
    // host:port/plx of a loopback server, as HTTPSession takes it.
    static std::string address(const LoopbackServer& server, const std::string& host) {
        // With port 8080 and host localhost this gives "localhost:8080/plx". There is no scheme in
        // it; the session is told separately whether to use TLS.
        return host + ":" + std::to_string(server.port()) + "/plx";
    }
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and the test would run on.
#define REQUIRE_TINYPROXY()                                                     \
    if (!Tinyproxy::available()) {                                              \
        GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)"; \
    }

TEST_F(ProxyTest, PlainAndTlsThroughTinyproxy) {
    REQUIRE_TINYPROXY();
    Tinyproxy proxy;
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        LoopbackServer server(plxtest::reply(plxtest::httpOk(kReply)),
                              https ? LoopbackServer::Mode::Tls : LoopbackServer::Mode::Plain);
        // The TLS round connects by name because the certificate is checked against the host and
        // because TLS server name indication carries host names, not IP addresses; the name the
        // server saw is checked below.
        HTTPSession session(address(server, https ? "localhost" : "127.0.0.1").c_str(), "u", "p",
                            https, false, viaProxy(proxy.url()));
        ASSERT_TRUE(session.executeRequest(u"<Request/>")) << session.getErrorText();
        EXPECT_EQ(session.getResponseText(), kReply);
        // An ASSERT, since the next line reads element 0 and must not run on an empty list.
        ASSERT_EQ(server.received().size(), 1u);
        // Searching with rfind from position 0 can match only at the very start, so the check
        // below is a prefix test. A request line with a full URL, the form a plain proxy receives,
        // would fail it.
        const std::string got = server.received()[0];
        // The server sees an ordinary request for its own path, and no proxy header.
        EXPECT_EQ(got.rfind("POST /plx/", 0), 0u) << got;
        EXPECT_NE(got.find("<Request/>"), std::string::npos);
        EXPECT_EQ(got.find("Proxy-"), std::string::npos) << got;
        if (https) {
            EXPECT_EQ(server.serverNames(), std::vector<std::string>{"localhost"});
        }
    }
}

TEST_F(ProxyTest, BasicCredentialsThroughTinyproxy) {
    REQUIRE_TINYPROXY();
    Tinyproxy proxy("plxuser", "s3cret");
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        LoopbackServer server(plxtest::reply(plxtest::httpOk(kReply)),
                              https ? LoopbackServer::Mode::Tls : LoopbackServer::Mode::Plain);
        const std::string where = address(server, https ? "localhost" : "127.0.0.1");
        HTTPSession good(where.c_str(), "u", "p", https, false,
                         viaProxy(proxy.url("plxuser", "s3cret")));
        EXPECT_TRUE(good.executeRequest(u"<Request/>")) << good.getErrorText();
        HTTPSession none(where.c_str(), "u", "p", https, false, viaProxy(proxy.url()));
        EXPECT_FALSE(none.executeRequest(u"<Request/>"));
        EXPECT_EQ(none.getResponseText(), "10001");
        EXPECT_NE(none.getFailureDetail().find("proxy 127.0.0.1:" + std::to_string(proxy.port())),
                  std::string::npos)
            << none.getFailureDetail();
        EXPECT_NE(none.getFailureDetail().find("asks for credentials"), std::string::npos)
            << none.getFailureDetail();
        EXPECT_EQ(none.getFailureKind(), PLX::FailureKind::ProxyAuthentication);
        HTTPSession wrong(where.c_str(), "u", "p", https, false,
                          viaProxy(proxy.url("plxuser", "guess")));
        EXPECT_FALSE(wrong.executeRequest(u"<Request/>"));
        EXPECT_EQ(wrong.getResponseText(), "10001");
        // tinyproxy answers wrong credentials with 401 (and drops the connection), which a
        // plain exchange cannot tell from the server's own; through a tunnel it is the proxy's.
        EXPECT_NE(wrong.getFailureDetail().find(https ? "credentials were refused" : " 401 "),
                  std::string::npos)
            << wrong.getFailureDetail();
        EXPECT_EQ(wrong.getFailureDetail().find("guess"), std::string::npos);
        EXPECT_EQ(wrong.getFailureKind(),
                  https ? PLX::FailureKind::ProxyAuthentication : PLX::FailureKind::HttpStatus);
    }
}

TEST_F(ProxyTest, EnvironmentVariablesAndNoProxy) {
    REQUIRE_TINYPROXY();
    Tinyproxy proxy;
    LoopbackServer server(plxtest::reply(plxtest::httpOk(kReply)));
    const std::string where = address(server, "127.0.0.1");
    // http_proxy names a proxy that refuses; no_proxy lets 127.0.0.1 go direct.
    const std::string dead = "http://127.0.0.1:" + std::to_string(plxtest::refusedPort());
    setenv("http_proxy", dead.c_str(), 1);
    setenv("no_proxy", "localhost,127.0.0.1", 1);
    HTTPSession direct(where.c_str(), "u", "p", false, false);
    EXPECT_TRUE(direct.executeRequest(u"<Request/>")) << direct.getErrorText();
    unsetenv("no_proxy");
    HTTPSession refused(where.c_str(), "u", "p", false, false);
    EXPECT_FALSE(refused.executeRequest(u"<Request/>"));
    EXPECT_EQ(refused.getResponseText(), "10001");
    EXPECT_NE(refused.getFailureDetail().find("could not be reached"), std::string::npos)
        << refused.getFailureDetail();
    EXPECT_EQ(refused.getFailureKind(), PLX::FailureKind::ProxyUnreachable);
    // The variable names the working proxy; "proxy" set to "" switches the variable off.
    setenv("http_proxy", proxy.url().c_str(), 1);
    const std::size_t before = server.connectionCount();
    HTTPSession viaEnv(where.c_str(), "u", "p", false, false);
    EXPECT_TRUE(viaEnv.executeRequest(u"<Request/>")) << viaEnv.getErrorText();
    EXPECT_NE(proxy.log().find("connection to 127.0.0.1:" + std::to_string(server.port())),
              std::string::npos)
        << proxy.log();
    setenv("http_proxy", dead.c_str(), 1);
    HTTPSession off(where.c_str(), "u", "p", false, false, viaProxy(""));
    EXPECT_TRUE(off.executeRequest(u"<Request/>")) << off.getErrorText();
    EXPECT_EQ(server.connectionCount(), before + 2);
}

TEST_F(ProxyTest, NoProxyMatchesAnAddressAsAnAddressOrARange) {
    REQUIRE_TINYPROXY();
    Tinyproxy proxy;
    LoopbackServer server(plxtest::reply(plxtest::httpOk(kReply)));
    const std::string where = address(server, "127.0.0.1");
    const std::string dead = "http://127.0.0.1:" + std::to_string(plxtest::refusedPort());
    const std::string connection = "connection to 127.0.0.1:" + std::to_string(server.port());
    // Entries that only end like the address: the request goes through the proxy.
    setenv("http_proxy", proxy.url().c_str(), 1);
    std::size_t proxied = 0;
    for (const char* noProxy : {".0.0.1", "0.0.1", "7.0.0.1", "127.0.0.0/32"}) {
        SCOPED_TRACE(noProxy);
        setenv("no_proxy", noProxy, 1);
        HTTPSession session(where.c_str(), "u", "p", false, false);
        EXPECT_TRUE(session.executeRequest(u"<Request/>")) << session.getFailureDetail();
        std::size_t seen = 0;
        for (std::size_t at = proxy.log().find(connection); at != std::string::npos;
             at = proxy.log().find(connection, at + 1)) {
            ++seen;
        }
        EXPECT_EQ(seen, ++proxied) << proxy.log();
    }
    // The address itself, or a range that holds it: direct, past a proxy that refuses.
    setenv("http_proxy", dead.c_str(), 1);
    for (const char* noProxy : {"127.0.0.1", "127.0.0.0/8", "10.0.0.0/8, 127.0.0.1/32"}) {
        SCOPED_TRACE(noProxy);
        setenv("no_proxy", noProxy, 1);
        HTTPSession session(where.c_str(), "u", "p", false, false);
        EXPECT_TRUE(session.executeRequest(u"<Request/>")) << session.getFailureDetail();
    }
}

TEST_F(ProxyTest, AnAddressThatCannotBeUsedIsNotSentToTheProxy) {
    // A listener standing in for the proxy: nothing may reach it.
    LoopbackServer standIn(plxtest::reply(plxtest::httpOk(kReply)));
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(standIn.port());
    for (const bool https : {false, true}) {
        HTTPSession session("127.0.0.1:4294975592/plx", "u", "p", https, true, viaProxy(proxyUrl));
        EXPECT_FALSE(session.executeRequest(u"<Request/>"));
        EXPECT_EQ(session.getFailureDetail(), "port 4294975592 is out of range (1..65535)");
        EXPECT_EQ(session.getFailureKind(), PLX::FailureKind::AddressUnusable);
    }
    EXPECT_EQ(standIn.connectionCount(), 0u);
}

TEST_F(ProxyTest, CertificateForAnotherNameIsRefusedThroughTheTunnel) {
    REQUIRE_TINYPROXY();
    Tinyproxy proxy;
    LoopbackServer server(plxtest::reply(plxtest::httpOk(kReply)), LoopbackServer::Mode::Tls,
                          &plxtest::TestPki::instance().otherHost());
    HTTPSession session(address(server, "localhost").c_str(), "u", "p", true, false,
                        viaProxy(proxy.url()));
    EXPECT_FALSE(session.executeRequest(u"<Request/>"));
    EXPECT_EQ(session.getResponseText(), "10001");
    EXPECT_EQ(session.getFailureDetail().rfind("through proxy 127.0.0.1:", 0), 0u)
        << session.getFailureDetail();
    EXPECT_NE(session.getFailureDetail().find("mismatch"), std::string::npos)
        << session.getFailureDetail();
    EXPECT_EQ(session.getFailureKind(), PLX::FailureKind::CertificateNotTrusted);
}

}  // namespace
