#include "transport/TlsClientContext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ConnectionSetup.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCaEnvironment.h"
#include "tests/support/TestPki.h"
#include "transport/HTTPSURLConnection.h"
#include "transport/URL.h"

// The TLS floor the library sets itself, tested in a process whose OpenSSL configuration
// allows far less (TLS 1.0, security level 0), as a system's openssl.cnf may.

using plxtest::LoopbackServer;
using plxtest::TestPki;

namespace {

// Set before OpenSSL's first use in this process, which is when it reads its configuration.
struct PermissiveConfiguration {
    plxtest::TempDir dir;
    PermissiveConfiguration() {
        dir.write("openssl.cnf",
                  "openssl_conf = openssl_init\n"
                  "[openssl_init]\n"
                  "ssl_conf = ssl_sect\n"
                  "[ssl_sect]\n"
                  "system_default = system_default_sect\n"
                  "[system_default_sect]\n"
                  "MinProtocol = TLSv1\n"
                  "CipherString = ALL:@SECLEVEL=0\n");
        ::setenv("OPENSSL_CONF", dir.file("openssl.cnf").c_str(), 1);
    }
};
const PermissiveConfiguration configuration;

struct Server {
    const char* name;
    const plxtest::TlsIdentity* identity;
    int maxVersion;
    std::string tls12Ciphers;
    bool acceptable;  // by the library's floor
};

std::vector<Server> servers() {
    const TestPki& pki = TestPki::instance();
    return {
        {"TLS 1.1 only", &pki.server(), TLS1_1_VERSION, "", false},
        {"TLS 1.0 only", &pki.server(), TLS1_VERSION, "", false},
        {"RSA-1024 certificate", &pki.rsa1024(), 0, "", false},
        {"SHA-1 signed certificate", &pki.sha1Signed(), 0, "", false},
        {"TLS 1.2, ECDHE with CBC", &pki.server(), TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
        {"TLS 1.2, ECDHE with CBC and SHA-256", &pki.server(), TLS1_2_VERSION,
         "ECDHE-ECDSA-AES128-SHA256", false},
        {"TLS 1.2, ECDHE with AES-GCM", &pki.server(), TLS1_2_VERSION,
         "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"TLS 1.2, ECDHE with ChaCha20", &pki.server(), TLS1_2_VERSION,
         "ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"TLS 1.3", &pki.server(), 0, "", true},
    };
}

LoopbackServer startServer(const Server& s) {
    LoopbackServer::Options options;
    options.mode = LoopbackServer::Mode::Tls;
    options.tls = s.identity;
    options.maxTlsVersion = s.maxVersion;
    options.weakTls = true;
    options.tls12Ciphers = s.tls12Ciphers;
    return LoopbackServer({plxtest::reply(plxtest::httpOk("<ok/>"))}, options);
}

// The version a client made the plain way (OpenSSL's defaults under this configuration,
// verifying against the test CA) negotiates with the server on port; 0 when it fails.
int plainClientVersion(std::uint16_t port) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        return 0;
    }
    SSL_CTX_load_verify_locations(ctx, TestPki::instance().caFile().c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int version = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Blocking calls, each bounded: connect by the send time-out, the handshake's reads by
    // the receive time-out.
    const timeval bound{10, 0};
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set1_host(ssl, "localhost");
        if (SSL_connect(ssl) == 1) {
            version = SSL_version(ssl);
        }
        SSL_free(ssl);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    SSL_CTX_free(ctx);
    return version;
}

}  // namespace

TEST(TlsClientContextTest, TheConfigurationWouldLetWeakServersThrough) {
    // The premise of the next test: without a floor of its own, a client takes them all.
    for (const Server& s : servers()) {
        LoopbackServer server = startServer(s);
        const int version = plainClientVersion(server.port());
        EXPECT_NE(version, 0) << s.name;
        if (s.maxVersion != 0) {
            EXPECT_EQ(version, s.maxVersion) << s.name;
        }
    }
}

TEST(TlsClientContextTest, TheLibraryRefusesWhatIsBelowItsFloor) {
    for (const Server& s : servers()) {
        LoopbackServer server = startServer(s);
        PLX::URL url(server.url("localhost", "plx/XmlService"));
        PLX::HTTPSURLConnection c(url);
        plxtest::prepare(c, "<request/>");
        EXPECT_EQ(c.connect(), s.acceptable ? 0 : 1) << s.name;
        if (s.acceptable) {
            EXPECT_GT(c.sendRequest(), 0) << s.name;
            std::string text;
            EXPECT_GT(c.readResponse(text), 0) << s.name;
            EXPECT_EQ(c.parseResponse(text), 0) << s.name;
        }
        c.close();
        server.waitIdle(std::chrono::seconds(5));
        // A refused server never gets a request byte.
        const std::vector<std::string> received = server.received();
        EXPECT_EQ(!received.empty() && !received[0].empty(), s.acceptable) << s.name;
    }
}
