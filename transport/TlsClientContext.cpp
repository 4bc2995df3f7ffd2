#include "transport/TlsClientContext.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "platform/Process.h"
#include "transport/ByteStream.h"
#include "transport/URL.h"

namespace PLX {
namespace tls {

std::string libraryVersion() {
    return OpenSSL_version(OPENSSL_VERSION);
}

namespace {

// Sessions kept at most (one per server); past that, a new server's session replaces one held
// for another, so the cache cannot grow without bound.
constexpr std::size_t kMaxCachedSessions = 64;
// Contexts kept for settings other than the defaults; past that the oldest is let go (the
// connections that use it hold their own reference).
constexpr std::size_t kMaxCustomContexts = 16;

ByteStream* streamOf(BIO* bio) {
    return static_cast<ByteStream*>(BIO_get_data(bio));
}

int socketOf(BIO* bio) {
    ByteStream* stream = streamOf(bio);
    return stream != nullptr ? stream->descriptor() : -1;
}

// What a stream step that wants the descriptor asks of OpenSSL's retry flags.
void askRetry(BIO* bio, StepState want) {
    if (want == StepState::WantRead) {
        BIO_set_retry_read(bio);
    } else if (want == StepState::WantWrite) {
        BIO_set_retry_write(bio);
    }
}

// The BIO moves bytes through the stream beneath (a socket written with MSG_NOSIGNAL, or a
// tunnel), never touching the descriptor itself.
int bioWrite(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    ByteStream* stream = streamOf(bio);
    if (stream == nullptr || len <= 0) {
        return len == 0 ? 0 : -1;
    }
    const Step s = stream->write(data, static_cast<std::size_t>(len));
    if (s.state == StepState::Done) {
        return static_cast<int>(s.count);
    }
    askRetry(bio, s.state);
    return -1;
}

int bioRead(BIO* bio, char* data, int len) {
    BIO_clear_retry_flags(bio);
    ByteStream* stream = streamOf(bio);
    if (stream == nullptr || len <= 0) {
        return len == 0 ? 0 : -1;
    }
    const Step s = stream->read(data, static_cast<std::size_t>(len));
    if (s.state == StepState::Done) {
        if (s.count == 0) {
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        }
        return static_cast<int>(s.count);
    }
    askRetry(bio, s.state);
    return -1;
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
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO*) {
    return 1;
}  // the stream beneath is not the BIO's to close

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
bool configure(SSL_CTX* ctx, const ConnectionSettings& settings = ConnectionSettings()) {
    if (!setFloor(ctx, settings)) {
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

// Largest PEM file read (a system's whole CA bundle is well under 1 MiB).
constexpr std::size_t kMaxPemFile = 64 * 1024 * 1024;

// What a file that is not a regular file is instead, for a failure detail.
std::string notRegular(mode_t mode) {
    const std::string kind = platform::fileKind(mode);
    return kind.empty() ? "not a regular file" : "not a regular file (" + kind + ")";
}

// Reads the regular file path whole into out. It is opened without blocking, so a FIFO or a
// device of that name cannot hold the caller, and used only when it is a regular file. False
// with reason (the system's words, or what the file is instead) otherwise.
bool readRegularFile(const char* path, std::string& out, std::string& reason) {
    out.clear();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        reason = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        reason = notRegular(st.st_mode);
        ok = false;
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxPemFile) {
        reason = "larger than 64 MiB";
        ok = false;
    }
    if (ok) {
        try {
            out.reserve(static_cast<std::size_t>(st.st_size));
            char buffer[16 * 1024];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0) {
                    reason = std::strerror(errno);
                    ok = false;
                    break;
                }
                if (n == 0) {
                    break;
                }
                if (out.size() + static_cast<std::size_t>(n) > kMaxPemFile) {
                    reason = "larger than 64 MiB";
                    ok = false;
                    break;
                }
                out.append(buffer, static_cast<std::size_t>(n));
            }
        } catch (const std::bad_alloc&) {
            reason = "out of memory";
            ok = false;
        }
    }
    ::close(fd);
    if (!ok) {
        out.clear();
    }
    return ok;
}

// A read-only memory BIO over text (which must outlive it).
BIO* memoryBio(const std::string& text) {
    return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

// Adds the certificates and CRLs of the PEM text to store, as X509_LOOKUP_load_file does with
// a file; false when there are none or one cannot be added (the reason is left in OpenSSL's
// queue).
bool addTrusted(X509_STORE* store, const std::string& pem) {
    BIO* bio = memoryBio(pem);
    if (bio == nullptr) {
        return false;
    }
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) {
        return false;
    }
    int count = 0;
    bool ok = true;
    for (int i = 0; ok && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
            ok = X509_STORE_add_cert(store, info->x509) == 1;
            ++count;
        }
        if (ok && info->crl != nullptr) {
            ok = X509_STORE_add_crl(store, info->crl) == 1;
            ++count;
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (ok && count == 0) {
        ERR_raise(ERR_LIB_X509, X509_R_NO_CERTIFICATE_OR_CRL_FOUND);
        ok = false;
    }
    return ok;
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
// is no failure; a file that is not a regular file is (it is opened without blocking).
// False with reason: the system's words, or "" when OpenSSL's queue holds the reason.
bool useDefaultVerifyPaths(SSL_CTX* ctx, std::string& reason) {
    reason.clear();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    const char* fileName = defaultCaFile();
    if (::access(fileName, R_OK) == 0) {
        std::string pem;
        if (!readRegularFile(fileName, pem, reason)) {
            return false;
        }
        if (!addTrusted(store, pem) || !trustedKeysDecoded(store)) {
            return false;
        }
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

bool setFloor(ssl_ctx_st* ctx, const ConnectionSettings& settings) {
    const int levelBefore = SSL_CTX_get_security_level(ctx);
    const int minVersion =
        settings.tlsMin == ConnectionSettings::TlsVersion::V1_3 ? TLS1_3_VERSION : TLS1_2_VERSION;
    // "DEFAULT" is OpenSSL's own list, whatever openssl.cnf's CipherString says.
    const char* list = settings.ciphers.empty() ? "DEFAULT" : settings.ciphers.c_str();
    if (SSL_CTX_set_min_proto_version(ctx, minVersion) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, 0) != 1 || SSL_CTX_set_cipher_list(ctx, list) != 1 ||
        SSL_CTX_set_ciphersuites(ctx,
                                 "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                                 "TLS_AES_128_GCM_SHA256") != 1) {
        return false;
    }
    // After the cipher list, which may carry a level of its own: the highest of the context's
    // level (the system's), the list's and 2.
    const int level = std::max({levelBefore, SSL_CTX_get_security_level(ctx), 2});
    SSL_CTX_set_security_level(ctx, level);
    return true;
}

bool checkCipherList(std::string_view list, std::string& reason) {
    if (list.find('\0') != std::string_view::npos) {
        reason = "holds a zero byte";
        return false;
    }
    ConnectionSettings settings;
    settings.ciphers.assign(list);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        ERR_clear_error();
        reason = "cannot be checked (out of memory)";
        return false;
    }
    bool ok = setFloor(ctx, settings);
    if (!ok) {
        reason = "names no cipher OpenSSL knows";
    } else {
        // What a client would offer: the list cut by the versions and the security level.
        SSL* ssl = SSL_new(ctx);
        STACK_OF(SSL_CIPHER)* offered = ssl != nullptr ? SSL_get1_supported_ciphers(ssl) : nullptr;
        int tls12 = 0;
        for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
            if (std::strcmp(SSL_CIPHER_get_version(sk_SSL_CIPHER_value(offered, i)), "TLSv1.3") !=
                0) {
                ++tls12;
            }
        }
        sk_SSL_CIPHER_free(offered);
        if (ssl == nullptr) {
            reason = "cannot be checked (out of memory)";
            ok = false;
        } else if (tls12 == 0) {
            reason = "leaves no TLS 1.2 cipher at security level 2";
            ok = false;
        }
        SSL_free(ssl);
    }
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return ok;
}

void resetForTesting() {
    std::lock_guard<std::mutex> lock(setUpMutex);
    delete made.exchange(nullptr, std::memory_order_acq_rel);
}

namespace {

// The context on OpenSSL's default verify paths, made on first use and kept. nullptr, with
// *failure when failure is set, while it cannot be made (a file of trusted roots that cannot be
// read, or no memory); a later call tries again. Contexts for other trust settings do not
// depend on it.
SSL_CTX* defaultContext(Shared& s, Result* failure) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.ctx != nullptr) {
        return s.ctx;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        ERR_clear_error();
        if (failure != nullptr) {
            *failure =
                Result::failure(FailureKind::OutOfMemory, "cannot set up TLS (out of memory)");
        }
        return nullptr;
    }
    if (!configure(ctx)) {
        ERR_clear_error();
        SSL_CTX_free(ctx);
        if (failure != nullptr) {
            *failure =
                Result::failure(FailureKind::TlsHandshake, "cannot set the TLS protocol floor");
        }
        return nullptr;
    }
    if (std::string why; !useDefaultVerifyPaths(ctx, why)) {
        const unsigned long e = ERR_peek_last_error();
        const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
        ERR_clear_error();
        SSL_CTX_free(ctx);
        if (failure != nullptr) {
            *failure = Result::failure(FailureKind::TrustFileUnreadable,
                                       std::string("cannot read the default trusted CAs ") +
                                           defaultCaFile() + ": " +
                                           (!why.empty()        ? why
                                            : reason != nullptr ? reason
                                                                : "out of memory"));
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
    return s.caFile.empty() && s.caPath.empty() && s.certFile.empty() && s.keyFile.empty() &&
           s.tlsMin == ConnectionSettings::TlsVersion::V1_2 && s.ciphers.empty();
}

// OpenSSL's reason for the last error of its queue (the queue is cleared).
std::string lastReason() {
    unsigned long e = ERR_peek_last_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    std::string text = reason != nullptr ? reason : "unknown error";
    ERR_clear_error();
    return text;
}

// The CA folder path can be used: it opens as a folder whose files can be reached. "" when
// it can, else why not.
std::string folderProblem(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_DIRECTORY);
    if (fd < 0) {
        return errno == ENOTDIR ? "not a folder" : std::strerror(errno);
    }
    ::close(fd);
    if (::access(path.c_str(), R_OK | X_OK) != 0) {
        return std::strerror(errno);
    }
    return std::string();
}

// Loads the certificate chain in pem (the certificate first, then its CAs) as the client's,
// as SSL_CTX_use_certificate_chain_file does with a file.
bool useCertificateChain(SSL_CTX* ctx, const std::string& pem) {
    BIO* bio = memoryBio(pem);
    if (bio == nullptr) {
        return false;
    }
    pem_password_cb* cb = SSL_CTX_get_default_passwd_cb(ctx);
    void* userData = SSL_CTX_get_default_passwd_cb_userdata(ctx);
    X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, cb, userData);
    bool ok = cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_clear_chain_certs(ctx) == 1;
    X509_free(cert);
    while (ok) {
        X509* ca = PEM_read_bio_X509(bio, nullptr, cb, userData);
        if (ca == nullptr) {
            // The end of the text reads as "no start line"; anything else is a bad entry.
            const unsigned long e = ERR_peek_last_error();
            ok = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
            if (ok) {
                ERR_clear_error();
            }
            break;
        }
        if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
            X509_free(ca);
            ok = false;
        }
    }
    BIO_free(bio);
    return ok;
}

bool usePrivateKey(SSL_CTX* ctx, const std::string& pem) {
    BIO* bio = memoryBio(pem);
    if (bio == nullptr) {
        return false;
    }
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                            SSL_CTX_get_default_passwd_cb_userdata(ctx));
    BIO_free(bio);
    const bool ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    return ok;
}

// Reads the file path (what names it in a detail: "CA file", "client key") and hands its
// text to use; false with detail set when either fails.
template <class Use>
bool readAndUse(const std::string& path, const char* what, std::string& detail, Use use) {
    std::string pem;
    std::string reason;
    if (!readRegularFile(path.c_str(), pem, reason)) {
        ERR_clear_error();
        detail = std::string("cannot read ") + what + " " + path + ": " + reason;
        return false;
    }
    const bool used = use(pem);
    // The text may hold a private key: it does not stay behind in freed memory.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!used) {
        detail = std::string("cannot read ") + what + " " + path + ": " + lastReason();
        return false;
    }
    return true;
}

// A context for the settings s, or nullptr with failure set: OutOfMemory, TlsHandshake (the
// floor or the ciphers are not taken) or TrustFileUnreadable (a file or folder of the settings).
SSL_CTX* makeCustom(const ConnectionSettings& s, Result& failure) {
    std::string detail;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        failure =
            Result::failure(FailureKind::OutOfMemory, "cannot make a TLS context: " + lastReason());
        return nullptr;
    }
    // Every failure below but the floor's is one of the trust files.
    FailureKind kind = FailureKind::TrustFileUnreadable;
    bool ok = configure(ctx, s);
    if (!ok) {
        kind = FailureKind::TlsHandshake;
        detail = s.ciphers.empty() ? "cannot set the TLS protocol floor: " + lastReason()
                                   : "cannot use ciphers '" + s.ciphers + "': " + lastReason();
    } else if (!s.caFile.empty() || !s.caPath.empty()) {
        if (!s.caFile.empty()) {
            ok = readAndUse(s.caFile, "CA file", detail, [&](const std::string& pem) {
                return addTrusted(SSL_CTX_get_cert_store(ctx), pem);
            });
        }
        if (ok && !s.caPath.empty()) {
            // The folder's certificates are read one by one when a chain is verified; a
            // folder that cannot be opened would only show as an untrusted issuer then.
            const std::string problem = folderProblem(s.caPath);
            ok = problem.empty() &&
                 SSL_CTX_load_verify_locations(ctx, nullptr, s.caPath.c_str()) == 1;
            if (!ok) {
                detail = "cannot use CA folder " + s.caPath + ": " +
                         (problem.empty() ? lastReason() : problem);
            }
        }
    } else if (std::string why; !useDefaultVerifyPaths(ctx, why)) {
        detail = std::string("cannot read the default trusted CAs ") + defaultCaFile() + ": " +
                 (!why.empty() ? why : lastReason());
        ok = false;
    }
    const std::string& keyFile = s.keyFile.empty() ? s.certFile : s.keyFile;
    if (ok && !s.certFile.empty()) {
        ok = readAndUse(s.certFile, "client certificate", detail,
                        [&](const std::string& pem) { return useCertificateChain(ctx, pem); });
    }
    if (ok && !keyFile.empty() && s.certFile.empty()) {
        detail = "client key " + keyFile + " given without a certificate (cert)";
        ok = false;
    }
    if (ok && !keyFile.empty()) {
        ok = readAndUse(keyFile, "client key", detail,
                        [&](const std::string& pem) { return usePrivateKey(ctx, pem); });
    }
    if (ok && !s.certFile.empty() && SSL_CTX_check_private_key(ctx) != 1) {
        detail = "client key " + keyFile + " does not belong to certificate " + s.certFile;
        ERR_clear_error();
        ok = false;
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        failure = Result::failure(kind, std::move(detail));
        return nullptr;
    }
    return ctx;
}

}  // namespace

std::string trustKey(const ConnectionSettings& s) {
    if (usesDefaults(s)) {
        return std::string();
    }
    std::string key = s.tlsMin == ConnectionSettings::TlsVersion::V1_3 ? "1.3" : "1.2";
    for (const std::string* part : {&s.caFile, &s.caPath, &s.certFile, &s.keyFile, &s.ciphers}) {
        key += '|';
        key += std::to_string(part->size());
        key += ':';
        key += *part;
    }
    return key;
}

ssl_ctx_st* contextFor(const ConnectionSettings& settings, Result& failure) {
    Shared* made = shared();
    if (made == nullptr) {
        failure = Result::failure(FailureKind::OutOfMemory, "cannot set up TLS (out of memory)");
        return nullptr;
    }
    Shared& s = *made;
    if (usesDefaults(settings)) {
        SSL_CTX* ctx = defaultContext(s, &failure);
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
    SSL_CTX* ctx = makeCustom(settings, failure);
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
    // The zone of a link-local address names an interface of this machine, not the server.
    const std::string address(URL::withoutZone(host));
    bool ok = SSL_set_ex_data(ssl, s.keyIndex, const_cast<std::string*>(key)) == 1;
    if (ok && (::inet_pton(AF_INET, host.c_str(), &ip) == 1 ||
               ::inet_pton(AF_INET6, address.c_str(), &ip6) == 1)) {
        // An address is matched against the certificate's IP entries and is not sent as SNI.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str()) == 1;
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

bool attachStream(ssl_st* ssl, ByteStream* stream) {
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
    BIO_set_data(bio, stream);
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
