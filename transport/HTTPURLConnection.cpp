#include "transport/HTTPURLConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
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
    std::string detail;
    int r = sockio::connectSocket(socketHandle, getUrl(), bindLocal, getSettings(), connectEnd(),
                                  detail, getTrace());
    setFailureDetail(std::move(detail));
    return r;
}

int HTTPURLConnection::connect() {
    return connectWith(true);
}

int HTTPURLConnection::connectUnbound() {
    return connectWith(false);
}

long long HTTPURLConnection::sendSome(const char* data, std::size_t length) {
    if (socketHandle == sockio::kInvalidSocket) {
        return TransportNotConnected;
    }
    return sockio::sendSome(socketHandle, data, length);
}

int HTTPURLConnection::waitWritable() {
    if (socketHandle == sockio::kInvalidSocket) {
        return TransportNotConnected;
    }
    return sockio::waitCode(socketHandle, POLLOUT, sockio::Deadline(getTimeoutSeconds()));
}

std::string HTTPURLConnection::readAll() {
    std::string text;
    std::unique_ptr<char[]> buffer(new char[sockio::kReadPieceSize]);
    for (;;) {
        ssize_t n = ::recv(socketHandle, buffer.get(), sockio::kReadPieceSize, 0);
        if (n > 0) {
            sockio::deliverBlocks(buffer.get(), static_cast<std::size_t>(n), text, nullptr);
            continue;
        }
        if (n == 0) {
            return text;
        }
        if (errno == EINTR) {
            continue;
        }
        // The socket is non-blocking once connected: wait for data without limit.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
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
    std::unique_ptr<char[]> buffer(new char[sockio::kReadPieceSize]);
    long long total = 0;
    // A response complete by its framing ends the read; without framing it ends at the close.
    ResponseFraming framing(text.size(), requestChunked());
    // After a read that filled the whole buffer more data is likely waiting: it is read at
    // once, and the wait follows only when the socket has nothing (the same outcome as waiting
    // first, since a wait with data pending returns at once).
    bool filled = false;
    for (;;) {
        if (!filled) {
            if (int w =
                    sockio::waitCode(socketHandle, POLLIN, sockio::Deadline(getTimeoutSeconds()));
                w != 0) {
                return w;
            }
        }
        ssize_t n;
        do {
            n = ::recv(socketHandle, buffer.get(), sockio::kReadPieceSize, 0);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            return total;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                filled = false;
                continue;  // no data: wait
            }
            return TransportFailed;
        }
        filled = static_cast<std::size_t>(n) == sockio::kReadPieceSize;
        sockio::deliverBlocks(buffer.get(), static_cast<std::size_t>(n), text, listener);
        total += n;
        if (framing.complete(text)) {
            return total;
        }
    }
}

int HTTPURLConnection::close() {
    sockio::closeSocket(socketHandle);
    return 0;
}

}  // namespace PLX
