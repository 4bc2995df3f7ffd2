#pragma once

#include <string>

#include "tests/support/TempDir.h"

namespace plxtest {

// A certificate and its private key, as PEM file paths.
struct TlsIdentity {
    std::string certFile;
    std::string keyFile;
};

// A test CA and certificates made once per process with OpenSSL's API (EC P-256 keys), written
// as PEM files into a per-process temporary folder that is removed at process exit.
class TestPki {
  public:
    static const TestPki& instance();

    // The CA certificate (PEM).
    const std::string& caFile() const { return ca; }
    // Signed by the CA for DNS:localhost, IP:127.0.0.1 and IP:::1.
    const TlsIdentity& server() const { return serverId; }
    // Signed by the CA for localhost and 127.0.0.1, expired a week ago.
    const TlsIdentity& expired() const { return expiredId; }
    // A client certificate (CN "plx client", extended key usage clientAuth) under the CA.
    const TlsIdentity& client() const { return clientId; }
    // Signed by the CA for DNS:other.example only.
    const TlsIdentity& otherHost() const { return otherId; }
    // Self-signed for localhost and 127.0.0.1, not under the CA.
    const TlsIdentity& untrusted() const { return untrustedId; }
    // Weak ones under the CA for localhost and 127.0.0.1: an RSA key of 1024 bits, and an EC
    // key with a SHA-1 signature. A server needs security level 0 to load them.
    const TlsIdentity& rsa1024() const { return rsa1024Id; }
    const TlsIdentity& sha1Signed() const { return sha1Id; }
    // The folder holding the files (contains no hashed CA links).
    const std::string& folder() const { return dir.path(); }

  private:
    TestPki();

    TempDir dir;
    std::string ca;
    TlsIdentity serverId;
    TlsIdentity otherId;
    TlsIdentity untrustedId;
    TlsIdentity expiredId;
    TlsIdentity clientId;
    TlsIdentity rsa1024Id;
    TlsIdentity sha1Id;
};

// Points OpenSSL's default verify paths at the test CA only: SSL_CERT_FILE names the CA file
// and SSL_CERT_DIR a folder without hashed certificates. Call it before the first TLS
// connection of the process (the library builds its trusted root store once and keeps it).
void useTestCa();

}  // namespace plxtest
