#pragma once

// A connection whose reads take their bytes from a list of pieces instead of a socket, one
// piece per read, through the same per-piece step as the real connections (framing, joined
// chunks, the body watcher, the raw text put back). For tests and fuzz targets of what a read
// leaves behind for the parse. A read ends when the framing says the response is whole or
// when the pieces run out (the peer's close).

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/StubConnection.h"
#include "transport/ConnectionAccess.h"
#include "transport/ResponseFraming.h"

namespace plxtest {

class FedConnection : public StubConnection {
  public:
    FedConnection(const PLX::URL& url, std::vector<std::string> pieces)
        : StubConnection(url), pieces(std::move(pieces)) {}

    long long readResponse(std::string& text, PLX::ReadListener* listener) override {
        using Access = PLX::detail::ConnectionAccess;
        PLX::ResponseFraming framing = Access::beginRead(*this, text);
        long long total = 0;
        long long result = 0;
        for (; next < pieces.size(); ++next) {
            const std::string& piece = pieces[next];
            if (piece.empty()) {
                continue;
            }
            const int r = Access::takePiece(*this, piece.data(), piece.size(), text, listener,
                                            framing, total);
            if (r != Access::kPieceReadOn) {
                ++next;
                result = r == Access::kPieceComplete ? total : r;
                break;
            }
            result = total;
        }
        return Access::endRead(*this, result, text);
    }

    // How many pieces the reads took.
    std::size_t piecesRead() const { return next; }

  private:
    std::vector<std::string> pieces;
    std::size_t next = 0;
};

}  // namespace plxtest
