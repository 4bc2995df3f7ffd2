/*
 * Tests block delivery and connection set-up over the loopback address. The first test feeds one
 * buffer through deliverBlocks, with and without a listener, and compares the text with the input.
 * The connect tests aim a connection object at a listener with a full queue for time-outs, at a
 * refused port or unusable address for failure details, or at a LoopbackServer for IPv6 and TLS.
 * Settings and trace go in before connect(), which returns 1 on failure; the failure detail is
 * read after it.
 */
#include "transport/SocketIo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ConnectionSetup.h"
#include "tests/support/InvalidNamesResolve.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestCaEnvironment.h"
#include "tests/support/TestPki.h"
#include "tests/support/WaitedSeconds.h"
#include "transport/HTTPSURLConnection.h"
#include "transport/HTTPURLConnection.h"

namespace {

using PLX::sockio::deliverBlocks;
using PLX::sockio::kBlockSize;
using plxtest::LoopbackServer;

// Every byte read reaches the text, zero bytes too, with or without a listener.
TEST(SocketIoTest, DeliverBlocksKeepsZeroBytesAnywhere) {
    const std::size_t n = 200 * kBlockSize + 100;  // several spans of the no-listener path
    // Offsets that become zero bytes: none, the first and last byte, both sides of a block edge,
    // and places just before, at and after the 64-block mark. A copy that stopped at a zero, as C
    // string functions do, would lose the rest of the text.
    const std::vector<std::vector<std::size_t>> zeroSets = {
        {},
        {0},
        {n - 1},
        {kBlockSize - 1, kBlockSize},
        {64 * kBlockSize - 1},
        {64 * kBlockSize},
        {64 * kBlockSize + 1, 130 * kBlockSize + 7},
        {3, 4, 5, 199 * kBlockSize + 50},
    };
    for (std::size_t i = 0; i < zeroSets.size(); ++i) {
        std::string data(n, 'd');
        for (std::size_t k = 0; k < data.size(); ++k) {
            // The cycle of 26 letters makes dropped or moved bytes show up in the comparison, as
            // long as the shift is not a multiple of 26.
            data[k] = static_cast<char>('a' + k % 26);
        }
        for (std::size_t z : zeroSets[i]) {
            data[z] = '\0';
        }
        const std::string& expected = data;

        // The text starts non-empty to check that deliverBlocks appends and keeps what is already
        // there.
        std::string plain = "pre:";
        deliverBlocks(data.data(), data.size(), plain, nullptr);
        EXPECT_EQ(plain, "pre:" + expected) << "case " << i;

        std::string listened = "pre:";
        plxtest::Blocks blocks;
        deliverBlocks(data.data(), data.size(), listened, &blocks);
        EXPECT_EQ(listened, "pre:" + expected) << "case " << i;
        // Rounds up so that a partial last block counts. With blocks of 4096 bytes, for example, n
        // would be 819300 and (819300 + 4095) / 4096 gives 201.
        ASSERT_EQ(blocks.list.size(), (n + kBlockSize - 1) / kBlockSize) << "case " << i;
        std::string joined;
        for (const std::string& b : blocks.list) {
            joined += b;
        }
        EXPECT_EQ(joined, data) << "case " << i;  // every byte reaches the listener
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Connecting: lookup, time-out, address families, failure details

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.1 whose accept queue is full: further connects get no answer (the
// kernel drops their SYNs), as with a host that does not answer.
class FullListener {
  public:
    // When listening fails, fd is negative and full stays false, so the test learns of it through
    // ready().
    FullListener() : fd(plxtest::listenOnLoopback(0, port)) {
        if (fd < 0) {
            return;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Fill the queue until a connect stays unanswered.
        for (int i = 0; i < 16 && !full; ++i) {
            // Non-blocking, so that connect() returns at once and poll() below sets the limit; a
            // blocking connect to a full queue would hang here.
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            fillers.push_back(c);
            if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                continue;
            }
            pollfd p{c, POLLOUT, 0};
            // An answered connect makes the socket writable and poll() returns 1, so the loop goes
            // on. A result of 0 means 300 ms without an answer, which counts as full. After 16
            // answered connects the loop gives up and full stays false.
            full = ::poll(&p, 1, 300) == 0;
        }
    }
    ~FullListener() {
        for (int c : fillers) {
            ::close(c);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool ready() const { return full; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/x"; }

  private:
    std::uint16_t port = 0;  // before fd, which the constructor sets with it
    int fd = -1;
    bool full = false;
    std::vector<int> fillers;
};

// Keeps the trace lines in order of arrival, so that a test can compare them by index.
struct Steps : PLX::ExchangeTrace {
    std::vector<std::string> lines;
    void step(const std::string& line) override { lines.push_back(line); }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Settings with one entry changed. EXPECT is used because gtest's ASSERT macros return without a
// value and do not compile in a function that returns one.
PLX::ConnectionSettings settingsWith(const char* name, const char* value) {
    PLX::ConnectionSettings s;
    EXPECT_TRUE(s.set(name, value)) << name;
    return s;
}

}  // namespace

TEST(SocketIoConnectTest, ConnectTimeoutBoundsAHostThatDoesNotAnswer) {
    FullListener listener;
    ASSERT_TRUE(listener.ready()) << "the listener's queue did not fill";
    PLX::URL url(listener.url());
    PLX::HTTPURLConnection c(url);
    c.setSettings(settingsWith("connect-timeout", "2"));
    const auto start = Clock::now();
    EXPECT_EQ(c.connect(), 1);
    const auto took = Clock::now() - start;
    // The lower bound allows 100 ms of slack; the upper one shows that the 2 seconds set above
    // applied and not the default of 30.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(contains(c.getFailureDetail(), "connect to 127.0.0.1:")) << c.getFailureDetail();
    // The wait stated in the message must fall in the same range as the measured one.
    const double waited = plxtest::waitedSeconds(c.getFailureDetail(), " timed out after ");
    EXPECT_GE(waited, 1.9) << c.getFailureDetail();
    EXPECT_LT(waited, 3) << c.getFailureDetail();
    EXPECT_EQ(c.sendRequest(), PLX::TransportNotConnected);
}

// Takes the default connect time-out of 30 seconds; CTest runs it beside the others.
TEST(SocketIoConnectTest, DefaultConnectTimeoutIs30Seconds) {
    FullListener listener;
    ASSERT_TRUE(listener.ready()) << "the listener's queue did not fill";
    PLX::URL url(listener.url());
    PLX::HTTPURLConnection c(url);
    c.setSettings(PLX::ConnectionSettings());
    const auto start = Clock::now();
    EXPECT_EQ(c.connect(), 1);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 33s);
}

TEST(SocketIoConnectTest, MaxTimeAlsoBoundsTheConnect) {
    FullListener listener;
    ASSERT_TRUE(listener.ready());
    PLX::URL url(listener.url());
    PLX::HTTPURLConnection c(url);
    // The connect time-out keeps its default of 30 seconds, so an end within 2.5 seconds shows
    // that max-time cut the connect short.
    c.setSettings(settingsWith("max-time", "1"));
    const auto start = Clock::now();
    EXPECT_EQ(c.connect(), 1);
    EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST(SocketIoConnectTest, FailureDetailsNameTheAddressAndTheSystemsWords) {
    // Held until the end of the test, so it covers the nohost.invalid rows in the loop.
    const plxtest::InvalidNamesResolve noQueryLeaves;
    const std::string refused = std::to_string(plxtest::refusedPort());
    struct Case {
        std::string url;
        const char* ip;
        std::string detail;
    };
    // In the rows with the wrong address family the port would refuse as well, so the expected
    // words show that the family is reported first. Port 70000 must be rejected as it stands: cut
    // to 16 bits it would become 4464, a valid port.
    const Case cases[] = {
        {"http://127.0.0.1:" + refused + "/x", "any",
         "connect to 127.0.0.1:" + refused + ": Connection refused"},
        {"http://nohost.invalid:80/x", "any", "cannot resolve nohost.invalid: "},
        {"http://nohost.invalid:80/x", "6", "cannot resolve nohost.invalid for IPv6: "},
        {"http://[::1]:" + refused + "/x", "4", "::1 is not an IPv4 address (ip 4)"},
        {"http://127.0.0.1:" + refused + "/x", "6", "127.0.0.1 is not an IPv6 address (ip 6)"},
        {"http://127.0.0.1:70000/x", "any", "port 70000 is out of range (1..65535)"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        PLX::URL url(cases[i].url);
        PLX::HTTPURLConnection c(url);
        c.setSettings(settingsWith("ip", cases[i].ip));
        EXPECT_EQ(c.connect(), 1) << "case " << i;
        // rfind() with position 0 matches at the start alone, which makes this a prefix test. The
        // resolver's own words after "cannot resolve ...: " may then differ between systems.
        EXPECT_EQ(c.getFailureDetail().rfind(cases[i].detail, 0), 0u)
            << "case " << i << ": " << c.getFailureDetail();
    }
}

TEST(SocketIoConnectTest, IPv6LoopbackPlainAndTls) {
    for (auto mode : {LoopbackServer::Mode::Plain, LoopbackServer::Mode::Tls}) {
        LoopbackServer::Options options;
        options.mode = mode;
        options.ipv6 = true;
        LoopbackServer server({plxtest::reply(plxtest::httpOk("v6"))}, options);
        PLX::URL url(server.url());
        // The host comes without the brackets that the URL and the trace lines put around an IPv6
        // address.
        ASSERT_EQ(url.getHost(), "::1");
        std::unique_ptr<PLX::URLConnection> c(PLX::openConnection(url));
        Steps steps;
        c->setTrace(&steps);
        plxtest::prepare(*c, "");
        ASSERT_TRUE(plxtest::connectAndSend(*c)) << c->getFailureDetail();
        std::string raw;
        EXPECT_GT(c->readResponse(raw), 0);
        EXPECT_EQ(c->parseResponse(raw), 0);
        EXPECT_EQ(c->getContent(), "v6");
        c->close();
        // Stops here if there are fewer than two lines, since the checks below index them.
        ASSERT_GE(steps.lines.size(), 2u);
        const std::string where = "[::1]:" + std::to_string(server.port());
        EXPECT_EQ(steps.lines[0], "trying " + where);
        EXPECT_EQ(steps.lines[1], "connected to " + where);

        // The same listener is out of reach with IPv4 only.
        std::unique_ptr<PLX::URLConnection> v4(PLX::openConnection(url));
        v4->setSettings(settingsWith("ip", "4"));
        EXPECT_EQ(v4->connect(), 1);
        EXPECT_NE(v4->getFailureDetail(), "");
    }
}

TEST(SocketIoConnectTest, TlsChecksAnIPv6LiteralAgainstTheCertificate) {
    // A certificate under the trusted CA that does not name ::1 (server() does, see above).
    LoopbackServer::Options options;
    options.mode = LoopbackServer::Mode::Tls;
    options.ipv6 = true;
    options.tls = &plxtest::TestPki::instance().otherHost();
    LoopbackServer server({plxtest::reply(plxtest::httpOk(""))}, options);
    PLX::URL url(server.url());
    PLX::HTTPSURLConnection c(url);
    // The previous test connects over TLS to the same address with the default certificate, so the
    // failure expected here comes from the certificate's names.
    EXPECT_EQ(c.connect(), 1);
    c.close();
}
