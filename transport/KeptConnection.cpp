#include "transport/KeptConnection.h"

#include <poll.h>

#include <utility>

#include "transport/HttpMessage.h"
#include "transport/HttpSyntax.h"
#include "transport/SocketIo.h"

namespace PLX {

namespace keepalive {

namespace {

// The tokens "close" and "keep-alive" of a Connection field's comma-separated list (without
// regard to case), in one walk.
void connectionTokens(std::string_view list, bool& close, bool& keepAlive) {
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view token = http::trimBlanks(list.substr(0, comma));
        if (token.size() == 5) {
            close = close || http::equalsIgnoreCase(token, "close");
        } else if (token.size() == 10) {
            keepAlive = keepAlive || http::equalsIgnoreCase(token, "keep-alive");
        }
        if (comma == std::string_view::npos) {
            return;
        }
        list.remove_prefix(comma + 1);
    }
}

// The N of "timeout=N" among the parameters of a Keep-Alive field; -1 without one.
std::int32_t timeoutParameter(std::string_view value) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::string_view item = http::trimBlanks(value.substr(0, comma));
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos &&
            http::equalsIgnoreCase(http::trimBlanks(item.substr(0, eq)), "timeout")) {
            const std::string_view digits = http::trimBlanks(item.substr(eq + 1));
            std::int32_t n = 0;
            if (digits.empty()) {
                return -1;
            }
            for (const char c : digits) {
                if (c < '0' || c > '9') {
                    return -1;
                }
                n = n > 100000 ? n : n * 10 + (c - '0');
            }
            return n;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return -1;
}

// The Connection and Keep-Alive fields of head, into v, close and keepAlive.
[[gnu::noinline]] void readConnectionFields(const ResponseHead& head, Verdict& v, bool& close,
                                            bool& keepAlive) {
    static_assert(std::string_view("Connection").size() == 10 &&
                  std::string_view("Keep-Alive").size() == 10);
    for (std::size_t i = 0; i < head.fieldCount(); ++i) {
        const std::string_view name = head.name(i);
        // Both names are 10 bytes long: most fields are passed over by their length.
        if (name.size() != 10) {
            continue;
        }
        if (http::equalsIgnoreCase(name, "Connection")) {
            connectionTokens(head.value(i), close, keepAlive);
        } else if (http::equalsIgnoreCase(name, "Keep-Alive")) {
            v.idleSeconds = timeoutParameter(head.value(i));
        }
    }
}

}  // namespace

Verdict judgeHead(const ResponseHead& head) {
    Verdict v;
    bool close = false;
    bool keepAlive = false;
    // Most heads name neither field: their fields are not walked.
    if (head.mayNameConnection()) {
        readConnectionFields(head, v, close, keepAlive);
    }
    if (close) {
        v.why = "the server asked to close it (Connection: close)";
    } else if (head.version() == "HTTP/1.0" && !keepAlive) {
        v.why = "an HTTP/1.0 reply without Connection: keep-alive";
    } else {
        v.keep = true;
    }
    return v;
}

}  // namespace keepalive

void KeptConnection::keep(std::unique_ptr<ByteStream> s, const ProxyRoute& route,
                          std::int32_t idleSeconds, Clock::time_point now) {
    stream = std::move(s);
    // A direct route kept again (the usual case) copies nothing: direct routes are all alike.
    if (route.active() || proxy.active() || !proxy.usable()) {
        proxy = route;
    }
    idleBound = idleSeconds;
    idleEnd = now + std::chrono::seconds(idleSeconds);
}

std::unique_ptr<ByteStream> KeptConnection::take(Clock::time_point now, std::string& why) {
    why.clear();
    if (!stream) {
        return nullptr;
    }
    if (now >= idleEnd) {
        why = "unused for more than " + std::to_string(idleBound) + " s";
        close();
        return nullptr;
    }
    // A kept connection has nothing to say until it is asked: data held above the socket, or
    // a socket that is readable or hung up, means the server closed it (or wrote out of turn).
    const bool speaks =
        stream->holdsData() || sockio::look(stream->descriptor(), POLLIN) != sockio::WaitTimedOut;
    if (speaks) {
        why = "closed by the server while unused";
        close();
        return nullptr;
    }
    return std::move(stream);
}

bool KeptConnection::close() {
    if (!stream) {
        return false;
    }
    stream.reset();
    uses = 0;
    return true;
}

}  // namespace PLX
