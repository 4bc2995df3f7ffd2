#pragma once

// Helpers shared by the end-to-end fault, security and load tests: descriptor and memory
// figures of this process, matching a failure text against its message, API replies, and a
// small raw server for the cases the scripted loopback server cannot play (a fixed port,
// bytes written beside TLS).

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "text/MessageText.h"

namespace plxfault {

// Open descriptors of this process (the entries of /proc/self/fd, without the one used to
// list them).
inline int openDescriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count - 1;
}

// Resident set size of this process in bytes (/proc/self/statm).
inline long long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    long long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Peak resident set size of this process in bytes.
inline long long peakResidentBytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<long long>(usage.ru_maxrss) * 1024;
}

// True when text is message `number` filled with some arguments: every fixed piece of the
// format (the text between its "%s") appears in text, in order.
inline bool isMessage(const std::string& text, std::int32_t number) {
    const std::string format = getTextMsg(number);
    if (format.empty()) {
        return false;
    }
    std::size_t from = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t next = format.find("%s", from);
        const std::string piece =
            format.substr(from, next == std::string::npos ? next : next - from);
        if (!piece.empty()) {
            const std::size_t found = text.find(piece, pos);
            if (found == std::string::npos) {
                return false;
            }
            pos = found + piece.size();
        }
        if (next == std::string::npos) {
            return true;
        }
        from = next + 2;
    }
}

// An API reply whose only response succeeded; tag tells replies apart.
inline std::string apiOk(const std::string& tag) {
    return "<Talvex_PLX VERSION=\"1.0\"><Response Object=\"Item\" Action=\"Read\" "
           "Status=\"Success\" "
           "Tag=\"" +
           tag + "\"/></Talvex_PLX>";
}

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(part); pos != std::string::npos;
         pos = text.find(part, pos + part.size())) {
        ++n;
    }
    return n;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads one HTTP request from fd (head, then Content-Length body bytes), bounded by
// timeoutMs per wait; returns what was read.
inline std::string readHttpRequest(int fd, int timeoutMs = 5000) {
    std::string data;
    std::size_t need = std::string::npos;
    char buffer[4096];
    while (need == std::string::npos || data.size() < need) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = data.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
            std::size_t length = 0;
            const std::size_t cl = data.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) {
                length = std::stoul(data.substr(cl + 16));
            }
            need = end + 4 + length;
        }
    }
    return data;
}

inline void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// A TCP server on 127.0.0.1 that hands every accepted connection to a handler on its own
// thread, one connection after another, and closes it afterwards. port 0 picks a free port;
// a given port is bound with SO_REUSEADDR (for a port that refused connections a moment
// ago). The destructor stops it within about 100 ms once the handler has returned.
class RawServer {
  public:
    using Handler = std::function<void(int fd)>;

    RawServer(std::uint16_t port, Handler handler) : handler(std::move(handler)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) {
            throw std::runtime_error("socket");
        }
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0) {
            ::close(listener);
            throw std::runtime_error("bind/listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        boundPort = ntohs(address.sin_port);
        worker = std::thread([this] { run(); });
    }

    ~RawServer() {
        stopping = true;
        worker.join();
        ::close(listener);
    }

    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::uint16_t port() const { return boundPort; }
    int connections() const { return accepted; }

  private:
    void run() {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            ++accepted;
            handler(fd);
            ::close(fd);
        }
    }

    Handler handler;
    int listener = -1;
    std::uint16_t boundPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::thread worker;
};

}  // namespace plxfault
