/*
 * Keeps the connection settings' vocabulary in one table, where each row joins a name and its help
 * text to a function that checks and stores a value and one that turns the field back into text.
 * set(), get() and isName() look a row up by name, and names() hands out the help texts, so a new
 * setting needs only a row here and its field. sameRoute() stands outside the table: it compares
 * the fields directly and has to be extended by hand.
 */
#include "transport/ConnectionSettings.h"

#include "transport/ProxyRoute.h"
#include "transport/TlsClientContext.h"

#include <charconv>
#include <system_error>

namespace PLX {

namespace {

using Settings = ConnectionSettings;

// A plain decimal number within [low, high]; false (and *why) otherwise.
bool readNumber(std::string_view name, std::string_view value, std::uint64_t low,
                std::uint64_t high, std::uint64_t& out, std::string* why) {
    // The digit test and from_chars cover different failures: the first refuses "", "-1", " 5" and
    // "5s", the second a number too large for 64 bits, such as 18446744073709551616. Leading zeros
    // pass, so "007" is 7. out is written only on success.
    std::uint64_t n = 0;
    const char* end = value.data() + value.size();
    auto r = std::from_chars(value.data(), end, n);
    const bool digits = !value.empty() && value.find_first_not_of("0123456789") == value.npos;
    if (!digits || r.ec != std::errc() || r.ptr != end || n < low || n > high) {
        if (why != nullptr) {
            *why = std::string(name) + ": '" + std::string(value) +
                   "' is not a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high);
        }
        return false;
    }
    out = n;
    return true;
}

// low and high must not be negative, as they are widened to unsigned for the check. Since high is
// itself an int32, the cast back cannot lose anything. On a refused value the field keeps what it
// had.
bool setSeconds(std::int32_t& field, std::string_view name, std::string_view value,
                std::int32_t low, std::int32_t high, std::string* why) {
    std::uint64_t n = 0;
    if (!readNumber(name, value, static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high),
                    n, why)) {
        return false;
    }
    field = static_cast<std::int32_t>(n);
    return true;
}

// One row of the vocabulary: its text for help and bindings, and how it reaches the field.
struct Entry {
    // The name here must be spelled with '-': find() turns '_' into '-' before comparing, so a row
    // spelled with '_' would never match.
    Settings::Name text;
    // Called with the table's spelling of the name, not the caller's, for use in messages. why may
    // be null, so a setter tests it before writing.
    bool (*set)(Settings&, std::string_view name, std::string_view value, std::string* why);
    // Plain function pointers, so the lambdas in the table cannot capture; they reach the settings
    // through their argument alone.
    std::string (*get)(const Settings&);
};

// The order of the rows is the order names() reports. Each setter checks before it assigns, so a
// refused value leaves the settings as they were.
const Entry kEntries[] = {
    {{"timeout", "SECONDS", "seconds each wait on the server may take, 1..3599 (30)"},
     [](Settings& s, std::string_view n, std::string_view v, std::string* why) {
         // The range in the help text is written out by hand, so it has to change together with
         // kMaxTimeout.
         return setSeconds(s.timeoutSeconds, n, v, 1, Settings::kMaxTimeout, why);
     },
     [](const Settings& s) { return std::to_string(s.timeoutSeconds); }},
    {{"connect-timeout", "SECONDS",
      "seconds for name lookup and TCP connect, all addresses together, 1..3599 (30)"},
     [](Settings& s, std::string_view n, std::string_view v, std::string* why) {
         return setSeconds(s.connectTimeoutSeconds, n, v, 1, Settings::kMaxTimeout, why);
     },
     [](const Settings& s) { return std::to_string(s.connectTimeoutSeconds); }},
    {{"cacert", "FILE", "PEM file of the CAs trusted for HTTPS (OpenSSL's default CAs)"},
     [](Settings& s, std::string_view, std::string_view v, std::string*) {
         // The path is stored without a look at the file system, so a wrong one is not reported
         // here. The same holds for capath, cert and key.
         s.caFile = std::string(v);
         return true;
     },
     [](const Settings& s) { return s.caFile; }},
    {{"capath", "DIR", "folder of hashed CA certificates trusted for HTTPS"},
     [](Settings& s, std::string_view, std::string_view v, std::string*) {
         s.caPath = std::string(v);
         return true;
     },
     [](const Settings& s) { return s.caPath; }},
    {{"cert", "FILE", "client certificate (PEM) for servers that ask for one"},
     [](Settings& s, std::string_view, std::string_view v, std::string*) {
         s.certFile = std::string(v);
         return true;
     },
     [](const Settings& s) { return s.certFile; }},
    {{"key", "FILE", "private key (PEM) of the client certificate (default: read from cert)"},
     [](Settings& s, std::string_view, std::string_view v, std::string*) {
         s.keyFile = std::string(v);
         return true;
     },
     [](const Settings& s) { return s.keyFile; }},
    {{"tls-min", "1.2|1.3", "oldest TLS version taken for HTTPS (1.2)"},
     [](Settings& s, std::string_view n, std::string_view v, std::string* why) {
         // Matched as text, not as a number: "1.20" and "1" are refused.
         if (v == "1.2") {
             s.tlsMin = Settings::TlsVersion::V1_2;
         } else if (v == "1.3") {
             s.tlsMin = Settings::TlsVersion::V1_3;
         } else {
             if (why != nullptr) {
                 *why = std::string(n) + ": '" + std::string(v) + "' is not 1.2 or 1.3";
             }
             return false;
         }
         return true;
     },
     [](const Settings& s) -> std::string {
         return s.tlsMin == Settings::TlsVersion::V1_3 ? "1.3" : "1.2";
     }},
    {{"ciphers", "LIST", "OpenSSL cipher list for TLS 1.2 (OpenSSL's default list)"},
     [](Settings& s, std::string_view n, std::string_view v, std::string* why) {
         std::string reason;
         // An empty list skips the check and is stored, which puts the setting back to the
         // library's default list. For any other list, reason completes the message after the
         // quoted value.
         if (!v.empty() && !tls::checkCipherList(v, reason)) {
             if (why != nullptr) {
                 *why = std::string(n) + ": '" + std::string(v) + "' " + reason;
             }
             return false;
         }
         s.ciphers.assign(v);
         return true;
     },
     [](const Settings& s) { return s.ciphers; }},
    {{"ip", "any|4|6", "address families tried (any)"},
     [](Settings& s, std::string_view n, std::string_view v, std::string* why) {
         if (v == "any") {
             s.ipFamily = Settings::IpFamily::Any;
         } else if (v == "4") {
             s.ipFamily = Settings::IpFamily::V4;
         } else if (v == "6") {
             s.ipFamily = Settings::IpFamily::V6;
         } else {
             if (why != nullptr) {
                 *why = std::string(n) + ": '" + std::string(v) + "' is not any, 4 or 6";
             }
             return false;
         }
         return true;
     },
     [](const Settings& s) -> std::string {
         // Any leaves the switch for the return below it, so a value without a case of its own
         // also reads as "any".
         switch (s.ipFamily) {
             case Settings::IpFamily::V4:
                 return "4";
             case Settings::IpFamily::V6:
                 return "6";
             case Settings::IpFamily::Any:
                 break;
         }
         return "any";
     }},
    {{"max-time", "SECONDS",
      "seconds for the whole exchange, connect to last byte, 0..86400 (0: no bound)"},
     [](Settings& s, std::string_view n, std::string_view v, std::string* why) {
         // The low bound is 0 here, unlike the other settings in seconds, because 0 means no
         // bound.
         return setSeconds(s.maxTimeSeconds, n, v, 0, Settings::kMaxExchangeTime, why);
     },
     [](const Settings& s) { return std::to_string(s.maxTimeSeconds); }},
    {{"max-reply-size", "BYTES", "bytes of one reply, head included (1 GiB; 0: no bound)"},
     [](Settings& s, std::string_view n, std::string_view v, std::string* why) {
         std::uint64_t bytes = 0;
         // The range spans the whole 64-bit type, so only text that is not a plain number, or one
         // that overflows, is refused.
         if (!readNumber(n, v, 0, UINT64_MAX, bytes, why)) {
             return false;
         }
         s.maxReplySize = bytes;
         return true;
     },
     [](const Settings& s) { return std::to_string(s.maxReplySize); }},
    {{"proxy", "URL",
      "http://[user:password@]host[:port] of an HTTP proxy (port 1080 when none); \"\" for "
      "none (from http_proxy, https_proxy)"},
     [](Settings& s, std::string_view, std::string_view v, std::string* why) {
         // Parsed into a throwaway route just to validate it; what is stored is the text as given,
         // and get() returns that text.
         ProxyRoute check;
         if (!check.parse(v, why)) {
             return false;
         }
         s.proxy.assign(v);
         // Tells an explicit "" (no proxy) from a proxy never set, where the environment's
         // applies. The string is empty in both cases, so the flag has to be set along with it.
         s.proxySet = true;
         return true;
     },
     [](const Settings& s) { return s.proxy; }},
    {{"noproxy", "HOSTS",
      "comma-separated hosts, .domains, addresses, CIDR ranges or * that bypass the proxy "
      "(from no_proxy)"},
     [](Settings& s, std::string_view, std::string_view v, std::string*) {
         s.noproxy.assign(v);
         // Serves as proxySet does: an explicitly empty list differs from one never given. The
         // entries themselves are not checked here.
         s.noproxySet = true;
         return true;
     },
     [](const Settings& s) { return s.noproxy; }},
    {{"keep-alive", "0|1",
      "1: keep the connection for the next request to the same server (0: one per request)"},
     [](Settings& s, std::string_view n, std::string_view v, std::string* why) {
         if (v != "0" && v != "1") {
             if (why != nullptr) {
                 *why = std::string(n) + ": '" + std::string(v) + "' is not 0 or 1";
             }
             return false;
         }
         // Only "0" and "1" get this far, so one comparison decides.
         s.keepAlive = v == "1";
         return true;
     },
     [](const Settings& s) -> std::string { return s.keepAlive ? "1" : "0"; }},
    {{"keep-alive-idle", "SECONDS",
      "seconds a kept connection may stay unused and still be reused, 1..3599 (25)"},
     [](Settings& s, std::string_view n, std::string_view v, std::string* why) {
         return setSeconds(s.keepAliveIdleSeconds, n, v, 1, Settings::kMaxTimeout, why);
     },
     [](const Settings& s) { return std::to_string(s.keepAliveIdleSeconds); }},
};

// The vocabulary's spelling of name: '_' read as '-'.
std::string canonical(std::string_view name) {
    // Only '_' changes: "max_time" becomes "max-time", while "Max-Time" keeps its capitals and
    // matches no row.
    std::string out(name);
    for (char& c : out) {
        if (c == '_') {
            c = '-';
        }
    }
    return out;
}

// The pointer is into the static table, so it stays valid and nobody frees it; null means the name
// is unknown.
const Entry* find(std::string_view name) {
    const std::string key = canonical(name);
    for (const Entry& e : kEntries) {
        if (key == e.text.name) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

// False for an unknown name as well as a refused value. The unknown name is quoted as the caller
// spelled it, while a refused value is reported under the table's spelling: "keep_alive" set to
// "yes" gives "keep-alive: 'yes' is not 0 or 1".
bool ConnectionSettings::set(std::string_view name, std::string_view value, std::string* why) {
    const Entry* e = find(name);
    if (e == nullptr) {
        if (why != nullptr) {
            *why = "unknown setting '" + std::string(name) + "'";
        }
        return false;
    }
    return e->set(*this, e->text.name, value, why);
}

// Covers address family, proxy choice and TLS setup; timeouts, the reply size and the keep-alive
// settings may differ and the route still counts as the same. Values are compared as text, so a
// proxy URL with ":1080" differs from the same one without a port, and files are compared by path,
// not content. A new setting that affects where or how a connection is made must be added here.
bool ConnectionSettings::sameRoute(const ConnectionSettings& o) const {
    return ipFamily == o.ipFamily && proxySet == o.proxySet && proxy == o.proxy &&
           noproxySet == o.noproxySet && noproxy == o.noproxy && caFile == o.caFile &&
           caPath == o.caPath && certFile == o.certFile && keyFile == o.keyFile &&
           tlsMin == o.tlsMin && ciphers == o.ciphers;
}

// Accepts the '_' spelling too, as set() and get() do.
bool ConnectionSettings::isName(std::string_view name) {
    return find(name) != nullptr;
}

// An unknown name gives "", and so does a text setting left empty; isName() tells the two apart.
std::string ConnectionSettings::get(std::string_view name) const {
    const Entry* e = find(name);
    return e == nullptr ? std::string() : e->get(*this);
}

const std::vector<ConnectionSettings::Name>& ConnectionSettings::names() {
    // Built once, on the first call, and kept for the rest of the program, so callers may hold on
    // to the reference. The language makes this initialization safe when several threads call at
    // once.
    static const std::vector<Name> list = [] {
        std::vector<Name> v;
        for (const Entry& e : kEntries) {
            v.push_back(e.text);
        }
        return v;
    }();
    return list;
}

}  // namespace PLX
