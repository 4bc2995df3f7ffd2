#include "transport/URL.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

namespace PLX {

namespace {

bool isTrimChar(char c) {
    return c == ' ' || c == '\n' || c == '\t';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isStreamSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What the port text reads as: a decimal floating-point number (leading white space,
// optional sign, digits, optional fraction and exponent; reading stops at the first character
// that does not fit), truncated toward zero. read is false when no number can be read; text
// is the number as written (sign and digits), for a failure detail.
struct PortText {
    bool read = false;
    bool inRange = false;  // within 1..65535
    std::int32_t value = 0;
    std::string_view text;
};

PortText readPort(std::string_view text) {
    PortText out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && isStreamSpace(text[i])) {
        ++i;
    }
    const std::size_t signStart = i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t numberStart = i;
    std::size_t digits = 0;
    while (i < n && isDigit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return out;
    }
    // An exponent counts only when at least one digit follows its marker and sign.
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) {
            ++j;
        }
        if (j < n && isDigit(text[j])) {
            while (j < n && isDigit(text[j])) {
                ++j;
            }
            i = j;
        }
    }
    out.read = true;
    out.text = text.substr(signStart, i - signStart);
    // from_chars is independent of the locale's decimal point; it takes no sign of its own
    // here, the sign was consumed above. Overflow is out of range; underflow reads as 0.
    double value = 0.0;
    const char* first = text.data() + numberStart;
    const char* last = text.data() + i;
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        return out;
    }
    if (result.ec != std::errc()) {
        return out;
    }
    if (negative) {
        value = -value;
    }
    // Truncated toward zero, a port is 1..65535.
    if (value >= 1.0 && value < 65536.0) {
        out.inRange = true;
        out.value = static_cast<std::int32_t>(value);
    }
    return out;
}

bool isIPv6Text(std::string_view text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// Text of the address as a problem shows it: control characters as '?', so that an address
// cannot write to a terminal through a message.
std::string shown(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            c = '?';
        }
    }
    return out;
}

bool isZoneChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The inside of "[...]": an IPv6 address, optionally with "%zone" or "%25zone" (RFC 6874).
// host becomes the address, with "%zone" when there is one; "" when it reads, else why not.
std::string readBracketed(std::string_view inside, std::string& host) {
    const std::size_t percent = inside.find('%');
    const std::string_view address = inside.substr(0, percent);
    if (!isIPv6Text(address)) {
        return "'[" + shown(inside) + "]' is not an IPv6 address";
    }
    if (percent == std::string_view::npos) {
        host.assign(address);
        return std::string();
    }
    std::string_view zone = inside.substr(percent + 1);
    if (zone.size() > 2 && zone.substr(0, 2) == "25") {
        zone.remove_prefix(2);
    }
    if (zone.empty() || zone == "25" ||
        !std::all_of(zone.begin(), zone.end(), [](char c) { return isZoneChar(c); })) {
        return "bad zone '" + shown(inside.substr(percent + 1)) + "' in the IPv6 address [" +
               shown(inside) + "]";
    }
    host.assign(address).append("%").append(zone);
    return std::string();
}

}  // namespace

URL::URL(const std::string& text) : urlText(text) {
    parse();
}

URL::~URL() = default;

std::string_view URL::withoutZone(std::string_view host) {
    return host.find(':') != std::string_view::npos ? host.substr(0, host.find('%')) : host;
}

std::string URL::bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string URL::authority() const {
    std::string text = hostForHeader();
    if (port != (kind == Https ? 443 : 80)) {
        text.append(":").append(std::to_string(port));
    }
    return text;
}

void URL::parse() {
    std::string_view work(urlText);
    while (!work.empty() && isTrimChar(work.front())) {
        work.remove_prefix(1);
    }
    while (!work.empty() && isTrimChar(work.back())) {
        work.remove_suffix(1);
    }

    const std::size_t schemeEnd = work.find_first_of(":/");
    scheme = std::string(work.substr(0, schemeEnd));
    if (scheme.empty()) {
        problemText = "no scheme in the address (http:// or https://)";
        return;
    }

    // The scheme and the three characters after it ("://" in a well-formed address) are
    // dropped unexamined; a text shorter than that leaves nothing.
    const std::size_t skip = scheme.size() + 3;
    work = skip < work.size() ? work.substr(skip) : std::string_view();

    const std::size_t hostPartLength = std::min(work.find('/'), work.size());
    const std::string_view hostPart = work.substr(0, hostPartLength);
    std::size_t colon = hostPart.find(':');
    const std::size_t close = hostPart.find(']');
    std::string hostProblem;
    if (!hostPart.empty() && hostPart.front() == '[' && close != std::string_view::npos &&
        (hostProblem = readBracketed(hostPart.substr(1, close - 1), host)).empty()) {
        // An IPv6 address in brackets; the host is the address without them, and a port may
        // follow the "]".
        colon = close + 1 < hostPart.size() && hostPart[close + 1] == ':' ? close + 1
                                                                          : std::string_view::npos;
    } else {
        host = std::string(hostPart.substr(0, colon));
        if (!hostPart.empty() && hostPart.front() == '[' && hostProblem.empty()) {
            hostProblem = "unclosed '[' in the host";
        }
    }
    bool portInRange = true;
    std::string portText;
    if (colon != std::string_view::npos) {
        const PortText read = readPort(hostPart.substr(colon + 1));
        if (read.read) {
            portInRange = read.inRange;
            port = read.value;
            portText = std::string(read.text);
        }
    }

    if (scheme == "http") {
        scheme = "HTTP";
        kind = Http;
    } else if (scheme == "https") {
        scheme = "HTTPS";
        kind = Https;
    } else {
        kind = Other;
        problemText = "unknown scheme '" + shown(scheme) + "' (http or https)";
    }
    if (kind != Other) {
        if (!portInRange) {
            problemText = "port " + portText + " is out of range (1..65535)";
        } else {
            if (port == 0) {
                port = kind == Https ? 443 : 80;
            }
            problemText = hostProblem;
        }
    }

    work.remove_prefix(hostPartLength);
    if (!work.empty()) {
        path = std::string(work.substr(1));
    }
}

}  // namespace PLX
