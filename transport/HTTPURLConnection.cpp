#include "transport/HTTPURLConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "transport/ResponseFraming.h"
#include "transport/SocketIo.h"

namespace PLX {

HTTPURLConnection::HTTPURLConnection(const URL& url)
    : URLConnection(url), socketHandle(sockio::kInvalidSocket) {}

HTTPURLConnection::~HTTPURLConnection() {
    sockio::closeSocket(socketHandle);
}

int HTTPURLConnection::connectWith(bool bindLocal) {
    startExchangeClock();
    return connectTransport(socketHandle, bindLocal);
}

long long HTTPURLConnection::sendSome(const char* data, std::size_t length) {
    if (socketHandle == sockio::kInvalidSocket) {
        return TransportNotConnected;
    }
    // A request that goes out in one send needs no TCP_NODELAY; a remainder does, or its
    // last small piece could wait for the peer's acknowledgement of the first.
    if (sentBefore && !noDelay) {
        sockio::setNoDelay(socketHandle);
        noDelay = true;
    }
    sentBefore = true;
    return sockio::sendSome(socketHandle, data, length);
}

int HTTPURLConnection::waitWritable() {
    if (socketHandle == sockio::kInvalidSocket) {
        return TransportNotConnected;
    }
    const int w = sockio::waitCode(socketHandle, POLLOUT, waitLimit());
    if (w == TransportTimedOut) {
        setFailureDetail(waitTimedOutDetail("the server to take the request"));
    } else if (w != 0) {
        setFailureDetail(std::string("wait to send failed: ") + std::strerror(errno));
    }
    return w;
}

std::string HTTPURLConnection::readAll() {
    std::string text;
    std::unique_ptr<char[]> buffer(new char[sockio::kReadPieceSize]);
    for (;;) {
        const long long n = sockio::receiveSome(socketHandle, buffer.get(), sockio::kReadPieceSize);
        if (n > 0) {
            sockio::deliverBlocks(buffer.get(), static_cast<std::size_t>(n), text, nullptr);
            continue;
        }
        if (n == 0) {
            return text;
        }
        // Nothing waiting: wait for data without limit.
        if (n == sockio::kWouldBlock &&
            sockio::wait(socketHandle, POLLIN, sockio::Deadline(0)) == sockio::WaitReady) {
            continue;
        }
        return "SOCKET ERROR";
    }
}

long long HTTPURLConnection::readResponse(std::string& text, ReadListener* listener) {
    if (socketHandle == sockio::kInvalidSocket) {
        return TransportNotConnected;
    }
    // A response complete by its framing ends the read; without framing it ends at the close.
    ResponseFraming framing = beginRead(text);
    return endRead(readPieces(text, listener, framing), text);
}

long long HTTPURLConnection::readPieces(std::string& text, ReadListener* listener,
                                        ResponseFraming& framing) {
    std::unique_ptr<char[]> buffer(new char[sockio::kReadPieceSize]);
    long long total = 0;
    // A wait is entered only when a read finds nothing (the same outcome as waiting first,
    // since a wait with data pending returns at once), except before the first read: right
    // after the request the reply cannot be there yet.
    bool mayHoldData = false;
    for (;;) {
        if (!mayHoldData) {
            if (int w = sockio::waitCode(socketHandle, POLLIN, waitLimit()); w != 0) {
                setFailureDetail(w == TransportTimedOut ? waitTimedOutDetail("data from the server")
                                                        : std::string("wait for data failed: ") +
                                                              std::strerror(errno));
                return w;
            }
        }
        const long long n = sockio::receiveSome(socketHandle, buffer.get(), sockio::kReadPieceSize);
        if (n == 0) {
            return total;
        }
        if (n < 0) {
            if (n == sockio::kWouldBlock) {
                mayHoldData = false;
                continue;
            }
            setFailureDetail(std::string("read failed after ") + std::to_string(total) +
                             " bytes: " + std::strerror(errno));
            return TransportFailed;
        }
        mayHoldData = true;
        const int r =
            takePiece(buffer.get(), static_cast<std::size_t>(n), text, listener, framing, total);
        if (r != kPieceReadOn) {
            return r == kPieceComplete ? total : r;
        }
    }
}

int HTTPURLConnection::close() {
    sockio::closeSocket(socketHandle);
    return 0;
}

}  // namespace PLX
