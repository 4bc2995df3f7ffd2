#include "transport/TlsClientContext.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

namespace PLX {
namespace tls {
namespace {

// Sessions kept at most (one per server); past that, a new server's session replaces one held
// for another, so the cache cannot grow without bound.
constexpr std::size_t kMaxCachedSessions = 64;

int socketOf(BIO* bio) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int bioWrite(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::send(socketOf(bio), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        }
        return -1;
    }
}

int bioRead(BIO* bio, char* data, int len) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::recv(socketOf(bio), data, static_cast<std::size_t>(len), 0);
        if (n > 0) {
            return static_cast<int>(n);
        }
        if (n == 0) {
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        }
        return -1;
    }
}

long bioCtrl(BIO* bio, int cmd, long, void* ptr) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        case BIO_C_GET_FD:
            if (ptr != nullptr) {
                *static_cast<int*>(ptr) = socketOf(bio);
            }
            return socketOf(bio);
        default:
            return 0;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)));
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO*) {
    return 1;
}  // the connection closes its socket itself

struct Shared {
    SSL_CTX* ctx = nullptr;
    BIO_METHOD* bioMethod = nullptr;
    int keyIndex = -1;
    std::mutex mutex;
    std::map<std::string, SSL_SESSION*> sessions;

    Shared();
};

Shared& shared();

// Keeps a copy of every new resumable session under its connection's key. A copy, because
// OpenSSL marks the session of a connection freed without a TLS shutdown as spent.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
    Shared& s = shared();
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, s.keyIndex));
    if (key == nullptr || SSL_SESSION_is_resumable(session) != 1) {
        return 0;
    }
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (copy == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.sessions.find(*key);
    if (it != s.sessions.end()) {
        SSL_SESSION_free(it->second);
        it->second = copy;
    } else {
        if (s.sessions.size() >= kMaxCachedSessions) {
            SSL_SESSION_free(s.sessions.begin()->second);
            s.sessions.erase(s.sessions.begin());
        }
        s.sessions.emplace(*key, copy);
    }
    return 0;  // OpenSSL keeps its own reference
}

Shared::Shared() {
    keyIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    bioMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                             "plx socket");
    if (bioMethod != nullptr) {
        BIO_meth_set_write(bioMethod, bioWrite);
        BIO_meth_set_read(bioMethod, bioRead);
        BIO_meth_set_ctrl(bioMethod, bioCtrl);
        BIO_meth_set_create(bioMethod, bioCreate);
        BIO_meth_set_destroy(bioMethod, bioDestroy);
    }
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        ERR_clear_error();
        return;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        // Without trusted roots no chain verifies: connections fail at the handshake.
        ERR_clear_error();
    }
    // The server ends the response by closing, often without close_notify: that is the end
    // of the byte stream, not an attack on a session.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Fewer reads from the socket: take in as many records as have arrived.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, onNewSession);
}

Shared& shared() {
    // Made once per process, on first use, thread-safely; kept until exit (the sessions and
    // the context are released by the process's end).
    static Shared* instance = new Shared();
    return *instance;
}

}  // namespace

ssl_ctx_st* clientContext() {
    return shared().ctx;
}

std::string sessionKey(const std::string& host, std::int32_t port) {
    std::string key = host;
    key += ':';
    key += std::to_string(port);
    return key;
}

ssl_st* newConnection(const std::string& host, const std::string* key) {
    Shared& s = shared();
    if (s.ctx == nullptr || s.bioMethod == nullptr) {
        return nullptr;
    }
    SSL* ssl = SSL_new(s.ctx);
    if (ssl == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    in_addr ip{};
    in6_addr ip6{};
    bool ok = SSL_set_ex_data(ssl, s.keyIndex, const_cast<std::string*>(key)) == 1;
    if (ok && (::inet_pton(AF_INET, host.c_str(), &ip) == 1 ||
               ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1)) {
        // An address is matched against the certificate's IP entries and is not sent as SNI.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else if (ok) {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(ssl, host.c_str()) == 1 &&
             SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    if (!ok) {
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

bool attachSocket(ssl_st* ssl, int fd) {
    Shared& s = shared();
    BIO* bio = BIO_new(s.bioMethod);
    if (bio == nullptr) {
        ERR_clear_error();
        return false;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    SSL_set_bio(ssl, bio, bio);

    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, s.keyIndex));
    if (key != nullptr) {
        SSL_SESSION* offer = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            auto it = s.sessions.find(*key);
            if (it != s.sessions.end()) {
                // Each connection gets its own copy: a connection that ends without a TLS
                // shutdown marks its session spent, which must not reach the cached one.
                offer = SSL_SESSION_dup(it->second);
            }
        }
        if (offer != nullptr) {
            SSL_set_session(ssl, offer);
            SSL_SESSION_free(offer);
        }
    }
    return true;
}

}  // namespace tls
}  // namespace PLX
