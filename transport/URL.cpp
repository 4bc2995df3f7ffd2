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

// Reads the port text as a decimal floating-point number (leading white space, optional
// sign, digits, optional fraction and exponent; reading stops at the first character that
// does not fit) and truncates it toward zero. No readable number gives 0. A number outside
// the signed 32-bit range also gives 0, so that the scheme's default port applies: turning
// such a value into an int would be undefined.
std::int32_t readPort(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && isStreamSpace(text[i])) {
        ++i;
    }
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
        return 0;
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
    // from_chars is independent of the locale's decimal point; it takes no sign of its own
    // here, the sign was consumed above.
    double value = 0.0;
    const char* first = text.data() + numberStart;
    const char* last = text.data() + i;
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Overflow is out of range; underflow truncates to 0 either way.
        return 0;
    }
    if (result.ec != std::errc()) {
        return 0;
    }
    if (negative) {
        value = -value;
    }
    if (!(value > -2147483649.0 && value < 2147483648.0)) {
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

bool isIPv6Text(std::string_view text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

}  // namespace

URL::URL(const std::string& text) : urlText(text) {
    parse();
}

URL::~URL() = default;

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
    if (!hostPart.empty() && hostPart.front() == '[' && close != std::string_view::npos &&
        isIPv6Text(hostPart.substr(1, close - 1))) {
        // An IPv6 address in brackets; the host is the address without them, and a port may
        // follow the "]".
        host = std::string(hostPart.substr(1, close - 1));
        colon = close + 1 < hostPart.size() && hostPart[close + 1] == ':' ? close + 1
                                                                          : std::string_view::npos;
    } else {
        host = std::string(hostPart.substr(0, colon));
    }
    if (colon != std::string_view::npos) {
        port = readPort(hostPart.substr(colon + 1));
    }

    if (scheme == "http") {
        scheme = "HTTP";
        if (port == 0) {
            port = 80;
        }
        kind = Http;
    } else if (scheme == "https") {
        scheme = "HTTPS";
        if (port == 0) {
            port = 443;
        }
        kind = Https;
    } else {
        kind = Other;
    }

    work.remove_prefix(hostPartLength);
    if (!work.empty()) {
        path = std::string(work.substr(1));
    }
}

}  // namespace PLX
