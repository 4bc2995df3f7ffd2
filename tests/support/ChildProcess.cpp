/*
 * Starts a helper program for a test, waits until it listens on loopback and ends it later.
 * spawnListening alternates a connect probe with a non-blocking waitpid until the port answers,
 * the child exits or ten seconds pass. The caller hands the returned pid to stopChild, which also
 * reaps the process.
 */
#include "tests/support/ChildProcess.h"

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

extern char** environ;

namespace plxtest {

bool loopbackAccepts(std::uint16_t port) {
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

void stopChild(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // 0 means the child is still running; its pid or an error ends the loop.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

pid_t spawnListening(const char* program, char* const argv[], std::uint16_t port,
                     const std::function<std::string()>& log) {
    std::string name = program;
    // Keeps what follows the last slash. Without a slash, npos + 1 wraps to 0 and nothing is
    // erased.
    name.erase(0, name.rfind('/') + 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        throw std::runtime_error(name + " could not be started");
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!loopbackAccepts(port)) {
        int status = 0;
        // This waitpid has already reaped the child, so stopChild must not be called with the pid
        // here.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            throw std::runtime_error(name + " ended at start: " + log());
        }
        if (std::chrono::steady_clock::now() > end) {
            stopChild(pid);
            throw std::runtime_error(name + " does not listen on its port");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
}

}  // namespace plxtest
