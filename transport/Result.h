#pragma once

#include <string>
#include <utility>

namespace PLX {

// What went wrong with an exchange, as data: one value per kind of failure a host or a script
// may want to act on differently. None is success.
enum class FailureKind {
    None,
    AddressUnusable,        // the service address cannot be used (scheme, port, IPv6 text)
    NameLookup,             // the host name did not resolve
    Connect,                // no TCP connection (refused, unreachable)
    ConnectTimeout,         // name lookup plus connect took longer than connect-timeout
    WaitTimeout,            // one wait on the server took longer than timeout
    MaxTime,                // the whole exchange took longer than max-time
    TlsHandshake,           // the TLS handshake failed (version, suites, alert)
    CertificateNotTrusted,  // the server's certificate or name did not verify
    TrustFileUnreadable,    // cacert, capath, cert or key cannot be read or used
    ProxyUnreachable,       // the proxy could not be reached
    ProxyRefused,           // the proxy refused the tunnel
    ProxyAuthentication,    // the proxy asked for credentials (407)
    HttpStatus,             // the server answered with a status other than 200
    ReplyCut,               // the reply ended before its framing said it would
    ReplyTooLarge,          // the reply passed max-reply-size
    FramingFault,           // the reply's head or framing cannot be read (status line, lengths)
    SendFailed,             // the request could not be written
    ReadFailed,             // reading the reply failed (reset, TLS error)
    OutOfMemory,
};

// The outcome of one step of an exchange: success, or the kind of failure with its cause, a
// one-line text written where the failure is seen (what failed, where, the system's or
// OpenSSL's own words). Causes never hold a password or proxy credential.
struct Result {
    FailureKind kind = FailureKind::None;
    std::string cause;

    bool ok() const { return kind == FailureKind::None; }
    explicit operator bool() const { return ok(); }

    static Result success() { return {}; }
    static Result failure(FailureKind kind, std::string cause) {
        return Result{kind, std::move(cause)};
    }
};

}  // namespace PLX
