#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../platform/Export.h"

namespace platform {
struct Seams;
}  // namespace platform

namespace PLX {

// Everything a host can set about how the library reaches a server: time-outs, trust,
// client certificate, address family and the bounds of one exchange. A plain value: the
// session hands a copy down to its protocol session, which hands it to each connection.
// The defaults are the library's behaviour without any setting.
//
// One vocabulary of names reaches every field as text (set), so that the C API, the plx
// command and other bindings share it:
//
//   name             value                                              default
//   timeout          seconds per wait on the socket, 1..3599            30
//   connect-timeout  seconds for name lookup plus TCP connect, over all
//                    addresses together, 1..3599                        30
//   cacert           PEM file of the CAs trusted for this session       OpenSSL's default
//   capath           folder of hashed CA certificates                   verify paths
//   cert             client certificate (PEM, may hold the chain)       none
//   key              private key of cert (PEM); empty: read from cert   none
//   tls-min          1.2 or 1.3: the oldest TLS version taken           1.2
//   ciphers          OpenSSL cipher list for TLS 1.2 (TLS 1.3 keeps     OpenSSL's default
//                    its own suites); security level 2 holds either way list
//   ip               any, 4 or 6: the address families tried            any
//   max-time         seconds for the whole exchange, connect to last
//                    byte, 0..86400 (0: no bound)                       0
//   max-reply-size   bytes of one reply, head included (0: no bound)    1073741824 (1 GiB)
//   proxy            http://[user:password@]host[:port] of an HTTP      http_proxy (http),
//                    proxy (port 1080 when none); "" for none           https_proxy (https)
//   noproxy          comma-separated hosts, .domain suffixes, IP        no_proxy
//                    addresses, CIDR ranges or * that go direct
//   keep-alive       0 or 1: keep the connection for the session's     0
//                    next request to the same server
//   keep-alive-idle  seconds a kept connection may stay unused and
//                    still be reused, 1..3599 (lowered by the server's
//                    Keep-Alive: timeout=N)                            25
//
// An empty value for cacert, capath, cert, key or ciphers returns it to its default. Files
// are not read when set: a file that cannot be read, or that is not a regular file (capath:
// not a folder), fails the next request that needs it, and that request's failure detail
// says why. A cipher list OpenSSL takes no TLS 1.2 suite from is refused when set.
class PLX_API ConnectionSettings {
  public:
    enum class IpFamily { Any, V4, V6 };
    enum class TlsVersion { V1_2, V1_3 };

    static constexpr std::int32_t kDefaultTimeout = 30;
    static constexpr std::int32_t kMaxTimeout = 3599;
    // seconds when within 1..kMaxTimeout, else kDefaultTimeout: the time-out a wait uses.
    static constexpr std::int32_t usableSeconds(std::int32_t seconds) {
        return seconds >= 1 && seconds <= kMaxTimeout ? seconds : kDefaultTimeout;
    }
    static constexpr std::int32_t kMaxExchangeTime = 86400;
    static constexpr std::uint64_t kDefaultMaxReplySize = 1ULL << 30;

    std::int32_t timeoutSeconds = kDefaultTimeout;
    std::int32_t connectTimeoutSeconds = kDefaultTimeout;
    std::string caFile;
    std::string caPath;
    std::string certFile;
    std::string keyFile;
    TlsVersion tlsMin = TlsVersion::V1_2;
    std::string ciphers;  // "": OpenSSL's default list
    IpFamily ipFamily = IpFamily::Any;
    std::int32_t maxTimeSeconds = 0;
    std::uint64_t maxReplySize = kDefaultMaxReplySize;
    // The proxy settings count only once set (proxySet, noproxySet); until then the
    // environment decides (see ProxyRoute).
    std::string proxy;
    bool proxySet = false;
    std::string noproxy;
    bool noproxySet = false;
    // What stands in for the outside world in the exchanges that follow these settings (the
    // resolver, the maker of connections, the send of a request; the library's tests set it).
    // Not a setting by name. Empty: a session takes the seams in force when it is made, and
    // keeps its own when given settings without any.
    std::shared_ptr<const platform::Seams> seams;
    bool keepAlive = false;
    static constexpr std::int32_t kDefaultKeepAliveIdle = 25;
    std::int32_t keepAliveIdleSeconds = kDefaultKeepAliveIdle;

    // Whether a connection made under these settings also serves other: the same address
    // families, proxy choice, TLS trust and client certificate.
    bool sameRoute(const ConnectionSettings& other) const;

    // Sets the setting called name from its text value. Names are matched exactly; '_' counts
    // as '-' (connect_timeout is connect-timeout), for bindings whose keywords cannot hold
    // '-'. Numbers are plain decimal digits. True when taken; false for an unknown name or a
    // value out of range, and then *why (when why is not null) holds a one-line reason that
    // names the setting, and nothing changed.
    bool set(std::string_view name, std::string_view value, std::string* why = nullptr);
    // The current value of a setting as set would take it; "" for an unknown name.
    std::string get(std::string_view name) const;
    // Whether set takes name (with '_' counting as '-', as there).
    static bool isName(std::string_view name);

    // One entry of the vocabulary, for help texts and bindings.
    struct Name {
        const char* name;
        const char* value;  // what the value is, e.g. "SECONDS (1..3599)"
        const char* help;   // one line
    };
    // Every name set takes, in the order of the table above.
    static const std::vector<Name>& names();
};

}  // namespace PLX
