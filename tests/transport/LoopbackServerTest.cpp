/*
 * Drives the scripted loopback server and its helpers with raw sockets and plain OpenSSL calls,
 * independently of the connection classes that are tested against it. A test gives the server a
 * script, dials its port, exchanges bytes and compares what the client got with what the server
 * recorded. The server works beside the test thread, so tests wait for it to go idle before they
 * look at its counts or records. Other tests check that it can be destroyed in mid-script and that
 * a vanished client does not end the process.
 */
#include "tests/support/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "tests/support/TestPki.h"

using namespace std::chrono_literals;
using plxtest::LoopbackServer;
using plxtest::Script;

namespace {

// A raw blocking client socket connected to 127.0.0.1:port, with a receive time-out so that
// no test can hang on it.
int dial(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A receive without data for 5 s fails, and readToClose then returns what it has, so a silent
    // server leads to a failed comparison.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // RefusedPortRefuses reads errno after this return, so nothing that changes errno may come
        // between the failed connect and here.
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string& s) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. One send
    // must take the whole text, which suits the short requests used here. A failed assertion
    // leaves only this helper, and the calling test goes on.
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads until close; errno of a failed read in *err (0 on a clean close).
std::string readToClose(int fd, int* err = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Both a close and an error end the loop with the bytes read so far; only err tells them
        // apart. It is set at once, before another call can change errno.
        if (err != nullptr) {
            *err = n < 0 ? errno : 0;
        }
        return out;
    }
}

// The Content-Length must match the five bytes of "hello"; with a larger number the server would
// go on waiting for the rest of the body.
const std::string kRequest =
    "POST /plx/XmlService HTTP/1.1\r\nContent-Length: 5\r\nHost: x\r\n\r\nhello";

// With these deleters unique_ptr frees the OpenSSL objects even when an ASSERT leaves a test
// early.
struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// A raw OpenSSL client context trusting only the test CA.
std::unique_ptr<SSL_CTX, SslCtxFree> clientContext() {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(ctx.get(), plxtest::TestPki::instance().caFile().c_str(),
                                  nullptr);
    // This checks the certificate chain only. A host is checked just where a test sets one on its
    // own connection.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The server closes without close_notify; that must not spoil the session.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
}

}  // namespace

TEST(LoopbackServerTest, RepliesAndRecordsTheWholeRequest) {
    LoopbackServer server(plxtest::reply(plxtest::httpOk("<ok/>", "X-A: b\r\n")));
    EXPECT_EQ(server.url(),
              "http://127.0.0.1:" + std::to_string(server.port()) + "/plx/XmlService");
    int fd = dial(server.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, kRequest);
    EXPECT_EQ(readToClose(fd), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\n<ok/>");
    ::close(fd);
    ASSERT_TRUE(server.waitIdle(5s));
    ASSERT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(server.received()[0], kRequest);
}

TEST(LoopbackServerTest, ReadRequestWaitsForABodySentLater) {
    LoopbackServer server(plxtest::reply("done"));
    int fd = dial(server.port());
    ASSERT_GE(fd, 0);
    // Holds back the last three bytes, "llo". A server that answered as soon as the header was
    // complete would record a request without them.
    std::size_t cut = kRequest.size() - 3;
    sendAll(fd, kRequest.substr(0, cut));
    std::this_thread::sleep_for(50ms);
    sendAll(fd, kRequest.substr(cut));
    EXPECT_EQ(readToClose(fd), "done");
    ::close(fd);
    ASSERT_TRUE(server.waitIdle(5s));
    EXPECT_EQ(server.received()[0], kRequest);
}

TEST(LoopbackServerTest, ScriptsPlayInOrderAndTheLastRepeats) {
    Script first;
    first.readBytes(3).send("one").close();
    Script second;
    second.send("two").close();
    LoopbackServer server({first, second});
    const char* expected[] = {"one", "two", "two"};
    for (int i = 0; i < 3; ++i) {
        int fd = dial(server.port());
        ASSERT_GE(fd, 0) << "case " << i;
        sendAll(fd, "abc");
        EXPECT_EQ(readToClose(fd), expected[i]) << "case " << i;
        ::close(fd);
    }
    ASSERT_TRUE(server.waitIdle(5s));
    EXPECT_EQ(server.connectionCount(), 3u);
    EXPECT_EQ(server.received()[0], "abc");
}

TEST(LoopbackServerTest, SendSlowlyDeliversEverything) {
    Script s;
    // 100 is not a multiple of 30, so an uneven remainder must be delivered too.
    s.sendSlowly(std::string(100, 'x'), 30, 10ms).close();
    LoopbackServer server(s);
    int fd = dial(server.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readToClose(fd), std::string(100, 'x'));
    ::close(fd);
}

TEST(LoopbackServerTest, ResetGivesTheClientConnectionReset) {
    Script s;
    // The server takes all three bytes before it resets, so the client's send is over and the
    // error shows up in its read.
    s.readBytes(3).reset();
    LoopbackServer server(s);
    int fd = dial(server.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "abc");
    int err = 0;
    readToClose(fd, &err);
    EXPECT_EQ(err, ECONNRESET);
    ::close(fd);
}

TEST(LoopbackServerTest, RefusedPortRefuses) {
    EXPECT_EQ(dial(plxtest::refusedPort()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(LoopbackServerTest, DestructionEndsASleepingScript) {
    Script s;
    s.sleep(60s);
    auto server = std::make_unique<LoopbackServer>(s);
    int fd = dial(server->port());
    ASSERT_GE(fd, 0);
    // The script must be running before the server is destroyed, or the test would not show that a
    // sleep can be cut short. The failed waitIdle confirms that it still sleeps.
    ASSERT_TRUE(server->waitForConnections(1, 5s));
    EXPECT_FALSE(server->waitIdle(50ms));
    server.reset();  // must return well before the script's 60 s
    ::close(fd);
}

TEST(LoopbackServerTest, TlsExchangeVerifiesAndResumes) {
    LoopbackServer server(plxtest::reply(plxtest::httpOk("tls")), LoopbackServer::Mode::Tls);
    EXPECT_EQ(server.url("x"), "https://localhost:" + std::to_string(server.port()) + "/x");
    auto ctx = clientContext();
    // The test owns this session and frees it by hand. It is null in the first turn, which makes
    // that handshake a full one.
    SSL_SESSION* session = nullptr;
    for (int i = 0; i < 2; ++i) {
        int fd = dial(server.port());
        ASSERT_GE(fd, 0);
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
        // This sets the name that the certificate is checked against, while the next call only
        // sends the name to the server; neither replaces the other.
        SSL_set1_host(ssl.get(), "localhost");
        SSL_set_tlsext_host_name(ssl.get(), "localhost");
        SSL_set_fd(ssl.get(), fd);
        if (session != nullptr) {
            // The session has to be set before SSL_connect to be offered. The connection takes its
            // own reference, so the test may free its own later.
            SSL_set_session(ssl.get(), session);
        }
        ASSERT_EQ(SSL_connect(ssl.get()), 1) << "case " << i;
        ASSERT_EQ(SSL_write(ssl.get(), kRequest.data(), static_cast<int>(kRequest.size())),
                  static_cast<int>(kRequest.size()));
        std::string got;
        char buf[1024];
        int n;
        // With TLS 1.3 session tickets arrive after the handshake and are processed while reading,
        // so the session is taken only after this loop.
        while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        }
        // The error queue belongs to the thread, and an entry left by the last read could mislead
        // a later SSL call.
        ERR_clear_error();
        EXPECT_EQ(got, plxtest::httpOk("tls")) << "case " << i;
        if (session != nullptr) {
            SSL_SESSION_free(session);
        }
        // A copy: freeing a connection that was not shut down marks its own session spent.
        session = SSL_SESSION_dup(SSL_get0_session(ssl.get()));
        ::close(fd);
    }
    SSL_SESSION_free(session);
    ASSERT_TRUE(server.waitIdle(5s));
    EXPECT_EQ(server.received()[1], kRequest);
    EXPECT_EQ(server.handshakeCount(), 2u);
    // Only the second of the two handshakes had a session to offer.
    EXPECT_EQ(server.resumedCount(), 1u);
}

TEST(LoopbackServerTest, TlsIdentitiesFailVerificationWhereTheyShould) {
    const auto& pki = plxtest::TestPki::instance();
    struct Case {
        const plxtest::TlsIdentity* id;
        const char* host;
        bool ok;
    } cases[] = {{&pki.server(), "localhost", true},
                 {&pki.server(), "127.0.0.1", true},
                 {&pki.otherHost(), "localhost", false},
                 {&pki.otherHost(), "other.example", true},
                 {&pki.untrusted(), "localhost", false}};
    auto ctx = clientContext();
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        LoopbackServer server(plxtest::reply("x"), LoopbackServer::Mode::Tls, cases[i].id);
        int fd = dial(server.port());
        ASSERT_GE(fd, 0);
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
        std::string host = cases[i].host;
        // A numeric address is matched against the address entries of a certificate, not its DNS
        // names, so it is set as an IP.
        if (host == "127.0.0.1") {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
        } else {
            SSL_set1_host(ssl.get(), host.c_str());
        }
        SSL_set_fd(ssl.get(), fd);
        // The otherHost identity passes under its own name and fails as localhost, so that failure
        // comes from the name and not from the issuer.
        EXPECT_EQ(SSL_connect(ssl.get()) == 1, cases[i].ok) << "case " << i;
        ERR_clear_error();
        ::close(fd);
    }
}

TEST(LoopbackServerTest, StalledHandshakeStaysSilentThenCloses) {
    Script s;
    s.stallHandshake(300ms);
    LoopbackServer server(s, LoopbackServer::Mode::Tls);
    int fd = dial(server.port());
    ASSERT_GE(fd, 0);
    // The length is given because the literal contains a zero byte, at which the text would
    // otherwise end: 5 bytes before "hello" and 5 in it make 10.
    sendAll(fd, std::string("\x16\x03\x01\x00\x05hello", 10));  // the start of a record
    pollfd p{fd, POLLIN, 0};
    // The 100 ms lie well within the 300 ms stall, so the silence is observed while the stall
    // lasts.
    EXPECT_EQ(::poll(&p, 1, 100), 0);  // nothing comes back while stalled
    EXPECT_EQ(readToClose(fd), "");    // then the server closes
    ::close(fd);
}

TEST(LoopbackServerTest, TlsWritesToAGoneClientDoNotKillTheProcess) {
    // By default SIGPIPE ends the process. signal returns the former handler, so this also
    // requires that nothing had ignored the signal before.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    Script s;
    for (int i = 0; i < 20; ++i) {
        // Twenty pieces of 64 KiB make 1.25 MiB, and the pauses leave time for the client's close
        // to reach the server while writes are still to come.
        s.send(std::string(64 * 1024, 'z')).sleep(5ms);
    }
    LoopbackServer server(s, LoopbackServer::Mode::Tls);
    auto ctx = clientContext();
    int fd = dial(server.port());
    ASSERT_GE(fd, 0);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    SSL_set1_host(ssl.get(), "localhost");
    SSL_set_fd(ssl.get(), fd);
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    // The client goes without a TLS shutdown, so the server learns of it only through its socket.
    ssl.reset();
    ::close(fd);
    EXPECT_TRUE(server.waitIdle(10s));  // reaching here means no SIGPIPE ended the process
}

TEST(LoopbackServerTest, TempDirWritesReadsAndRemoves) {
    // Declared outside the block so that the directory can be looked up after its owner is
    // destroyed.
    std::string path;
    {
        plxtest::TempDir dir;
        path = dir.path();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(dir.file("a.txt"), path + "/a.txt");
        dir.write("a.txt", std::string("x\0y", 3));
        EXPECT_EQ(dir.read("a.txt"), std::string("x\0y", 3));
        // A missing file reads as empty, so the result alone does not tell it from an empty one.
        EXPECT_EQ(dir.read("missing"), "");
        plxtest::TempDir other;
        EXPECT_NE(other.path(), path);
    }
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(LoopbackServerTest, UseTestCaSetsTheVerifyPaths) {
    // OpenSSL takes its default CA file from SSL_CERT_FILE. An environment variable applies to the
    // whole process, so it also affects tests that run afterwards.
    plxtest::useTestCa();
    EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), plxtest::TestPki::instance().caFile());
}

TEST(LoopbackServerTest, RecordingCanBeSwitchedOff) {
    LoopbackServer server(plxtest::reply("r"));
    for (int i = 0; i < 3; ++i) {
        // Each turn ends with an idle server, so the switch falls between two connections and not
        // into one.
        if (i == 1) {
            server.setRecording(false);
        }
        int fd = dial(server.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, kRequest);
        EXPECT_EQ(readToClose(fd), "r") << "case " << i;
        ::close(fd);
        ASSERT_TRUE(server.waitIdle(5s));
    }
    EXPECT_EQ(server.connectionCount(), 3u);
    // Connections are still counted without recording, but only the first left an entry.
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0], kRequest);
}
