// The lines of a head as the exchange trace shows them: prefixed, control characters
// replaced, the values of secrets masked.
#include "transport/HttpSyntax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HttpSyntaxTest, TraceHeadLineMasksCookiesAndCredentials) {
    struct Case {
        std::string line;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"POST /plx/XmlService HTTP/1.1", "> POST /plx/XmlService HTTP/1.1"},
        {"Host: 127.0.0.1:8080", "> Host: 127.0.0.1:8080"},
        {"cookie: PLXSESSION=abc", "> cookie: PLXSESSION=********"},
        // Every pair of a Cookie line.
        {"Cookie: a=1; b=2", "> Cookie: a=********; b=********"},
        {"COOKIE: flag", "> COOKIE: flag"},
        // Only the value of a Set-Cookie line; its attributes stay.
        {"Set-Cookie: PLXSESSION=abc; Path=/; HttpOnly",
         "> Set-Cookie: PLXSESSION=********; Path=/; HttpOnly"},
        {"set-cookie: id=x=y; Max-Age=0", "> set-cookie: id=********; Max-Age=0"},
        {"Proxy-Authorization: Basic dXNlcjpwdw==", "> Proxy-Authorization: Basic ********"},
        {"Authorization:   Bearer token", "> Authorization: Bearer ********"},
        {"Authorization: token", "> Authorization: ********"},
        // A name that only begins like one keeps its value.
        {"Cookie-Policy: strict", "> Cookie-Policy: strict"},
        {"X-Note: a\x01"
         "b\x7f"
         "c\td",
         "> X-Note: a?b?c\td"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PLX::http::traceHeadLine("> ", c.line), c.shown) << c.line;
    }
    EXPECT_EQ(PLX::http::traceHeadLine("< ", "HTTP/1.1 200 OK"), "< HTTP/1.1 200 OK");
}

TEST(HttpSyntaxTest, TraceLinesEndAtTheBlankLine) {
    std::vector<std::string> lines;
    PLX::http::forEachTraceLine("< ",
                                "HTTP/1.1 200 OK\r\nSet-Cookie: s=v\r\nContent-Length: 2\r\n\r\nok",
                                [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{"< HTTP/1.1 200 OK", "< Set-Cookie: s=********",
                                               "< Content-Length: 2"}));
    lines.clear();
    PLX::http::forEachTraceLine("> ", "GET / HTTP/1.1\nHost: x",
                                [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{"> GET / HTTP/1.1", "> Host: x"}));
    lines.clear();
    PLX::http::forEachTraceLine("> ", "", [&](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(lines.empty());
}

}  // namespace
