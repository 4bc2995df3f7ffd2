#pragma once

// A connection that moves no bytes, for tests (and fuzz targets) of what URLConnection does
// on its own: the request head, response parsing, headers and cookies. Connecting fails (1),
// every read and write gives TransportNotConnected.

#include <cstddef>
#include <string>

#include "transport/URLConnection.h"

namespace plxtest {

class StubConnection : public PLX::URLConnection {
  public:
    using PLX::URLConnection::URLConnection;
    std::string readAll() override { return std::string(); }
    long long readResponse(std::string&, PLX::ReadListener*) override {
        return PLX::TransportNotConnected;
    }
    int close() override { return 0; }

  protected:
    int connectWith(bool) override { return 1; }
    long long sendSome(const char*, std::size_t) override { return PLX::TransportNotConnected; }
    int waitWritable() override { return PLX::TransportNotConnected; }
};

}  // namespace plxtest
