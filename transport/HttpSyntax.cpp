/*
 * Takes apart the status line, header lines and chunk-size lines of an HTTP/1.1 response. The
 * words of the status line come back as views into the caller's text, which has to outlive them.
 * readStatusLine reports where the header lines begin, and readFraming expects the head from that
 * position on, since it does not skip a status line itself. Numbers sent by the peer saturate
 * rather than wrap round, so an oversized one cannot pass for a small one. The functions keep no
 * state between calls.
 */
#include "transport/HttpSyntax.h"

#include <algorithm>
#include <limits>

namespace PLX {
namespace http {

namespace {

// Chunk sizes are held in a signed 32-bit integer; larger sizes saturate at its maximum.
constexpr std::uint64_t kMaxChunkSize = std::numeric_limits<std::int32_t>::max();

// White space between the words of the status line (the C locale's isspace).
bool isWordSpace(char c) {
    // A fixed set rather than isspace, so the process locale has no say and a negative char is
    // harmless.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A decimal Content-Length value; nullopt when the text is not one. Very long numbers
// saturate, so they still exceed any body held in memory.
std::optional<std::uint64_t> readContentLength(std::string_view text) {
    // Without this check an empty text would fall through the loop and read as length 0.
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (!isDigit(c)) {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test comes before the multiplication, so the product cannot wrap. With value
        // 1844674407370955161, digit 5 gives exactly kMax and digit 6 saturates to it; once there,
        // value stays there.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

}  // namespace

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string_view trimBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Finds word at any position, not as a separate list item, so "gzip, chunked" contains "chunked".
// An empty word is found in every text.
bool containsIgnoreCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) {
        return false;
    }
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (equalsIgnoreCase(text.substr(i, word.size()), word)) {
            return true;
        }
    }
    return false;
}

StatusLine readStatusLine(std::string_view head) {
    StatusLine status;
    const std::size_t n = head.size();
    std::size_t i = 0;
    while (i < n && isWordSpace(head[i])) {
        ++i;
    }
    if (i == n) {
        status.headersStart = n;
        return status;
    }
    const std::size_t versionStart = i;
    while (i < n && !isWordSpace(head[i])) {
        ++i;
    }
    status.version = head.substr(versionStart, i - versionStart);

    // Stops at the line feed, which keeps the code and reason from being taken out of the next
    // line.
    auto skipLineSpace = [&]() {
        while (i < n && head[i] != '\n' && isWordSpace(head[i])) {
            ++i;
        }
    };
    skipLineSpace();
    // j looks ahead while i stays put, so a second word that is not a number leaves code and
    // reason unset. A leading "+" is accepted.
    std::size_t j = i;
    if (j < n && head[j] == '+') {
        ++j;
    }
    if (j < n && isDigit(head[j])) {
        std::uint64_t value = 0;
        while (j < n && isDigit(head[j])) {
            // Saturates: an absurd code is just not one that is accepted.
            value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(head[j] - '0'),
                                            std::numeric_limits<std::uint32_t>::max());
            ++j;
        }
        status.code = static_cast<std::uint32_t>(value);
        i = j;
        skipLineSpace();
        const std::size_t reasonStart = i;
        while (i < n && !isWordSpace(head[i])) {
            ++i;
        }
        // With nothing after the code, the reason is set but empty; it stays nullopt when there is
        // no code.
        status.reason = head.substr(reasonStart, i - reasonStart);
    }
    // Searched from i, because line feeds may precede the version. For "HTTP/1.1 200 OK\r\nA: b",
    // i is 15 after "OK", the line feed is at 16 and headersStart becomes 17.
    const std::size_t lineFeed = head.find('\n', i);
    status.headersStart = lineFeed == std::string_view::npos ? n : lineFeed + 1;
    return status;
}

Framing readFraming(std::string_view headerLines, bool requestChunked) {
    std::optional<std::string_view> transferEncoding;
    std::optional<std::string_view> contentLength;
    forEachHeader(headerLines, [&](std::string_view name, std::string_view value) {
        if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            transferEncoding = value;
        } else if (equalsIgnoreCase(name, "Content-Length")) {
            contentLength = value;
        }
    });
    Framing framing;
    // A Transfer-Encoding without "chunked" yields false even when requestChunked is true.
    framing.chunked =
        transferEncoding ? containsIgnoreCase(*transferEncoding, "chunked") : requestChunked;
    if (contentLength) {
        // An unreadable last Content-Length leaves none, even if an earlier one was a valid
        // number.
        framing.contentLength = readContentLength(*contentLength);
    }
    return framing;
}

std::optional<std::uint64_t> readChunkSize(std::string_view line) {
    // Otherwise a line such as ";x" would read as size 0, which in HTTP marks the last chunk.
    if (line.empty() || hexDigitValue(line.front()) < 0) {
        return std::nullopt;
    }
    // Accumulated unsigned and saturated, so a long run of hex digits cannot overflow.
    std::uint64_t size = 0;
    for (const char c : line) {
        const int digit = hexDigitValue(c);
        if (digit < 0) {
            break;
        }
        // "1a;x" gives 1 * 16 + 10 = 26 and stops at ";"; "80000000" is one above the limit and
        // gives 2147483647.
        size = std::min<std::uint64_t>(size * 16 + static_cast<unsigned>(digit), kMaxChunkSize);
    }
    return size;
}

std::string printableFirstLine(std::string_view head) {
    // Without a line end the search gives npos, the largest size, so the minimum is 200; substr
    // then stops at the end of a shorter head.
    std::string line(head.substr(0, std::min<std::size_t>(head.find_first_of("\r\n"), 200)));
    for (char& c : line) {
        // Compared unsigned: as a signed char, a byte from 0x80 up would be negative and be
        // replaced too.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            c = '?';
        }
    }
    return line;
}

}  // namespace http
}  // namespace PLX
