#pragma once

// The library's own way into URLConnection's private parts: the read step, for connections of
// its tests and fuzz targets that take their bytes from elsewhere (tests/support/
// FedConnection.h), and the room of the request body, for the protocol session, which writes the
// body straight where it goes out. Not installed.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "transport/ResponseFraming.h"
#include "transport/URLConnection.h"

namespace PLX::detail {

struct ConnectionAccess {
    // What URLConnection::takePiece gives back: read more, or the response is whole.
    static constexpr int kPieceReadOn = URLConnection::kPieceReadOn;
    static constexpr int kPieceComplete = URLConnection::kPieceComplete;

    // URLConnection::beginRead, takePiece and endRead of connection.
    static ResponseFraming beginRead(URLConnection& connection, const std::string& text) {
        return connection.beginRead(text);
    }
    static int takePiece(URLConnection& connection, const char* data, std::size_t n,
                         std::string& text, ReadListener* listener, ResponseFraming& framing,
                         long long& total) {
        return connection.takePiece(data, n, text, listener, framing, total);
    }
    static long long endRead(URLConnection& connection, long long result, std::string& text) {
        return connection.endRead(result, text);
    }
    // Whether the reads of connection may read a reply's body apart (URLConnection::bodyApart),
    // for a caller that parses each reply read in place, as with setJoinChunksWhileReading.
    static void setBodyApart(URLConnection& connection, bool on) { connection.bodyApart = on; }
    // Room for the body the next read of connection reads apart (bodyApart), unless it holds
    // as much already; room is left with what the connection held.
    static void lendBodyRoom(URLConnection& connection, std::string& room) {
        connection.lendBodyRoom(room);
    }
    // The time the kept stream about to be resumed on connection was taken (read already),
    // where the exchange's clock starts.
    static void resumeFrom(URLConnection& connection, std::chrono::steady_clock::time_point now) {
        connection.resumedAt = now;
    }
    // URLConnection::setHeader of "Content-Length", with the digits of its value.
    static void setContentLength(URLConnection& connection, std::string_view digits) {
        connection.putContentLength(digits);
    }
    // URLConnection::roomForBody: where the request body of size bytes is to be written.
    static char* roomForBody(URLConnection& connection, std::size_t size) {
        return connection.roomForBody(size);
    }
};

}  // namespace PLX::detail
