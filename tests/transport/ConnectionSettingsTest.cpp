/*
 * Checks how settings given as text by name are stored, read back and compared. set() takes a name
 * and a value and reports whether it took them, get() gives the current value back as text, and
 * sameRoute() tells whether two sets of settings could share a kept connection. The tests build
 * their own default settings and share no state, so they can run in any order. Most expectations
 * rest on the defaults the first test pins: a changed default also changes what the refused rows
 * of the value table must show.
 */
#include "transport/ConnectionSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using PLX::ConnectionSettings;

// Reads defaults both from the fields and through get(), so the stored value and its text form are
// pinned together. The reply limit, for example, is 1073741824 bytes (1024 * 1024 * 1024) in the
// field and the same digits as text, while a false keepAlive reads as "0".
TEST(ConnectionSettingsTest, DefaultsAreTheLibrarysBehaviourWithoutSettings) {
    ConnectionSettings s;
    EXPECT_EQ(s.timeoutSeconds, 30);
    EXPECT_EQ(s.connectTimeoutSeconds, 30);
    EXPECT_EQ(s.caFile, "");
    EXPECT_EQ(s.caPath, "");
    EXPECT_EQ(s.certFile, "");
    EXPECT_EQ(s.keyFile, "");
    EXPECT_EQ(s.ipFamily, ConnectionSettings::IpFamily::Any);
    EXPECT_EQ(s.maxTimeSeconds, 0);
    EXPECT_EQ(s.maxReplySize, 1073741824u);
    EXPECT_EQ(s.tlsMin, ConnectionSettings::TlsVersion::V1_2);
    EXPECT_EQ(s.ciphers, "");
    // The vectors are compared element by element, so order counts as well as content: a setting
    // added, renamed or moved in names() needs the same change here.
    const std::vector<std::string> expected = {"timeout",
                                               "connect-timeout",
                                               "cacert",
                                               "capath",
                                               "cert",
                                               "key",
                                               "tls-min",
                                               "ciphers",
                                               "ip",
                                               "max-time",
                                               "max-reply-size",
                                               "proxy",
                                               "noproxy",
                                               "keep-alive",
                                               "keep-alive-idle"};
    std::vector<std::string> names;
    for (const auto& n : ConnectionSettings::names()) {
        names.push_back(n.name);
        EXPECT_NE(std::string(n.help), "") << n.name;
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(s.get("max-reply-size"), "1073741824");
    EXPECT_EQ(s.get("ip"), "any");
    EXPECT_EQ(s.get("cacert"), "");
    EXPECT_EQ(s.get("tls-min"), "1.2");
    EXPECT_EQ(s.get("ciphers"), "");
    EXPECT_FALSE(s.keepAlive);
    EXPECT_EQ(s.get("keep-alive"), "0");
    EXPECT_EQ(s.get("keep-alive-idle"), "25");
}

// Runs each row on its own and checks three things: whether set() took the value, what get() shows
// afterwards, and what became of the reason string.
TEST(ConnectionSettingsTest, ValuesTakenAndRefused) {
    struct Case {
        const char* name;
        const char* value;
        bool taken;
        const char* shown;  // get(name) afterwards
    };
    // Rows sit on both sides of each numeric limit: 3599 is taken and 3600 refused for the
    // time-outs, 86400 and 86401 do the same for max-time, and 18446744073709551615 is the largest
    // 64-bit value. Zero is refused for the time-outs but taken for max-time and max-reply-size.
    // Names with underscores reach the same setting as those with hyphens.
    const Case cases[] = {
        {"timeout", "1", true, "1"},
        {"timeout", "3599", true, "3599"},
        {"timeout", "0", false, "30"},
        {"timeout", "3600", false, "30"},
        {"timeout", "-5", false, "30"},
        {"timeout", "+5", false, "30"},
        {"timeout", " 5", false, "30"},
        {"timeout", "5s", false, "30"},
        {"timeout", "", false, "30"},
        {"timeout", "99999999999999999999999", false, "30"},
        {"connect-timeout", "2", true, "2"},
        {"connect_timeout", "7", true, "7"},
        {"connect-timeout", "0", false, "30"},
        {"cacert", "/etc/ca.pem", true, "/etc/ca.pem"},
        {"capath", "/etc/certs", true, "/etc/certs"},
        {"cert", "client.pem", true, "client.pem"},
        {"key", "client.key", true, "client.key"},
        {"ip", "4", true, "4"},
        {"ip", "6", true, "6"},
        {"ip", "any", true, "any"},
        {"ip", "ipv4", false, "any"},
        {"ip", "", false, "any"},
        {"max-time", "0", true, "0"},
        {"max-time", "86400", true, "86400"},
        {"max-time", "86401", false, "0"},
        {"max_time", "3", true, "3"},
        {"max-reply-size", "0", true, "0"},
        {"max-reply-size", "18446744073709551615", true, "18446744073709551615"},
        {"max-reply-size", "18446744073709551616", false, "1073741824"},
        {"max-reply-size", "1G", false, "1073741824"},
        {"tls-min", "1.3", true, "1.3"},
        {"tls_min", "1.2", true, "1.2"},
        {"tls-min", "1.1", false, "1.2"},
        {"tls-min", "1.0", false, "1.2"},
        {"tls-min", "1.3 ", false, "1.2"},
        {"tls-min", "", false, "1.2"},
        {"ciphers", "ECDHE+AESGCM:ECDHE+CHACHA20", true, "ECDHE+AESGCM:ECDHE+CHACHA20"},
        {"ciphers", "ECDHE-RSA-AES256-SHA384", true, "ECDHE-RSA-AES256-SHA384"},
        {"ciphers", "DEFAULT:@SECLEVEL=0", true, "DEFAULT:@SECLEVEL=0"},
        {"ciphers", "", true, ""},
        {"ciphers", "NO-SUCH-CIPHER", false, ""},
        // Suites OpenSSL knows, none of which security level 2 leaves.
        {"ciphers", "eNULL", false, ""},
        {"ciphers", "aNULL", false, ""},
        {"keep-alive", "1", true, "1"},
        {"keep_alive", "0", true, "0"},
        {"keep-alive", "2", false, "0"},
        {"keep-alive", "yes", false, "0"},
        {"keep-alive", "", false, "0"},
        {"keep-alive-idle", "1", true, "1"},
        {"keep_alive_idle", "3599", true, "3599"},
        {"keep-alive-idle", "0", false, "25"},
        {"keep-alive-idle", "3600", false, "25"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Fresh settings for each row, so a refused value must leave the default showing:
        // "timeout" with "3600" still reads "30".
        ConnectionSettings s;
        // A marker that shows whether set() wrote a reason; a value that is taken must leave the
        // string alone.
        std::string why = "untouched";
        EXPECT_EQ(s.set(cases[i].name, cases[i].value, &why), cases[i].taken) << "case " << i;
        EXPECT_EQ(s.get(cases[i].name), cases[i].shown) << "case " << i;
        if (cases[i].taken) {
            EXPECT_EQ(why, "untouched") << "case " << i;
        } else {
            // The reason names the setting as the vocabulary spells it and shows the value.
            std::string canonical = cases[i].name;
            // A refused "tls_min" would have to be reported as "tls-min".
            for (char& c : canonical) {
                c = c == '_' ? '-' : c;
            }
            // rfind with position 0 can match only at the start, so this is a prefix test. For
            // "timeout" and "5s" the reason must begin with "timeout: '5s'"; the wording after
            // that is free.
            EXPECT_EQ(why.rfind(canonical + ": '" + cases[i].value + "'", 0), 0u)
                << "case " << i << ": " << why;
        }
    }
}

// Names are case-sensitive, and get() answers an unknown name with an empty string, which is also
// what an unset path gives, so its result alone can't tell the two apart.
TEST(ConnectionSettingsTest, UnknownNamesAndEmptyPathsBackToDefault) {
    ConnectionSettings s;
    std::string why;
    EXPECT_FALSE(s.set("Timeout", "5", &why));
    EXPECT_EQ(why, "unknown setting 'Timeout'");
    EXPECT_FALSE(s.set("", "5", &why));
    EXPECT_FALSE(s.set("proxy-user", "x", nullptr));  // no reason wanted: no crash
    EXPECT_EQ(s.get("nothing"), "");
    // A path is stored first so that the empty value has something to clear.
    ASSERT_TRUE(s.set("cacert", "a.pem"));
    ASSERT_TRUE(s.set("cacert", ""));
    EXPECT_EQ(s.caFile, "");
}

// What a kept connection depends on: the address family, the proxy choice and the TLS trust
// and identity; not the time-outs, bounds or keep-alive settings.
TEST(ConnectionSettingsTest, SameRouteComparesWhatAConnectionDependsOn) {
    // Each value differs from what default settings hold; a row repeating a default would prove
    // nothing where sameRoute is true. An empty "proxy" still counts as a change: setting it
    // explicitly is not the same as never setting it.
    const struct {
        const char* name;
        const char* value;
        bool sameRoute;
    } cases[] = {
        {"timeout", "5", true},
        {"connect-timeout", "5", true},
        {"max-time", "9", true},
        {"max-reply-size", "100", true},
        {"keep-alive", "1", true},
        {"keep-alive-idle", "3", true},
        {"ip", "4", false},
        {"proxy", "", false},
        {"noproxy", "*", false},
        {"cacert", "ca.pem", false},
        {"capath", "/etc/ssl", false},
        {"cert", "c.pem", false},
        {"key", "k.pem", false},
        {"tls-min", "1.3", false},
        {"ciphers", "ECDHE+AESGCM", false},
    };
    // One side stays at its defaults and the other changes a single setting, so a wrong answer
    // points to that setting. Both directions are asked because the comparison has to be
    // symmetric.
    for (const auto& c : cases) {
        ConnectionSettings a;
        ConnectionSettings b;
        ASSERT_TRUE(b.set(c.name, c.value)) << c.name;
        EXPECT_EQ(a.sameRoute(b), c.sameRoute) << c.name;
        EXPECT_EQ(b.sameRoute(a), c.sameRoute) << c.name;
    }
}
