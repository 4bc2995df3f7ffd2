/*
 * Checks how a URL object splits an address text into kind, scheme, host, port and path, and that
 * the text itself is handed back unchanged. Tables of texts with their expected parts run through
 * one shared checker, which builds a URL from each text and compares it part by part. Single
 * checks cover the host form used in a header and the local address. Many rows hold malformed
 * texts whose results are fixed here too, so a parser change that alters them changes behaviour
 * others may rely on.
 */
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
        {"http://srv:0/x", URL::Http, "HTTP", "srv", 80, "x"},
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
        {"http://[::1]:0/p", URL::Http, "HTTP", "::1", 80, "p"},
        // Brackets around something else, or not closed in the host part: the rule for names.
        {"http://[srv]:81/p", URL::Http, "HTTP", "[srv]", 81, "p"},
        {"http://[::1/x]:81", URL::Http, "HTTP", "[", 80, "x]:81"},
        {"http://[fe80::1%25eth0]:81/", URL::Http, "HTTP", "[fe80", 80, ""},
        {"http://[]:81/", URL::Http, "HTTP", "[]", 81, ""},
        {"ftp://[::1]:21/x", URL::Other, "ftp", "::1", 21, "x"},
    });
    // The header form puts the brackets back around an IPv6 address and leaves the port out, even
    // one that is not the default.
    EXPECT_EQ(URL("http://[::1]:8080/").hostForHeader(), "[::1]");
    EXPECT_EQ(URL("http://srv:8080/").hostForHeader(), "srv");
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

// The port is cut toward zero, so -21.9 gives -21 and -0.9 gives 0, which means the default for
// Http. Values outside the range must not wrap around: 4294967376 is 2^32 + 80 and would turn into
// 80, but the ftp row expects 0.
TEST(URLTest, PortTextIsReadAsTruncatedNumberWithinTheSigned32BitRange) {
    expectCases({
        {"http://srv:65535/x", URL::Http, "HTTP", "srv", 65535, "x"},
        // Kept as read; only its low 16 bits reach a socket address.
        {"http://srv:65616/x", URL::Http, "HTTP", "srv", 65616, "x"},
        {"http://srv:2147483647/x", URL::Http, "HTTP", "srv", 2147483647, "x"},
        {"http://srv:-2147483648/x", URL::Http, "HTTP", "srv", -2147483647 - 1, "x"},
        {"http://srv:-1/x", URL::Http, "HTTP", "srv", -1, "x"},
        // Outside the signed 32-bit range: 0, so the default applies.
        {"http://srv:2147483648/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:-2147483649/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"https://srv:99999999999999999999999/x", URL::Https, "HTTPS", "srv", 443, "x"},
        {"http://srv:1e400/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"ftp://srv:4294967376/x", URL::Other, "ftp", "srv", 0, "x"},
        {"ftp://srv:1e-400/x", URL::Other, "ftp", "srv", 0, "x"},
        // Number forms: leading white space, sign, fraction, exponent.
        {"http://srv: 8080/x", URL::Http, "HTTP", "srv", 8080, "x"},
        {"http://srv:+8080/x", URL::Http, "HTTP", "srv", 8080, "x"},
        {"http://srv:8.08e3/x", URL::Http, "HTTP", "srv", 8080, "x"},
        {"http://srv:808E+1/x", URL::Http, "HTTP", "srv", 8080, "x"},
        {"http://srv:.5e1/x", URL::Http, "HTTP", "srv", 5, "x"},
        {"http://srv:8080./x", URL::Http, "HTTP", "srv", 8080, "x"},
        {"http://srv:81e/x", URL::Http, "HTTP", "srv", 81, "x"},
        {"http://srv:81e+/x", URL::Http, "HTTP", "srv", 81, "x"},
        {"http://srv:8081abc/x", URL::Http, "HTTP", "srv", 8081, "x"},
        {"ftp://srv:-21.9/x", URL::Other, "ftp", "srv", -21, "x"},
        {"http://srv:-0.9/x", URL::Http, "HTTP", "srv", 80, "x"},
        // Only decimal numbers are read.
        {"http://srv:0x50/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:inf/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:nan/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:./x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:-/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:/x", URL::Http, "HTTP", "srv", 80, "x"},
        {"http://srv:", URL::Http, "HTTP", "srv", 80, ""},
    });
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
