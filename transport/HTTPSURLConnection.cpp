#include "transport/HTTPSURLConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include "transport/ProxyTunnel.h"
#include "transport/ResponseFraming.h"
#include "transport/SocketIo.h"
#include "transport/TlsClientContext.h"

namespace PLX {

namespace {

constexpr std::size_t kTlsReadSize = 16 * 1024;  // one TLS record's plaintext at most

bool wantsIo(int err) {
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

}  // namespace

HTTPSURLConnection::HTTPSURLConnection(const URL& url)
    : URLConnection(url),
      socketHandle(sockio::kInvalidSocket),
      tlsContext(nullptr),
      tlsConnection(nullptr),
      writeWant(SSL_ERROR_WANT_WRITE) {}

HTTPSURLConnection::~HTTPSURLConnection() {
    close();
}

int HTTPSURLConnection::waitFor(int err, const sockio::Deadline& deadline) {
    short events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    return sockio::waitCode(socketHandle, events, deadline);
}

namespace {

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

}  // namespace

std::string HTTPSURLConnection::handshakeFailure(int err) const {
    const long verify = SSL_get_verify_result(tlsConnection);
    std::string detail = "TLS handshake with " + getUrl().hostForHeader() + " failed: ";
    if (verify != X509_V_OK) {
        detail += X509_verify_cert_error_string(verify);
        const std::string subject = failedSubject.empty()
                                        ? subjectOf(SSL_get0_peer_certificate(tlsConnection))
                                        : failedSubject;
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
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
        return detail + "the server closed the connection";
    }
    return detail + "TLS error " + std::to_string(err);
}

int HTTPSURLConnection::handshake() {
    // One limit for the whole handshake: a server that accepts and never answers, or answers
    // too slowly, cannot hold the caller longer than the time-out.
    sockio::Deadline deadline = waitLimit();
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(tlsConnection);
        if (r == 1) {
            break;
        }
        int err = SSL_get_error(tlsConnection, r);
        if (!wantsIo(err)) {
            setFailureDetail(handshakeFailure(err));
            return 1;
        }
        if (int w = waitFor(err, deadline); w != 0) {
            setFailureDetail(w == TransportTimedOut
                                 ? waitTimedOutDetail("the TLS handshake with " +
                                                      getUrl().hostForHeader() + " to finish")
                                 : "wait for the TLS handshake failed");
            return 1;
        }
    }
    X509* peer = SSL_get0_peer_certificate(tlsConnection);
    if (SSL_get_verify_result(tlsConnection) != X509_V_OK || peer == nullptr) {
        setFailureDetail(handshakeFailure(SSL_ERROR_SSL));
        return 1;
    }
    established = true;
    if (getTrace() != nullptr) {
        traceStep(std::string(SSL_get_version(tlsConnection)) + ", cipher " +
                  SSL_get_cipher_name(tlsConnection) + ", verified " + subjectOf(peer) + ", " +
                  (SSL_session_reused(tlsConnection) == 1 ? "resumed session" : "new session"));
    }
    return 0;
}

int HTTPSURLConnection::connectWith(bool bindLocal) {
    startExchangeClock();
    if (closed || socketHandle != sockio::kInvalidSocket) {
        setFailureDetail(closed ? "the connection was closed" : "already connected");
        return 1;
    }
    // The TLS objects are made by the first connect, so that a connection that never
    // connects costs nothing and the trusted roots are read as late as possible.
    if (tlsConnection == nullptr) {
        std::string detail;
        if (tlsContext == nullptr) {
            tlsContext = tls::contextFor(getSettings(), detail);
        }
        if (tlsContext == nullptr) {
            setFailureDetail(std::move(detail));
            return 1;
        }
        // Sessions made under other trust settings are not offered to this server.
        sessionKey =
            tls::sessionKey(getUrl().hostRef(), getUrl().getPort()) + tls::trustKey(getSettings());
        tlsConnection = tls::newConnection(tlsContext, getUrl().hostRef(), &sessionKey);
        if (tlsConnection != nullptr && !tls::recordFailedSubject(tlsConnection, &failedSubject)) {
            SSL_free(tlsConnection);
            tlsConnection = nullptr;
        }
        if (tlsConnection == nullptr) {
            setFailureDetail("cannot set up TLS for " + getUrl().hostForHeader());
            return 1;
        }
    }
    if (int r = connectTransport(socketHandle, bindLocal); r != 0) {
        return r;
    }
    // A TLS exchange takes several writes in a row (the handshake's last flight, then the
    // request), which must not wait for acknowledgements.
    sockio::setNoDelay(socketHandle);
    if (proxyRoute().active() && openTunnel() != 0) {
        return 1;
    }
    if (!tls::attachSocket(tlsConnection, socketHandle)) {
        setFailureDetail("cannot attach TLS to the socket");
        return 1;
    }
    const int r = handshake();
    if (r != 0 && proxyRoute().active()) {
        setFailureDetail("through " + proxyRoute().describe() + ": " + getFailureDetail());
    }
    return r;
}

int HTTPSURLConnection::openTunnel() {
    const std::string authority = proxytunnel::authority(getUrl());
    traceStep("CONNECT " + authority + " through " + proxyRoute().describe());
    std::string detail;
    const sockio::Deadline deadline = waitLimit();
    if (proxytunnel::open(socketHandle, proxyRoute(), authority, deadline, detail) != 0) {
        setFailureDetail(std::move(detail));
        return 1;
    }
    // A TLS server never speaks first: bytes already waiting came from the proxy (a body sent
    // with its 2xx answer) and would break the handshake in a way that hides the cause.
    char probe = 0;
    if (::recv(socketHandle, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        setFailureDetail(proxyRoute().describe() + " sent data after its answer to CONNECT " +
                         authority);
        return 1;
    }
    traceStep("tunnel open to " + authority);
    return 0;
}

long long HTTPSURLConnection::sendSome(const char* data, std::size_t length) {
    if (socketHandle == sockio::kInvalidSocket) {
        return TransportNotConnected;
    }
    if (!established) {
        return TransportFailed;
    }
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(tlsConnection, data, length, &written) == 1) {
        writeWant = SSL_ERROR_WANT_WRITE;
        return static_cast<long long>(written);
    }
    int err = SSL_get_error(tlsConnection, 0);
    if (!wantsIo(err)) {
        const std::string reason = queuedReason();
        setFailureDetail("TLS write failed: " +
                         (reason.empty() ? "the server closed the connection" : reason));
        return TransportFailed;
    }
    writeWant = err;
    return 0;
}

int HTTPSURLConnection::waitWritable() {
    if (socketHandle == sockio::kInvalidSocket) {
        return TransportNotConnected;
    }
    const int w = waitFor(writeWant, waitLimit());
    if (w == TransportTimedOut) {
        setFailureDetail(waitTimedOutDetail("the server to take the request"));
    } else if (w != 0) {
        setFailureDetail("wait to send failed");
    }
    return w;
}

std::string HTTPSURLConnection::readAll() {
    std::string text;
    if (tlsConnection == nullptr || socketHandle == sockio::kInvalidSocket || !established) {
        return text;
    }
    char buffer[kTlsReadSize];
    for (;;) {
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_read_ex(tlsConnection, buffer, sizeof buffer, &n) == 1) {
            sockio::deliverBlocks(buffer, n, text, nullptr);
            continue;
        }
        int err = SSL_get_error(tlsConnection, 0);
        if (!wantsIo(err) || waitFor(err, sockio::Deadline(0)) != 0) {
            ERR_clear_error();
            return text;
        }
    }
}

long long HTTPSURLConnection::readResponse(std::string& text, ReadListener* listener) {
    if (socketHandle == sockio::kInvalidSocket) {
        return TransportNotConnected;
    }
    if (!established) {
        return TransportFailed;
    }
    // A response complete by its framing ends the read; without framing it ends at the close.
    ResponseFraming framing = beginRead(text);
    return endRead(readPieces(text, listener, framing), text);
}

long long HTTPSURLConnection::readPieces(std::string& text, ReadListener* listener,
                                         ResponseFraming& framing) {
    char buffer[kTlsReadSize];
    long long total = 0;
    int want = SSL_ERROR_WANT_READ;
    bool mayHoldData = true;  // false right after OpenSSL asked for more from the socket
    for (;;) {
        // Decrypted or buffered data does not show on the socket: read it without waiting.
        bool pending =
            mayHoldData && (SSL_pending(tlsConnection) > 0 || SSL_has_pending(tlsConnection) == 1);
        if (!pending) {
            if (int w = waitFor(want, waitLimit()); w != 0) {
                setFailureDetail(w == TransportTimedOut ? waitTimedOutDetail("data from the server")
                                                        : "wait for data failed");
                return w;
            }
        }
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_read_ex(tlsConnection, buffer, sizeof buffer, &n) == 1) {
            if (const int r = takePiece(buffer, n, text, listener, framing, total);
                r != kPieceReadOn) {
                return r == kPieceComplete ? total : r;
            }
            want = SSL_ERROR_WANT_READ;
            mayHoldData = true;
            continue;
        }
        int err = SSL_get_error(tlsConnection, 0);
        if (wantsIo(err)) {
            want = err;
            mayHoldData = false;
            continue;
        }
        // The peer's close, with close_notify or without it (the context takes an unexpected
        // EOF for a close), ends the response as far as it came. Anything else (a reset, a
        // socket or TLS error) fails the read, as on the plain connection: an unframed reply
        // cut by it must not pass for whole.
        if (err != SSL_ERROR_ZERO_RETURN) {
            const std::string reason = queuedReason();
            setFailureDetail("TLS read failed after " + std::to_string(total) + " bytes: " +
                             (reason.empty() ? std::string("the connection failed") : reason));
        }
        ERR_clear_error();
        return err == SSL_ERROR_ZERO_RETURN ? total : static_cast<long long>(TransportFailed);
    }
}

int HTTPSURLConnection::close() {
    closed = true;
    if (tlsConnection != nullptr) {
        SSL_free(tlsConnection);  // no close alert: the exchange is over either way
        tlsConnection = nullptr;
    }
    if (tlsContext != nullptr) {
        SSL_CTX_free(tlsContext);
        tlsContext = nullptr;
    }
    established = false;
    sockio::closeSocket(socketHandle);
    return 0;
}

}  // namespace PLX
