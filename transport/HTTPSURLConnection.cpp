#include "transport/HTTPSURLConnection.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "transport/ProxyTunnel.h"
#include "transport/SocketStream.h"
#include "transport/StreamWait.h"
#include "transport/TlsStream.h"

namespace PLX {

HTTPSURLConnection::HTTPSURLConnection(const URL& url) : URLConnection(url) {}

HTTPSURLConnection::~HTTPSURLConnection() {
    close();
}

int HTTPSURLConnection::handshake() {
    // One limit for the whole handshake: a server that accepts and never answers, or answers
    // too slowly, cannot hold the caller longer than the time-out.
    sockio::WaitResult waited = sockio::WaitReady;
    const Step s = streamio::run(
        *tls, waitLimit(), [this] { return tls->handshake(); }, waited);
    if (s.state == StepState::Failed) {
        setFailure(tls->failure().kind, tls->failure().cause);
        return 1;
    }
    if (waited == sockio::WaitTimedOut) {
        failWaitTimedOut("the TLS handshake with " + getUrl().hostForHeader() + " to finish");
        return 1;
    }
    if (waited != sockio::WaitReady) {
        setFailure(FailureKind::TlsHandshake, "wait for the TLS handshake failed");
        return 1;
    }
    noteTlsDone(tls->resumedSession());
    if (getTrace() != nullptr) {
        traceStep(tls->describeSession());
    }
    return 0;
}

int HTTPSURLConnection::connectWith(bool bindLocal) {
    startExchangeClock();
    if (closed || (tls && tls->attached())) {
        setFailure(FailureKind::Connect,
                   closed ? "the connection was closed" : "already connected");
        return 1;
    }
    // The TLS objects are made by the first connect, so that a connection that never
    // connects costs nothing and the trusted roots are read as late as possible.
    if (!tls) {
        Result prepared;
        tls = TlsStream::prepare(getSettings(), getUrl(), prepared);
        if (!tls) {
            setFailure(prepared.kind, std::move(prepared.cause));
            return 1;
        }
    }
    int fd = sockio::kInvalidSocket;
    const int r = connectTransport(fd, bindLocal);
    if (fd == sockio::kInvalidSocket) {
        return r;
    }
    std::unique_ptr<SocketStream> socket(new (std::nothrow) SocketStream(fd));
    if (!socket) {
        sockio::closeSocket(fd);
        setFailure(FailureKind::OutOfMemory, "out of memory for the connection");
        return 1;
    }
    if (r != 0) {
        tls->attach(std::move(socket));  // held until close, as a socket that failed to bind
        return r;
    }
    // A TLS exchange takes several writes in a row (the handshake's last flight, then the
    // request), which must not wait for acknowledgements.
    socket->setNoDelay();
    TunnelStream* tunnel = nullptr;
    std::unique_ptr<ByteStream> below = std::move(socket);
    if (proxyRoute().active()) {
        std::unique_ptr<TunnelStream> made(new (std::nothrow) TunnelStream(
            std::move(below), proxyRoute(), proxytunnel::authority(getUrl())));
        if (!made) {
            setFailure(FailureKind::OutOfMemory, "out of memory for the connection");
            return 1;
        }
        tunnel = made.get();
        below = std::move(made);
    }
    if (!tls->attach(std::move(below))) {
        setFailure(FailureKind::OutOfMemory, "cannot attach TLS to the socket");
        return 1;
    }
    if (tunnel != nullptr && openTunnel(*tunnel) != 0) {
        return 1;
    }
    const int h = handshake();
    if (h != 0 && proxyRoute().active()) {
        setFailure(getFailureKind(),
                   "through " + proxyRoute().describe() + ": " + getFailureDetail());
    }
    return h;
}

int HTTPSURLConnection::openTunnel(TunnelStream& tunnel) {
    const std::string authority = proxytunnel::authority(getUrl());
    traceStep("CONNECT " + authority + " through " + proxyRoute().describe());
    sockio::WaitResult waited = sockio::WaitReady;
    const Step s = streamio::run(
        tunnel, waitLimit(), [&tunnel] { return tunnel.handshake(); }, waited);
    if (s.state == StepState::Failed) {
        setFailure(tunnel.failure().kind, tunnel.failure().cause);
        return 1;
    }
    if (waited != sockio::WaitReady) {
        // A proxy that does not answer in time is out of reach, unless max-time ended the wait.
        const bool timedOut = waited == sockio::WaitTimedOut;
        setFailure(
            timedOut && exchangeEndReached() ? FailureKind::MaxTime : FailureKind::ProxyUnreachable,
            tunnel.waitCause(timedOut));
        return 1;
    }
    traceStep("tunnel open to " + authority);
    return 0;
}

long long HTTPSURLConnection::sendSome(const char* data, std::size_t length) {
    if (!tls || !tls->attached()) {
        return TransportNotConnected;
    }
    if (!tls->established()) {
        return TransportFailed;
    }
    const Step s = tls->write(data, length);
    if (s.state == StepState::Failed) {
        setFailure(tls->failure().kind, tls->failure().cause);
        return TransportFailed;
    }
    writeWantsRead = s.state == StepState::WantRead;
    return static_cast<long long>(s.count);
}

int HTTPSURLConnection::waitWritable() {
    if (!tls || !tls->attached()) {
        return TransportNotConnected;
    }
    const StepState want = writeWantsRead ? StepState::WantRead : StepState::WantWrite;
    switch (streamio::waitFor(*tls, want, waitLimit())) {
        case sockio::WaitReady:
            return 0;
        case sockio::WaitTimedOut:
            failWaitTimedOut("the server to take the request");
            return TransportTimedOut;
        case sockio::WaitFailed:
            break;
    }
    setFailure(FailureKind::SendFailed, "wait to send failed");
    return TransportFailed;
}

std::string HTTPSURLConnection::readAll() {
    std::string text;
    if (tls && tls->established()) {
        streamio::drain(*tls, text);  // what came before a failure is kept
    }
    return text;
}

long long HTTPSURLConnection::readResponse(std::string& text, ReadListener* listener) {
    if (!tls || !tls->attached()) {
        return TransportNotConnected;
    }
    if (!tls->established()) {
        return TransportFailed;
    }
    return readFrom(*tls, text, listener, "TLS read failed", false);
}

std::unique_ptr<ByteStream> HTTPSURLConnection::releaseStream() {
    if (!tls || !tls->established()) {
        return nullptr;
    }
    return std::move(tls);
}

bool HTTPSURLConnection::resumeOn(std::unique_ptr<ByteStream> stream, const ProxyRoute& route) {
    beginResumed();
    auto* kept = dynamic_cast<TlsStream*>(stream.get());
    if (closed || (tls && tls->attached()) || kept == nullptr || !kept->established()) {
        return false;  // closed with stream
    }
    stream.release();
    tls.reset(kept);
    takeRoute(route);
    return true;
}

int HTTPSURLConnection::close() {
    closed = true;
    tls.reset();
    return 0;
}

}  // namespace PLX
