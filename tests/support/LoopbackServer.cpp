/*
 * Plays scripted TCP or TLS peers on a loopback port, so that tests can provoke exact server
 * behaviour. A Script collects steps; the constructor prepares the TLS context and the listening
 * socket, then starts one thread that accepts connections one after another and runs a script on
 * each. Received bytes and counters sit in Impl under a mutex, and a condition variable wakes the
 * tests that wait for them. Waits are cut into short slices, so the stop flag set by the
 * destructor soon ends the thread.
 */
#include "tests/support/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace plxtest {

// ---------------------------------------------------------------------------------------------
// Script

Script& Script::readRequest() {
    // The fields are kind, bytes, count and duration, in this order; those a kind does not use
    // stay empty or zero.
    list.push_back({Step::ReadRequest, {}, 0, {}});
    return *this;
}

Script& Script::readBytes(std::size_t n) {
    list.push_back({Step::ReadBytes, {}, n, {}});
    return *this;
}

Script& Script::send(std::string bytes) {
    list.push_back({Step::Send, std::move(bytes), 0, {}});
    return *this;
}

Script& Script::sendSlowly(std::string bytes, std::size_t pieceSize,
                           std::chrono::milliseconds gap) {
    // At least 1, because serve advances by this size and a 0 would keep its loop on the same
    // position for good.
    list.push_back({Step::SendSlowly, std::move(bytes), std::max<std::size_t>(pieceSize, 1), gap});
    return *this;
}

Script& Script::sleep(std::chrono::milliseconds d) {
    list.push_back({Step::Sleep, {}, 0, d});
    return *this;
}

Script& Script::close() {
    list.push_back({Step::Close, {}, 0, {}});
    return *this;
}

Script& Script::closeNotify() {
    list.push_back({Step::CloseNotify, {}, 0, {}});
    return *this;
}

Script& Script::reset() {
    list.push_back({Step::Reset, {}, 0, {}});
    return *this;
}

// Holds back the TLS handshake only as the first step, since serve looks at the front of the list
// before it starts one. Further down it is a pause followed by a close, with the handshake long
// done.
Script& Script::stallHandshake(std::chrono::milliseconds d) {
    list.push_back({Step::StallHandshake, {}, 0, d});
    return *this;
}

Script reply(std::string response) {
    Script s;
    s.readRequest().send(std::move(response)).close();
    return s;
}

// extraHeaders goes straight before the blank line, so each header in it must bring its own line
// end, as in "X-Test: 1\r\n".
std::string httpOk(const std::string& body, const std::string& extraHeaders) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extraHeaders + "\r\n" + body;
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {

// The longest a single poll or sleep runs before the stop flag is looked at again.
constexpr int kSliceMs = 20;
// A single read or write that sees no progress for this long gives up (a safety net; tests
// bound their own waits far below it).
constexpr auto kIdleLimit = std::chrono::seconds(30);

// Gives the oldest entry of this thread's OpenSSL error queue and drops the rest, so that a later
// failure does not report them.
std::string sslErrorText() {
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

// State shared by the server thread and the test's threads. Scripts, mode, context, listening
// socket and port are set before the thread starts and only read while it runs. The mutex guards
// the received data, names, subjects and plain counters; stop and recording are atomic because
// they are used without it.
struct LoopbackServer::Impl {
    std::vector<Script> scripts;
    Mode mode = Mode::Plain;
    SSL_CTX* ctx = nullptr;
    int listenFd = -1;
    std::uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stop{false};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> received;
    std::size_t accepted = 0;
    std::atomic<bool> recording{true};
    // Trails accepted by one while a connection is being served; waitIdle waits until the two are
    // equal.
    std::size_t finished = 0;
    std::size_t resumed = 0;
    std::size_t handshakes = 0;
    std::vector<std::string> serverNames;
    std::vector<std::string> clientSubjects;
    bool ipv6 = false;

    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
    struct Conn;
    void run();
    // slot: the connection's entry in received, or kNoSlot when not recording.
    void serve(int fd, const Script& script, std::size_t slot);

    // Sleeps d, or less when the server stops.
    void pause(std::chrono::milliseconds d) {
        auto end = std::chrono::steady_clock::now() + d;
        while (!stop && std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // A pause of 50 ms thus sleeps about 20, 20 and 10 ms, with a look at stop before
            // each.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kSliceMs)));
        }
    }

    // Waits until fd is ready for events; false on stop, idle limit or a failed poll.
    bool wait(int fd, short events) {
        auto end = std::chrono::steady_clock::now() + kIdleLimit;
        while (!stop && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, events, 0};
            int r = ::poll(&p, 1, kSliceMs);
            // Also true when poll reports an error or a hang-up; the read or write that follows
            // then meets the actual result.
            if (r > 0) {
                return true;
            }
            if (r < 0 && errno != EINTR) {
                return false;
            }
        }
        return false;
    }
};

// One accepted connection of the server thread.
struct LoopbackServer::Impl::Conn {
    Conn(Impl& s, std::size_t i, int f) : srv(s), index(i), fd(f) {}

    Impl& srv;
    std::size_t index;  // entry in srv.received, or kNoSlot
    // Owned by this object but closed only by closeNow: there is no destructor, so every way out
    // of serve has to call it.
    int fd;
    // Null on a plain connection, which is how readMore and writeAll choose between socket calls
    // and TLS calls.
    SSL* ssl = nullptr;
    std::string in;
    // How far the script's steps have used up in. Bytes that arrived beyond it stay for the next
    // reading step.
    std::size_t consumed = 0;
    // Set by any failed read, so also after a stop, an error or the idle limit.
    bool peerClosed = false;
    bool broken = false;

    void record(const char* data, std::size_t n) {
        in.append(data, n);
        if (index != kNoSlot) {
            // Only the server thread touches in, but received is copied by test threads at any
            // time. It grows with each piece, so a test can also see a request that is still
            // incomplete.
            std::lock_guard<std::mutex> lock(srv.mutex);
            srv.received[index].append(data, n);
        }
    }

    // After a plain recv or send gave n < 0: true once the socket is ready for events again
    // when the call would only have blocked or was interrupted; false otherwise.
    bool retryPlain(short events) {
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && srv.wait(fd, events);
    }

    // After a TLS call failed with err: true once the socket is ready for what OpenSSL asked
    // for; false when the wait ended, or (error queue cleared) for any other error.
    bool retryTls(int err) {
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            // The awaited event comes from OpenSSL and not from the caller, because a TLS read may
            // have to write first and the reverse.
            return srv.wait(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        }
        ERR_clear_error();
        return false;
    }

    // Reads up to max bytes; false once nothing more can come.
    bool readMore(std::size_t max) {
        char buf[16384];
        // One call gives at most a buffer's worth; callers that need more loop.
        max = std::min(max, sizeof buf);
        while (!srv.stop) {
            if (ssl == nullptr) {
                ssize_t n = ::recv(fd, buf, max, 0);
                if (n > 0) {
                    record(buf, static_cast<std::size_t>(n));
                    return true;
                }
                // n == 0 is the peer's orderly close and falls through to the break, as does a
                // real error.
                if (n < 0 && retryPlain(POLLIN)) {
                    continue;
                }
                break;
            }
            std::size_t got = 0;
            // SSL_get_error also looks at the thread's error queue, so an entry left from earlier
            // would make a mere "want read" look like a failure.
            ERR_clear_error();
            if (SSL_read_ex(ssl, buf, max, &got) == 1) {
                record(buf, got);
                return true;
            }
            // The _ex calls return 0 for any failure, hence the fixed 0.
            if (retryTls(SSL_get_error(ssl, 0))) {
                continue;
            }
            break;
        }
        peerClosed = true;
        return false;
    }

    // Sends all of data, in as many writes as the socket takes. On failure broken stays set and
    // serve skips the remaining steps.
    bool writeAll(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size() && !srv.stop) {
            if (ssl == nullptr) {
                ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && retryPlain(POLLOUT)) {
                    continue;
                }
                break;
            }
            std::size_t n = 0;
            ERR_clear_error();
            // OpenSSL expects a write that it asked to repeat to come with the same data and
            // length. That holds here because done moves only after a success.
            if (SSL_write_ex(ssl, data.data() + done, data.size() - done, &n) == 1) {
                done += n;
                continue;
            }
            if (retryTls(SSL_get_error(ssl, 0))) {
                continue;
            }
            break;
        }
        // A stop in the middle of the data counts as broken too.
        broken = done < data.size();
        return !broken;
    }

    bool handshake() {
        // Stored in the member at once, so that closeNow frees it even when the handshake fails.
        ssl = SSL_new(srv.ctx);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
            return false;
        }
        SSL_set_accept_state(ssl);
        while (!srv.stop) {
            ERR_clear_error();
            int r = SSL_accept(ssl);
            if (r == 1) {
                // Count, server name and client subject are added under one lock, so entries with
                // the same index belong to the same handshake. A client that sent no name or no
                // certificate gets an empty string, which keeps the lists aligned.
                std::lock_guard<std::mutex> lock(srv.mutex);
                ++srv.handshakes;
                const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                srv.serverNames.emplace_back(sni != nullptr ? sni : "");
                std::string subject;
                // get1 hands over a reference of its own, which has to be freed here.
                if (X509* peer = SSL_get1_peer_certificate(ssl)) {
                    char line[256];
                    X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
                    subject = line;
                    X509_free(peer);
                }
                srv.clientSubjects.push_back(subject);
                if (SSL_session_reused(ssl)) {
                    ++srv.resumed;
                }
                return true;
            }
            int err = SSL_get_error(ssl, r);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                break;
            }
            if (!srv.wait(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                break;
            }
        }
        ERR_clear_error();
        return false;
    }

    // Content-Length of the head in in[consumed, headEnd), 0 when absent.
    std::size_t contentLength(std::size_t headEnd) const {
        std::string head = in.substr(consumed, headEnd - consumed);
        // Header names are case-insensitive, so the copy is lowered and in keeps the original
        // bytes.
        for (char& c : head) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // The leading line feed ties the match to the start of a line, so "X-Content-Length:" is
        // not taken. The request line comes first, so a real header has a line feed before it.
        std::size_t pos = head.find("\ncontent-length:");
        if (pos == std::string::npos) {
            return 0;
        }
        // The length of the search text, line feed and colon included.
        pos += 16;
        while (pos < head.size() && (head[pos] == ' ' || head[pos] == '\t')) {
            ++pos;
        }
        std::size_t value = 0;
        while (pos < head.size() && std::isdigit(static_cast<unsigned char>(head[pos]))) {
            value = value * 10 + static_cast<std::size_t>(head[pos] - '0');
            ++pos;
        }
        return value;
    }

    // Takes one request from consumed on: the head up to its blank line, then as many body bytes
    // as Content-Length names. With the blank line at 36 and a length of 5, need is 36 + 4 + 5 =
    // 45. Without that header the request ends at the blank line.
    void readRequest() {
        for (;;) {
            std::size_t end = in.find("\r\n\r\n", consumed);
            if (end != std::string::npos) {
                std::size_t need = end + 4 + contentLength(end);
                // Asks only for the missing bytes, so this loop does not read into a following
                // request.
                while (in.size() < need && readMore(need - in.size())) {
                }
                // The peer may have closed before the body was whole; then everything that came
                // counts as used.
                consumed = std::min(need, in.size());
                return;
            }
            // No end of the head yet. This read may bring body bytes or a second request along,
            // and they wait in in.
            if (peerClosed || !readMore(16384)) {
                consumed = in.size();
                return;
            }
        }
    }

    void readBytes(std::size_t n) {
        // Counts from consumed, so bytes already buffered come first: with consumed 10, 14 bytes
        // in in and n 6, only 2 more are read.
        std::size_t need = consumed + n;
        while (in.size() < need && readMore(need - in.size())) {
        }
        consumed = std::min(need, in.size());
    }

    // Ends the connection in one of three ways: plain close, close after a TLS close_notify, or
    // reset. ssl and fd are cleared afterwards, so a second call finds nothing left to do.
    void closeNow(bool notify, bool abortive) {
        if (ssl != nullptr) {
            if (notify) {
                ERR_clear_error();
                SSL_shutdown(ssl);  // sends close_notify; the peer's answer is not awaited
            }
            // Without the shutdown above no close_notify goes out, and the peer sees the TLS
            // stream cut off. SSL_set_fd leaves the socket to its owner, so it is closed
            // separately below.
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (abortive) {
            // Lingering switched on with zero seconds makes close drop unsent data and send a
            // reset instead of the normal end.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

// Plays one script on an accepted socket and closes it on every path. A failed handshake skips the
// whole script, a broken write or a stop the rest of it.
void LoopbackServer::Impl::serve(int fd, const Script& script, std::size_t slot) {
    Conn c(*this, slot, fd);
    const auto& steps = script.steps();
    // Has to be known before the handshake, which would otherwise be finished by the time the step
    // is reached.
    bool stall = !steps.empty() && steps.front().kind == Script::Step::StallHandshake;
    if (mode == Mode::Tls && !stall && !c.handshake()) {
        c.closeNow(false, false);
        return;
    }
    for (const Script::Step& step : steps) {
        if (stop || c.broken) {
            break;
        }
        switch (step.kind) {
            case Script::Step::ReadRequest:
                c.readRequest();
                break;
            case Script::Step::ReadBytes:
                c.readBytes(step.count);
                break;
            case Script::Step::Send:
                c.writeAll(step.bytes);
                break;
            case Script::Step::SendSlowly:
                // Ten bytes in pieces of 4 go out as 4, 4 and 2. The gap comes before each piece
                // but the first, so there is no pause after the last one.
                for (std::size_t pos = 0; pos < step.bytes.size() && !c.broken && !stop;
                     pos += step.count) {
                    if (pos > 0) {
                        pause(step.duration);
                    }
                    c.writeAll(step.bytes.substr(pos, step.count));
                }
                break;
            case Script::Step::Sleep:
                pause(step.duration);
                break;
            case Script::Step::StallHandshake:
                pause(step.duration);
                c.closeNow(false, false);
                return;
            // The closing steps return, so steps listed after one of them are not played.
            case Script::Step::Close:
                c.closeNow(false, false);
                return;
            case Script::Step::CloseNotify:
                c.closeNow(true, false);
                return;
            case Script::Step::Reset:
                c.closeNow(false, true);
                return;
        }
    }
    // Reached when the script has run out, a write broke or the server stops; on TLS this is a
    // close without close_notify.
    c.closeNow(false, false);
}

void LoopbackServer::Impl::run() {
    // A write to a peer that has gone must not kill the test process: SIGPIPE stays blocked
    // on this thread (plain writes use MSG_NOSIGNAL; OpenSSL's socket writes do not).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::size_t index = 0;
    while (!stop) {
        // Polling with a time-out before accept lets the loop see stop while no client comes.
        pollfd p{listenFd, POLLIN, 0};
        int r = ::poll(&p, 1, kSliceMs);
        if (r <= 0) {
            continue;
        }
        // The accepted socket must be non-blocking: the read, write and handshake loops count on a
        // "would block" result to get into wait, where stop and the idle limit are checked.
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Decided once per connection, under the same lock as the count. Connections accepted
        // while recording is off get no entry, so an index in received is not always the
        // connection's number.
        std::size_t slot = kNoSlot;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++accepted;
            if (recording) {
                slot = received.size();
                received.emplace_back();
            }
        }
        changed.notify_all();
        // The last script repeats: with two scripts, connections 0, 1, 2 and 3 get scripts 0, 1, 1
        // and 1. The clamp needs at least one script, which the constructor sees to.
        const Script& script = scripts[std::min(index, scripts.size() - 1)];
        // Runs on this same thread, so further clients wait in the listen backlog until the script
        // is over.
        serve(fd, script, slot);
        ++index;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Counted only after serve, so once waitIdle succeeds the sockets are closed and the
            // received bytes are complete.
            ++finished;
        }
        changed.notify_all();
    }
}

LoopbackServer::LoopbackServer(Script script, Mode mode, const TlsIdentity* tls)
    : LoopbackServer(std::vector<Script>{std::move(script)}, mode, tls) {}

namespace {

// Fills in what the shorter constructors take and leaves the other options at their defaults.
LoopbackServer::Options optionsFor(LoopbackServer::Mode mode, const TlsIdentity* tls) {
    LoopbackServer::Options options;
    options.mode = mode;
    options.tls = tls;
    return options;
}

}  // namespace

LoopbackServer::LoopbackServer(std::vector<Script> scripts, Mode mode, const TlsIdentity* tls)
    : LoopbackServer(std::move(scripts), optionsFor(mode, tls)) {}

// Does the work for all constructors and throws std::runtime_error when TLS or the socket cannot
// be set up. The destructor does not run for an object whose constructor threw, so each failing
// branch releases the context, and the socket if there is one, itself.
LoopbackServer::LoopbackServer(std::vector<Script> scripts, const Options& options)
    : impl(new Impl) {
    const Mode mode = options.mode;
    const TlsIdentity* tls = options.tls;
    impl->ipv6 = options.ipv6;
    if (scripts.empty()) {
        // An empty script accepts the connection, does the handshake in TLS mode and closes.
        scripts.emplace_back();
    }
    impl->scripts = std::move(scripts);
    impl->mode = mode;
    if (mode == Mode::Tls) {
        const TlsIdentity& id = tls != nullptr ? *tls : TestPki::instance().server();
        impl->ctx = SSL_CTX_new(TLS_server_method());
        if (impl->ctx != nullptr && options.weakTls) {
            // Lowering the minimum version is not enough by itself: current OpenSSL releases rule
            // out TLS 1.0 at higher security levels.
            SSL_CTX_set_security_level(impl->ctx, 0);
            SSL_CTX_set_min_proto_version(impl->ctx, TLS1_VERSION);
        }
        if (impl->ctx != nullptr && options.maxTlsVersion != 0) {
            SSL_CTX_set_max_proto_version(impl->ctx, options.maxTlsVersion);
        }
        if (impl->ctx != nullptr && !options.tls12Ciphers.empty()) {
            // Affects TLS 1.2 and below; the TLS 1.3 suites have a setting of their own in
            // OpenSSL.
            SSL_CTX_set_cipher_list(impl->ctx, options.tls12Ciphers.c_str());
        }
        if (impl->ctx == nullptr ||
            SSL_CTX_use_certificate_chain_file(impl->ctx, id.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl->ctx, id.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            std::string why = sslErrorText();
            SSL_CTX_free(impl->ctx);
            throw std::runtime_error("loopback TLS server: " + why);
        }
        static const unsigned char sid[] = "plxtest";
        // OpenSSL needs a session id context to resume sessions on a server that asks for client
        // certificates. The length leaves out the terminating null.
        SSL_CTX_set_session_id_context(impl->ctx, sid, sizeof sid - 1);
        if (!options.clientCaFile.empty()) {
            // The file serves twice: its names tell the client which issuers are accepted, and its
            // certificates are what the client's chain is checked against.
            STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.clientCaFile.c_str());
            if (names == nullptr || SSL_CTX_load_verify_locations(
                                        impl->ctx, options.clientCaFile.c_str(), nullptr) != 1) {
                std::string why = sslErrorText();
                sk_X509_NAME_pop_free(names, X509_NAME_free);
                SSL_CTX_free(impl->ctx);
                throw std::runtime_error("loopback TLS server: client CA: " + why);
            }
            // The context takes over names here, so only the failing branch above frees them.
            SSL_CTX_set_client_CA_list(impl->ctx, names);
            // SSL_VERIFY_PEER alone would let a client without a certificate through; the second
            // flag makes its handshake fail.
            SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               nullptr);
        }
    }
    // Large enough for either address family. The zeroed port asks the system for a free one,
    // which getsockname reads back.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (impl->ipv6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        len = sizeof *a6;
        impl->listenFd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (impl->listenFd >= 0) {
            ::setsockopt(impl->listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a4;
        impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    const socklen_t bound = len;
    if (impl->listenFd < 0 ||
        ::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), bound) != 0 ||
        ::listen(impl->listenFd, 64) != 0 ||
        ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, because the clean-up calls may change errno before the message is built.
        int e = errno;
        if (impl->listenFd >= 0) {
            ::close(impl->listenFd);
        }
        SSL_CTX_free(impl->ctx);
        throw std::runtime_error(std::string("loopback server: cannot listen: ") +
                                 std::strerror(e));
    }
    impl->port = impl->ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    // Comes last: run reads the fields above without a lock, and nothing after it can throw with
    // the thread running. Clients may connect even before it runs, as the socket is already
    // listening.
    impl->thread = std::thread([this] { impl->run(); });
}

LoopbackServer::~LoopbackServer() {
    // The order matters: the thread still uses the listening socket and the context, so both are
    // released only after it has been joined.
    impl->stop = true;
    if (impl->thread.joinable()) {
        impl->thread.join();
    }
    ::close(impl->listenFd);
    SSL_CTX_free(impl->ctx);
}

std::uint16_t LoopbackServer::port() const {
    return impl->port;
}

LoopbackServer::Mode LoopbackServer::mode() const {
    return impl->mode;
}

std::string LoopbackServer::url(const std::string& path) const {
    if (impl->ipv6) {
        return url("[::1]", path);
    }
    return url(impl->mode == Mode::Tls ? "localhost" : "127.0.0.1", path);
}

std::string LoopbackServer::url(const std::string& host, const std::string& path) const {
    return std::string(impl->mode == Mode::Tls ? "https://" : "http://") + host + ":" +
           std::to_string(impl->port) + "/" + path;
}

// Counts at accept, so connections whose handshake fails or is still running are included, unlike
// in handshakeCount.
std::size_t LoopbackServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->accepted;
}

// Takes effect with the next accepted connection; one being served keeps the choice made at its
// start.
void LoopbackServer::setRecording(bool on) {
    impl->recording = on;
}

// A copy of the moment, which may hold half a request while a connection is being served; after
// waitIdle the entries are whole.
std::vector<std::string> LoopbackServer::received() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->received;
}

std::size_t LoopbackServer::resumedCount() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->resumed;
}

// One entry per completed handshake in their order, so failed ones leave no gap.
std::vector<std::string> LoopbackServer::serverNames() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->serverNames;
}

std::vector<std::string> LoopbackServer::clientSubjects() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->clientSubjects;
}

std::size_t LoopbackServer::handshakeCount() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->handshakes;
}

bool LoopbackServer::waitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl->mutex);
    // accepted only grows, so a count reached before the call is seen at once; false means the
    // time ran out.
    return impl->changed.wait_for(lock, timeout, [&] { return impl->accepted >= n; });
}

bool LoopbackServer::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl->mutex);
    // Also true when nothing has been accepted yet, as 0 equals 0. A test that expects a
    // connection has to use waitForConnections first.
    return impl->changed.wait_for(lock, timeout, [&] { return impl->finished == impl->accepted; });
}

// Listens without accepting; the caller owns the returned descriptor. port is written only on
// success, and -1 reports any failure.
int listenOnLoopback(int backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

std::uint16_t refusedPort() {
    // Bound and closed at once: free again, with nothing listening.
    return RefusedPortHold().port();
}

// Binds a port without listening on it, so connects to it are refused while no other socket can be
// given the port.
RefusedPortHold::RefusedPortHold() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // A throwing constructor gets no destructor call, so the descriptor is closed here.
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("RefusedPortHold: cannot bind");
    }
    held = ntohs(addr.sin_port);
}

RefusedPortHold::~RefusedPortHold() {
    ::close(fd);
}

}  // namespace plxtest
