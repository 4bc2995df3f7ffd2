// The lines of a head as the exchange trace shows them: prefixed, control characters
// replaced, the values of secrets masked. The one-pass readings of a head's usual forms (status
// line, field lines, the blank line) against the plain readings of any text.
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

namespace {

// The status line as read word by word, the reading readStatusLine gives in one pass.
PLX::http::StatusLine statusLineWordByWord(std::string_view head) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    PLX::http::StatusLine status;
    const std::size_t n = head.size();
    std::size_t i = 0;
    while (i < n && space(head[i])) {
        ++i;
    }
    if (i == n) {
        status.headersStart = n;
        return status;
    }
    const std::size_t versionStart = i;
    while (i < n && !space(head[i])) {
        ++i;
    }
    status.version = head.substr(versionStart, i - versionStart);
    const std::size_t lineFeed = head.find('\n', versionStart);
    status.headersStart = lineFeed == std::string_view::npos ? n : lineFeed + 1;
    const std::string_view line = head.substr(versionStart, status.headersStart - versionStart);
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !digit(line[7]) || line[8] != ' ' ||
        !digit(line[9]) || !digit(line[10]) || !digit(line[11])) {
        return status;
    }
    if (line.size() > 12 && line[12] != ' ' && line[12] != '\r' && line[12] != '\n') {
        return status;
    }
    status.http = true;
    status.code = static_cast<std::uint32_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 +
                                             (line[11] - '0'));
    i = versionStart + 12;
    while (i < n && head[i] != '\n' && space(head[i])) {
        ++i;
    }
    const std::size_t reasonStart = i;
    while (i < n && !space(head[i])) {
        ++i;
    }
    status.reason = head.substr(reasonStart, i - reasonStart);
    return status;
}

std::string describe(const PLX::http::StatusLine& s) {
    return std::string(s.http ? "http" : "-") + "|" + std::string(s.version.value_or("(none)")) +
           "|" + (s.code ? std::to_string(*s.code) : "-") + "|" +
           std::string(s.reason.value_or("(none)")) + "|" + std::to_string(s.headersStart);
}

// Every text over alphabet of up to maxLength characters, to f.
template <typename F>
void forEachText(std::string_view alphabet, std::size_t maxLength, F&& f) {
    std::string text;
    const auto grow = [&](const auto& self) -> void {
        f(text);
        if (text.size() == maxLength) {
            return;
        }
        for (const char c : alphabet) {
            text.push_back(c);
            self(self);
            text.pop_back();
        }
    };
    grow(grow);
}

// Texts of up to 100 characters drawn from alphabet, the same ones each run.
std::vector<std::string> drawnTexts(std::string_view alphabet, std::size_t count) {
    std::vector<std::string> texts;
    std::uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    for (std::size_t i = 0; i < count; ++i) {
        std::string text(next() % 101, ' ');
        for (char& c : text) {
            c = alphabet[next() % alphabet.size()];
        }
        texts.push_back(text);
    }
    return texts;
}

// The fields forEachField gives, and those of the walk that reads every line in full.
std::string fieldsOf(std::string_view lines, bool inFull) {
    std::string out;
    const auto add = [&](std::string_view name, std::string_view value) {
        out.append(name).append("=").append(value).append("|");
    };
    if (inFull) {
        PLX::http::detail::forEachFieldFrom(lines, 0, add);
    } else {
        PLX::http::forEachField(lines, add);
    }
    return out;
}

}  // namespace

// The status line's usual form, read in one pass, reads as the words of any line do.
TEST(HttpSyntaxTest, StatusLinesReadInOnePassAsWordByWord) {
    for (const std::string start :
         {"HTTP/1.1 200", "HTTP/1.0 404", "HTTP/1.1 20", "HTTP/1.1 2000", " HTTP/1.1 200",
          "HTTP/1.x 200", "HTTP/2.0 200", "HTTP/1.1\t200", "HTTP/1.1 2x0"}) {
        forEachText(" \t\r\n\vOK", 5, [&](const std::string& rest) {
            const std::string head = start + rest + "\r\nA: b";
            for (const std::string_view text :
                 {std::string_view(head),
                  std::string_view(head).substr(0, start.size() + rest.size())}) {
                EXPECT_EQ(describe(PLX::http::readStatusLine(text)),
                          describe(statusLineWordByWord(text)))
                    << "'" << text << "'";
            }
        });
    }
}

// Field lines read in one pass (the usual ones) give what the walk reading each line in
// full gives, whatever the lines hold.
TEST(HttpSyntaxTest, FieldLinesReadInOnePassAsInFull) {
    forEachText("a: \t\r\n", 7, [](const std::string& lines) {
        EXPECT_EQ(fieldsOf(lines, false), fieldsOf(lines, true)) << "'" << lines << "'";
    });
    for (const std::string& lines :
         drawnTexts("abcdefghijklmnopqrstuvwxyzABC-:::    \t\r\r\n\n\n\x01\x80", 3000)) {
        EXPECT_EQ(fieldsOf(lines, false), fieldsOf(lines, true)) << "'" << lines << "'";
    }
}

// The blank line that ends a head is the one a plain search finds, from any place.
TEST(HttpSyntaxTest, BlankLineFoundAsByASearch) {
    const auto check = [](std::string_view text) {
        for (std::size_t from = 0; from <= text.size() + 1; ++from) {
            EXPECT_EQ(PLX::http::findBlankLine(text, from), text.find("\r\n\r\n", from))
                << "'" << text << "' from " << from;
        }
    };
    forEachText("\r\na", 9, check);
    for (const std::string& text : drawnTexts("\r\r\r\n\n\nab", 2000)) {
        check(text);
    }
}
