#pragma once

#include "../platform/Export.h"

namespace PLX {

// What went wrong with a request, as data: one value per kind of failure a host or a script
// may want to act on differently. None is success. The values are fixed (the C API and the
// Python module pass them on as numbers); new kinds are added at the end.
enum class FailureKind : int {
    None = 0,
    AddressUnusable = 1,        // the service address cannot be used (scheme, port, IPv6 text)
    NameLookup = 2,             // the host name did not resolve
    Connect = 3,                // no TCP connection (refused, unreachable)
    ConnectTimeout = 4,         // name lookup plus connect took longer than connect-timeout
    WaitTimeout = 5,            // one wait on the server took longer than timeout
    MaxTime = 6,                // the whole exchange took longer than max-time
    TlsHandshake = 7,           // the TLS handshake failed (version, suites, alert)
    CertificateNotTrusted = 8,  // the server's certificate or name did not verify
    TrustFileUnreadable = 9,    // cacert, capath, cert or key cannot be read or used
    ProxyUnreachable = 10,      // the proxy could not be reached
    ProxyRefused = 11,          // the proxy refused the tunnel
    ProxyAuthentication = 12,   // the proxy asked for credentials (407)
    HttpStatus = 13,            // the server answered with a status other than 200
    ReplyCut = 14,              // the reply ended before its framing said it would
    ReplyTooLarge = 15,         // the reply passed max-reply-size
    FramingFault = 16,          // the reply's head or framing cannot be read (status line, lengths)
    SendFailed = 17,            // the request could not be written
    ReadFailed = 18,            // reading the reply failed (reset, TLS error)
    OutOfMemory = 19,           // memory ran out while the request was handled
    NotAnApiReply = 20,         // a reply arrived but is no API reply (HTML, empty, unreadable)
    RefusedByServer = 21,       // the server refused the request or the logon
    PasswordRefused = 22,       // the server refused the logon's password
    Internal = 23,              // an error was raised inside the library while handling it
};

// The kind's name as a short lower-case text ("name-lookup", "certificate-not-trusted";
// "none" for None, "unknown" for a value that is no kind). Never null; static storage.
PLX_API const char* failureKindName(FailureKind kind);

}  // namespace PLX
