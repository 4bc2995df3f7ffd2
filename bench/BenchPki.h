#pragma once

#include <openssl/ssl.h>

#include <string>

namespace plxbench {

// The benchmark's certificates, made at start with OpenSSL's API: a CA (RSA 2048) and a
// server certificate it signs for DNS:localhost and IP:127.0.0.1. The CA is written into a
// trust bundle together with the system's trusted roots, so that a client loading its trust
// store pays what it pays against a real server.
class BenchPki {
  public:
    // Throws std::runtime_error when a key or certificate cannot be made or written.
    BenchPki();
    ~BenchPki();
    BenchPki(const BenchPki&) = delete;
    BenchPki& operator=(const BenchPki&) = delete;

    // The trust bundle (system roots, then the test CA), PEM.
    const std::string& bundleFile() const { return bundle; }
    // A folder without hashed certificates, for SSL_CERT_DIR and CURLOPT_CAPATH.
    const std::string& emptyCertDir() const { return certDir; }
    // Number of certificates in the bundle.
    int bundleCount() const { return count; }

    // Sets SSL_CERT_FILE and SSL_CERT_DIR so that OpenSSL's default verify paths are the
    // bundle. Call before any client context is made.
    void exportToEnvironment() const;

    // A server context (TLS 1.2 and up, session tickets on) with the server certificate and
    // key. The caller owns it.
    SSL_CTX* newServerContext() const;

  private:
    std::string folder;
    std::string bundle;
    std::string certDir;
    int count = 0;
    X509* serverCert = nullptr;
    EVP_PKEY* serverKey = nullptr;
};

}  // namespace plxbench
