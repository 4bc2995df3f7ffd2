/*
 * Checks which TLS versions, certificates and ciphers the library accepts when OpenSSL's own
 * configuration is permissive. A namespace-scope object installs that configuration before main()
 * runs. One table of in-process servers then serves two tests: a plain OpenSSL client must reach
 * each of them, and the library must refuse those marked as not acceptable. A further test starts
 * real openssl s_server children and varies the cipher and version settings, reading the outcome
 * from the trace or the failure detail. The last test needs no server and checks how a bad cipher
 * list is reported.
 */
#include "transport/TlsClientContext.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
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

extern char** environ;

namespace {

// Set before OpenSSL's first use in this process, which is when it reads its configuration.
struct PermissiveConfiguration {
    // A member of the namespace-scope object, so the directory with the configuration file lasts
    // as long as the process needs it.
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
// Built during static initialization, ahead of the tests. The variable also passes to child
// processes through environ, so the openssl programs started below read the same file.
const PermissiveConfiguration configuration;

struct Server {
    const char* name;
    const plxtest::TlsIdentity* identity;
    // Highest version the server offers. With 0 the row names no version, and the premise test
    // then accepts whichever one was negotiated.
    int maxVersion;
    std::string tls12Ciphers;
    bool acceptable;  // by the library's floor
};

// The RSA-1024 key gives about 80 bits of security where level 2 asks for 112, and a SHA-1
// signature falls short of that level too. The rows with a cipher are capped at TLS 1.2 because
// such a list does not govern TLS 1.3: without the cap both sides could agree on 1.3 and the
// cipher would go untested.
std::vector<Server> servers() {
    const TestPki& pki = TestPki::instance();
    return {
        {"TLS 1.1 only", &pki.server(), TLS1_1_VERSION, "", false},
        {"TLS 1.0 only", &pki.server(), TLS1_VERSION, "", false},
        {"RSA-1024 certificate", &pki.rsa1024(), 0, "", false},
        {"SHA-1 signed certificate", &pki.sha1Signed(), 0, "", false},
        // OpenSSL's default TLS 1.2 list at security level 2 takes CBC suites as well.
        {"TLS 1.2, ECDHE with CBC", &pki.server(), TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", true},
        {"TLS 1.2, ECDHE with CBC and SHA-256", &pki.server(), TLS1_2_VERSION,
         "ECDHE-ECDSA-AES128-SHA256", true},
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
    // Set for the strong rows as well, so that the server side is the same throughout and a
    // refusal can be put down to the client.
    options.weakTls = true;
    options.tls12Ciphers = s.tls12Ciphers;
    // Returned as a temporary, which C++17 builds directly in the caller's variable, so the
    // running server is not moved.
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
    // Makes a failed check of the certificate chain end the handshake, so a nonzero result also
    // means that the certificate was accepted.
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
        // Adds the host name to what is verified; without it OpenSSL would check the chain alone.
        SSL_set1_host(ssl, "localhost");
        if (SSL_connect(ssl) == 1) {
            version = SSL_version(ssl);
        }
        // SSL_set_fd() does not hand over ownership of the socket, so SSL_free() leaves it open
        // and the close() below is still needed.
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
        // With a cap, the client must land exactly on it: the "TLS 1.1 only" row has to give
        // TLS1_1_VERSION, which shows that the old version really was negotiated.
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
        // The same table drives both outcomes: 0 for a server that meets the floor, 1 for one
        // below it. The request is sent just in the first case.
        EXPECT_EQ(c.connect(), s.acceptable ? 0 : 1) << s.name;
        if (s.acceptable) {
            EXPECT_GT(c.sendRequest(), 0) << s.name;
            std::string text;
            EXPECT_GT(c.readResponse(text), 0) << s.name;
            EXPECT_EQ(c.parseResponse(text), 0) << s.name;
        }
        c.close();
        // Lets the server finish with the closed connection before received() is read; otherwise a
        // request still being recorded could be missed.
        server.waitIdle(std::chrono::seconds(5));
        // A refused server never gets a request byte.
        const std::vector<std::string> received = server.received();
        // A refused connection may leave no entry or an empty one, and both count as nothing
        // received.
        EXPECT_EQ(!received.empty() && !received[0].empty(), s.acceptable) << s.name;
    }
}

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// Runs a program with output to log and no input; its exit status, or -1 when it did not end
// within 60 s (it is then killed).
int runToEnd(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        // The pointers lead into the strings of args, which therefore must stay unchanged until
        // the spawn. The cast is needed because posix_spawn() takes char* although it does not
        // write to the text.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    // The argument array has to end with a null pointer, which is how its length is found.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    // The child carries out these actions in the order they were added, so output 1 must be open
    // on the log before output 2 is made a copy of it.
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    // posix_spawn() does not search PATH, so argv[0] has to be a full path. A program that cannot
    // be started also gives -1.
    const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        return -1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    // With WNOHANG, waitpid() returns 0 while the child still runs, so the loop looks every 10 ms
    // and can keep to the limit. After the kill, the blocking waitpid() collects the child so that
    // no zombie remains.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal has no exit status and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An RSA-2048 certificate for localhost and 127.0.0.1, self-signed, made by the openssl
// program once per process.
const plxtest::TlsIdentity& rsaIdentity() {
    // Declared before identity, whose files lie in it, so it is created first and removed last.
    static plxtest::TempDir dir;
    // Initialized on the first call. If the lambda throws, the static stays uninitialized and the
    // next call runs openssl again.
    static const plxtest::TlsIdentity identity = [] {
        plxtest::TlsIdentity id{dir.file("rsa.pem"), dir.file("rsa.key")};
        const int status =
            runToEnd({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                      id.keyFile, "-out", id.certFile, "-days", "2", "-subj", "/CN=localhost",
                      "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                     dir.file("req.log"));
        if (status != 0) {
            throw std::runtime_error("openssl req failed: " + dir.read("req.log"));
        }
        return id;
    }();
    return identity;
}

// A real `openssl s_server` with the RSA identity on 127.0.0.1 on a free port, answering
// with its status page (-www); stopped by the destructor.
class OpensslServer {
  public:
    explicit OpensslServer(const std::vector<std::string>& protocolArgs) {
        const plxtest::TlsIdentity& id = rsaIdentity();
        // Chosen before the child starts, so that the same number goes into -accept and into the
        // polling below.
        listenPort = plxtest::refusedPort();
        std::vector<std::string> args = {
            kOpenssl, "s_server",  "-accept", "127.0.0.1:" + std::to_string(listenPort),
            "-cert",  id.certFile, "-key",    id.keyFile,
            "-www"};
        // The caller's options come last, after the fixed ones; they select the protocol version
        // and cipher.
        args.insert(args.end(), protocolArgs.begin(), protocolArgs.end());
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const std::string log = dir.file("s_server.log");
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        const int spawned = posix_spawn(&pid, kOpenssl, &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        if (spawned != 0) {
            pid = -1;
            throw std::runtime_error("openssl s_server could not be started");
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The constructor returns once a connect succeeds, so a test can connect straight away.
        // Each round first looks whether the child has ended, which reports a bad option at once
        // and not after 10 seconds.
        while (!plxtest::loopbackAccepts(listenPort)) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The child has already been collected, so its number must not be used again.
                pid = -1;
                // this-> is needed because the local string log hides the member function of that
                // name.
                throw std::runtime_error("openssl s_server ended at start: " + this->log());
            }
            if (std::chrono::steady_clock::now() > end) {
                throw std::runtime_error("openssl s_server does not listen: " + this->log());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Runs before the members are destroyed, so the child is stopped while the directory with its
    // log still exists.
    ~OpensslServer() { plxtest::stopChild(pid); }
    // A copy would stop the same child a second time.
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;

    std::uint16_t port() const { return listenPort; }
    std::string log() const { return dir.read("s_server.log"); }

  private:
    plxtest::TempDir dir;
    std::uint16_t listenPort = 0;
    pid_t pid = -1;
};

struct Steps : PLX::ExchangeTrace {
    std::vector<std::string> lines;
    void step(const std::string& line) override { lines.push_back(line); }
};

}  // namespace

TEST(TlsClientContextTest, RealServersOfOlderKindsAndTheTlsSettings) {
    ASSERT_EQ(::access(kOpenssl, X_OK), 0) << "openssl is not installed (scripts/install-deps.sh)";
    struct Row {
        const char* label;
        std::vector<std::string> server;
        std::vector<std::pair<const char*, const char*>> settings;
        const char* negotiated;  // "TLSv1.2, cipher ..." when reached, nullptr when refused
    };
    // This suite uses CBC with a separate MAC. The AEAD-only list therefore has no cipher in
    // common with the server, and tls-min 1.3 has no version in common with it.
    const std::vector<std::string> rsaSha384 = {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"};
    const std::vector<std::string> tls11 = {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"};
    // A row's negotiated text may be just a beginning, as it is searched for in the trace:
    // "TLSv1.3, cipher TLS_" fits whichever TLS 1.3 suite the two sides choose.
    const std::vector<Row> rows = {
        {"TLS 1.2 ECDHE-RSA-AES256-SHA384, defaults",
         rsaSha384,
         {},
         "TLSv1.2, cipher ECDHE-RSA-AES256-SHA384"},
        {"TLS 1.2 ECDHE-RSA-AES256-SHA384, AEAD-only ciphers",
         rsaSha384,
         {{"ciphers", "ECDHE+AESGCM:ECDHE+CHACHA20"}},
         nullptr},
        {"TLS 1.2 ECDHE-RSA-AES256-SHA384, tls-min 1.3", rsaSha384, {{"tls-min", "1.3"}}, nullptr},
        {"TLS 1.2 AES128-GCM-SHA256, defaults",
         {"-tls1_2", "-cipher", "AES128-GCM-SHA256"},
         {},
         "TLSv1.2, cipher AES128-GCM-SHA256"},
        {"TLS 1.1, defaults", tls11, {}, nullptr},
        // A list that asks for security level 0 does not lower the floor.
        {"TLS 1.1, ciphers at security level 0",
         tls11,
         {{"ciphers", "DEFAULT:@SECLEVEL=0"}},
         nullptr},
        {"TLS 1.3, tls-min 1.3", {"-tls1_3"}, {{"tls-min", "1.3"}}, "TLSv1.3, cipher TLS_"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        OpensslServer server(row.server);
        PLX::ConnectionSettings settings;
        // The certificate is self-signed, so it is its own issuer and has to be given as the CA.
        // Without this the rows that expect a connection would fail on the chain.
        ASSERT_TRUE(settings.set("cacert", rsaIdentity().certFile));
        for (const auto& [name, value] : row.settings) {
            ASSERT_TRUE(settings.set(name, value));
        }
        PLX::URL url("https://127.0.0.1:" + std::to_string(server.port()) + "/");
        PLX::HTTPSURLConnection c(url);
        plxtest::prepare(c, "<request/>");
        c.setSettings(settings);
        Steps steps;
        c.setTrace(&steps);
        const int connected = c.connect();
        if (row.negotiated != nullptr) {
            EXPECT_EQ(connected, 0) << c.getFailureDetail() << "\n" << server.log();
            std::string trace;
            for (const std::string& line : steps.lines) {
                trace += line + "\n";
            }
            EXPECT_NE(trace.find(row.negotiated), std::string::npos) << trace;
        } else {
            EXPECT_EQ(connected, 1);
            // The prefix ties the failure to the handshake; a connect that failed earlier would
            // carry a different detail and fail the test.
            EXPECT_EQ(c.getFailureDetail().rfind("TLS handshake with 127.0.0.1 failed: ", 0), 0u)
                << c.getFailureDetail();
        }
        c.close();
    }
}

TEST(TlsClientContextTest, ACipherListOpenSslRefusesSaysSo) {
    PLX::ConnectionSettings settings;
    std::string why;
    // Two kinds of bad list get different messages. The first name is unknown to OpenSSL, while
    // aNULL is a known keyword for suites without authentication, none of which remain at level 2.
    EXPECT_FALSE(settings.set("ciphers", "NO-SUCH-CIPHER", &why));
    EXPECT_EQ(why, "ciphers: 'NO-SUCH-CIPHER' names no cipher OpenSSL knows");
    EXPECT_FALSE(settings.set("ciphers", "aNULL", &why));
    EXPECT_EQ(why, "ciphers: 'aNULL' leaves no TLS 1.2 cipher at security level 2");
    // A refused list must not be stored in the settings.
    EXPECT_EQ(settings.ciphers, "");
}
