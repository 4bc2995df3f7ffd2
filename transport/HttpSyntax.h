#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first character of kNameEnds in [at, n) of s, or n. The bytes up to readable
// (n <= readable) may be looked at, 16 at a time, beyond n.
// A block of 16 is passed over while none of its bytes is ':' or at most a space (which
// all the others of kNameEnds are); from the first such byte on they are looked at one by one.
inline std::size_t findNameEnd(const char* s, std::size_t at, std::size_t n, std::size_t readable) {
#if defined(__SSE2__)
    const __m128i colons = _mm_set1_epi8(':');
    const __m128i aboveSpace = _mm_set1_epi8('!');
    for (; at < n && readable - at >= 16; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
        // A byte below '!' is one that the unsigned maximum with '!' changes.
        const __m128i marks =
            _mm_or_si128(_mm_cmpeq_epi8(block, colons),
                         _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(block, aboveSpace), block),
                                       _mm_set1_epi8(-1)));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(marks));
        if (mask != 0) {
            at += static_cast<std::size_t>(__builtin_ctz(mask));
            break;
        }
    }
#else
    (void)readable;
#endif
    while (at < n && !kNameEnds.at[static_cast<unsigned char>(s[at])]) {
        ++at;
    }
    return std::min(at, n);
}

namespace detail {

// forEachField from the line at pos on (the start of a line), each line read in full.
template <typename F>
void forEachFieldFrom(std::string_view lines, std::size_t pos, F&& f) {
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

        const std::size_t nameEnds = findNameEnd(line.data(), 0, line.size(), line.size());
        std::size_t valueStart = nameEnds + 1;
        while (valueStart < line.size() && endsName(line[valueStart])) {
            ++valueStart;
        }
        f(line.substr(0, nameEnds),
          valueStart >= line.size() ? line.substr(line.size()) : line.substr(valueStart));
    }
}

}  // namespace detail

// The first line feed in [at, n) of s, or n. The bytes up to readable (n <= readable) may be
// looked at, 16 at a time, beyond n.
inline std::size_t findLineFeed(const char* s, std::size_t at, std::size_t n,
                                std::size_t readable) {
#if defined(__SSE2__)
    const __m128i lineFeeds = _mm_set1_epi8('\n');
    for (; at < n && readable - at >= 16; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
        const unsigned mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lineFeeds)));
        if (mask != 0) {
            return std::min(n, at + static_cast<std::size_t>(__builtin_ctz(mask)));
        }
    }
#else
    (void)readable;
#endif
    if (at >= n) {
        return n;
    }
    const void* const found = std::memchr(s + at, '\n', n - at);
    return found == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(found) - s);
}

// Where the first blank line ("\r\n\r\n") of text at or after from starts; npos if none,
// as text.find(kBlankLine, from) tells. 16 places at a time are looked at for a carriage
// return with another one two bytes on, which a head holds only at its blank line as a rule;
// each such place is then checked.
inline std::size_t findBlankLine(std::string_view text, std::size_t from) {
    std::size_t at = from;
#if defined(__SSE2__)
    const char* const s = text.data();
    const std::size_t n = text.size();
    const __m128i returns = _mm_set1_epi8('\r');
    // Both loads of a step lie in the text: 18 bytes from at.
    for (; at < n && n - at >= 18; at += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
        const __m128i twoOn = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 2));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(here, returns), _mm_cmpeq_epi8(twoOn, returns))));
        while (mask != 0) {
            const std::size_t candidate = at + static_cast<std::size_t>(__builtin_ctz(mask));
            if (n - candidate < 4) {
                return std::string_view::npos;
            }
            if (s[candidate + 1] == '\n' && s[candidate + 3] == '\n') {
                return candidate;
            }
            mask &= mask - 1;
        }
    }
#endif
    return text.find(kBlankLine, at);
}

// The usual field line, read in one pass as forEachField reads it: the line at pos of lines
// starts with a character of a name (not one of kNameEnds: nothing in front to trim, and not
// blank) and no continuation line follows it. Places in lines.
struct PlainField {
    std::size_t nameLength = 0;
    std::size_t valueAt = 0;  // the value's start; an empty value lies at the line's end
    std::size_t valueLength = 0;
    std::size_t next = 0;  // the next line's start, or the size of lines
};
// Reads the line at pos into field when it is such a line: true; false (field unchanged) at
// the end of lines and for any other line, which forEachField reads in full. The bytes of
// lines.data() up to readable (at least lines.size()) may be looked at.
inline bool readPlainField(std::string_view lines, std::size_t pos, PlainField& field,
                           std::size_t readable) {
    const char* const p = lines.data();
    const std::size_t n = lines.size();
    if (pos >= n || kNameEnds.at[static_cast<unsigned char>(p[pos])]) {
        return false;
    }
    // The name ends at its first character of kNameEnds (a line feed or one before it); the
    // characters trimmed off the line's end are all of kNameEnds, so it ends there in the
    // trimmed line too. The value starts after the run of kNameEnds that follows, unless
    // that run reaches the line's end: then it is empty.
    const std::size_t nameStop = findNameEnd(p, pos + 1, n, readable);
    std::size_t valueAt = nameStop;
    if (n - nameStop > 2 && p[nameStop] == ':' && p[nameStop + 1] == ' ' &&
        !kNameEnds.at[static_cast<unsigned char>(p[nameStop + 2])]) {
        valueAt = nameStop + 2;  // the usual ": "
    } else if (nameStop < n && p[nameStop] != '\n') {
        valueAt = nameStop + 1;
        while (valueAt < n && p[valueAt] != '\n' &&
               kNameEnds.at[static_cast<unsigned char>(p[valueAt])]) {
            ++valueAt;
        }
    }
    // valueAt: the value's first character, or the line feed (or n) that ends the line first.
    const bool empty = valueAt == n || p[valueAt] == '\n';
    const std::size_t end = empty ? valueAt : findLineFeed(p, valueAt + 1, n, readable);
    const std::size_t next = end == n ? n : end + 1;
    if (next < n && (p[next] == ' ' || p[next] == '\t')) {
        return false;  // folded
    }
    std::size_t to = end;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (!empty && p[to - 1] == '\r' && !blank(p[to - 2])) {
        --to;  // the usual CR: the value's first character lies before it
    } else {
        while (blank(p[to - 1])) {
            --to;  // stops at the value's first character, or the name's
        }
    }
    const std::size_t nameLength = nameStop - pos;
    if (empty) {
        valueAt = to;
    }
    field.nameLength = nameLength;
    field.valueAt = valueAt;
    field.valueLength = to - valueAt;
    field.next = next;
    return true;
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
    std::size_t pos = 0;
    PlainField field;
    while (readPlainField(lines, pos, field, lines.size())) {
        f(lines.substr(pos, field.nameLength), lines.substr(field.valueAt, field.valueLength));
        pos = field.next;
    }
    if (pos < lines.size()) {
        detail::forEachFieldFrom(lines, pos, f);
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

// The most decimal digits that always fit 64 bits.
inline constexpr std::size_t kShortDecimalDigits = std::numeric_limits<std::uint64_t>::digits10;
// A text of 1 to kShortDecimalDigits decimal digits read into value: true; false, value
// unchanged, for any other text.
inline bool readShortDecimal(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > kShortDecimalDigits) {
        return false;
    }
    std::uint64_t read = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        read = read * 10 + static_cast<std::uint64_t>(c - '0');
    }
    value = read;
    return true;
}

// readFraming one field at a time, for a reader that walks the fields for more than the
// framing: field() for each field in order (empty values included), then result().
class FramingReader {
  public:
    void field(std::string_view name, std::string_view value) {
        // Only "Transfer-Encoding" and "Content-Length" count: others pass by their length.
        // The usual first "Content-Length", spelt so, of plain digits, is taken here.
        if (name.size() == 14 && !lengthSeen && framing.lengthProblem.empty() &&
            std::memcmp(name.data(), "Content-Length", 14) == 0 && plainLength(value)) {
            return;
        }
        if (name.size() == 17 || name.size() == 14) {
            framingField(name, value);
        }
    }
    // The framing of the fields read, for a request that is chunked or not.
    Framing result(bool requestChunked) {
        Framing f;
        resultInto(requestChunked, f);
        return f;
    }
    // result() written into into (its room kept), without a Framing moved out and in.
    void resultInto(bool requestChunked, Framing& into) {
        into.chunked = namesChunked ? *namesChunked : requestChunked;
        // A chunked body ignores the length; an unusable one frames nothing.
        if (into.chunked || !framing.lengthProblem.empty()) {
            into.contentLength.reset();
        } else {
            into.contentLength = framing.contentLength;
        }
        if (into.chunked || framing.lengthProblem.empty()) {
            into.lengthProblem.clear();
        } else {
            into.lengthProblem.swap(framing.lengthProblem);
        }
    }

  private:
    // A value of readShortDecimal taken as the length: true; false, with nothing changed, for
    // any other value.
    bool plainLength(std::string_view value) {
        std::uint64_t length = 0;
        if (!readShortDecimal(value, length)) {
            return false;
        }
        framing.contentLength = length;
        lengthSeen = true;
        return true;
    }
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
