/*
 * Decides whether a URL is reached through an HTTP proxy and takes the proxy's address apart.
 * select picks the address from the settings or else from the environment, asks bypasses whether
 * the no-proxy list exempts the host, and only then calls parse. parse checks the whole text
 * before it changes the route, so a failure leaves the earlier values; select then records the
 * reason in problem. The list matching keeps addresses and names apart: addresses compare by their
 * bits, names by their labels.
 */
#include "transport/ProxyRoute.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/ConnectionSettings.h"
#include "transport/HttpSyntax.h"
#include "transport/URL.h"

namespace PLX {

namespace {

// Percent-decodes text into out; false on a '%' not followed by two hex digits.
bool percentDecode(std::string_view text, std::string& out) {
    // out may hold a decoded part when the result is false, so it is of use only on true.
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "%4" the index i + 2 is 2, the size is 2, and
        // the escape is refused.
        if (i + 2 >= text.size()) {
            return false;
        }
        const int hi = http::hexDigitValue(text[i + 1]);
        const int lo = http::hexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string base64(const std::string& text) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, and a terminating NUL,
    // for which the extra byte is there. Seven bytes need 4 * 3 + 1 = 13; the call returns 12, and
    // the resize drops the NUL.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Returns false so that a caller can fail in one statement. The reasons are fixed texts and hold
// nothing of the address, which may carry a password.
bool fail(std::string* why, const char* source, const char* reason) {
    if (why != nullptr) {
        *why = std::string(source) + ": " + reason;
    }
    return false;
}

// A host without its brackets and trailing dot, for comparing.
std::string_view bareHost(std::string_view h) {
    // The brackets go first, so a dot is dropped from the end of what they enclosed or of a plain
    // name: "example.com." compares as "example.com".
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        h = h.substr(1, h.size() - 2);
    }
    if (!h.empty() && h.back() == '.') {
        h.remove_suffix(1);
    }
    return h;
}

// An IP address text (an IPv6 one without brackets, any zone left out): its family and
// bytes; false for a name.
bool readAddress(std::string_view text, int& family, unsigned char (&bytes)[16]) {
    // inet_pton needs a terminated string, which a view does not promise. An IPv4 address fills
    // only the first 4 of the 16 bytes, so the family has to be compared before the bytes.
    const std::string address(URL::withoutZone(text));
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        family = AF_INET6;
        return true;
    }
    return false;
}

// The first bits bits of a and b are equal.
bool samePrefix(const unsigned char* a, const unsigned char* b, int bits) {
    const int whole = bits / 8;
    if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) {
        return false;
    }
    const int rest = bits % 8;
    // Returning here also keeps a full prefix, 32 or 128 bits, from reading the byte after the
    // address. A prefix of 0 bits matches every address of the family.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// An entry matches an IP address host only as an address or a CIDR range ("10.0.0.0/8",
// "::1/128"), never by the end of its text; a name only by name.
bool entryMatches(std::string_view entry, std::string_view host) {
    int hostFamily = 0;
    unsigned char hostBytes[16];
    const bool hostIsAddress = readAddress(host, hostFamily, hostBytes);
    std::string_view bits;
    if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
        bits = entry.substr(slash + 1);
        entry = entry.substr(0, slash);
        if (bits.empty()) {
            return false;
        }
    }
    entry = bareHost(entry);
    int entryFamily = 0;
    unsigned char entryBytes[16];
    if (readAddress(entry, entryFamily, entryBytes)) {
        if (!hostIsAddress || hostFamily != entryFamily) {
            return false;
        }
        // An entry without a prefix must match in all its bits.
        const int width = entryFamily == AF_INET ? 32 : 128;
        int prefix = width;
        if (!bits.empty()) {
            // Three digits at most keep stoi from overflowing, and the digits-only test keeps it
            // from throwing or taking a sign.
            if (bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string_view::npos) {
                return false;
            }
            prefix = std::stoi(std::string(bits));
            if (prefix > width) {
                return false;
            }
        }
        return samePrefix(hostBytes, entryBytes, prefix);
    }
    // A name entry cannot match an address, and a prefix length after a name makes the entry void.
    if (hostIsAddress || !bits.empty()) {
        return false;
    }
    // ".example.com" is read as "example.com", so it covers that name itself as well as the names
    // under it.
    if (!entry.empty() && entry.front() == '.') {
        entry.remove_prefix(1);
    }
    if (entry.empty()) {
        return false;
    }
    if (http::equalsIgnoreCase(entry, host)) {
        return true;
    }
    // A name matches every name under it: "example.com" covers "www.example.com".
    return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
           http::equalsIgnoreCase(host.substr(host.size() - entry.size()), entry);
}

// The second name is read only when the first is not set at all. A first variable set to an empty
// text wins and gives an empty value. Null means that neither is set.
const char* environment(const char* first, const char* second) {
    const char* v = std::getenv(first);
    if (v == nullptr && second != nullptr) {
        v = std::getenv(second);
    }
    return v;
}

}  // namespace

bool ProxyRoute::parse(std::string_view text, std::string* why, const char* source) {
    if (text.empty()) {
        *this = ProxyRoute();
        return true;
    }
    // Refusing blanks and control characters also keeps line breaks out of the host, which goes
    // into texts built from the route.
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            return fail(why, source, "the address holds a blank or control character");
        }
    }
    std::string_view rest = text;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        if (!http::equalsIgnoreCase(rest.substr(0, scheme), "http")) {
            return fail(why, source, "only http:// proxies are supported");
        }
        rest.remove_prefix(scheme + 3);
    }
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        if (slash + 1 != rest.size()) {
            return fail(why, source, "the address may not hold a path");
        }
        rest = rest.substr(0, slash);
    }
    std::string credentials;
    // The last '@' ends the credentials, so a password may hold a plain one. The first ':' ends
    // the user name, so the password may hold colons but the user name needs %3A.
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = rest.substr(0, at);
        const std::size_t colon = userInfo.find(':');
        std::string user;
        std::string password;
        if (!percentDecode(userInfo.substr(0, colon), user) ||
            (colon != std::string_view::npos &&
             !percentDecode(userInfo.substr(colon + 1), password))) {
            return fail(why, source, "bad percent escape in the credentials");
        }
        // A user without a password still gets the colon, which Basic authentication requires
        // between the two.
        credentials = "Basic " + base64(user + ":" + password);
        rest.remove_prefix(at + 1);
    }
    std::string_view hostText;
    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return fail(why, source, "unclosed '[' in the host");
        }
        hostText = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return fail(why, source, "text after the bracketed host");
        }
        portText = rest.empty() ? std::string_view() : rest.substr(1);
    } else {
        const std::size_t colon = rest.find(':');
        hostText = rest.substr(0, colon);
        portText = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (hostText.empty()) {
        return fail(why, source, "no host");
    }
    std::int32_t portNumber = kDefaultPort;
    // An empty portText alone cannot tell "proxy" from "proxy:"; the colon still in rest does, and
    // the second is refused. After a bracketed host, rest starts behind the ']', so the colons of
    // the address do not count.
    if (!portText.empty() || rest.find(':') != std::string_view::npos) {
        // Five digits reach 99999 at most, so the sum below cannot overflow before the range
        // check.
        if (portText.empty() || portText.size() > 5) {
            return fail(why, source, "the port must be 1..65535");
        }
        portNumber = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') {
                return fail(why, source, "the port must be 1..65535");
            }
            portNumber = portNumber * 10 + (c - '0');
        }
        if (portNumber < 1 || portNumber > 65535) {
            return fail(why, source, "the port must be 1..65535");
        }
    }
    // From here nothing can be refused, so the fields change together.
    host.assign(hostText);
    port = portNumber;
    basicCredentials = std::move(credentials);
    problem.clear();
    return true;
}

ProxyRoute ProxyRoute::select(const URL& url, const ConnectionSettings& settings) {
    ProxyRoute route;
    const bool https = url.getKind() == URL::Https;
    std::string address;
    const char* source = "proxy";
    // A proxy that was set counts even when it is empty: it then means a direct connection,
    // whatever the environment says.
    if (settings.proxySet) {
        address = settings.proxy;
    } else {
        // Only the lower-case name is read for http, since a CGI server passes a request's Proxy
        // header on as HTTP_PROXY.
        const char* env =
            https ? environment("https_proxy", "HTTPS_PROXY") : environment("http_proxy", nullptr);
        if (env != nullptr) {
            address = env;
            source = https ? "https_proxy" : "http_proxy";
        }
    }
    if (address.empty()) {
        return route;
    }
    std::string noProxy;
    if (settings.noproxySet) {
        noProxy = settings.noproxy;
    } else if (const char* env = environment("no_proxy", "NO_PROXY"); env != nullptr) {
        noProxy = env;
    }
    // Tested before parse, so a malformed proxy address does no harm to a host that bypasses the
    // proxy.
    if (bypasses(noProxy, url.hostRef())) {
        return route;
    }
    std::string why;
    if (!route.parse(address, &why, source)) {
        route.problem = std::move(why);
    }
    return route;
}

bool ProxyRoute::bypasses(std::string_view list, std::string_view host) {
    host = bareHost(host);
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // An entry left empty by a doubled comma matches nothing in entryMatches, so it is
        // harmless.
        const std::string_view entry = http::trimBlanks(list.substr(0, comma));
        if (entry == "*" || entryMatches(entry, host)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::string ProxyRoute::describe() const {
    return "proxy " + urlText().substr(std::strlen("http://"));
}

// Leaves the credentials out, so the text and describe, which is built on it, can go into
// messages.
std::string ProxyRoute::urlText() const {
    return "http://" + URL::bracketed(host) + ":" + std::to_string(port);
}

}  // namespace PLX
