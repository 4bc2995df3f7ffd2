// Connections through an HTTP proxy, against a scripted proxy for what a real one rarely does
// on demand, and tinyproxy for the refusals a real one gives.
#include "transport/ProxyRoute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/ConnectionSetup.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TestPki.h"
#include "tests/support/Tinyproxy.h"
#include "transport/HTTPSURLConnection.h"
#include "transport/HTTPURLConnection.h"

namespace {

using namespace std::chrono_literals;
using plxtest::LoopbackServer;
using plxtest::Script;

const std::string kOk = plxtest::httpOk("<TALVEX_PLX/>");

PLX::ConnectionSettings viaProxy(const std::string& proxy, int timeout = 5) {
    PLX::ConnectionSettings s;
    std::string why;
    EXPECT_TRUE(s.set("proxy", proxy, &why)) << why;
    EXPECT_TRUE(s.set("timeout", std::to_string(timeout), &why)) << why;
    return s;
}

std::string proxyAt(std::uint16_t port, const std::string& credentials = "") {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port);
}

// One exchange on a connection of kind C; the step that failed ("" when none) and the
// connection's failure detail.
template <class C>
std::pair<std::string, std::string> run(const std::string& url,
                                        const PLX::ConnectionSettings& settings) {
    PLX::URL u(url);
    C c(u);
    plxtest::prepare(c, "<R/>", settings.timeoutSeconds);
    c.setSettings(settings);
    if (c.connect() != 0) {
        return {"connect", c.getFailureDetail()};
    }
    if (c.sendRequest() <= 0) {
        return {"send", c.getFailureDetail()};
    }
    std::string raw;
    if (c.readResponse(raw) < 0) {
        return {"read", c.getFailureDetail()};
    }
    if (c.parseResponse(raw) != 0) {
        return {"parse", c.getFailureDetail()};
    }
    return {"", c.getFailureDetail()};
}

class ProxyConnectionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { plxtest::useTestCa(); }
    // The proxy comes from the settings alone here.
    plxtest::ScopedEnvironment environment = plxtest::ScopedEnvironment::withoutProxyVariables();
};

// The absolute-form request a plain exchange sends to a proxy: the target is never resolved
// by the client, and the credentials go to the proxy percent-decoded.
TEST_F(ProxyConnectionTest, PlainRequestGoesToTheProxyInAbsoluteForm) {
    LoopbackServer proxy(plxtest::reply(kOk));
    const auto [failed, detail] =
        run<PLX::HTTPURLConnection>("http://plx.invalid:8080/plx/XmlService",
                                    viaProxy(proxyAt(proxy.port(), "a%20user:p%40ss@")));
    ASSERT_EQ(failed, "") << detail;
    ASSERT_EQ(proxy.received().size(), 1u);
    const std::string got = proxy.received()[0];
    EXPECT_EQ(got.rfind("POST http://plx.invalid:8080/plx/XmlService HTTP/1.1\r\n", 0), 0u) << got;
    // "a user:p@ss"
    EXPECT_NE(got.find("Proxy-Authorization: Basic YSB1c2VyOnBAc3M=\r\n"), std::string::npos)
        << got;
    EXPECT_NE(got.find("<R/>"), std::string::npos);
}

TEST_F(ProxyConnectionTest, DefaultPortIsLeftOutOfTheAbsoluteForm) {
    LoopbackServer proxy(plxtest::reply(kOk));
    ASSERT_EQ(
        run<PLX::HTTPURLConnection>("http://plx.invalid/x", viaProxy(proxyAt(proxy.port()))).first,
        "");
    EXPECT_EQ(proxy.received()[0].rfind("POST http://plx.invalid/x HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(proxy.received()[0].find("Proxy-Authorization"), std::string::npos);
}

TEST_F(ProxyConnectionTest, ConnectRequestCarriesHostAndCredentials) {
    LoopbackServer proxy(plxtest::reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    run<PLX::HTTPSURLConnection>("https://localhost:8443/x",
                                 viaProxy(proxyAt(proxy.port(), "u:p@")));
    ASSERT_EQ(proxy.received().size(), 1u);
    EXPECT_EQ(proxy.received()[0],
              "CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\n"
              "Proxy-Authorization: Basic dTpw\r\nUser-Agent: PLX Client\r\n\r\n");
}

struct ScriptedCase {
    const char* name;
    Script script;
    const char* step;    // where the exchange fails
    const char* detail;  // part of the failure detail
};

TEST_F(ProxyConnectionTest, ScriptedProxyFailuresOfATunnel) {
    const ScriptedCase cases[] = {
        {"407",
         plxtest::reply("HTTP/1.1 407 Proxy Authentication Required\r\n"
                        "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n"),
         "connect", "refused CONNECT localhost:9: HTTP/1.1 407 Proxy Authentication Required"},
        {"403 with a body",
         plxtest::reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope\n"), "connect",
         "refused CONNECT localhost:9: HTTP/1.1 403 Forbidden"},
        {"closes after CONNECT", Script().readRequest().close(), "connect",
         "closed the connection before answering CONNECT localhost:9"},
        {"silent after CONNECT", Script().readRequest().sleep(20s).close(), "connect",
         "did not answer CONNECT localhost:9 in time"},
        {"2xx with a body",
         plxtest::reply("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"), "connect",
         "proxy 127.0.0.1:"},
        {"control characters in the status line",
         plxtest::reply("HTTP/1.1 502 \x1b[31mBad\x7f\r\n\r\n"), "connect", "502 ?[31mBad?"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const ScriptedCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": " + c.name);
        LoopbackServer proxy(c.script);
        const auto start = std::chrono::steady_clock::now();
        const auto [failed, detail] = run<PLX::HTTPSURLConnection>(
            "https://localhost:9/x", viaProxy(proxyAt(proxy.port()), 1));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        EXPECT_EQ(failed, c.step);
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
        EXPECT_EQ(detail.rfind("proxy 127.0.0.1:" + std::to_string(proxy.port()), 0), 0u) << detail;
    }
}

TEST_F(ProxyConnectionTest, UnreachableProxyIsNamed) {
    const std::string at = proxyAt(plxtest::refusedPort());
    for (const char* url : {"http://localhost:9/x", "https://localhost:9/x"}) {
        SCOPED_TRACE(url);
        const auto [failed, detail] = url[4] == 's'
                                          ? run<PLX::HTTPSURLConnection>(url, viaProxy(at))
                                          : run<PLX::HTTPURLConnection>(url, viaProxy(at));
        EXPECT_EQ(failed, "connect");
        EXPECT_EQ(detail.rfind("proxy 127.0.0.1:", 0), 0u) << detail;
        EXPECT_NE(detail.find("could not be reached"), std::string::npos) << detail;
    }
}

TEST_F(ProxyConnectionTest, TinyproxyRefusalsAndTheTargetCertificate) {
    if (!plxtest::Tinyproxy::available()) {
        GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)";
    }
    plxtest::Tinyproxy proxy("plxuser", "s3cret");
    LoopbackServer server(plxtest::reply(kOk), LoopbackServer::Mode::Tls,
                          &plxtest::TestPki::instance().otherHost());
    const std::string target = "https://localhost:" + std::to_string(server.port()) + "/x";
    const auto [noneStep, none] = run<PLX::HTTPSURLConnection>(target, viaProxy(proxy.url()));
    EXPECT_EQ(noneStep, "connect");
    EXPECT_NE(none.find("407"), std::string::npos) << none;
    EXPECT_NE(none.find("asks for credentials"), std::string::npos) << none;
    const auto [wrongStep, wrong] =
        run<PLX::HTTPSURLConnection>(target, viaProxy(proxy.url("plxuser", "guess")));
    EXPECT_EQ(wrongStep, "connect");
    EXPECT_NE(wrong.find("credentials were refused"), std::string::npos) << wrong;
    EXPECT_EQ(wrong.find("guess"), std::string::npos) << wrong;
    // Through the tunnel, the certificate must be the target's: this one names other.example.
    const auto [certStep, cert] =
        run<PLX::HTTPSURLConnection>(target, viaProxy(proxy.url("plxuser", "s3cret")));
    EXPECT_EQ(certStep, "connect");
    EXPECT_EQ(cert.rfind("through proxy 127.0.0.1:", 0), 0u) << cert;
}

}  // namespace
