#include "transport/TlsClientContext.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>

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

    ~Shared();
    // Makes the context, the socket BIO method and the session-key index; false when OpenSSL
    // could not make one of them (out of memory).
    bool setUp();
};

Shared* shared();

// Keeps a copy of every new resumable session under its connection's key. A copy, because
// OpenSSL marks the session of a connection freed without a TLS shutdown as spent.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
    Shared& s = *shared();  // made before any connection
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
        return 0;  // OpenSSL keeps its own reference
    }
    if (s.sessions.size() >= kMaxCachedSessions) {
        SSL_SESSION_free(s.sessions.begin()->second);
        s.sessions.erase(s.sessions.begin());
    }
    // OpenSSL calls this from C: no exception may leave it. Without memory for the entry the
    // session is not kept (the next connection makes a full handshake).
    try {
        s.sessions.emplace(*key, copy);
    } catch (...) {
        SSL_SESSION_free(copy);
    }
    return 0;
}

// OpenSSL keeps a certificate whose public key it could not decode without the key: for a
// key type it does not know, and also when memory ran out at that moment. Each such trusted
// certificate is decoded again; false when its key decodes now (or memory is still short), so
// that a passing shortage cannot leave a root unusable for the rest of the process.
bool trustedKeysDecoded(X509_STORE* store) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert == nullptr || X509_get0_pubkey(cert) != nullptr) {
            continue;
        }
        X509* again = X509_dup(cert);
        const bool decodesNow = again == nullptr || X509_get0_pubkey(again) != nullptr;
        X509_free(again);
        if (decodesNow) {
            return false;
        }
    }
    return true;
}

// OpenSSL's default verify paths, as SSL_CTX_set_default_verify_paths sets them, except that
// a file of trusted roots that exists but cannot be loaded fails (that function ignores it):
// the context is made once per process, and one allocation that failed while the file was
// read must not leave every later connection without those roots. A missing file or folder
// is no failure.
bool useDefaultVerifyPaths(SSL_CTX* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (file == nullptr) {
        return false;
    }
    const char* fileName = ::secure_getenv(X509_get_default_cert_file_env());
    if (fileName == nullptr) {
        fileName = X509_get_default_cert_file();
    }
    if (::access(fileName, R_OK) == 0 &&
        (X509_LOOKUP_load_file(file, fileName, X509_FILETYPE_PEM) != 1 ||
         !trustedKeysDecoded(store))) {
        return false;
    }
    // The folder is read certificate by certificate when a chain is verified.
    X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (folder == nullptr || X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT) != 1) {
        return false;
    }
    X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
    if (uri == nullptr || X509_LOOKUP_add_store(uri, nullptr) != 1) {
        return false;
    }
    ERR_clear_error();
    return true;
}

Shared::~Shared() {
    // Only a set-up that failed, or one a test resets, is destroyed; a made one is kept until
    // exit.
    for (auto& entry : sessions) {
        SSL_SESSION_free(entry.second);
    }
    SSL_CTX_free(ctx);
    BIO_meth_free(bioMethod);
    if (keyIndex >= 0) {
        CRYPTO_free_ex_index(CRYPTO_EX_INDEX_SSL, keyIndex);
    }
}

bool Shared::setUp() {
    keyIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (keyIndex < 0) {
        return false;
    }
    const int bioIndex = BIO_get_new_index();
    if (bioIndex < 0) {
        return false;
    }
    bioMethod = BIO_meth_new(bioIndex | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "plx socket");
    if (bioMethod == nullptr) {
        return false;
    }
    BIO_meth_set_write(bioMethod, bioWrite);
    BIO_meth_set_read(bioMethod, bioRead);
    BIO_meth_set_ctrl(bioMethod, bioCtrl);
    BIO_meth_set_create(bioMethod, bioCreate);
    BIO_meth_set_destroy(bioMethod, bioDestroy);
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        return false;
    }
    if (!setFloor(ctx)) {
        return false;  // without the floor no connection is made
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!useDefaultVerifyPaths(ctx)) {
        return false;
    }
    // The server ends the response by closing, often without close_notify: that is the end
    // of the byte stream, not an attack on a session.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Fewer reads from the socket: take in as many records as have arrived.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, onNewSession);
    return true;
}

std::mutex setUpMutex;
std::atomic<Shared*> made{nullptr};

// Made on first use, thread-safely, and kept until exit (the sessions and the context are
// released by the process's end). nullptr while it cannot be made: a failed allocation fails
// the connections of the moment, and a later one tries again.
Shared* shared() {
    if (Shared* s = made.load(std::memory_order_acquire)) {
        return s;
    }
    std::lock_guard<std::mutex> lock(setUpMutex);
    if (Shared* s = made.load(std::memory_order_relaxed)) {
        return s;
    }
    auto* s = new (std::nothrow) Shared();
    if (s == nullptr) {
        return nullptr;
    }
    if (!s->setUp()) {
        delete s;
        ERR_clear_error();
        return nullptr;
    }
    made.store(s, std::memory_order_release);
    return s;
}

}  // namespace

bool setFloor(ssl_ctx_st* ctx) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, 0) != 1 ||
        SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") != 1 ||
        SSL_CTX_set_ciphersuites(ctx,
                                 "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                                 "TLS_AES_128_GCM_SHA256") != 1) {
        return false;
    }
    // After the cipher list, which may carry a level of its own.
    if (SSL_CTX_get_security_level(ctx) < 2) {
        SSL_CTX_set_security_level(ctx, 2);
    }
    return true;
}

void resetForTesting() {
    std::lock_guard<std::mutex> lock(setUpMutex);
    delete made.exchange(nullptr, std::memory_order_acq_rel);
}

ssl_ctx_st* clientContext() {
    Shared* s = shared();
    return s != nullptr ? s->ctx : nullptr;
}

std::string sessionKey(const std::string& host, std::int32_t port) {
    std::string key = host;
    key += ':';
    key += std::to_string(port);
    return key;
}

ssl_st* newConnection(const std::string& host, const std::string* key) {
    Shared* made = shared();
    if (made == nullptr) {
        return nullptr;
    }
    Shared& s = *made;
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
    Shared* made = shared();
    if (made == nullptr) {
        return false;
    }
    Shared& s = *made;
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
