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
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace PLX {
namespace tls {
namespace {

// Sessions kept at most (one per server); past that, a new server's session replaces one held
// for another, so the cache cannot grow without bound.
constexpr std::size_t kMaxCachedSessions = 64;
// Contexts kept for settings other than the defaults; past that the oldest is let go (the
// connections that use it hold their own reference).
constexpr std::size_t kMaxCustomContexts = 16;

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
    // Contexts for trust or client-certificate settings other than the defaults, by trustKey,
    // oldest first.
    std::vector<std::pair<std::string, SSL_CTX*>> custom;
    int subjectIndex = -1;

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

// Keeps the subject of the first certificate that fails verification where the connection
// asked for it (recordFailedSubject): after a failed handshake OpenSSL no longer shows it.
int onVerify(int ok, X509_STORE_CTX* store) {
    if (ok == 1) {
        return ok;
    }
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    Shared* s = shared();  // made before any connection
    if (ssl == nullptr || cert == nullptr || s == nullptr) {
        return ok;
    }
    auto* out = static_cast<std::string*>(SSL_get_ex_data(ssl, s->subjectIndex));
    if (out != nullptr && out->empty()) {
        char line[512];
        X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
        try {
            *out = line;
        } catch (...) {
            // OpenSSL calls this from C: without memory the detail only lacks the subject.
        }
    }
    return ok;
}

// The settings every client context shares: the protocol and cipher floor, the server's chain
// verified, closing without close_notify taken as the end of the stream, read-ahead, and the
// client session cache. False when OpenSSL does not take the floor.
bool configure(SSL_CTX* ctx) {
    if (!setFloor(ctx)) {
        return false;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, onVerify);
    // The server ends the response by closing, often without close_notify: that is the end
    // of the byte stream, not an attack on a session.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Fewer reads from the socket: take in as many records as have arrived.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, onNewSession);
    return true;
}

// OpenSSL's default file of trusted roots: SSL_CERT_FILE, else the built-in path.
const char* defaultCaFile() {
    const char* fileName = ::secure_getenv(X509_get_default_cert_file_env());
    return fileName != nullptr ? fileName : X509_get_default_cert_file();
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
    const char* fileName = defaultCaFile();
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
    for (auto& entry : custom) {
        SSL_CTX_free(entry.second);
    }
    SSL_CTX_free(ctx);
    BIO_meth_free(bioMethod);
    if (keyIndex >= 0) {
        CRYPTO_free_ex_index(CRYPTO_EX_INDEX_SSL, keyIndex);
    }
    if (subjectIndex >= 0) {
        CRYPTO_free_ex_index(CRYPTO_EX_INDEX_SSL, subjectIndex);
    }
}

bool Shared::setUp() {
    keyIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    subjectIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (keyIndex < 0 || subjectIndex < 0) {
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

namespace {

// The context on OpenSSL's default verify paths, made on first use and kept. nullptr, with
// *detail when detail is set, while it cannot be made (a file of trusted roots that cannot be
// read, or no memory); a later call tries again. Contexts for other trust settings do not
// depend on it.
SSL_CTX* defaultContext(Shared& s, std::string* detail) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.ctx != nullptr) {
        return s.ctx;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        ERR_clear_error();
        if (detail != nullptr) {
            *detail = "cannot set up TLS (out of memory)";
        }
        return nullptr;
    }
    if (!configure(ctx)) {
        ERR_clear_error();
        SSL_CTX_free(ctx);
        if (detail != nullptr) {
            *detail = "cannot set the TLS protocol floor";
        }
        return nullptr;
    }
    if (!useDefaultVerifyPaths(ctx)) {
        const unsigned long e = ERR_peek_last_error();
        const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
        ERR_clear_error();
        SSL_CTX_free(ctx);
        if (detail != nullptr) {
            *detail = std::string("cannot read the default trusted CAs ") + defaultCaFile() + ": " +
                      (reason != nullptr ? reason : "out of memory");
        }
        return nullptr;
    }
    s.ctx = ctx;
    return ctx;
}

}  // namespace

ssl_ctx_st* clientContext() {
    Shared* s = shared();
    return s != nullptr ? defaultContext(*s, nullptr) : nullptr;
}

namespace {

bool usesDefaults(const ConnectionSettings& s) {
    return s.caFile.empty() && s.caPath.empty() && s.certFile.empty() && s.keyFile.empty();
}

// OpenSSL's reason for the last error of its queue (the queue is cleared).
std::string lastReason() {
    unsigned long e = ERR_peek_last_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    std::string text = reason != nullptr ? reason : "unknown error";
    ERR_clear_error();
    return text;
}

std::string fileReason(const std::string& path) {
    // A file that cannot be opened says so in the system's words; OpenSSL's reason ("system
    // lib") says less.
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        std::fclose(f);
        return lastReason();
    }
    const int e = errno;
    ERR_clear_error();
    return std::strerror(e);
}

SSL_CTX* makeCustom(const ConnectionSettings& s, std::string& detail) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        detail = "cannot make a TLS context: " + lastReason();
        return nullptr;
    }
    bool ok = configure(ctx);
    if (!ok) {
        detail = "cannot set the TLS protocol floor: " + lastReason();
    } else if (!s.caFile.empty() || !s.caPath.empty()) {
        const char* file = s.caFile.empty() ? nullptr : s.caFile.c_str();
        const char* path = s.caPath.empty() ? nullptr : s.caPath.c_str();
        if (SSL_CTX_load_verify_locations(ctx, file, path) != 1) {
            detail = file != nullptr
                         ? "cannot read CA file " + s.caFile + ": " + fileReason(s.caFile)
                         : "cannot use CA folder " + s.caPath + ": " + lastReason();
            ok = false;
        }
    } else if (!useDefaultVerifyPaths(ctx)) {
        detail = "cannot read the default trusted CAs: " + lastReason();
        ok = false;
    }
    const std::string& keyFile = s.keyFile.empty() ? s.certFile : s.keyFile;
    if (ok && !s.certFile.empty() &&
        SSL_CTX_use_certificate_chain_file(ctx, s.certFile.c_str()) != 1) {
        detail = "cannot read client certificate " + s.certFile + ": " + fileReason(s.certFile);
        ok = false;
    }
    if (ok && !keyFile.empty() && s.certFile.empty()) {
        detail = "client key " + keyFile + " given without a certificate (cert)";
        ok = false;
    }
    if (ok && !keyFile.empty() &&
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        detail = "cannot read client key " + keyFile + ": " + fileReason(keyFile);
        ok = false;
    }
    if (ok && !s.certFile.empty() && SSL_CTX_check_private_key(ctx) != 1) {
        detail = "client key " + keyFile + " does not belong to certificate " + s.certFile;
        ERR_clear_error();
        ok = false;
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

std::string trustKey(const ConnectionSettings& s) {
    if (usesDefaults(s)) {
        return std::string();
    }
    std::string key;
    for (const std::string* part : {&s.caFile, &s.caPath, &s.certFile, &s.keyFile}) {
        key += '|';
        key += std::to_string(part->size());
        key += ':';
        key += *part;
    }
    return key;
}

ssl_ctx_st* contextFor(const ConnectionSettings& settings, std::string& detail) {
    Shared* made = shared();
    if (made == nullptr) {
        detail = "cannot set up TLS (out of memory)";
        return nullptr;
    }
    Shared& s = *made;
    if (usesDefaults(settings)) {
        SSL_CTX* ctx = defaultContext(s, &detail);
        if (ctx != nullptr) {
            SSL_CTX_up_ref(ctx);
        }
        return ctx;
    }
    const std::string key = trustKey(settings);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& entry : s.custom) {
            if (entry.first == key) {
                SSL_CTX_up_ref(entry.second);
                return entry.second;
            }
        }
    }
    // Files are read outside the lock; a failure is not kept, so a file mended later counts.
    SSL_CTX* ctx = makeCustom(settings, detail);
    if (ctx == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& entry : s.custom) {
        if (entry.first == key) {  // made meanwhile by another thread
            SSL_CTX_free(ctx);
            SSL_CTX_up_ref(entry.second);
            return entry.second;
        }
    }
    try {
        if (s.custom.size() >= kMaxCustomContexts) {
            SSL_CTX_free(s.custom.front().second);
            s.custom.erase(s.custom.begin());
        }
        s.custom.emplace_back(key, ctx);
        SSL_CTX_up_ref(ctx);
    } catch (...) {
        // Not kept: this connection still has its reference, a later one makes it again.
    }
    return ctx;
}

bool recordFailedSubject(ssl_st* ssl, std::string* subject) {
    Shared* s = shared();
    return s != nullptr && SSL_set_ex_data(ssl, s->subjectIndex, subject) == 1;
}

std::string sessionKey(const std::string& host, std::int32_t port) {
    std::string key = host;
    key += ':';
    key += std::to_string(port);
    return key;
}

ssl_st* newConnection(ssl_ctx_st* ctx, const std::string& host, const std::string* key) {
    Shared* made = shared();
    if (made == nullptr || ctx == nullptr) {
        return nullptr;
    }
    Shared& s = *made;
    SSL* ssl = SSL_new(ctx);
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
