#include "transport/HTTPURLConnection.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <typeinfo>
#include <utility>

#include "transport/SocketStream.h"
#include "transport/StreamWait.h"

namespace PLX {

HTTPURLConnection::HTTPURLConnection(const URL& url) : URLConnection(url) {}

HTTPURLConnection::~HTTPURLConnection() = default;

int HTTPURLConnection::connectWith(bool bindLocal) {
    startExchangeClock();
    // A socket still held is closed by the connect step, once it is reached.
    int fd = socket ? socket->release() : sockio::kInvalidSocket;
    socket.reset();
    const int r = connectTransport(fd, bindLocal);
    if (fd != sockio::kInvalidSocket) {
        socket.reset(new (std::nothrow) SocketStream(fd));
        if (!socket) {
            sockio::closeSocket(fd);
            setFailure(FailureKind::OutOfMemory, "out of memory for the connection");
            return 1;
        }
    }
    return r;
}

long long HTTPURLConnection::sendSome(const char* data, std::size_t length) {
    if (!socket) {
        return TransportNotConnected;
    }
    // A request that goes out in one send needs no TCP_NODELAY; a remainder does, or its
    // last small piece could wait for the peer's acknowledgement of the first.
    if (sentBefore && !noDelay) {
        socket->setNoDelay();
        noDelay = true;
    }
    sentBefore = true;
    const Step s = socket->write(data, length);
    if (s.state == StepState::Failed) {
        setFailure(socket->failure().kind,
                   "sending the request failed: " + socket->failure().cause);
        return TransportFailed;
    }
    return static_cast<long long>(s.count);
}

int HTTPURLConnection::waitWritable() {
    if (!socket) {
        return TransportNotConnected;
    }
    switch (streamio::waitFor(*socket, StepState::WantWrite, waitLimitNow())) {
        case sockio::WaitReady:
            return 0;
        case sockio::WaitTimedOut:
            failWaitTimedOut("the server to take the request");
            return TransportTimedOut;
        case sockio::WaitFailed:
            break;
    }
    setFailure(FailureKind::SendFailed,
               std::string("wait to send failed: ") + std::strerror(errno));
    return TransportFailed;
}

std::string HTTPURLConnection::readAll() {
    std::string text;
    if (!socket || !streamio::drain(*socket, text)) {
        return "SOCKET ERROR";
    }
    return text;
}

long long HTTPURLConnection::readResponse(std::string& text, ReadListener* listener) {
    if (!socket) {
        return TransportNotConnected;
    }
    return readFrom(*socket, text, listener, "read failed", true);
}

int HTTPURLConnection::close() {
    socket.reset();
    return 0;
}

std::unique_ptr<ByteStream> HTTPURLConnection::releaseStream() {
    // Once kept, every request goes out without waiting for acknowledgements (set once for
    // the socket's life).
    if (socket && !noDelay) {
        socket->setNoDelay();
    }
    return std::move(socket);
}

bool HTTPURLConnection::resumeOn(std::unique_ptr<ByteStream> stream, const ProxyRoute& route) {
    beginResumed();
    socket.reset();
    // SocketStream is final: its exact type is what a cast would find, at less cost.
    if (!stream) {
        return false;
    }
    const ByteStream& held = *stream;
    if (typeid(held) != typeid(SocketStream)) {
        return false;  // not a plain socket: closed with stream
    }
    auto* kept = static_cast<SocketStream*>(stream.get());
    stream.release();
    socket.reset(kept);
    // releaseStream set TCP_NODELAY on it.
    sentBefore = true;
    noDelay = true;
    takeRoute(route);
    return true;
}

}  // namespace PLX
