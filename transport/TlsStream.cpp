/*
 * Runs one TLS client connection as a non-blocking byte stream on top of another stream. The TLS
 * objects are built first, then bound to the lower stream, then the handshake is stepped until it
 * is done, and only after that do reads and writes make sense. Each step makes one OpenSSL call
 * and turns its outcome into done, want-read, want-write or failed, so the caller waits and calls
 * again. OpenSSL's per-thread error queue is shared by these steps, which is why they empty it
 * before each call.
 */
#include "transport/TlsStream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "transport/TlsClientContext.h"
#include "transport/URL.h"

namespace PLX {

namespace {

// The subject is cut to fit the 512-byte buffer, terminator included. The certificate stays the
// caller's.
std::string subjectOf(X509* cert) {
    if (cert == nullptr) {
        return std::string();
    }
    char line[512];
    X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
    return line;
}

// OpenSSL's reason for the last error of its queue, "" when it holds none (the queue is
// cleared).
std::string queuedReason() {
    unsigned long e = ERR_peek_last_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : "";
}

// Meant for codes that wantsIo accepted: anything but WANT_WRITE becomes want-read. The direction
// is the one TLS needs, so a read can ask for writability.
Step wantOf(int err) {
    return err == SSL_ERROR_WANT_WRITE ? Step::wantWrite() : Step::wantRead();
}

bool wantsIo(int err) {
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

}  // namespace

std::unique_ptr<TlsStream> TlsStream::prepare(const ConnectionSettings& settings, const URL& url,
                                              Result& failure) {
    std::unique_ptr<TlsStream> stream(new TlsStream());
    stream->host = url.hostForHeader();
    stream->context = tls::contextFor(settings, failure);
    if (stream->context == nullptr) {
        return nullptr;
    }
    // Sessions made under other trust settings are not offered to this server.
    stream->sessionKey = tls::sessionKey(url.hostRef(), url.getPort()) + tls::trustKey(settings);
    // OpenSSL keeps pointers to sessionKey and, below, failedSubject. Both are members of the heap
    // object, so their addresses hold when the unique_ptr is moved; the key must not change from
    // here on.
    stream->ssl = tls::newConnection(stream->context, url.hostRef(), &stream->sessionKey);
    if (stream->ssl != nullptr && !tls::recordFailedSubject(stream->ssl, &stream->failedSubject)) {
        SSL_free(stream->ssl);
        // Nulling the pointer leads into the shared failure branch below and keeps the destructor
        // from freeing the object twice.
        stream->ssl = nullptr;
    }
    if (stream->ssl == nullptr) {
        failure =
            Result::failure(FailureKind::TlsHandshake, "cannot set up TLS for " + stream->host);
        return nullptr;
    }
    return stream;
}

TlsStream::~TlsStream() {
    // The TLS object goes before the stream beneath, because its BIO refers to that stream.
    if (ssl != nullptr) {
        SSL_free(ssl);  // no close alert: the exchange is over either way
    }
    if (context != nullptr) {
        SSL_CTX_free(context);
    }
    below.reset();
}

bool TlsStream::attach(std::unique_ptr<ByteStream> lower) {
    below = std::move(lower);
    return tls::attachStream(ssl, below.get());
}

int TlsStream::descriptor() const {
    return below != nullptr ? below->descriptor() : -1;
}

std::string TlsStream::handshakeFailure(int err) const {
    const long verify = SSL_get_verify_result(ssl);
    std::string detail = "TLS handshake with " + host + " failed: ";
    if (verify != X509_V_OK) {
        detail += X509_verify_cert_error_string(verify);
        // The recorded subject comes first, since the certificate that failed may be an issuer in
        // the chain and not the server's own.
        const std::string subject =
            failedSubject.empty() ? subjectOf(SSL_get0_peer_certificate(ssl)) : failedSubject;
        if (!subject.empty()) {
            detail += " (subject " + subject + ")";
        }
        ERR_clear_error();
        return detail;
    }
    std::string reason = queuedReason();
    if (!reason.empty()) {
        return detail + reason;
    }
    // Reached only with an empty error queue, when OpenSSL has no words of its own.
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
        return detail + "the server closed the connection";
    }
    return detail + "TLS error " + std::to_string(err);
}

Step TlsStream::handshake() {
    ERR_clear_error();
    // After a want step, calling this again continues the same handshake.
    const int r = SSL_connect(ssl);
    if (r != 1) {
        const int err = SSL_get_error(ssl, r);
        if (wantsIo(err)) {
            return wantOf(err);
        }
        const bool unverified = SSL_get_verify_result(ssl) != X509_V_OK;
        return fail(unverified ? FailureKind::CertificateNotTrusted : FailureKind::TlsHandshake,
                    handshakeFailure(err));
    }
    // OpenSSL also reports X509_V_OK when the peer sent no certificate, so its presence is checked
    // separately. In that case, with an empty queue, the text ends in "TLS error 1", the value of
    // SSL_ERROR_SSL.
    if (SSL_get_verify_result(ssl) != X509_V_OK || SSL_get0_peer_certificate(ssl) == nullptr) {
        return fail(FailureKind::CertificateNotTrusted, handshakeFailure(SSL_ERROR_SSL));
    }
    up = true;
    return Step::done();
}

bool TlsStream::resumedSession() const {
    return ssl != nullptr && SSL_session_reused(ssl) == 1;
}

std::string TlsStream::describeSession() const {
    return std::string(SSL_get_version(ssl)) + ", cipher " + SSL_get_cipher_name(ssl) +
           ", verified " + subjectOf(SSL_get0_peer_certificate(ssl)) + ", " +
           (SSL_session_reused(ssl) == 1 ? "resumed session" : "new session");
}

Step TlsStream::read(char* data, std::size_t length) {
    std::size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl, data, length, &n) == 1) {
        return Step::done(n);
    }
    // SSL_read_ex returns 0 on every failure, so 0 stands for its result here.
    const int err = SSL_get_error(ssl, 0);
    if (wantsIo(err)) {
        return wantOf(err);
    }
    // The peer's close, with close_notify or without it (the context takes an unexpected EOF
    // for a close), ends the data. Anything else (a reset, a socket or TLS error) fails.
    if (err == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return Step::done(0);
    }
    const std::string reason = queuedReason();
    return fail(FailureKind::ReadFailed,
                reason.empty() ? std::string("the connection failed") : reason);
}

Step TlsStream::write(const char* data, std::size_t length) {
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl, data, length, &written) == 1) {
        return Step::done(written);
    }
    const int err = SSL_get_error(ssl, 0);
    // After a want step the same bytes must be offered again, because OpenSSL may already have
    // encrypted them into a pending record.
    if (wantsIo(err)) {
        return wantOf(err);
    }
    const std::string reason = queuedReason();
    return fail(FailureKind::SendFailed,
                "TLS write failed: " +
                    (reason.empty() ? std::string("the server closed the connection") : reason));
}

bool TlsStream::holdsData() const {
    // SSL_pending counts decrypted bytes; SSL_has_pending also sees records read but not yet
    // processed. Reading 1000 bytes of a 16384-byte record leaves 15384 here, while a poll of the
    // descriptor could wait forever.
    return SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1;
}

}  // namespace PLX
