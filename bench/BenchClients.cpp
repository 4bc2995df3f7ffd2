#include "bench/BenchClients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace plxbench {

namespace {

constexpr std::size_t kReadPiece = 256 * 1024;

// A blocking TCP socket connected to 127.0.0.1:port, or -1.
int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The head of a reply at the start of text: true once its blank line is in, with headEnd just
// after it and length its Content-Length (0 without one). One pass over the lines, nothing
// but what reading by Content-Length needs.
bool scanHead(std::string_view text, std::size_t& headEnd, std::size_t& length) {
    const char* line = text.data();
    const char* const end = line + text.size();
    length = 0;
    for (;;) {
        const auto* newline =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        // The head is still incomplete. length may already be set by then, so a caller must ignore
        // both outputs on false and scan again from the start once more bytes are in.
        if (newline == nullptr) {
            return false;
        }
        const auto size = static_cast<std::size_t>(newline - line);  // with its '\r'
        if (size <= 1) {
            headEnd = static_cast<std::size_t>(newline + 1 - text.data());
            return true;
        }
        constexpr char kName[] = "content-length:";
        constexpr std::size_t kNameSize = sizeof kName - 1;
        // Testing index 14 for the colon first turns a line such as Content-Type away without
        // comparing letters. Setting bit 0x20 lowers the case of a letter and leaves '-' and ':'
        // as they are.
        if (size > kNameSize && line[kNameSize - 1] == ':') {
            std::size_t i = 0;
            while (i < kNameSize && (line[i] | 0x20) == kName[i]) {
                ++i;
            }
            if (i == kNameSize) {
                // Only digits count, so the blank before the number and the '\r' after it fall
                // away: " 2048\r" gives 2048.
                for (const char* c = line + kNameSize; c < newline; ++c) {
                    if (*c >= '0' && *c <= '9') {
                        length = length * 10 + static_cast<std::size_t>(*c - '0');
                    }
                }
            }
        }
        line = newline + 1;
    }
}

}  // namespace

// The first call for 256 KiB makes the storage exactly that large; with 1000 bytes committed the
// next one finds too little room and doubles it to 512 KiB. Resizing can move the storage, so a
// tail pointer or view taken earlier must not be used after this call.
char* ReceiveBuffer::reserveTail(std::size_t n) {
    if (storage.size() - used < n) {
        storage.resize(std::max(storage.size() * 2, used + n));
    }
    return storage.data() + used;
}

long long RawSocketClient::exchange(const std::string& request) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return -1;
    }
    buffer.clear();
    long long result = -1;
    // The request has to go out in a single send: a shorter count is a failure, not continued.
    // MSG_NOSIGNAL turns a connection the peer has closed into an error return instead of a
    // SIGPIPE that would end the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        for (;;) {
            char* tail = buffer.reserveTail(kReadPiece);
            const ssize_t n = ::recv(fd, tail, kReadPiece, 0);
            if (n > 0) {
                buffer.commit(static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                result = static_cast<long long>(buffer.size());
                break;
            }
            // An interrupted recv has committed nothing, so the next round reserves the same place
            // again and reads on.
            if (n < 0 && errno != EINTR) {
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

long long RawSocketClient::exchangeIntoString(const std::string& request, std::string& out) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return -1;
    }
    long long result = -1;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        // Here the buffer is only a landing place for each recv: nothing is committed, so one
        // reservation serves the whole loop and received() does not show this reply.
        char* piece = buffer.reserveTail(kReadPiece);
        for (;;) {
            const ssize_t n = ::recv(fd, piece, kReadPiece, 0);
            if (n > 0) {
                out.append(piece, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                // This is the size of the whole string, so it equals the bytes received only when
                // out came in empty.
                result = static_cast<long long>(out.size());
                break;
            }
            if (errno != EINTR) {
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

RawTlsClient::RawTlsClient(int p, bool r) : port(p), resume(r) {
    ctx = SSL_CTX_new(TLS_client_method());
    // The roots are read here, once (SSL_CERT_FILE names the bundle).
    if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
        throw std::runtime_error("raw TLS client: no context");
    }
    // With SSL_VERIFY_PEER a chain that does not lead to a loaded root makes SSL_connect fail,
    // which exchange reports as -1.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Sessions are kept by hand (the previous one is offered), not in the context's cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
}

RawTlsClient::~RawTlsClient() {
    SSL_SESSION_free(previous);
    SSL_CTX_free(ctx);
}

long long RawTlsClient::exchange(const std::string& request) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return -1;
    }
    buffer.clear();
    long long result = -1;
    SSL* ssl = SSL_new(ctx);
    if (ssl != nullptr && resume && previous != nullptr) {
        // The SSL object takes a reference of its own, so previous still belongs to this client
        // afterwards.
        SSL_set_session(ssl, previous);
    }
    // The chain stops at the first step that fails. The address has to be set before SSL_connect,
    // because the handshake is where the certificate is checked against it.
    if (ssl != nullptr && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") == 1 &&
        SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
            static_cast<int>(request.size())) {
        for (;;) {
            char* tail = buffer.reserveTail(kReadPiece);
            const int n = SSL_read(ssl, tail, static_cast<int>(kReadPiece));
            if (n > 0) {
                buffer.commit(static_cast<std::size_t>(n));
                continue;
            }
            const int err = SSL_get_error(ssl, n);
            if (err == SSL_ERROR_ZERO_RETURN) {
                // The close alert: a clean end. Answering it keeps the session resumable.
                result = static_cast<long long>(buffer.size());
                SSL_shutdown(ssl);
            } else if (err == SSL_ERROR_SYSCALL) {
                result = static_cast<long long>(buffer.size());  // TCP close without alert
            }
            break;
        }
        if (resume && result >= 0) {
            // TLS 1.3 sends its tickets after the handshake: the session is taken at the end.
            SSL_SESSION* session = SSL_get1_session(ssl);
            if (session != nullptr) {
                // SSL_get1_session handed over a reference, which keeps the session alive past
                // SSL_free below; the older session is released before its pointer is replaced.
                SSL_SESSION_free(previous);
                previous = session;
            }
        }
    }
    SSL_free(ssl);
    ::close(fd);
    return result;
}

RawKeptClient::RawKeptClient(int p, bool tls) : port(p) {
    if (tls) {
        ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
            throw std::runtime_error("raw kept TLS client: no context");
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
}

RawKeptClient::~RawKeptClient() {
    drop();
    SSL_CTX_free(ctx);
}

bool RawKeptClient::open() {
    fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    // Counted as soon as TCP is connected, so a connection whose TLS handshake then fails is
    // included.
    ++opened;
    if (ctx != nullptr) {
        ssl = SSL_new(ctx);
        if (ssl == nullptr ||
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") != 1 ||
            SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
            drop();
            return false;
        }
    }
    return true;
}

// Can be called in any state, also twice: SSL_free accepts null, and both members are reset. The
// -1 in fd is what makes the next exchange call open().
void RawKeptClient::drop() {
    SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

long long RawKeptClient::readSome() {
    // Reserved once, outside the loop: a retry after EINTR has committed nothing, so the pointer
    // still marks the end of the data.
    char* tail = buffer.reserveTail(kReadPiece);
    for (;;) {
        long long n;
        if (ssl != nullptr) {
            n = SSL_read(ssl, tail, static_cast<int>(kReadPiece));
            if (n <= 0) {
                return SSL_get_error(ssl, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
            }
        } else {
            n = ::recv(fd, tail, kReadPiece, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
        }
        if (n > 0) {
            buffer.commit(static_cast<std::size_t>(n));
        }
        return n;
    }
}

// Sends on the kept connection, opening it first if there is none, then reads until head and body
// are complete. If the server has closed an idle connection meanwhile, this exchange fails and
// only the next one connects again.
long long RawKeptClient::exchange(const std::string& request) {
    if (fd < 0 && !open()) {
        return -1;
    }
    buffer.clear();
    const long long written = ssl != nullptr
                                  ? SSL_write(ssl, request.data(), static_cast<int>(request.size()))
                                  : ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (written != static_cast<long long>(request.size())) {
        drop();
        return -1;
    }
    // npos stands for a length not known yet, and no buffer size reaches it, so the loop goes on
    // until the head is in. A head of 120 bytes with Content-Length 2048 then sets needed to 2168.
    std::size_t needed = std::string::npos;
    while (buffer.size() < needed) {
        // An orderly end is a failure here too, since the loop runs only while bytes of the reply
        // are still due.
        if (readSome() <= 0) {
            drop();
            return -1;
        }
        std::size_t headEnd = 0;
        std::size_t length = 0;
        if (needed == std::string::npos && scanHead(buffer.view(), headEnd, length)) {
            needed = headEnd + length;
        }
    }
    if (buffer.size() != needed) {
        drop();  // bytes beyond the reply: its framing cannot be trusted
        return -1;
    }
    return static_cast<long long>(needed);
}

CurlClient::CurlClient(const std::string& url, const std::string& caBundle, bool reuse) {
    handle = curl_easy_init();
    if (handle == nullptr) {
        throw std::runtime_error("libcurl: no easy handle");
    }
    headers = curl_slist_append(headers, "Content-Type: text/xml");
    if (!reuse) {
        headers = curl_slist_append(headers, "Connection: close");
    }
    headers = curl_slist_append(headers, "Expect:");  // the server does not do 100-continue
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // libcurl keeps the pointer to this list and does not copy it, so the destructor frees it only
    // after the handle is gone.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "PLX Client");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlClient::onData);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    // Keeps libcurl from using signals for its timeouts, which is needed when handles run in
    // several threads at once.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
    if (!reuse) {
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (!caBundle.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, caBundle.c_str());
        // libcurl keeps the store it built from CAINFO between transfers only while no CA
        // folder is set; Debian's build sets /etc/ssl/certs by default, which would make it
        // load the bundle anew for every connection (about 30 ms here). Without the folder
        // it runs as the cache intends.
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
}

CurlClient::~CurlClient() {
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
}

// libcurl calls this for each piece of the body. Returning anything but the size it passed would
// abort the transfer.
size_t CurlClient::onData(char* data, size_t size, size_t count, void* self) {
    static_cast<CurlClient*>(self)->buffer.append(data, size * count);
    return size * count;
}

long long CurlClient::post(const std::string& body) {
    buffer.clear();
    // libcurl does not copy the body; it only has to live until curl_easy_perform below returns.
    // The explicit size spares a strlen and lets the body hold null bytes.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (curl_easy_perform(handle) != CURLE_OK) {
        return -1;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    long connects = 0;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    // A transfer that reused the kept connection adds 0. A status other than 200 still gets
    // counted here, a failed transfer has returned before.
    opened += connects;
    return status == 200 ? static_cast<long long>(buffer.size()) : -1;
}

}  // namespace plxbench
