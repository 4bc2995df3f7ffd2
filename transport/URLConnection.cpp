#include "transport/URLConnection.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "transport/SocketIo.h"

namespace PLX {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kCookiePrefix = "cookie: ";
// Characters that end a header name and that are skipped before its value.
constexpr std::string_view kNameEnd = ": \t\r\n";
// A header line, carriage return included, must fit a 1024-byte buffer with its terminator.
constexpr std::size_t kMaxHeaderLine = 1023;
// Chunk sizes are held in a signed 32-bit integer; larger sizes saturate at its maximum.
constexpr std::uint64_t kMaxChunkSize = std::numeric_limits<std::int32_t>::max();

// White space between the words of the status line (the C locale's isspace).
bool isWordSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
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

bool isCookieHeader(std::string_view name) {
    return name == "Set-Cookie" || name == "Set-cookie";
}

struct StatusLine {
    std::optional<std::string_view> version;
    std::optional<std::uint32_t> code;
    std::optional<std::string_view> reason;
    std::size_t headersStart = 0;  // position of the first header line in the head
};

// Reads version, status code and first word of the reason from the head. The version is
// the first word of the head; code and reason are taken from the rest of its line only, so
// a status line without a reason phrase does not swallow the first header line.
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

    auto skipLineSpace = [&]() {
        while (i < n && head[i] != '\n' && isWordSpace(head[i])) {
            ++i;
        }
    };
    skipLineSpace();
    std::size_t j = i;
    if (j < n && head[j] == '+') {
        ++j;
    }
    if (j < n && isDigit(head[j])) {
        std::uint64_t value = 0;
        while (j < n && isDigit(head[j])) {
            // Saturates: an absurd code is just not 100 or 200.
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
        status.reason = head.substr(reasonStart, i - reasonStart);
    }
    const std::size_t lineFeed = head.find('\n', i);
    status.headersStart = lineFeed == std::string_view::npos ? n : lineFeed + 1;
    return status;
}

// Calls f(name, value) for each usable header line of lines, in order, until a blank line,
// a line too long for the line buffer, or the end.
template <typename F>
void forEachHeader(std::string_view lines, F&& f) {
    std::size_t pos = 0;
    while (pos < lines.size()) {
        const std::size_t lineFeed = lines.find('\n', pos);
        const std::size_t lineEnd = lineFeed == std::string_view::npos ? lines.size() : lineFeed;
        if (lineEnd - pos > kMaxHeaderLine) {
            return;
        }
        std::string_view line = lines.substr(pos, lineEnd - pos);
        pos = lineFeed == std::string_view::npos ? lines.size() : lineFeed + 1;

        if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            return;
        }
        line.remove_prefix(line.find_first_not_of(" \n\t"));
        line.remove_suffix(line.size() - 1 - line.find_last_not_of(" \r\n\t"));

        const std::size_t nameEnd = std::min(line.find_first_of(kNameEnd), line.size());
        const std::size_t valueStart = line.find_first_not_of(kNameEnd, nameEnd + 1);
        if (valueStart == std::string_view::npos) {
            continue;
        }
        f(line.substr(0, nameEnd), line.substr(valueStart));
    }
}

// A decimal Content-Length value; nullopt when the text is not one. Very long numbers
// saturate, so they still exceed any body held in memory.
std::optional<std::uint64_t> readContentLength(std::string_view text) {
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
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

// Decodes a chunked body into out. True when the zero-size last chunk (or a size line that
// cannot be read, which ends decoding the same way) was reached; false when the text ends
// first, in the middle of a chunk's data or before the next size line: a reply cut short.
bool decodeChunks(std::string_view body, std::string& out) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lineEnd = body.find(kLineEnd, pos);
        if (lineEnd == std::string_view::npos) {
            return false;
        }
        // Accumulated unsigned and saturated, so a long run of hex digits cannot overflow.
        std::uint64_t size = 0;
        for (std::size_t i = pos; i < lineEnd; ++i) {
            const int digit = hexValue(body[i]);
            if (digit < 0) {
                break;
            }
            size = std::min<std::uint64_t>(size * 16 + static_cast<unsigned>(digit), kMaxChunkSize);
        }
        if (size < 1) {
            return true;  // trailers after the last chunk are ignored
        }
        const std::size_t dataStart = lineEnd + kLineEnd.size();
        if (body.size() - dataStart < size) {
            return false;
        }
        out.append(body.data() + dataStart, static_cast<std::size_t>(size));
        // The two characters after the data (the chunk's CRLF) are skipped unexamined.
        pos = dataStart + static_cast<std::size_t>(size) + kLineEnd.size();
    }
}

}  // namespace

URLConnection::URLConnection(const URL& u) : url(u) {}

URLConnection::~URLConnection() = default;

void URLConnection::setHeader(const std::string& name, const std::string& value) {
    setHeaderView(name, value);
}

void URLConnection::setHeaderView(std::string_view name, std::string_view value) {
    const auto it = headers.lower_bound(name);
    if (it != headers.end() && it->first == name) {
        it->second.assign(value.data(), value.size());
    } else {
        headers.emplace_hint(it, std::string(name), std::string(value));
    }
}

const std::string* URLConnection::findHeader(std::string_view name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

std::string URLConnection::getHeader(const std::string& name) const {
    const std::string* value = findHeader(name);
    return value ? *value : std::string();
}

void URLConnection::addCookie(const std::string& cookie) {
    addCookieView(cookie);
}

void URLConnection::addCookieView(std::string_view cookie) {
    if (std::find(cookieList.begin(), cookieList.end(), cookie) == cookieList.end()) {
        cookieList.emplace_back(cookie);
    }
}

std::string URLConnection::buildRequestHead() const {
    return buildRequestHead(url.pathRef());
}

std::string URLConnection::buildRequestHead(const std::string& target) const {
    constexpr std::string_view kHttp = " HTTP/";
    std::size_t length = method.size() + 2 + target.size() + kHttp.size() + version.size() + 2;
    for (const auto& [name, value] : headers) {
        length += name.size() + 2 + value.size() + 2;
    }
    for (const auto& cookie : cookieList) {
        length += kCookiePrefix.size() + cookie.size() + 2;
    }
    length += 2;

    std::string head;
    head.reserve(length);
    head.append(method).append(" /").append(target).append(kHttp).append(version).append(kLineEnd);
    for (const auto& [name, value] : headers) {
        head.append(name).append(": ").append(value).append(kLineEnd);
    }
    for (const auto& cookie : cookieList) {
        head.append(kCookiePrefix).append(cookie).append(kLineEnd);
    }
    head.append(kLineEnd);
    return head;
}

int URLConnection::parseResponse(const std::string& raw) {
    if (raw.empty()) {
        return 1;
    }
    const std::string_view text(raw);
    std::size_t start = 0;
    std::size_t blank = text.find(kBlankLine);
    std::string_view head;
    std::string_view rest;
    StatusLine status;
    // Interim 100 responses are skipped in a loop, not by recursion, and the blank line
    // found once is reused while it lies ahead: many interim heads stay linear and cannot
    // exhaust the stack.
    for (;;) {
        if (blank == std::string_view::npos || blank == start) {
            return 1;
        }
        head = text.substr(start, blank - start);
        rest = text.substr(blank + kBlankLine.size());
        status = readStatusLine(head);
        if (status.version) {
            version.assign(status.version->data(), status.version->size());
        }
        if (status.code) {
            statusCode = *status.code;
            reason.assign(status.reason->data(), status.reason->size());
        }
        if (statusCode != 100) {
            break;
        }
        const std::size_t next =
            version.empty() ? std::string_view::npos : text.find(version, start + version.size());
        if (next == std::string_view::npos) {
            return 1;
        }
        start = next;
        if (blank < start) {
            blank = text.find(kBlankLine, start);
        }
    }
    if (statusCode != 200) {
        return 1;
    }

    // First pass: the framing headers of this response. A response header replaces a
    // request header of the same name, so "Transfer-Encoding" falls back to the request's.
    const std::string_view headerLines = head.substr(status.headersStart);
    std::optional<std::string_view> transferEncoding;
    std::optional<std::string_view> contentLength;
    forEachHeader(headerLines, [&](std::string_view name, std::string_view value) {
        if (name == "Transfer-Encoding") {
            transferEncoding = value;
        } else if (name == "Content-Length") {
            contentLength = value;
        }
    });
    if (!transferEncoding) {
        if (const std::string* requested = findHeader("Transfer-Encoding")) {
            transferEncoding = *requested;
        }
    }

    // The body is checked against its framing before anything is taken, so a reply cut
    // short fails without touching headers, cookies or content.
    const bool chunked =
        transferEncoding && transferEncoding->find("chunked") != std::string_view::npos;
    std::string decoded;
    if (chunked) {
        decoded.reserve(rest.size());
        if (!decodeChunks(rest, decoded)) {
            return 1;
        }
    } else if (contentLength) {
        // Only this response's own Content-Length counts (the request's is about the
        // request body); a longer body is still taken whole.
        const std::optional<std::uint64_t> declared = readContentLength(*contentLength);
        if (declared && rest.size() < *declared) {
            return 1;
        }
    }

    forEachHeader(headerLines, [&](std::string_view name, std::string_view value) {
        if (isCookieHeader(name)) {
            addCookieView(value);
        } else {
            setHeaderView(name, value);
        }
    });
    if (chunked) {
        content = std::move(decoded);
    } else {
        content.assign(rest.data(), rest.size());
    }
    return 0;
}

int URLConnection::writeRequest() {
    return writeWhole(buildRequestHead());
}

int URLConnection::sendRequest() {
    return sendRequestTo(url.pathRef());
}

int URLConnection::sendRequestTo(const std::string& target) {
    if (int r = waitWritable(); r != 0) {
        return r;
    }
    return writeWhole(buildRequestHead(target));
}

int URLConnection::writeWhole(std::string request) {
    request += content;  // head and content go out in one buffer
    std::size_t done = 0;
    while (done < request.size()) {
        long long n = sendSome(request.data() + done, request.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0) {
            return static_cast<int>(n);
        }
        if (int w = waitWritable(); w != 0) {
            return w;
        }
    }
    return sockio::countResult(static_cast<long long>(done));
}

}  // namespace PLX
