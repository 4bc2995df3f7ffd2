#pragma once

// The library's own way into URLConnection's private read step, for connections of its tests
// and fuzz targets that take their bytes from elsewhere (tests/support/FedConnection.h). Not
// installed.

#include <cstddef>
#include <string>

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
};

}  // namespace PLX::detail
