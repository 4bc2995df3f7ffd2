#pragma once

#include <memory>
#include <string>

#include "transport/ByteStream.h"
#include "transport/ConnectionSettings.h"

struct ssl_st;
struct ssl_ctx_st;

namespace PLX {

class URL;

// TLS over a stream, with OpenSSL 3 on the context the settings choose (TlsClientContext.h):
// the server's chain verified, its certificate matched against the URL's host (a name, or an
// IPv4 or IPv6 address), a name sent as SNI, a session cached for the host, port and trust
// settings offered. Failures carry OpenSSL's words (or the verification reason and the
// subject of the certificate that failed). Internal to the transport.
class TlsStream final : public ByteStream {
  public:
    // The TLS objects for url under settings, not yet over a stream; nullptr with the kind and
    // cause in failure when they cannot be made (a trust file that cannot be read, no memory).
    static std::unique_ptr<TlsStream> prepare(const ConnectionSettings& settings, const URL& url,
                                              Result& failure);
    // Frees the TLS object (no close alert is sent), then the stream beneath.
    ~TlsStream() override;

    // Puts TLS over lower, which is held from now on, even when false (the TLS object could not
    // be bound to it).
    bool attach(std::unique_ptr<ByteStream> lower);
    bool attached() const { return below != nullptr; }
    bool established() const { return up; }

    int descriptor() const override;
    // One SSL_connect: Done once the handshake is complete and the certificate verified;
    // Failed with TlsHandshake or CertificateNotTrusted.
    Step handshake() override;
    // Done with the count (0: the peer closed, with close_notify or without it); Failed with
    // ReadFailed (OpenSSL's reason, or "the connection failed").
    Step read(char* data, std::size_t length) override;
    // One TLS write of all length bytes; Failed with SendFailed ("TLS write failed: ...").
    Step write(const char* data, std::size_t length) override;
    // Decrypted or buffered data that does not show on the descriptor.
    bool holdsData() const override;
    std::size_t readSize() const override { return 16 * 1024; }
    const char* label() const override { return "TLS "; }

    // "TLSv1.3, cipher ..., verified <subject>, new session" (or "resumed session").
    std::string describeSession() const;
    // Whether the handshake resumed an earlier session.
    bool resumedSession() const;

  private:
    TlsStream() = default;
    std::string handshakeFailure(int err) const;

    ssl_ctx_st* context = nullptr;  // one reference owned
    ssl_st* ssl = nullptr;          // owned
    std::unique_ptr<ByteStream> below;
    std::string host;           // the host as in a Host header, for failure texts
    std::string sessionKey;     // host:port and trust settings, the key of the session cache
    std::string failedSubject;  // subject of a certificate that failed verification
    bool up = false;            // the handshake is complete
};

}  // namespace PLX
