#include "transport/ProxyTunnel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>

#include "transport/HttpSyntax.h"
#include "transport/ProxyRoute.h"
#include "transport/URL.h"
#include "transport/URLConnection.h"

namespace PLX {
namespace proxytunnel {

namespace {

// The three-digit status of "HTTP/1.x NNN ...", or 0.
int statusCode(std::string_view line) {
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') {
        return 0;
    }
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return 0;
        }
        code = code * 10 + (line[i] - '0');
    }
    return (line.size() == 12 || line[12] == ' ') ? code : 0;
}

int sendWhole(int fd, const std::string& text, const sockio::Deadline& deadline) {
    std::size_t done = 0;
    while (done < text.size()) {
        const long long n = sockio::sendSome(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            return TransportFailed;
        }
        done += static_cast<std::size_t>(n);
        if (done < text.size()) {
            if (const int w = sockio::waitCode(fd, POLLOUT, deadline); w != 0) {
                return w;
            }
        }
    }
    return 0;
}

// readHead's result when the proxy closed before the head was complete.
constexpr int kProxyClosed = -1;

// Reads the reply head, up to and including its blank line and nothing after it: each read
// peeks first and then takes only the bytes up to the head's end. 0 with head, kProxyClosed,
// TransportFailed (a failed read or wait, or a head over the bound) or TransportTimedOut.
int readHead(int fd, const sockio::Deadline& deadline, std::string& head) {
    char buffer[4096];
    for (;;) {
        if (const int w = sockio::waitCode(fd, POLLIN, deadline); w != 0) {
            return w;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return TransportFailed;
        }
        if (n == 0) {
            return kProxyClosed;
        }
        // Where the blank line ends, looking back over the last bytes already taken.
        const std::size_t before = head.size();
        const std::size_t lookBack = before < 3 ? before : 3;
        std::string window = head.substr(before - lookBack);
        window.append(buffer, static_cast<std::size_t>(n));
        std::size_t take = static_cast<std::size_t>(n);
        const std::size_t end = window.find("\r\n\r\n");
        if (end != std::string::npos) {
            take = end + 4 - lookBack;
        }
        const ssize_t got = ::recv(fd, buffer, take, 0);
        if (got <= 0) {
            return TransportFailed;
        }
        head.append(buffer, static_cast<std::size_t>(got));
        if (end != std::string::npos && static_cast<std::size_t>(got) == take) {
            return 0;
        }
        if (head.size() > kMaxReplyHead) {
            return TransportFailed;
        }
    }
}

}  // namespace

std::string authority(const URL& url) {
    return url.hostForHeader() + ":" + std::to_string(url.getPort());
}

std::string request(const ProxyRoute& proxy, const std::string& authority) {
    std::string text = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy.authorization().empty()) {
        text += "Proxy-Authorization: " + proxy.authorization() + "\r\n";
    }
    text += "User-Agent: PLX Client\r\n\r\n";
    return text;
}

int open(int fd, const ProxyRoute& proxy, const std::string& authority,
         const sockio::Deadline& deadline, std::string& detail) {
    const std::string where = proxy.describe();
    if (const int s = sendWhole(fd, request(proxy, authority), deadline); s != 0) {
        detail = s == TransportTimedOut ? where + " did not take the CONNECT request in time"
                                        : where + " failed while the CONNECT request was sent";
        return s == TransportTimedOut ? TransportTimedOut : 1;
    }
    std::string head;
    const int r = readHead(fd, deadline, head);
    if (r == TransportTimedOut) {
        detail = where + " did not answer CONNECT " + authority + " in time";
        return TransportTimedOut;
    }
    if (r == kProxyClosed) {
        detail = where + " closed the connection before answering CONNECT " + authority;
        return 1;
    }
    if (r != 0) {
        detail = head.size() > kMaxReplyHead ? where + " answered CONNECT with a head over 64 KiB"
                                             : where + " failed while its CONNECT reply was read";
        return 1;
    }
    const std::string line = http::printableFirstLine(head);
    const int code = statusCode(line);
    if (code >= 200 && code <= 299) {
        return 0;
    }
    detail = where + " refused CONNECT " + authority + ": " + line;
    // Some proxies (tinyproxy among them) answer 401 where HTTP says 407.
    if (code == 407 || code == 401) {
        detail += proxy.credentialsHint();
    }
    return 1;
}

}  // namespace proxytunnel
}  // namespace PLX
