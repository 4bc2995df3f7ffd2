#include "tests/support/ScopedEnvironment.h"
#include "transport/ProxyRoute.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "transport/ConnectionSettings.h"
#include "transport/URL.h"

namespace {

using PLX::ProxyRoute;

struct ParseCase {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* authorization;
};

TEST(ProxyRouteTest, ParsesProxyAddresses) {
    const ParseCase cases[] = {
        {"http://proxy.example:3128", true, "proxy.example", 3128, ""},
        {"http://proxy.example:3128/", true, "proxy.example", 3128, ""},
        {"HTTP://proxy.example", true, "proxy.example", 1080, ""},
        {"proxy.example:8080", true, "proxy.example", 8080, ""},
        {"http://[::1]:3128", true, "::1", 3128, ""},
        {"http://[::1]", true, "::1", 1080, ""},
        // "user:password" and "a b:p@ss" (percent-decoded) in Basic form.
        {"http://user:password@127.0.0.1:3128", true, "127.0.0.1", 3128,
         "Basic dXNlcjpwYXNzd29yZA=="},
        {"http://a%20b:p%40ss@h:1", true, "h", 1, "Basic YSBiOnBAc3M="},
        {"http://user@h:1", true, "h", 1, "Basic dXNlcjo="},
        {"https://proxy.example:3128", false, "", 0, ""},
        {"socks5://proxy.example:1080", false, "", 0, ""},
        {"http://:3128", false, "", 0, ""},
        {"http://h:0", false, "", 0, ""},
        {"http://h:65536", false, "", 0, ""},
        {"http://h:", false, "", 0, ""},
        {"http://h:80x", false, "", 0, ""},
        {"http://h:80/path", false, "", 0, ""},
        {"http://h\r\nX-Injected: 1", false, "", 0, ""},
        {"http://h w:80", false, "", 0, ""},
        {"http://u:%zz@h:80", false, "", 0, ""},
        {"http://u:%4@h:80", false, "", 0, ""},
        {"http://[::1", false, "", 0, ""},
        {"http://[::1]x", false, "", 0, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const ParseCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": " + c.text);
        ProxyRoute r;
        std::string why;
        ASSERT_EQ(r.parse(c.text, &why), c.ok) << why;
        if (!c.ok) {
            EXPECT_EQ(why.rfind("proxy: ", 0), 0u) << why;
            EXPECT_EQ(why.find("%zz"), std::string::npos);
            EXPECT_FALSE(r.active());
            continue;
        }
        EXPECT_EQ(r.hostRef(), c.host);
        EXPECT_EQ(r.getPort(), c.port);
        EXPECT_EQ(r.authorization(), c.authorization);
        EXPECT_EQ(r.describe().find("password"), std::string::npos);
    }
}

TEST(ProxyRouteTest, EmptyAddressIsNoProxy) {
    ProxyRoute r;
    EXPECT_TRUE(r.parse(""));
    EXPECT_FALSE(r.active());
    EXPECT_TRUE(r.usable());
}

TEST(ProxyRouteTest, DescribeShowsHostAndPortOnly) {
    ProxyRoute r;
    ASSERT_TRUE(r.parse("http://user:secret@[::1]:3128"));
    EXPECT_EQ(r.describe(), "proxy [::1]:3128");
    ASSERT_TRUE(r.parse("http://user:secret@127.0.0.1:8080"));
    EXPECT_EQ(r.describe(), "proxy 127.0.0.1:8080");
}

struct BypassCase {
    const char* list;
    const char* host;
    bool bypass;
};

TEST(ProxyRouteTest, NoProxyList) {
    const BypassCase cases[] = {
        {"", "example.com", false},
        {"*", "anything.example", true},
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {"example.com", "EXAMPLE.COM.", true},
        {"example.com", "badexample.com", false},
        {".example.com", "www.example.com", true},
        {".example.com", "example.com", true},
        {".example.com", "example.org", false},
        {"a.test, example.com ,b.test", "www.example.com", true},
        {"a.test,,b.test", "c.test", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"0:0::1", "::1", true},
        {"localhost", "127.0.0.1", false},
        {"*.example.com", "www.example.com", false},
        // Addresses match as addresses or CIDR ranges only, never by the end of their text.
        {".0.0.1", "127.0.0.1", false},
        {"0.0.1", "127.0.0.1", false},
        {"7.0.0.1", "127.0.0.1", false},
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"127.0.0.1/32", "127.0.0.1", true},
        {"127.0.0.0/31", "127.0.0.1", true},
        {"127.0.0.0/32", "127.0.0.1", false},
        {"0.0.0.0/0", "192.0.2.1", true},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/", "10.0.0.1", false},
        {"10.0.0.0/x", "10.0.0.1", false},
        {"::1/128", "::1", true},
        {"[::1]/128", "::1", true},
        {"2001:db8::/32", "2001:db8:1::5", true},
        {"2001:db8::/33", "2001:db8:8000::5", false},
        {"::/0", "127.0.0.1", false},
        {"10.0.0.0/8", "ten.example", false},
        {"example.com/8", "example.com", false},
        {"fe80::1", "fe80::1%lo", true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const BypassCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": '" + c.list + "' / " + c.host);
        EXPECT_EQ(ProxyRoute::bypasses(c.list, c.host), c.bypass);
    }
}

// Sets or clears the proxy variables for one test and puts them back afterwards.
class ProxyEnvironment : public ::testing::Test {
  protected:
    plxtest::ScopedEnvironment environment = plxtest::ScopedEnvironment::withoutProxyVariables();
    static ProxyRoute route(const char* url, const PLX::ConnectionSettings& s = {}) {
        return ProxyRoute::select(PLX::URL(url), s);
    }
};

TEST_F(ProxyEnvironment, VariablesByScheme) {
    setenv("http_proxy", "http://plain.proxy:1", 1);
    setenv("HTTPS_PROXY", "http://tls.proxy:2", 1);
    EXPECT_EQ(route("http://server/x").hostRef(), "plain.proxy");
    EXPECT_EQ(route("https://server/x").hostRef(), "tls.proxy");
    setenv("https_proxy", "http://lower.proxy:3", 1);
    EXPECT_EQ(route("https://server/x").hostRef(), "lower.proxy");
}

TEST_F(ProxyEnvironment, UpperCaseHttpProxyIsIgnored) {
    setenv("HTTP_PROXY", "http://from.a.request.header:1", 1);
    EXPECT_FALSE(route("http://server/x").active());
}

TEST_F(ProxyEnvironment, NoProxyVariables) {
    setenv("http_proxy", "http://plain.proxy:1", 1);
    setenv("NO_PROXY", "server", 1);
    EXPECT_FALSE(route("http://server/x").active());
    setenv("no_proxy", "other", 1);  // the lower-case form wins
    EXPECT_TRUE(route("http://server/x").active());
}

TEST_F(ProxyEnvironment, SettingsWinOverTheEnvironment) {
    setenv("http_proxy", "http://env.proxy:1", 1);
    setenv("no_proxy", "*", 1);
    PLX::ConnectionSettings s;
    ASSERT_TRUE(s.set("noproxy", ""));
    EXPECT_EQ(route("http://server/x", s).hostRef(), "env.proxy");
    ASSERT_TRUE(s.set("proxy", "http://set.proxy:9"));
    EXPECT_EQ(route("http://server/x", s).hostRef(), "set.proxy");
    ASSERT_TRUE(s.set("proxy", ""));
    EXPECT_FALSE(route("http://server/x", s).active());
}

TEST_F(ProxyEnvironment, UnreadableVariableFailsInsteadOfGoingDirect) {
    setenv("http_proxy", "ftp://proxy:21", 1);
    const ProxyRoute r = route("http://server/x");
    EXPECT_FALSE(r.usable());
    EXPECT_EQ(r.error().rfind("http_proxy: ", 0), 0u) << r.error();
}

TEST(ProxyRouteSettingsTest, BadProxyValueIsRefusedWithReason) {
    PLX::ConnectionSettings s;
    std::string why;
    EXPECT_FALSE(s.set("proxy", "https://p:1", &why));
    EXPECT_NE(why.find("proxy"), std::string::npos);
    EXPECT_FALSE(s.proxySet);
    EXPECT_TRUE(s.set("proxy", "http://u:p@p:1"));
    EXPECT_EQ(s.get("proxy"), "http://u:p@p:1");
}

}  // namespace
