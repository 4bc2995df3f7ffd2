#include "transport/HttpSyntax.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace PLX {
namespace http {

namespace {

// White space between the words of the status line (the C locale's isspace), by a table: the
// reason's word is read a character at a time.
struct WordSpaces {
    bool at[256];
    constexpr WordSpaces() : at{} {
        for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
            at[static_cast<unsigned char>(c)] = true;
        }
    }
};
constexpr WordSpaces kWordSpaces{};

bool isWordSpace(char c) {
    return kWordSpaces.at[static_cast<unsigned char>(c)];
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
    std::uint64_t value = 0;
    // Too few digits to overflow: no saturation check per digit.
    if (text.size() <= kShortDecimalDigits) {
        return readShortDecimal(text, value) ? std::optional<std::uint64_t>(value) : std::nullopt;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (!isDigit(c)) {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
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
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (!text.empty() && !blank(text.front()) && !blank(text.back())) {
        return text;  // the usual value, with nothing around it
    }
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
    if (a == b) {
        return true;  // the usual spelling: one comparison, not one per character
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
    // The usual line, "HTTP/1.1 200 OK" from the first byte: the version and the code at
    // their fixed places, then the reason's word, read once to the end of the line.
    const char* const h = head.data();
    if (n > 12 && h[8] == ' ' && h[12] == ' ' && std::memcmp(h, "HTTP/1.", 7) == 0 &&
        isDigit(h[7]) && isDigit(h[9]) && isDigit(h[10]) && isDigit(h[11])) {
        status.http = true;
        status.version = std::string_view(h, 8);
        status.code =
            static_cast<std::uint32_t>((h[9] - '0') * 100 + (h[10] - '0') * 10 + (h[11] - '0'));
        std::size_t at = 13;
        while (at < n && h[at] != '\n' && isWordSpace(h[at])) {
            ++at;
        }
        const std::size_t reasonStart = at;
        while (at < n && !isWordSpace(h[at])) {
            ++at;
        }
        status.reason = std::string_view(h + reasonStart, at - reasonStart);
        // No line feed lies before the reason's end: the line ends at the next one.
        if (n - at >= 2 && h[at] == '\r' && h[at + 1] == '\n') {
            status.headersStart = at + 2;
        } else {
            const std::size_t lineFeed = head.find('\n', at);
            status.headersStart = lineFeed == std::string_view::npos ? n : lineFeed + 1;
        }
        return status;
    }
    std::size_t i = 0;
    while (i < n && isWordSpace(head[i])) {
        ++i;
    }
    if (i == n) {
        status.headersStart = n;
        return status;
    }
    const std::size_t versionStart = i;
    if (n - i > 8 && head[i + 8] == ' ' && head.compare(i, 7, "HTTP/1.") == 0 &&
        isDigit(head[i + 7])) {
        i += 8;  // the usual version, which holds no white space
    }
    while (i < n && !isWordSpace(head[i])) {
        ++i;
    }
    status.version = head.substr(versionStart, i - versionStart);
    const std::size_t lineFeed = head.find('\n', versionStart);
    status.headersStart = lineFeed == std::string_view::npos ? n : lineFeed + 1;

    // "HTTP/1.x 200", then a space or the end of the line.
    constexpr std::string_view kVersion = "HTTP/1.";
    const std::string_view line = head.substr(versionStart, status.headersStart - versionStart);
    if (line.size() < kVersion.size() + 5 || line.substr(0, kVersion.size()) != kVersion ||
        !isDigit(line[7]) || line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) ||
        !isDigit(line[11])) {
        return status;
    }
    if (line.size() > 12 && line[12] != ' ' && line[12] != '\r' && line[12] != '\n') {
        return status;
    }
    status.http = true;
    status.code = static_cast<std::uint32_t>((line[9] - '0') * 100 + (line[10] - '0') * 10 +
                                             (line[11] - '0'));
    i = versionStart + 12;
    while (i < n && head[i] != '\n' && isWordSpace(head[i])) {
        ++i;
    }
    const std::size_t reasonStart = i;
    while (i < n && !isWordSpace(head[i])) {
        ++i;
    }
    status.reason = head.substr(reasonStart, i - reasonStart);
    return status;
}

void FramingReader::framingField(std::string_view name, std::string_view value) {
    if (name.size() == 17 && equalsIgnoreCase(name, "Transfer-Encoding")) {
        if (!value.empty()) {
            namesChunked = containsIgnoreCase(value, "chunked");
        }
        return;
    }
    if (name.size() != 14 || !equalsIgnoreCase(name, "Content-Length") ||
        !framing.lengthProblem.empty()) {
        return;
    }
    // "42" or "42, 42": every element a plain decimal number, all the same.
    std::size_t from = 0;
    do {
        std::size_t comma = value.find(',', from);
        if (comma == std::string_view::npos) {
            comma = value.size();
        }
        const std::string_view element = trimBlanks(value.substr(from, comma - from));
        const std::optional<std::uint64_t> length = readContentLength(element);
        if (!length) {
            notDecimal(value);
            return;
        }
        if (lengthSeen && *length != *framing.contentLength) {
            differ(*length);
            return;
        }
        lengthSeen = true;
        framing.contentLength = length;
        from = comma + 1;
    } while (from <= value.size());
}

void FramingReader::notDecimal(std::string_view value) {
    framing.lengthProblem =
        "Content-Length '" + printableFirstLine(value.substr(0, 64)) + "' is not a decimal number";
}

void FramingReader::differ(std::uint64_t length) {
    framing.lengthProblem =
        "Content-Length values differ: " + std::to_string(*framing.contentLength) + " and " +
        std::to_string(length);
}

Framing readFraming(std::string_view headerLines, bool requestChunked) {
    FramingReader reader;
    forEachField(headerLines,
                 [&](std::string_view name, std::string_view value) { reader.field(name, value); });
    return reader.result(requestChunked);
}

std::optional<std::uint64_t> readChunkSize(std::string_view line) {
    if (line.empty() || hexDigitValue(line.front()) < 0) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
        const int digit = hexDigitValue(line[i]);
        if (digit < 0) {
            break;
        }
        if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            return std::nullopt;  // beyond 64 bits
        }
        size = size * 16 + static_cast<unsigned>(digit);
    }
    // Blanks may come before an extension; nothing else may follow the digits.
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    if (i < line.size() && line[i] != ';') {
        return std::nullopt;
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

std::string traceHeadLine(std::string_view prefix, std::string_view line) {
    constexpr std::string_view kMask = "********";
    std::string out(prefix);
    const std::size_t colon = line.find(':');
    const std::string_view name =
        colon == std::string_view::npos ? std::string_view() : trimBlanks(line.substr(0, colon));
    std::string_view rest = colon == std::string_view::npos ? line : line.substr(colon + 1);
    if (equalsIgnoreCase(name, "Cookie") || equalsIgnoreCase(name, "Set-Cookie")) {
        // name=value pairs split by ';': every pair of a Cookie line, the first of a
        // Set-Cookie line (what follows are its attributes).
        const bool everyPair = equalsIgnoreCase(name, "Cookie");
        out.append(line.substr(0, colon + 1));
        bool first = true;
        while (true) {
            const std::size_t semi = rest.find(';');
            const std::string_view pair = rest.substr(0, semi);
            const std::size_t eq = pair.find('=');
            if ((first || everyPair) && eq != std::string_view::npos) {
                out.append(pair.substr(0, eq + 1)).append(kMask);
            } else {
                out.append(pair);
            }
            first = false;
            if (semi == std::string_view::npos) {
                break;
            }
            out.push_back(';');
            rest.remove_prefix(semi + 1);
        }
    } else if (equalsIgnoreCase(name, "Authorization") ||
               equalsIgnoreCase(name, "Proxy-Authorization")) {
        const std::string_view value = trimBlanks(rest);
        const std::size_t space = value.find(' ');
        out.append(line.substr(0, colon + 1)).append(" ");
        if (space != std::string_view::npos) {
            out.append(value.substr(0, space + 1));
        }
        out.append(kMask);
    } else {
        out.append(line);
    }
    for (std::size_t i = prefix.size(); i < out.size(); ++i) {
        const auto b = static_cast<unsigned char>(out[i]);
        if ((b < 0x20 && b != '\t') || b == 0x7f) {
            out[i] = '?';
        }
    }
    return out;
}

}  // namespace http
}  // namespace PLX
