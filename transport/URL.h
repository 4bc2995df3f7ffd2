#pragma once

#include <cstdint>
#include <string>

#include "platform/Export.h"

namespace PLX {

// A parsed service address: scheme kind, host, port and path. Parsing never fails; an
// address that cannot be used has kind Other, for which no connection can be opened.
// The host is a name, dotted IPv4 text, or an IPv6 address in brackets
// ("http://[2001:db8::1]:8080/path"); everything after the host part is the path.
class PLX_API URL {
  public:
    enum Kind : std::uint8_t { Http = 0, Https = 1, Other = 2 };

    // Stores text (untrimmed) and parses it at once.
    explicit URL(const std::string& text);
    virtual ~URL();

    Kind getKind() const { return kind; }
    // The host as written, or for an IPv6 address in brackets ("[::1]:8080") the address
    // without them ("::1").
    std::string getHost() const { return host; }
    // The host as a Host header or a message shows it: an IPv6 address in brackets.
    std::string hostForHeader() const { return bracketed(host); }
    // host as an address shows it: an IPv6 address (one holding ':') in brackets.
    static std::string bracketed(const std::string& host);
    // hostForHeader, with ":port" when the port is not the scheme's default (443 for https,
    // 80 otherwise): the Host header's value.
    std::string authority() const;
    // The port after the host's ":", read as a decimal number truncated toward zero; 0 when
    // none can be read or when it lies outside the signed 32-bit range, so that "http" and
    // "https" fall back to 80 and 443. Only the low 16 bits reach a socket address.
    std::int32_t getPort() const { return port; }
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
};

}  // namespace PLX
