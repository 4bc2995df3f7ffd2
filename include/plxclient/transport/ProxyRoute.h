#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../platform/Export.h"

namespace PLX {

class URL;
class ConnectionSettings;

// The HTTP proxy one exchange goes through, or none. Chosen per exchange from the settings
// "proxy" and "noproxy" and, where those are not set, from the environment as curl reads it:
// http_proxy for http URLs, https_proxy (then HTTPS_PROXY) for https URLs, no_proxy (then
// NO_PROXY) for the hosts that bypass it. Upper-case HTTP_PROXY is never read: a CGI host
// takes it from a request's "Proxy:" header. A set "proxy" wins over the environment, and a
// set but empty "proxy" switches the environment off.
//
// The credentials are kept only in their encoded header form; describe() never shows them.
class PLX_API ProxyRoute {
  public:
    // Port of a proxy address that names none (curl's default).
    static constexpr std::int32_t kDefaultPort = 1080;

    // Parses "[http://][user[:password]@]host[:port][/]", with user and password
    // percent-decoded; the host may be a bracketed IPv6 literal. An empty text is no proxy
    // (true, and the route stays unused). False for any other scheme, an empty host, a port
    // outside 1..65535, a control character or blank anywhere, or a bad percent escape; then
    // *why says what is wrong (without the credentials), after source and ": " (where the
    // text came from: the setting or the environment variable), and the route is unchanged.
    bool parse(std::string_view text, std::string* why = nullptr, const char* source = "proxy");

    // The route for an exchange with url. An unreadable proxy address from the environment
    // gives a route that is not usable(), with the reason in error().
    static ProxyRoute select(const URL& url, const ConnectionSettings& settings);

    // True when host (a name or an IP literal, without brackets) is in list: comma-separated
    // entries, each a host name (it and every name under it match), a domain suffix with a
    // leading dot (".example.com": names under it), an IP address (that address exactly), a
    // CIDR range ("10.0.0.0/8", "::1/128": the addresses in it), or "*" (every host), as curl
    // reads no_proxy. An IP address host matches only addresses, ranges and "*", never a name
    // entry by its end (".0.0.1" does not cover 127.0.0.1). Blanks around entries are ignored;
    // names compare without regard to case; a trailing dot on either side is ignored.
    static bool bypasses(std::string_view list, std::string_view host);

    bool active() const { return !host.empty(); }
    // False when the proxy to use could not be read (see error()); the exchange then fails
    // rather than quietly going direct.
    bool usable() const { return problem.empty(); }
    const std::string& error() const { return problem; }
    const std::string& hostRef() const { return host; }
    std::int32_t getPort() const { return port; }
    // "Basic <base64 of user:password>", or "" without credentials.
    const std::string& authorization() const { return basicCredentials; }
    // What a failure detail adds to the proxy's refusal of credentials (407):
    // " (the proxy asks for credentials)", or " (the credentials were refused)" when some were
    // sent.
    const char* credentialsHint() const {
        return basicCredentials.empty() ? " (the proxy asks for credentials)"
                                        : " (the credentials were refused)";
    }
    // "proxy HOST:PORT" for failure details and step output; never holds credentials.
    std::string describe() const;
    // "http://HOST:PORT", without credentials, for connecting to the proxy.
    std::string urlText() const;

  private:
    std::string host;
    std::int32_t port = 0;
    std::string basicCredentials;
    std::string problem;
};

}  // namespace PLX
