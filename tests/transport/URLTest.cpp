#include "transport/URL.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using PLX::URL;

// One address text and the parts expected from it. The port is the effective one, after the
// default for the kind has been applied, so it can differ from what the text says.
struct UrlCase {
    std::string text;
    URL::Kind kind;
    std::string scheme;
    std::string host;
    std::int32_t port;
    std::string path;
};

// The checks do not stop at the first mismatch, so one run reports each wrong part of each row;
// the index and the text in the message identify the row. hostRef and pathRef must agree with
// getHost and getPath.
void expectCases(const std::vector<UrlCase>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const UrlCase& c = cases[i];
        const URL url(c.text);
        EXPECT_EQ(url.getKind(), c.kind) << "case " << i << ": " << c.text;
        EXPECT_EQ(url.getScheme(), c.scheme) << "case " << i << ": " << c.text;
        EXPECT_EQ(url.getHost(), c.host) << "case " << i << ": " << c.text;
        EXPECT_EQ(url.getPort(), c.port) << "case " << i << ": " << c.text;
        EXPECT_EQ(url.getPath(), c.path) << "case " << i << ": " << c.text;
        EXPECT_EQ(url.getUrlText(), c.text) << "case " << i << ": the text is kept untrimmed";
        EXPECT_EQ(url.hostRef(), c.host) << "case " << i;
        EXPECT_EQ(url.pathRef(), c.path) << "case " << i;
    }
}

TEST(URLTest, AddressTable) {
    expectCases({
        {"http://srv/a/XmlService", URL::Http, "HTTP", "srv", 80, "a/XmlService"},
        {"https://srv:8443/a?x=1", URL::Https, "HTTPS", "srv", 8443, "a?x=1"},
        {"https://srv", URL::Https, "HTTPS", "srv", 443, ""},
        {"http://srv:abc/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:81.9/x", URL::Http, "HTTP", "srv", 81, "x"},
        {"ftp://srv:21/x", URL::Other, "ftp", "srv", 21, "x"},
        {"HTTP://srv/x", URL::Other, "HTTP", "srv", 0, "x"},
        {"http:/srv/x", URL::Http, "HTTP", "rv", 80, "x"},
        {"", URL::Other, "", "", 0, ""},
        {"http://10.0.0.7:8080/a/b/XmlService#frag", URL::Http, "HTTP", "10.0.0.7", 8080,
         "a/b/XmlService#frag"},
        {"https://srv:8443", URL::Https, "HTTPS", "srv", 8443, ""},
        {"http://srv/", URL::Http, "HTTP", "srv", 80, ""},
        {"http://srv:81:82/x", URL::Http, "HTTP", "srv", 81, "x"},
    });
}

TEST(URLTest, IPv6AddressesInBrackets) {
    expectCases({
        {"http://[::1]:8080/plx/XmlService", URL::Http, "HTTP", "::1", 8080, "plx/XmlService"},
        {"https://[2001:db8::1]/x", URL::Https, "HTTPS", "2001:db8::1", 443, "x"},
        {"http://[::1]/", URL::Http, "HTTP", "::1", 80, ""},
        {"http://[::1]", URL::Http, "HTTP", "::1", 80, ""},
        {"http://[::ffff:192.0.2.1]:81/p", URL::Http, "HTTP", "::ffff:192.0.2.1", 81, "p"},
        // No ":" right after the "]": no port.
        {"http://[::1]x:81/p", URL::Http, "HTTP", "::1", 80, "p"},
        // Brackets around something else, or not closed in the host part: the rule for names.
        {"http://[srv]:81/p", URL::Http, "HTTP", "[srv]", 81, "p"},
        {"http://[::1/x]:81", URL::Http, "HTTP", "[", 80, "x]:81"},
        // A zone, as written or percent-encoded (RFC 6874), stays with the address.
        {"http://[fe80::1%25eth0]:81/", URL::Http, "HTTP", "fe80::1%eth0", 81, ""},
        {"http://[fe80::1%eth0]/x", URL::Http, "HTTP", "fe80::1%eth0", 80, "x"},
        {"https://[::1%lo]:8443/x", URL::Https, "HTTPS", "::1%lo", 8443, "x"},
        {"http://[]:81/", URL::Http, "HTTP", "[]", 81, ""},
        {"ftp://[::1]:21/x", URL::Other, "ftp", "::1", 21, "x"},
    });
    EXPECT_EQ(URL("http://[::1]:8080/").hostForHeader(), "[::1]");
    EXPECT_EQ(URL("http://srv:8080/").hostForHeader(), "srv");
    // The zone names an interface of this machine: not for the Host header.
    EXPECT_EQ(URL("http://[fe80::1%25eth0]:8080/").hostForHeader(), "[fe80::1]");
    EXPECT_EQ(URL("http://[fe80::1%25eth0]:8080/").authority(), "[fe80::1]:8080");
}

// Blanks, tabs and line feeds are trimmed from both ends, and trimming stops at the first other
// character: in "a \r" the carriage return also protects the blank before it. An empty scheme ends
// the split at once. Otherwise "/srv/x" would lose "/sr" as the three skipped characters and give
// the host "v".
TEST(URLTest, TrimmingAndDegenerateTexts) {
    expectCases({
        {" \t\nhttp://srv/x \t\n", URL::Http, "HTTP", "srv", 80, "x"},
        // Carriage return is not trimmed: it stays at the end of the path.
        {"http://srv/x\r", URL::Http, "HTTP", "srv", 80, "x\r"},
        {"http://srv/x\r\n", URL::Http, "HTTP", "srv", 80, "x\r"},
        {"\thttps://srv:8443/a \r", URL::Https, "HTTPS", "srv", 8443, "a \r"},
        {" \t\n ", URL::Other, "", "", 0, ""},
        {"/srv/x", URL::Other, "", "", 0, ""},
        {":8080/x", URL::Other, "", "", 0, ""},
        // Texts too short for the three skipped characters leave nothing after the scheme.
        {"http", URL::Http, "HTTP", "", 80, ""},
        {"http:", URL::Http, "HTTP", "", 80, ""},
        {"http:/", URL::Http, "HTTP", "", 80, ""},
        {"http://", URL::Http, "HTTP", "", 80, ""},
        {"srv/x", URL::Other, "srv", "", 0, ""},
    });
}

TEST(URLTest, PortTextIsReadAsTruncatedNumber) {
    expectCases({
        {"http://srv:1/x", URL::Http, "HTTP", "srv", 1, "x"},
        {"http://srv:65535/x", URL::Http, "HTTP", "srv", 65535, "x"},
        {"http://srv:000080/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:00000000000000000000008080/x", URL::Http, "HTTP", "srv", 8080, "x"},
        // Number forms: leading white space, sign, fraction, exponent.
        {"http://srv: 8080/x", URL::Http, "HTTP", "srv", 8080, "x"},
        {"http://srv:+8080/x", URL::Http, "HTTP", "srv", 8080, "x"},
        {"http://srv:8.08e3/x", URL::Http, "HTTP", "srv", 8080, "x"},
        {"http://srv:808E+1/x", URL::Http, "HTTP", "srv", 8080, "x"},
        {"http://srv:.5e1/x", URL::Http, "HTTP", "srv", 5, "x"},
        {"http://srv:8080./x", URL::Http, "HTTP", "srv", 8080, "x"},
        {"http://srv:65535.9/x", URL::Http, "HTTP", "srv", 65535, "x"},
        {"http://srv:81e/x", URL::Http, "HTTP", "srv", 81, "x"},
        {"http://srv:81e+/x", URL::Http, "HTTP", "srv", 81, "x"},
        {"http://srv:8081abc/x", URL::Http, "HTTP", "srv", 8081, "x"},
        // Only decimal numbers are read; no number read gives the scheme's port.
        {"http://srv:inf/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:nan/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:./x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:-/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:", URL::Http, "HTTP", "srv", 80, ""},
    });
    for (const char* text :
         {"http://srv:8080/x", "http://srv/x", "https://[::1]/", "ftp://srv:21"}) {
        EXPECT_EQ(URL(text).problem(), text[0] == 'f' ? "unknown scheme 'ftp' (http or https)" : "")
            << text;
    }
}

TEST(URLTest, AddressesThatCannotBeUsedSayWhy) {
    struct Case {
        std::string text;
        std::string problem;
        std::string host;
    };
    const Case cases[] = {
        // A port out of range in any number of digits: no port at all, not the default.
        {"http://127.0.0.1:4294975592/x", "port 4294975592 is out of range (1..65535)",
         "127.0.0.1"},
        {"http://srv:0/x", "port 0 is out of range (1..65535)", "srv"},
        {"http://srv:00000/x", "port 00000 is out of range (1..65535)", "srv"},
        {"https://srv:65536/x", "port 65536 is out of range (1..65535)", "srv"},
        {"http://srv:65616/x", "port 65616 is out of range (1..65535)", "srv"},
        {"http://srv:-1/x", "port -1 is out of range (1..65535)", "srv"},
        {"http://srv:-0.9/x", "port -0.9 is out of range (1..65535)", "srv"},
        {"http://srv:0.5/x", "port 0.5 is out of range (1..65535)", "srv"},
        {"http://srv:0x50/x", "port 0 is out of range (1..65535)", "srv"},
        {"http://srv:2147483648/x", "port 2147483648 is out of range (1..65535)", "srv"},
        {"https://srv:99999999999999999999999/x",
         "port 99999999999999999999999 is out of range (1..65535)", "srv"},
        {"http://srv:1e400/x", "port 1e400 is out of range (1..65535)", "srv"},
        {"http://srv:1e-400/x", "port 1e-400 is out of range (1..65535)", "srv"},
        {"http://[::1]:0/p", "port 0 is out of range (1..65535)", "::1"},
        // Brackets that hold no IPv6 address, or are not closed.
        {"http://[srv]:81/p", "'[srv]' is not an IPv6 address", "[srv]"},
        {"http://[]:81/", "'[]' is not an IPv6 address", "[]"},
        {"http://[::1/x]:81", "unclosed '[' in the host", "["},
        {"http://[1.2.3.4%lo]/", "'[1.2.3.4%lo]' is not an IPv6 address", "[1.2.3.4%lo]"},
        // A zone that is empty or holds what no interface name holds.
        {"http://[fe80::1%]/", "bad zone '' in the IPv6 address [fe80::1%]", "[fe80"},
        {"http://[fe80::1%25]/", "bad zone '25' in the IPv6 address [fe80::1%25]", "[fe80"},
        {"http://[fe80::1%e%th0]/", "bad zone 'e%th0' in the IPv6 address [fe80::1%e%th0]",
         "[fe80"},
        // Control characters of the address do not reach the text.
        {"http://[fe80::1%a\r\nb]/", "bad zone 'a??b' in the IPv6 address [fe80::1%a??b]", "[fe80"},
        // Other schemes.
        {"ftp://srv:4294967376/x", "unknown scheme 'ftp' (http or https)", "srv"},
        {"HTTP://srv/x", "unknown scheme 'HTTP' (http or https)", "srv"},
        {"/srv/x", "no scheme in the address (http:// or https://)", ""},
        {"", "no scheme in the address (http:// or https://)", ""},
    };
    for (const Case& c : cases) {
        const URL url(c.text);
        EXPECT_EQ(url.problem(), c.problem) << c.text;
        EXPECT_EQ(url.getHost(), c.host) << c.text;
        if (c.problem.rfind("port ", 0) == 0) {
            EXPECT_EQ(url.getPort(), 0) << c.text;
        }
    }
}

// The local address is stored apart from the parsed parts, so setting it leaves the host as it
// was.
TEST(URLTest, LocalAddressIsEmptyUntilSet) {
    URL url("http://srv/x");
    EXPECT_EQ(url.getLocalAddress(), "");
    url.setLocalAddress("127.0.0.1");
    EXPECT_EQ(url.getLocalAddress(), "127.0.0.1");
    EXPECT_EQ(url.getHost(), "srv");
}

}  // namespace
