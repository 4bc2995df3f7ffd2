/*
 * Runs tinyproxy as a child process for as long as the owning object lives. The constructor writes
 * a configuration into a temporary folder, spawns the program and polls its port, so construction
 * ends only after a connection was accepted. The destructor ends and reaps the child. The URL and
 * the log come from the port and the log file chosen during construction.
 */
#include "tests/support/Tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/LoopbackServer.h"

extern char** environ;

namespace plxtest {

namespace {

constexpr const char* kProgram = "/usr/bin/tinyproxy";

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool Tinyproxy::available() {
    return ::access(kProgram, X_OK) == 0;
}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) {
    if (!available()) {
        throw std::runtime_error("tinyproxy is not installed (scripts/install-deps.sh)");
    }
    // A port that was free a moment ago; tinyproxy binds it at once, so a clash is unlikely.
    listenPort = refusedPort();
    std::string conf = "Port " + std::to_string(listenPort) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nAllow 127.0.0.1\n"
                       "LogLevel Info\nDisableViaHeader Yes\nLogFile \"" +
                       dir.file("tinyproxy.log") + "\"\n";
    // With an empty user no BasicAuth line is written and the password is ignored.
    if (!user.empty()) {
        conf += "BasicAuth " + user + " " + password + "\n";
    }
    dir.write("tinyproxy.conf", conf);
    const std::string confPath = dir.file("tinyproxy.conf");
    // The -d option keeps tinyproxy in the foreground, so the spawned pid is the process to signal
    // and reap later.
    char* argv[] = {const_cast<char*>(kProgram), const_cast<char*>("-d"), const_cast<char*>("-c"),
                    const_cast<char*>(confPath.c_str()), nullptr};
    if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) {
        pid = -1;
        throw std::runtime_error("tinyproxy could not be started");
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(listenPort)) {
        int status = 0;
        // Looking for an early exit makes a bad start fail at once, with the log in the message,
        // instead of using up the 10 seconds.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            throw std::runtime_error("tinyproxy ended at start: " + log());
        }
        if (std::chrono::steady_clock::now() > end) {
            throw std::runtime_error("tinyproxy does not listen on its port");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Tinyproxy::~Tinyproxy() {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // waitpid gives 0 while the child still runs. After SIGKILL the wait blocks, so the child is
    // reaped there too.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Tinyproxy::url(const std::string& user, const std::string& password) const {
    // User "u" and password "p" put "u:p@" before the host. Both go in as they are, without
    // percent-encoding.
    const std::string credentials = user.empty() ? "" : user + ":" + password + "@";
    return "http://" + credentials + "127.0.0.1:" + std::to_string(listenPort);
}

std::string Tinyproxy::log() const {
    return dir.read("tinyproxy.log");
}

}  // namespace plxtest
