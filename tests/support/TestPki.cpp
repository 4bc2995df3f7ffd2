/*
 * Builds a certificate authority and a set of test identities, and leaves them as PEM files in one
 * folder. The work happens in the TestPki constructor, run by the first call of instance(). The CA
 * comes first because the later certificates, except the untrusted one, are signed with its key;
 * each identity is then given the paths of its two files. useTestCa passes the CA file on through
 * the environment.
 */
#include "tests/support/TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace plxtest {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what + " failed");
    }
}

Key makeKey(bool rsa1024 = false) {
    // The key size goes through a variadic call that reads a size_t, so the cast is needed: a
    // plain int could have the wrong width.
    Key key(rsa1024 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024))
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext appends a copy (-1 means at the end), so ext still belongs to this function and
    // is freed below.
    check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
    X509_EXTENSION_free(ext);
}

// A certificate for key, named cn, signed by issuer/issuerKey (self-signed when issuer is
// null). san: subjectAltName value, or null for a CA.
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
              const char* san, long serial, const char* usage = "serverAuth",
              long validFrom = -3600, long validTo = 7L * 24 * 3600,
              const EVP_MD* digest = EVP_sha256()) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Both limits are seconds from now: the defaults, -3600 and 604800, make a certificate valid
    // from an hour ago until seven days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), validFrom);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validTo);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("plxclient tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // A self-signed certificate is its own signer, so its subject must be filled in before the
    // issuer name is copied from it.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    addExt(cert.get(), &ctx, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
    addExt(cert.get(), &ctx, NID_key_usage,
           isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    // Hashed from the public key set above. The CA's identifier is what keyid:always copies into
    // the certificates it signs.
    addExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
        addExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    }
    if (!isCa) {
        addExt(cert.get(), &ctx, NID_ext_key_usage, usage);
    }
    if (san != nullptr) {
        addExt(cert.get(), &ctx, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's length, hence the test for > 0.
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, digest) > 0, "signing");
    return cert;
}

void writeCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "opening a certificate file");
    bool ok = PEM_write_X509(f, cert) == 1;
    // fclose stands first in the condition so that the file is closed even after a failed write.
    // Its result counts because buffered data may be written only then.
    ok = (std::fclose(f) == 0) && ok;
    check(ok, "writing a certificate");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "opening a key file");
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    ok = (std::fclose(f) == 0) && ok;
    check(ok, "writing a key");
}

}  // namespace

const TestPki& TestPki::instance() {
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    Key caKey = makeKey();
    Cert caCert = makeCert(caKey.get(), "plxclient test CA", nullptr, nullptr, true, nullptr, 1);
    ca = dir.file("ca.pem");
    writeCert(ca, caCert.get());

    auto issue = [&](TlsIdentity& id, const char* base, const char* cn, const char* san,
                     bool underCa, long serial, const char* usage = "serverAuth",
                     long validFrom = -3600, long validTo = 7L * 24 * 3600) {
        Key key = makeKey();
        Cert cert = underCa ? makeCert(key.get(), cn, caCert.get(), caKey.get(), false, san, serial,
                                       usage, validFrom, validTo)
                            : makeCert(key.get(), cn, nullptr, nullptr, false, san, serial, usage,
                                       validFrom, validTo);
        id.certFile = dir.file(std::string(base) + ".crt");
        id.keyFile = dir.file(std::string(base) + ".key");
        writeCert(id.certFile, cert.get());
        writeKey(id.keyFile, key.get());
    };
    issue(serverId, "server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", true, 2);
    issue(otherId, "other", "other.example", "DNS:other.example", true, 3);
    issue(untrustedId, "untrusted", "localhost", "DNS:localhost,IP:127.0.0.1", false, 4);
    // Valid from 14 days ago to 7 days ago, but signed by the CA and named like the server, so
    // only the dates are wrong.
    issue(expiredId, "expired", "localhost", "DNS:localhost,IP:127.0.0.1", true, 5, "serverAuth",
          -14L * 24 * 3600, -7L * 24 * 3600);
    issue(clientId, "client", "plx client", nullptr, true, 6, "clientAuth");

    // Each call weakens one property: the 1024-bit RSA key gets a SHA-256 signature, and the SHA-1
    // signature goes with a P-256 key.
    auto issueWeak = [&](TlsIdentity& id, const char* base, bool rsa1024, const EVP_MD* digest,
                         long serial) {
        Key key = makeKey(rsa1024);
        Cert cert = makeCert(key.get(), "localhost", caCert.get(), caKey.get(), false,
                             "DNS:localhost,IP:127.0.0.1", serial, "serverAuth", -3600,
                             7L * 24 * 3600, digest);
        id.certFile = dir.file(std::string(base) + ".crt");
        id.keyFile = dir.file(std::string(base) + ".key");
        writeCert(id.certFile, cert.get());
        writeKey(id.keyFile, key.get());
    };
    issueWeak(rsa1024Id, "rsa1024", true, EVP_sha256(), 7);
    issueWeak(sha1Id, "sha1", false, EVP_sha1(), 8);
}

void useTestCa() {
    // OpenSSL reads these variables when the default trust paths are loaded, so this must run
    // before a client does that. The folder also holds untrusted.crt, but directory lookup goes by
    // hashed file names and does not find it.
    const TestPki& pki = TestPki::instance();
    ::setenv("SSL_CERT_FILE", pki.caFile().c_str(), 1);
    ::setenv("SSL_CERT_DIR", pki.folder().c_str(), 1);
}

}  // namespace plxtest
