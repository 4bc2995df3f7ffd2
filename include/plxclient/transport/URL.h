#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../platform/Export.h"

namespace PLX {

// A parsed service address: scheme kind, host, port and path. Parsing never throws; an
// address with another scheme has kind Other, for which no connection can be opened, and an
// http or https address that cannot be used has a problem(), which fails its connect before
// anything is connected or sent. The host is a name, dotted IPv4 text, or an IPv6 address in
// brackets, optionally with a zone ("http://[2001:db8::1]:8080/path", "[fe80::1%eth0]",
// "[fe80::1%25eth0]"); everything after the host part is the path.
class PLX_API URL {
  public:
    enum Kind : std::uint8_t { Http = 0, Https = 1, Other = 2 };

    // Stores text (untrimmed) and parses it at once.
    explicit URL(const std::string& text);
    virtual ~URL();

    Kind getKind() const { return kind; }
    // The host as written, or for an IPv6 address in brackets ("[::1]:8080") the address
    // without them ("::1"); a zone follows as "%zone", decoded from "%25zone".
    std::string getHost() const { return host; }
    // The host as a Host header or a message shows it: an IPv6 address in brackets, without
    // its zone (which names an interface of this machine, not the server).
    std::string hostForHeader() const { return bracketed(std::string(withoutZone(host))); }
    // An IPv6 host ("fe80::1%eth0") without its zone; any other host as it is.
    static std::string_view withoutZone(std::string_view host);
    // host as an address shows it: an IPv6 address (one holding ':') in brackets.
    static std::string bracketed(const std::string& host);
    // hostForHeader, with ":port" when the port is not the scheme's default (443 for https,
    // 80 otherwise): the Host header's value.
    std::string authority() const;
    // The port after the host's ":", read as a decimal number truncated toward zero; when
    // none can be read, "http" and "https" fall back to 80 and 443. A number read that lies
    // outside 1..65535 (0, 65536, 4294975592, -1, in any number of digits) gives 0 and a
    // problem(); leading zeros are fine ("000080" is 80).
    std::int32_t getPort() const { return port; }
    // Why the address cannot be used, in one printable line (control characters of the
    // address as '?'): "port 65536 is out of range (1..65535)", "bad zone '' in the IPv6
    // address [fe80::1%]", "unknown scheme 'ftp' (http or https)"; "" when it can.
    const std::string& problem() const { return problemText; }
    std::string getLocalAddress() const { return localAddress; }
    std::string getPath() const { return path; }
    std::string getScheme() const { return scheme; }
    std::string getUrlText() const { return urlText; }

    // Local address (host name or dotted IPv4) that connections bind to before connecting;
    // empty (the default) means no bind.
    void setLocalAddress(const std::string& address) { localAddress = address; }

    // Allocation-free access for the connections' hot path.
    const std::string& hostRef() const { return host; }
    const std::string& pathRef() const { return path; }

  private:
    void parse();

    Kind kind = Other;
    std::string host;
    std::int32_t port = 0;
    std::string localAddress;
    std::string path;
    std::string urlText;
    std::string scheme;
    std::string problemText;
};

}  // namespace PLX
