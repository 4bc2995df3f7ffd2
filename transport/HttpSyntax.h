#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

// The pieces of HTTP/1.1 response syntax that the response parser (ResponseParser, with the
// head it reads: ResponseHead) is made of. Internal to the transport. Header names and the coding
// name "chunked" are compared without regard to case, as HTTP defines them.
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
// One line of a head as the exchange trace shows it: prefix ("> " for the request, "< " for the
// reply), then the line with control characters as '?', and the values of secrets as
// "********": each cookie's value in a "Cookie" line, the value of a "Set-Cookie" line (its
// attributes stay), and the credentials of an "Authorization" or "Proxy-Authorization" line
// (the scheme stays).
std::string traceHeadLine(std::string_view prefix, std::string_view line);
// Calls f(text) with traceHeadLine for each line of head (status or request line and header
// lines), up to its blank line or its end.
template <typename F>
void forEachTraceLine(std::string_view prefix, std::string_view head, F&& f) {
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            return;
        }
        f(traceHeadLine(prefix, line));
        if (end == std::string_view::npos) {
            return;
        }
        head.remove_prefix(end + 1);
    }
}

// An interim response (1xx other than 101), which a final response follows.
inline bool isInterim(std::uint32_t code) {
    return code >= 100 && code < 200 && code != 101;
}

// The status line at the start of a response head (leading white space skipped). It is
// HTTP when it reads "HTTP/1.", a digit, one space and exactly three digits, followed by a
// space or the end of the line: then version, code and the first word of the reason are set
// (the reason may be empty). Otherwise only version (the first word, nullopt for a blank head)
// is set. A code of 100 to 999 cannot overflow.
struct StatusLine {
    bool http = false;
    std::optional<std::string_view> version;
    std::optional<std::uint32_t> code;
    std::optional<std::string_view> reason;
    std::size_t headersStart = 0;  // position of the first header line in the head
};

StatusLine readStatusLine(std::string_view head);

// The characters that end a header field's name: ':', space, tab, CR and LF.
struct NameEnds {
    bool at[256];
    constexpr NameEnds() : at{} {
        at[static_cast<unsigned char>(':')] = true;
        at[static_cast<unsigned char>(' ')] = true;
        at[static_cast<unsigned char>('\t')] = true;
        at[static_cast<unsigned char>('\r')] = true;
        at[static_cast<unsigned char>('\n')] = true;
    }
};
inline constexpr NameEnds kNameEnds{};

// Where the name of the field line ends: its first character of kNameEnds, or its size.
// Eight characters at a time are passed over while none of them is ':' or at most a space
// (which all the others of kNameEnds are).
inline std::size_t nameEnd(std::string_view line) {
    std::size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    for (; line.size() - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, line.data() + i, 8);
        const std::uint64_t colon = w ^ (kOnes * ':');
        // Some byte is ':' (zero in colon) or below '!': the lowest byte marked is the first
        // such byte (a mark above a true one may be false, never one below), and the
        // characters from there on are looked at one by one.
        const std::uint64_t marks = (((colon - kOnes) & ~colon) | ((w - kOnes * '!') & ~w)) & kHigh;
        if (marks != 0) {
            i += static_cast<std::size_t>(__builtin_ctzll(marks)) / 8;
            break;
        }
    }
#endif
    while (i < line.size() && !kNameEnds.at[static_cast<unsigned char>(line[i])]) {
        ++i;
    }
    return i;
}

// Calls f(name, value) for each header field of lines (a head without its status line), in
// order, until a line that is blank or holds only white space, or the end. A line that starts
// with a space or tab continues the field before it (obs-fold): it is joined to it with one
// space, its own white space around it removed, before the field is read; a first line that
// starts so is read as a field of its own. A field is trimmed; its name runs to the first
// ":", space, tab, CR or LF; its value starts after the following run of those characters and
// may be empty. Fields of any length are read whole. name and value are valid during the call
// only; both lie in the one text of the field (the field runs from name.data() to the end of
// value).
template <typename F>
void forEachField(std::string_view lines, F&& f) {
    // Plain loops over the characters: a search for any of a set of characters costs a call
    // per character.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const auto endsName = [](char c) { return kNameEnds.at[static_cast<unsigned char>(c)]; };
    const auto allBlank = [&](std::string_view line) {
        for (const char c : line) {
            if (!blank(c)) {
                return false;
            }
        }
        return true;
    };
    const auto lineAt = [&](std::size_t at, std::size_t& next) {
        const std::size_t lineFeed = lines.find('\n', at);
        const std::size_t lineEnd = lineFeed == std::string_view::npos ? lines.size() : lineFeed;
        next = lineFeed == std::string_view::npos ? lines.size() : lineFeed + 1;
        return lines.substr(at, lineEnd - at);
    };
    std::string folded;  // a field with continuation lines, joined; unused otherwise
    std::size_t pos = 0;
    while (pos < lines.size()) {
        std::string_view line = lineAt(pos, pos);
        if (allBlank(line)) {
            return;
        }
        // Continuation lines (obs-fold) join the field: one space for each fold.
        bool isFolded = false;
        while (pos < lines.size() && (lines[pos] == ' ' || lines[pos] == '\t')) {
            std::size_t after = pos;
            std::string_view more = lineAt(pos, after);
            if (allBlank(more)) {
                break;  // a blank line ends the head, as ever
            }
            if (!isFolded) {
                std::size_t to = line.size();
                while (to > 0 && blank(line[to - 1])) {
                    --to;
                }
                folded.assign(line.data(), to);
                isFolded = true;
            }
            std::size_t from = 0;
            while (blank(more[from])) {
                ++from;
            }
            std::size_t to = more.size();
            while (blank(more[to - 1])) {
                --to;
            }
            folded.append(1, ' ').append(more.data() + from, to - from);
            pos = after;
        }
        if (isFolded) {
            line = folded;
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

        const std::size_t nameEnds = nameEnd(line);
        std::size_t valueStart = nameEnds + 1;
        while (valueStart < line.size() && endsName(line[valueStart])) {
            ++valueStart;
        }
        f(line.substr(0, nameEnds),
          valueStart >= line.size() ? line.substr(line.size()) : line.substr(valueStart));
    }
}

// forEachField without the fields whose value is empty.
template <typename F>
void forEachHeader(std::string_view lines, F&& f) {
    forEachField(lines, [&](std::string_view name, std::string_view value) {
        if (!value.empty()) {
            f(name, value);
        }
    });
}

// How the body of a response is framed, from its header lines: chunked when its last
// "Transfer-Encoding" names "chunked" (when it has none, requestChunked decides). Otherwise
// the value of its "Content-Length" fields: each a plain decimal number (saturating), or a
// list of such separated by commas, all equal; anything else (a sign, hex, an empty value,
// values that differ) makes the framing unusable, with lengthProblem saying why. Without
// chunking or a Content-Length the body ends at the close.
struct Framing {
    bool chunked = false;
    std::optional<std::uint64_t> contentLength;
    std::string lengthProblem;  // empty when the framing is usable
};
Framing readFraming(std::string_view headerLines, bool requestChunked);

// readFraming one field at a time, for a reader that walks the fields for more than the
// framing: field() for each field in order (empty values included), then result().
class FramingReader {
  public:
    void field(std::string_view name, std::string_view value) {
        // Only "Transfer-Encoding" and "Content-Length" count: others pass by their length.
        if (name.size() == 17 || name.size() == 14) {
            framingField(name, value);
        }
    }
    Framing result(bool requestChunked);
    // result() written into into (its room kept), without a Framing moved out and in.
    void resultInto(bool requestChunked, Framing& into);

  private:
    void framingField(std::string_view name, std::string_view value);
    // The problems of a Content-Length, apart from the usual path.
    [[gnu::cold, gnu::noinline]] void notDecimal(std::string_view value);
    [[gnu::cold, gnu::noinline]] void differ(std::uint64_t length);

    std::optional<bool> namesChunked;
    Framing framing;
    bool lengthSeen = false;
};

// The size a chunk-size line gives: hex digits, then optional blanks and an extension after
// ";" (ignored). nullopt when the line does not read so, or the size does not fit 64 bits.
std::optional<std::uint64_t> readChunkSize(std::string_view line);

}  // namespace http
}  // namespace PLX
