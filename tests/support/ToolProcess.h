#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tooltest {

// Paths of the programs under test, given by the build; PLX_MOCK_SERVER, when set, names
// another plx-mock-server (scripts/load.sh runs the one of another build).
const char* plxPath();
const char* mockServerPath();

// Environment changes for a child: a value sets the variable, std::nullopt removes it.
// Variables that could change the outcome from outside (PLX_PASSWORD, PLX_USER,
// PLX_MOCK_PASSWORD, SSL_CERT_FILE, SSL_CERT_DIR) are always removed first.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunResult {
    int exitStatus = -1;  // exit status, or -1 when the program did not exit normally
    int signal = 0;       // the signal that ended it, if any
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a program to its end, feeding stdinText, collecting both outputs. A program that
// runs longer than timeout is killed (timedOut true).
RunResult run(const std::vector<std::string>& argv, const EnvChanges& env = {},
              const std::string& stdinText = "",
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A running plx-mock-server on 127.0.0.1, port 0. Construction waits (bounded) for its
// "listening on" line; url() is the address it printed. The destructor stops it (SIGTERM,
// then SIGKILL after a bounded wait).
class MockServer {
  public:
    // extraArgs go after the standard ones; password is passed in PLX_MOCK_PASSWORD
    // (std::nullopt: not set at all).
    explicit MockServer(std::vector<std::string> extraArgs = {},
                        std::optional<std::string> password = std::string("s3cret!"),
                        const EnvChanges& env = {});
    ~MockServer();
    MockServer(const MockServer&) = delete;
    MockServer& operator=(const MockServer&) = delete;

    bool started() const { return !lines.empty(); }
    const std::string& url() const { return lines.front(); }  // first "listening on" address
    const std::vector<std::string>& urls() const { return lines; }
    int port() const { return portNumber; }
    // "127.0.0.1:PORT"
    std::string hostPort() const;
    // Sends the signal and waits (bounded) for the exit; the exit status, or -1.
    int stop(int signalNumber);
    // What the server wrote on standard error so far (after stop: all of it).
    std::string errorOutput() const;
    // What it wrote on standard output before the server stopped or failed to start.
    const std::string& startOutput() const { return startText; }
    int startFailureStatus() const { return failedStatus; }

  private:
    pid_t pid = -1;
    int outFd = -1;
    std::string errFile;
    std::vector<std::string> lines;
    std::string startText;
    int portNumber = 0;
    int failedStatus = -1;
};

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes (bounded by timeout).
// Returns what was read; closedWithoutBytes-style checks compare with "".
std::string rawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A complete HTTP POST of body to the service path, with extra header lines ("Name: v\r\n").
std::string httpPost(const std::string& path, const std::string& body,
                     const std::string& extraHeaders = "");

}  // namespace tooltest
