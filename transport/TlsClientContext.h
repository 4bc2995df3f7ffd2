#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/ConnectionSettings.h"
#include "transport/Result.h"

struct ssl_st;
struct ssl_ctx_st;

namespace PLX {

class ByteStream;

// The TLS client set-up shared by every HTTPS connection of the process. Internal to the
// transport; thread-safe.
//
// The OpenSSL context is made once, on first use: TLS_client_method, the server's chain
// verified against OpenSSL's default verify paths (so SSL_CERT_FILE / SSL_CERT_DIR choose the
// trusted roots; they are read once, when the context is made; a file of them that exists
// but cannot be read fails the connections that use these defaults). Sessions are cached per
// host, port and trust settings, so that a later connection to the same server can resume. A
// connection runs over a ByteStream through a BIO that calls the stream's steps (a socket stream
// writes with MSG_NOSIGNAL, so no TLS write raises SIGPIPE).
namespace tls {

// The version of the OpenSSL library in use ("OpenSSL 3.0.15 3 Sep 2024").
std::string libraryVersion();

// The shared context, or nullptr when it could not be made now (out of memory, or the default
// CA file cannot be read); a later call tries again.
ssl_ctx_st* clientContext();

// Frees the shared context and the cached sessions, so that the next use makes them again
// (for tests of the set-up). Only while no TLS connection object exists.
void resetForTesting();

// The least protection every client context of the library gets, set in code rather than
// left to the system's openssl.cnf (which may allow less): TLS 1.2 or newer (settings.tlsMin:
// 1.3 or newer), security level 2 or the higher one the context had (no RSA key under 2048
// bits, no SHA-1 signature), for TLS 1.2 settings.ciphers or else OpenSSL's built-in default
// list (not the configuration's), and the TLS 1.3 suites named so that a configuration cannot
// narrow or widen them. The shared context has it; a context made elsewhere must get it too.
// False when OpenSSL does not take all of it (the context must then not be used).
bool setFloor(ssl_ctx_st* ctx, const ConnectionSettings& settings = ConnectionSettings());

// Whether list is a TLS 1.2 cipher list that leaves at least one suite under the floor;
// false with reason (for example "names no cipher OpenSSL knows") otherwise.
bool checkCipherList(std::string_view list, std::string& reason);

// The context for the TLS settings (cacert, capath, cert, key, tls-min, ciphers) with one
// reference for the caller, who releases it with SSL_CTX_free. All at their defaults: the
// shared context. Otherwise a context with the floor for tls-min and ciphers that trusts
// cacert and/or capath in place of the default verify paths (or the defaults when both are
// empty) and presents cert with key (key empty: the key is read from cert). Such contexts are
// kept per combination of those values, up to 16, so the files are read by the first
// connection that needs them; a combination whose files cannot be read is not kept. Files are
// opened without blocking and read only when they are regular files; capath must be a folder
// that can be opened. nullptr when the context cannot be made, with failure's kind
// (TrustFileUnreadable for a file or folder, TlsHandshake for tls-min or ciphers not taken,
// OutOfMemory) and a one-line cause (which file or folder, and the system's or OpenSSL's words).
ssl_ctx_st* contextFor(const ConnectionSettings& settings, Result& failure);

// Tells the TLS settings apart in session-cache keys: "" for the defaults.
std::string trustKey(const ConnectionSettings& settings);

// Has the subject of the first certificate that fails verification on ssl written to
// *subject (left as it is when that is not empty); subject must outlive ssl's handshake.
bool recordFailedSubject(ssl_st* ssl, std::string* subject);

// A new connection object on ctx, set to verify that the server certificate
// matches host (a name, or an IPv4 or IPv6 address, any zone left out, matched against the
// certificate's IP entries) and to send host as SNI when it is a name. sessionKey identifies the
// server for the session cache; it must stay valid and unchanged while the object lives. nullptr
// when the context or the object cannot be made. The caller frees it with SSL_free.
ssl_st* newConnection(ssl_ctx_st* ctx, const std::string& host, const std::string* sessionKey);

// Binds ssl to stream (not owned; it must outlive ssl's use of it) and offers the session
// cached for its key, if any. False on failure.
bool attachStream(ssl_st* ssl, ByteStream* stream);

// The session-cache key for host and port.
std::string sessionKey(const std::string& host, std::int32_t port);

}  // namespace tls
}  // namespace PLX
