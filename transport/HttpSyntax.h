#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The pieces of HTTP/1.1 response syntax shared by the response parse (URLConnection) and the
// reader that tells when a response is complete (ResponseFraming), so that both read a
// response the same way. Internal to the transport. Header names and the coding name
// "chunked" are compared without regard to case, as HTTP defines them.
namespace PLX {
namespace http {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
// Largest head (status line and header lines, before the blank line) of one response; a
// longer one fails the exchange.
constexpr std::size_t kMaxHeadSize = 256 * 1024;

// ASCII comparison without regard to case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// text without the spaces and tabs around it.
std::string_view trimBlanks(std::string_view text);
// The value of a hexadecimal digit (either case), or -1.
int hexDigitValue(char c);
bool containsIgnoreCase(std::string_view text, std::string_view word);
// The first line of a response head as a failure detail shows it: at most 200 bytes, control
// characters as '?', so that a peer cannot write to a terminal through a message.
std::string printableFirstLine(std::string_view head);

// An interim response (1xx other than 101), which a final response follows.
inline bool isInterim(std::uint32_t code) {
    return code >= 100 && code < 200 && code != 101;
}

// The first words of a response head: version, status code and the first word of the reason.
// Absent words are nullopt; a code beyond the 32-bit range saturates.
struct StatusLine {
    std::optional<std::string_view> version;
    std::optional<std::uint32_t> code;
    std::optional<std::string_view> reason;
    std::size_t headersStart = 0;  // position of the first header line in the head
};

// The version is the first word of the head; code and reason are taken from the rest of its
// line only, so a status line without a reason phrase does not swallow the first header line.
StatusLine readStatusLine(std::string_view head);

// Calls f(name, value) for each usable header line of lines (a head without its status line),
// in order, until a line that is blank or holds only white space, or the end. A line is
// trimmed; its name runs to the first ":", space, tab, CR or LF; its value starts after the
// following run of those characters; a line without a value is skipped. Lines of any length
// are read whole.
template <typename F>
void forEachHeader(std::string_view lines, F&& f) {
    // Plain loops over the characters: a search for any of a set of characters costs a call
    // per character, and every exchange reads its head more than once.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const auto endsName = [&](char c) { return c == ':' || blank(c); };
    std::size_t pos = 0;
    while (pos < lines.size()) {
        const std::size_t lineFeed = lines.find('\n', pos);
        const std::size_t lineEnd = lineFeed == std::string_view::npos ? lines.size() : lineFeed;
        std::string_view line = lines.substr(pos, lineEnd - pos);
        pos = lineFeed == std::string_view::npos ? lines.size() : lineFeed + 1;

        std::size_t first = 0;
        while (first < line.size() && blank(line[first])) {
            ++first;
        }
        if (first == line.size()) {
            return;
        }
        // Trimmed of spaces, tabs and line feeds in front (a carriage return there stays), of
        // all four behind.
        std::size_t from = 0;
        while (line[from] == ' ' || line[from] == '\t' || line[from] == '\n') {
            ++from;
        }
        std::size_t to = line.size();
        while (blank(line[to - 1])) {
            --to;
        }
        line = line.substr(from, to - from);

        std::size_t nameEnd = 0;
        while (nameEnd < line.size() && !endsName(line[nameEnd])) {
            ++nameEnd;
        }
        std::size_t valueStart = nameEnd + 1;
        while (valueStart < line.size() && endsName(line[valueStart])) {
            ++valueStart;
        }
        if (valueStart >= line.size()) {
            continue;
        }
        f(line.substr(0, nameEnd), line.substr(valueStart));
    }
}

// How the body of a response is framed, from its header lines: chunked when its last
// "Transfer-Encoding" names "chunked" (when it has none, requestChunked decides); the value
// of its last "Content-Length" when that is a plain decimal number (saturating), else none.
struct Framing {
    bool chunked = false;
    std::optional<std::uint64_t> contentLength;
};
Framing readFraming(std::string_view headerLines, bool requestChunked);

// The size a chunk-size line starts with (hex digits up to the first other character, so
// extensions after ";" are ignored), saturated at the signed 32-bit maximum; nullopt when the
// line does not start with a hex digit.
std::optional<std::uint64_t> readChunkSize(std::string_view line);

}  // namespace http
}  // namespace PLX
