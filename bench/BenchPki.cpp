/*
 * Makes a small certificate authority at construction, signs a server certificate with it and
 * writes a trust bundle into a new folder under /tmp. The CA comes first, because its certificate
 * and key sign the server's, and toPem turns it into text for the bundle. exportToEnvironment then
 * points clients at that bundle, while newServerContext equips servers with the matching
 * certificate and key. fail turns an OpenSSL error into a std::runtime_error, and the destructor
 * removes the files and folders.
 */
#include "bench/BenchPki.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace plxbench {

namespace {

[[noreturn]] void fail(const char* what) {
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    throw std::runtime_error(std::string("bench pki: ") + what + " " + detail);
}

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) {
        fail("RSA key generation failed");
    }
    return key;
}

// The context has no configuration database, which the plain values used here do not need; issuer
// and cert supply the keys behind "hash" and "keyid". X509_add_ext stores a copy, hence the free
// at the end.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
        fail("certificate extension failed");
    }
    X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey; issuer null makes it self-signed.
X509* newCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
              bool ca) {
    X509* cert = X509_new();
    if (cert == nullptr) {
        fail("X509_new failed");
    }
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("plxclient bench"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    // Hashes the public key, which therefore has to be set before. Every certificate gets this
    // identifier, so the CA already carries the one that the server certificate's authority key
    // identifier copies.
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
    if (ca) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // Signing comes last because the signature covers every field and extension set before it.
    if (X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
        fail("X509_sign failed");
    }
    return cert;
}

std::string toPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

}  // namespace

BenchPki::BenchPki() {
    char tmpl[] = "/tmp/plx-bench-XXXXXX";
    // mkdtemp writes the generated name over the X's, so tmpl has to be a writable array.
    if (mkdtemp(tmpl) == nullptr) {
        throw std::runtime_error("bench pki: cannot make a temporary folder");
    }
    folder = tmpl;
    certDir = folder + "/certs";
    bundle = folder + "/trust-bundle.pem";
    if (::mkdir(certDir.c_str(), 0700) != 0) {
        throw std::runtime_error("bench pki: cannot make " + certDir);
    }

    EVP_PKEY* caKey = newKey();
    X509* caCert = newCert(caKey, "plxclient bench CA", 1, nullptr, nullptr, true);
    serverKey = newKey();
    serverCert = newCert(serverKey, "localhost", 2, caCert, caKey, false);

    // The system's roots first, as a host's store holds them, then the test CA.
    std::string text;
    std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
    if (system) {
        std::ostringstream all;
        all << system.rdbuf();
        text = all.str();
        if (!text.empty() && text.back() != '\n') {
            text.push_back('\n');
        }
    }
    text += toPem(caCert);
    // Counts certificates by their header lines; stepping one character past each hit keeps find
    // from returning it again. Without a system bundle the count is 1.
    std::size_t pos = 0;
    while ((pos = text.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos) {
        ++count;
        ++pos;
    }
    std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("bench pki: cannot write " + bundle);
    }
    X509_free(caCert);
    EVP_PKEY_free(caKey);
}

BenchPki::~BenchPki() {
    X509_free(serverCert);
    EVP_PKEY_free(serverKey);
    // rmdir removes only empty folders, so the bundle and certDir have to go before folder.
    std::remove(bundle.c_str());
    ::rmdir(certDir.c_str());
    ::rmdir(folder.c_str());
}

void BenchPki::exportToEnvironment() const {
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ::setenv("SSL_CERT_DIR", certDir.c_str(), 1);
}

SSL_CTX* BenchPki::newServerContext() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        fail("SSL_CTX_new failed");
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The context takes its own references to the certificate and key, so it may outlive this
    // object. The last check confirms that the two belong together.
    if (SSL_CTX_use_certificate(ctx, serverCert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, serverKey) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        fail("server certificate not usable");
    }
    // Session tickets are on by default; a server-side cache lets TLS 1.2 clients resume too.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    // Sessions are tied to this id and resume only under the same one. The 8 is the length of the
    // name without its terminating zero.
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("plxbench"), 8);
    return ctx;
}

}  // namespace plxbench
