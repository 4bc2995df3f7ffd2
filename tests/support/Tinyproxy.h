#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/TempDir.h"

namespace plxtest {

// A real HTTP proxy for tests: Debian's tinyproxy, started on 127.0.0.1 on a free port with a
// generated configuration that allows only 127.0.0.1, and stopped by the destructor. CONNECT
// goes to any port. With a user, requests must carry Basic credentials for user:password
// (tinyproxy reads them as plain words: letters and digits only).
class Tinyproxy {
  public:
    // Throws std::runtime_error when tinyproxy is missing or does not listen within 10 s.
    explicit Tinyproxy(const std::string& user = "", const std::string& password = "");
    // SIGTERM, then SIGKILL after a bounded wait; always reaped.
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    // True when the tinyproxy program is installed.
    static bool available();

    std::uint16_t port() const { return listenPort; }
    // "http://127.0.0.1:PORT" (with "user:password@" when credentials are given).
    std::string url(const std::string& user = "", const std::string& password = "") const;
    // tinyproxy's log so far (connections it opened, refusals).
    std::string log() const;

  private:
    TempDir dir;
    std::uint16_t listenPort = 0;
    pid_t pid = -1;
};

}  // namespace plxtest
