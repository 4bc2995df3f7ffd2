/*
 * Opens a tunnel through an HTTP proxy and then acts as a plain stream over it. The constructor
 * builds the CONNECT request; handshake sends it, collects the reply head and hands that to
 * judgeHead, which opens the tunnel or fails with a cause. handshake returns whenever the lower
 * stream has to wait and is called again later, so its progress is kept in sent and head. read and
 * write go straight to the lower stream and are meant for use after the handshake is done.
 */
#include "transport/ProxyTunnel.h"

#include <string_view>
#include <utility>

#include "transport/HttpSyntax.h"
#include "transport/ProxyRoute.h"
#include "transport/URL.h"
#include "transport/URLConnection.h"

namespace PLX {
namespace proxytunnel {

namespace {

// The three-digit status of "HTTP/1.x NNN ...", or 0.
int statusCode(std::string_view line) {
    // Twelve characters are the shortest line with a full status, "HTTP/1.1 200". The minor
    // version digit is not looked at.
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
    // A fourth digit, as in "HTTP/1.1 2000", makes the status invalid. The 0 falls outside
    // 200..299, so judgeHead refuses such a reply.
    return (line.size() == 12 || line[12] == ' ') ? code : 0;
}

}  // namespace

// The port is always written out, since a CONNECT target has no scheme to imply one.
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

}  // namespace proxytunnel

// The request is built from this->authority because the parameter has been moved from by then;
// this relies on the member authority being declared before requestText. The proxy is only read
// here, and no reference to it is kept.
TunnelStream::TunnelStream(std::unique_ptr<ByteStream> lower, const ProxyRoute& proxy,
                           std::string authority)
    : below(std::move(lower)),
      where(proxy.describe()),
      hint(proxy.credentialsHint()),
      authority(std::move(authority)),
      requestText(proxytunnel::request(proxy, this->authority)) {}

std::string TunnelStream::waitCause(bool timedOut) const {
    // sent tells which half of the handshake the wait belonged to: the request is still going out
    // until all of it is counted.
    if (sent < requestText.size()) {
        return timedOut ? where + " did not take the CONNECT request in time"
                        : where + " failed while the CONNECT request was sent";
    }
    return timedOut ? where + " did not answer CONNECT " + authority + " in time"
                    : where + " failed while its CONNECT reply was read";
}

Step TunnelStream::handshake() {
    if (open) {
        return Step::done();
    }
    while (sent < requestText.size()) {
        const Step s = below->write(requestText.data() + sent, requestText.size() - sent);
        if (s.state == StepState::Failed) {
            return fail(FailureKind::ProxyUnreachable,
                        where + " failed while the CONNECT request was sent");
        }
        // The caller waits and calls again; the loop then goes on from sent, so no byte goes out
        // twice.
        if (s.wants()) {
            return s;
        }
        sent += s.count;
    }
    char buffer[4096];
    for (;;) {
        const Step s = below->read(buffer, sizeof buffer);
        if (s.wants()) {
            return s;
        }
        if (s.state == StepState::Failed) {
            return fail(FailureKind::ProxyUnreachable,
                        where + " failed while its CONNECT reply was read");
        }
        if (s.count == 0) {
            return fail(FailureKind::ProxyUnreachable,
                        where + " closed the connection before answering CONNECT " + authority);
        }
        // Where the blank line ends, looking back over the last bytes already taken.
        const std::size_t before = head.size();
        head.append(buffer, s.count);
        const std::size_t end = head.find("\r\n\r\n", before < 3 ? 0 : before - 3);
        if (end != std::string::npos) {
            // Whatever follows the blank line is cut from the head and only counted, as judgeHead
            // needs to know just whether there was any.
            const std::size_t extra = head.size() - (end + 4);
            head.resize(end + 4);
            return judgeHead(extra);
        }
        // Checked after every read without a blank line, so a proxy that never ends its head
        // cannot make it grow without bound.
        if (head.size() > proxytunnel::kMaxReplyHead) {
            return fail(FailureKind::ProxyRefused,
                        where + " answered CONNECT with a head over 64 KiB");
        }
    }
}

Step TunnelStream::judgeHead(std::size_t extra) {
    const std::string line = http::printableFirstLine(head);
    const int code = proxytunnel::statusCode(line);
    if (code < 200 || code > 299) {
        std::string cause = where + " refused CONNECT " + authority + ": " + line;
        // Some proxies (tinyproxy among them) answer 401 where HTTP says 407.
        const bool credentials = code == 407 || code == 401;
        if (credentials) {
            // The hint about credentials is added only where the status asks for them.
            cause += hint;
        }
        return fail(credentials ? FailureKind::ProxyAuthentication : FailureKind::ProxyRefused,
                    std::move(cause));
    }
    // Bytes with the answer, or already waiting after it, came from the proxy.
    char probe = 0;
    if (extra > 0 || below->read(&probe, 1).count > 0) {
        return fail(FailureKind::ProxyRefused,
                    where + " sent data after its answer to CONNECT " + authority);
    }
    open = true;
    return Step::done();
}

Step TunnelStream::passOn(Step s) {
    if (s.state == StepState::Failed) {
        // Raises the lower stream's failure as this stream's own, so a caller finds the kind and
        // cause here without knowing of the stream beneath.
        return fail(below->failure().kind, below->failure().cause);
    }
    return s;
}

Step TunnelStream::read(char* data, std::size_t length) {
    return passOn(below->read(data, length));
}

Step TunnelStream::write(const char* data, std::size_t length) {
    return passOn(below->write(data, length));
}

}  // namespace PLX
