// Connection settings reaching the connection through the session, and what the session tells
// about a failure.
#include "session/HTTPSession.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "protocol/PLXSession.h"
#include "tests/support/InvalidNamesResolve.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Seams.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCaEnvironment.h"
#include "tests/support/TestPki.h"
#include "transport/URLConnection.h"

namespace {

using namespace std::chrono_literals;
using plxtest::httpOk;
using plxtest::LoopbackServer;
using plxtest::Script;
using Clock = std::chrono::steady_clock;

const std::string kSuccess = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";

std::string addressOf(const LoopbackServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/plx";
}

// rfind with a start of 0 can match at index 0 alone, so this tests the head without searching the
// rest of the text.
bool startsWith(const std::string& text, const std::string& head) {
    return text.rfind(head, 0) == 0;
}

// An empty part is found at position 0, so a table row whose part is "" passes this check for
// whatever text it is given.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Keeps the trace lines in the order they arrive, so a test can look at the first and last step of
// an exchange as well as search between them.
struct Steps : PLX::ExchangeTrace {
    std::vector<std::string> lines;
    void step(const std::string& line) override { lines.push_back(line); }
};

}  // namespace

TEST(HTTPSessionSettingsTest, TimeoutReachesEveryWaitOfTheExchange) {
    // The server takes the request and then stays silent for 20 s, longer than the 12 s upper
    // bound below, so a pass means the client's own time limit ended the wait and not the server's
    // close.
    LoopbackServer server(Script().readRequest().sleep(20s).close());
    PLX::ConnectionSettings settings;
    ASSERT_TRUE(settings.set("timeout", "1"));
    // The two sessions cover the two routes a setting can take: handed over complete in the
    // constructor (1 s), or changed by name on a session that already exists (2 s).
    HTTPSession byConstructor(addressOf(server).c_str(), "u", "p", false, false, settings);
    HTTPSession bySetter(addressOf(server).c_str(), "u", "p", false, false);
    std::string why;
    ASSERT_TRUE(bySetter.setConnectionSetting("timeout", "2", &why)) << why;
    EXPECT_EQ(bySetter.getConnectionSettings().timeoutSeconds, 2);

    for (HTTPSession* session : {&byConstructor, &bySetter}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session->executeRequest(u"<R/>"));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(session->getResponseText(), PLX::kExchangeTimedOutText);
        // One pair of bounds serves both sessions: 900 ms leaves a little slack under the shorter
        // limit of 1 s, and 12 s leaves a slow machine ample room above the longer one of 2 s.
        EXPECT_GE(waited, 900ms);
        EXPECT_LT(waited, 12s);
    }
}

TEST(HTTPSessionSettingsTest, BadSettingChangesNothing) {
    // No request is run in this test, so nothing has to listen at this address.
    HTTPSession session("127.0.0.1:1", "u", "p", false, false);
    std::string why;
    // 0 lies just under the lowest accepted value, 1, so this checks the edge of the range as well
    // as the message.
    EXPECT_FALSE(session.setConnectionSetting("timeout", "0", &why));
    EXPECT_EQ(why, "timeout: '0' is not a whole number from 1 to 3599");
    EXPECT_FALSE(session.setConnectionSetting("colour", "red", &why));
    EXPECT_EQ(why, "unknown setting 'colour'");
    // 30 is the value the session started with: neither the value out of range nor the unknown
    // name may leave a trace in the settings.
    EXPECT_EQ(session.getConnectionSettings().timeoutSeconds, 30);
}

TEST(HTTPSessionSettingsTest, MaxTimeEndsAReplyThatTrickles) {
    // A byte every 200 ms never lets a 30-second wait run out.
    LoopbackServer server(
        Script().readRequest().sendSlowly(httpOk(std::string(200, 'x')), 1, 200ms).close());
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    // The 200 body bytes alone need 200 x 200 ms = 40 s, so the reply cannot be complete when the
    // 3 s are up. The limit covers the exchange as a whole, unlike the timeout, which each
    // arriving byte satisfies anew.
    ASSERT_TRUE(session.setConnectionSetting("max-time", "3"));
    const auto start = Clock::now();
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 4s);
    EXPECT_GE(took, 2900ms);
    EXPECT_EQ(session.getResponseText(), "10002");
    // Only the start is compared, because what the exchange was waiting for when the limit struck
    // is not part of what this test fixes.
    EXPECT_TRUE(startsWith(session.getFailureDetail(), "max-time of 3 s reached waiting for "))
        << session.getFailureDetail();
}

TEST(HTTPSessionSettingsTest, MaxReplySizeEndsAReplyThatGrowsAndTheNextRequestWorks) {
    // No framing: the body runs until the server closes, 8 MiB here, far past the bound.
    const std::string endless = "HTTP/1.1 200 OK\r\n\r\n" + std::string(8 << 20, 'x');
    // The scripts are used up in order, one for each connection: the first request meets the
    // oversized reply, the second the good one.
    LoopbackServer server(
        {Script().readRequest().send(endless).close(), plxtest::reply(httpOk(kSuccess))});
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    // The body is 8 x 1048576 = 8388608 bytes, so the bound of 1000000 is passed long before the
    // server closes.
    ASSERT_TRUE(session.setConnectionSetting("max-reply-size", "1000000"));
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    EXPECT_EQ(session.getResponseText(), "10001");
    EXPECT_TRUE(
        startsWith(session.getFailureDetail(), "reply larger than max-reply-size of 1000000 bytes"))
        << session.getFailureDetail();
    // The abandoned reply must leave nothing behind: the same session has to get a clean answer,
    // and the earlier failure detail has to be emptied by the success.
    EXPECT_TRUE(session.executeRequest(u"<R/>")) << session.getFailureDetail();
    EXPECT_EQ(session.getFailureDetail(), "");
    EXPECT_EQ(session.getResponseText(), kSuccess);
}

// The resolver of the seams the session's settings carry answers the connection's lookup: a
// name only it knows reaches the server, while the process's resolver (which answers no name
// under ".invalid") knows nothing of it.
int resolveSeamName(const char* node, const char* service, const addrinfo* hints, addrinfo** out) {
    // The null test comes first because building a std::string from a null pointer is undefined,
    // and getaddrinfo allows a null node.
    const bool ours = node != nullptr && std::string(node) == "plx-seam.invalid";
    // The list still comes from the real getaddrinfo, whichever node is asked for, so the caller
    // can release it with freeaddrinfo as usual. Other names pass through unchanged.
    return ::getaddrinfo(ours ? "127.0.0.1" : node, service, hints, out);
}

TEST(HTTPSessionSettingsTest, TheResolverOfTheSettingsSeamsServesTheSessionsLookups) {
    const plxtest::InvalidNamesResolve noQueryLeaves;
    const Script ok = plxtest::reply(httpOk(kSuccess));
    // One script for each of the three requests below, <A/>, <B/> and <C/>.
    LoopbackServer server({ok, ok, ok});
    const std::string address = "plx-seam.invalid:" + std::to_string(server.port()) + "/plx";
    PLX::ConnectionSettings settings =
        plxtest::settingsWith([](platform::Seams& seams) { seams.resolve = &resolveSeamName; });
    HTTPSession session(address.c_str(), "u", "p", false, false, settings);
    ASSERT_TRUE(session.executeRequest(std::string("<A/>"))) << session.getFailureDetail();
    EXPECT_EQ(session.getResponseText(), kSuccess);
    // The seams in force outside the session must not hold the test's resolver; otherwise the
    // request above could have succeeded without the settings carrying it.
    EXPECT_NE(platform::currentSeams()->resolve, &resolveSeamName);

    // Settings set later without seams keep the session's.
    session.setConnectionSettings(PLX::ConnectionSettings());
    // Success is the proof here: the name resolves through resolveSeamName alone, so had the new
    // settings dropped the session's seams, the lookup would fail.
    ASSERT_TRUE(session.executeRequest(std::string("<B/>"))) << session.getFailureDetail();
    // Changing a single setting is a different path from replacing them all, and it must keep the
    // seams too, as the next request shows.
    EXPECT_TRUE(session.setConnectionSetting("timeout", "20"));
    EXPECT_TRUE(session.executeRequest(std::string("<C/>"))) << session.getFailureDetail();
}

TEST(HTTPSessionSettingsTest, TheDefaultReplyBoundIsOneGibibyte) {
    HTTPSession session("127.0.0.1:1", "u", "p", false, false);
    // 1ULL << 30 is 1073741824 bytes.
    EXPECT_EQ(session.getConnectionSettings().maxReplySize, 1ULL << 30);
}

TEST(HTTPSessionSettingsTest, EveryFailureSaysWhy) {
    // Held for the whole test, so that the "unresolvable name" row gives the same result whatever
    // network the machine is on.
    const plxtest::InvalidNamesResolve noQueryLeaves;
    const auto& pki = plxtest::TestPki::instance();
    const std::string refused = std::to_string(plxtest::refusedPort());
    // One failure to provoke and what the session must say about it. A row with scripts gets a
    // server of its own and the address is built from that server's port; a row without scripts
    // starts no server and uses host as it stands.
    struct Case {
        std::string label;
        std::vector<Script> scripts;
        LoopbackServer::Mode mode;
        const plxtest::TlsIdentity* identity;
        std::string host;  // "" for the server's own address
        std::vector<std::pair<const char*, std::string>> settings;
        std::string detailStart;
        std::string detailPart;  // "" for none
        std::string reply;       // "10001" or "10002"
    };
    // A good reply, used in the rows that must fail before any reply is read. If a certificate or
    // file check wrongly let the exchange through, the request would succeed and the row would
    // fail.
    const Script ok = plxtest::reply(httpOk(kSuccess));
    // Some rows rest on their numbers. "cut short" announces 100 body bytes and sends the 3 of
    // "abc", hence "3 of 100". The port 4294975592 is 4294967296 + 8296, so cut to 32 bits it
    // would become the valid port 8296; it has to be refused as written. In the "bad zone" row the
    // address ends right after %25, the URL form of a percent sign, so no interface name follows
    // it.
    const std::vector<Case> cases = {
        {"refused",
         {},
         LoopbackServer::Mode::Plain,
         nullptr,
         "127.0.0.1:" + refused,
         {},
         "connect to 127.0.0.1:" + refused + ": Connection refused",
         "",
         "10001"},
        {"unresolvable name",
         {},
         LoopbackServer::Mode::Plain,
         nullptr,
         "nohost.invalid:80",
         {},
         "cannot resolve nohost.invalid: ",
         "",
         "10001"},
        {"expired",
         {ok},
         LoopbackServer::Mode::Tls,
         &pki.expired(),
         "",
         {},
         "TLS handshake with localhost failed: certificate has expired",
         "(subject /O=plxclient tests/CN=localhost)",
         "10001"},
        {"wrong host",
         {ok},
         LoopbackServer::Mode::Tls,
         &pki.otherHost(),
         "",
         {},
         "TLS handshake with localhost failed: hostname mismatch",
         "CN=other.example",
         "10001"},
        {"self-signed",
         {ok},
         LoopbackServer::Mode::Tls,
         &pki.untrusted(),
         "",
         {},
         "TLS handshake with localhost failed: self-signed certificate",
         "",
         "10001"},
        {"issuer not trusted",
         {ok},
         LoopbackServer::Mode::Tls,
         nullptr,
         "",
         {{"cacert", pki.untrusted().certFile}},
         "TLS handshake with localhost failed: unable to get local issuer certificate",
         "CN=localhost",
         "10001"},
        {"plain HTTP on a TLS port",
         {Script().readBytes(5).send(httpOk(kSuccess)).close()},
         LoopbackServer::Mode::Plain,
         nullptr,
         "",
         {},
         "TLS handshake with 127.0.0.1 failed: ",
         "",
         "10001"},
        {"404",
         {plxtest::reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")},
         LoopbackServer::Mode::Plain,
         nullptr,
         "",
         {},
         "HTTP status HTTP/1.1 404 Not Found",
         "",
         "10001"},
        {"cut short",
         {plxtest::reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc")},
         LoopbackServer::Mode::Plain,
         nullptr,
         "",
         {},
         "reply cut short: 3 of 100 body bytes received",
         "",
         "10001"},
        {"time-out",
         {Script().readRequest().sleep(10s).close()},
         LoopbackServer::Mode::Plain,
         nullptr,
         "",
         {{"timeout", "1"}},
         "timed out after 1 s waiting for data from the server (timeout)",
         "",
         "10002"},
        {"unreadable CA file",
         {ok},
         LoopbackServer::Mode::Tls,
         nullptr,
         "",
         {{"cacert", "/nonexistent/ca.pem"}},
         "cannot read CA file /nonexistent/ca.pem: No such file or directory",
         "",
         "10001"},
        {"unreadable client key",
         {ok},
         LoopbackServer::Mode::Tls,
         nullptr,
         "",
         {{"cert", pki.client().certFile}, {"key", pki.folder() + "/missing.key"}},
         "cannot read client key " + pki.folder() + "/missing.key: No such file or directory",
         "",
         "10001"},
        {"missing CA folder",
         {ok},
         LoopbackServer::Mode::Tls,
         nullptr,
         "",
         {{"capath", "/nonexistent/certs"}},
         "cannot use CA folder /nonexistent/certs: No such file or directory",
         "",
         "10001"},
        {"CA folder that is a file",
         {ok},
         LoopbackServer::Mode::Tls,
         nullptr,
         "",
         {{"capath", pki.caFile()}},
         "cannot use CA folder " + pki.caFile() + ": not a folder",
         "",
         "10001"},
        {"client certificate that is a device",
         {ok},
         LoopbackServer::Mode::Tls,
         nullptr,
         "",
         {{"cert", "/dev/zero"}},
         "cannot read client certificate /dev/zero: not a regular file (a device)",
         "",
         "10001"},
        {"CA file that is a folder",
         {ok},
         LoopbackServer::Mode::Tls,
         nullptr,
         "",
         {{"cacert", pki.folder()}},
         "cannot read CA file " + pki.folder() + ": not a regular file (a folder)",
         "",
         "10001"},
        {"port out of range",
         {},
         LoopbackServer::Mode::Plain,
         nullptr,
         "127.0.0.1:4294975592",
         {},
         "port 4294975592 is out of range (1..65535)",
         "",
         "10001"},
        {"zone that names no interface",
         {},
         LoopbackServer::Mode::Plain,
         nullptr,
         "[::1%nosuchif0]:" + refused,
         {},
         "no network interface 'nosuchif0' for the zone of the address [::1%nosuchif0]",
         "",
         "10001"},
        {"bad zone",
         {},
         LoopbackServer::Mode::Plain,
         nullptr,
         "http://[fe80::1%25]:" + refused,
         {},
         "bad zone '25' in the IPv6 address [fe80::1%25]",
         "",
         "10001"},
    };
    for (const Case& c : cases) {
        // Declared outside the if below so that the server outlives the block that starts it and
        // is still there when the request runs.
        std::unique_ptr<LoopbackServer> server;
        std::string address = c.host;
        // "plain HTTP on a TLS port": a plain server reached with https.
        const bool https =
            c.mode == LoopbackServer::Mode::Tls || c.label == "plain HTTP on a TLS port";
        if (!c.scripts.empty()) {
            server = std::make_unique<LoopbackServer>(c.scripts, c.mode, c.identity);
            // The TLS rows go by name because their expected details speak of localhost; the plain
            // rows use the numeric address, which the "plain HTTP on a TLS port" row expects to
            // see in its detail.
            address = (c.mode == LoopbackServer::Mode::Tls ? "localhost:" : "127.0.0.1:") +
                      std::to_string(server->port()) + "/plx";
        }
        HTTPSession session(address.c_str(), "user", "pass", https, false);
        for (const auto& [name, value] : c.settings) {
            // This must succeed even for rows naming a missing file, a folder or a device: setting
            // a path does not judge what lies there. The complaint is expected from the request
            // further down.
            ASSERT_TRUE(session.setConnectionSetting(name, value)) << c.label;
        }
        EXPECT_FALSE(session.executeRequest(u"<R/>")) << c.label;
        // The reply text holds a bare code, 10002 for the time-out row and 10001 for the others,
        // while the readable reason is found in the failure detail.
        EXPECT_EQ(session.getResponseText(), c.reply) << c.label;
        const std::string& detail = session.getFailureDetail();
        EXPECT_TRUE(startsWith(detail, c.detailStart)) << c.label << ": " << detail;
        EXPECT_TRUE(contains(detail, c.detailPart)) << c.label << ": " << detail;
        // The detail has to stay on one line, also where it carries text about a certificate or a
        // file.
        EXPECT_EQ(detail.find('\n'), std::string::npos) << c.label << ": one line";
        // "pass" is this session's password. The check is a plain substring search, so a new row
        // must not expect a detail that contains those four letters, for example in a path.
        EXPECT_FALSE(contains(detail, "pass")) << c.label;
    }
}

TEST(HTTPSessionSettingsTest, RepliesThatAreNotAcceptedSayWhyAndTheServerCodeIsData) {
    // Here the ErrorCode sits on the Response element itself, which makes the session refuse the
    // reply. In failedInside below it sits on an Error element within the Response, and that reply
    // is accepted.
    const std::string refusal =
        "<Talvex_PLX><Response Status=\"Error\" ErrorCode=\"1314\" Message=\"Invalid "
        "password\"/></Talvex_PLX>";
    const std::string failedInside =
        "<Talvex_PLX><Response Status=\"Error\"><Error ErrorCode=\"4711\" Message=\"No such "
        "customer\"/></Response></Talvex_PLX>";
    // The four replies are answered in this order to the four requests below, and the order
    // matters: each reply is chosen to show what the one before it must not leave behind.
    LoopbackServer server({plxtest::reply(httpOk(refusal)),
                           plxtest::reply(httpOk("<HTML><BODY>login</BODY></HTML>")),
                           plxtest::reply(httpOk(failedInside)), plxtest::reply(httpOk(kSuccess))});
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    EXPECT_EQ(session.getFailureDetail(),
              "the server refused the request with error 1314: Invalid password");
    EXPECT_EQ(session.getServerErrorCode(), "1314");
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    EXPECT_EQ(session.getFailureDetail(), "the server sent an HTML page instead of an API reply");
    // The HTML page carries no code, so the 1314 of the previous reply must be gone and not be
    // reported again.
    EXPECT_EQ(session.getServerErrorCode(), "");
    EXPECT_TRUE(session.executeRequest(u"<R/>"));  // accepted: the error is the host's to read
    EXPECT_EQ(session.getFailureDetail(), "");
    // The code is available although the request succeeded and the detail is empty, so a true
    // result does not mean that the server reported no error.
    EXPECT_EQ(session.getServerErrorCode(), "4711");
    EXPECT_TRUE(session.executeRequest(u"<R/>"));
    // A reply without an error clears the 4711 as well.
    EXPECT_EQ(session.getServerErrorCode(), "");
}

TEST(HTTPSessionSettingsTest, ADetailNeverShowsThePassword) {
    // A server that echoes the password in its refusal.
    const std::string echo =
        "<Talvex_PLX><Response Status=\"Error\" ErrorCode=\"1314\" Message=\"bad password "
        "s3cret-pw\"/></Talvex_PLX>";
    LoopbackServer server(plxtest::reply(httpOk(echo)));
    HTTPSession session(addressOf(server).c_str(), "u", "s3cret-pw", false, true);
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    EXPECT_FALSE(contains(session.getFailureDetail(), "s3cret-pw")) << session.getFailureDetail();
    // Looking for the mask too shows that the server's message did reach the detail; an empty
    // detail would pass the check above without proving anything.
    EXPECT_TRUE(contains(session.getFailureDetail(), "********")) << session.getFailureDetail();
}

TEST(HTTPSessionSettingsTest, IPv6LoopbackThroughTheSession) {
    for (auto mode : {LoopbackServer::Mode::Plain, LoopbackServer::Mode::Tls}) {
        LoopbackServer::Options options;
        options.mode = mode;
        options.ipv6 = true;
        LoopbackServer server({plxtest::reply(httpOk(kSuccess))}, options);
        const std::string address = "[::1]:" + std::to_string(server.port()) + "/plx";
        HTTPSession session(address.c_str(), "u", "p", mode == LoopbackServer::Mode::Tls, false);
        // The host comes back just as it was given, with brackets, port and path.
        EXPECT_EQ(session.getServerHost(), address);
        Steps steps;
        // The session is given a pointer, so steps has to be in place before the request and stay
        // alive while it runs.
        session.setExchangeTrace(&steps);
        EXPECT_TRUE(session.executeRequest(u"<R/>")) << session.getFailureDetail();
        ASSERT_EQ(server.received().size(), 1u);
        // The line breaks on both sides pin the whole header line: the address keeps its brackets
        // and port, and nothing such as the path may follow.
        EXPECT_TRUE(contains(server.received()[0],
                             "\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n"))
            << server.received()[0];
        // front() and back() on an empty vector are undefined, so the test stops here if no step
        // was traced.
        ASSERT_FALSE(steps.lines.empty());
        EXPECT_EQ(steps.lines.front(), "trying [::1]:" + std::to_string(server.port()));
        EXPECT_TRUE(startsWith(steps.lines.back(), "read ")) << steps.lines.back();
        EXPECT_TRUE(contains(steps.lines.back(), "HTTP/1.1 200 OK")) << steps.lines.back();
        if (mode == LoopbackServer::Mode::Tls) {
            // The TLS step comes somewhere between the first and last line, so all lines are
            // searched. One single line has to name both the protocol version and the verified
            // subject; finding them in two different lines does not count.
            bool tlsStep = false;
            for (const std::string& line : steps.lines) {
                tlsStep = tlsStep || (startsWith(line, "TLSv1.3, cipher ") &&
                                      contains(line, "verified /O=plxclient tests/CN=localhost"));
            }
            EXPECT_TRUE(tlsStep);
        }
    }
}

TEST(HTTPSessionSettingsTest, ClientCertificateForAServerThatAsksForOne) {
    const auto& pki = plxtest::TestPki::instance();
    LoopbackServer::Options options;
    options.mode = LoopbackServer::Mode::Tls;
    // Naming a CA for client certificates is what makes this server ask for one and check it.
    options.clientCaFile = pki.caFile();
    LoopbackServer server({plxtest::reply(httpOk(kSuccess))}, options);
    const std::string address = "localhost:" + std::to_string(server.port()) + "/plx";

    HTTPSession without(address.c_str(), "u", "p", true, false);
    EXPECT_FALSE(without.executeRequest(u"<R/>"));
    // TLS 1.3: the client's side of the handshake is done before the server judges its
    // certificate, so the server's alert ("certificate required") comes while the request is
    // written or the reply read; when the server's close overtakes the alert, only that shows.
    EXPECT_TRUE(startsWith(without.getFailureDetail(), "TLS ")) << without.getFailureDetail();

    PLX::ConnectionSettings settings;
    // The certificate and its key are separate files, and both are set before the session is
    // built, since it receives these settings through its constructor.
    ASSERT_TRUE(settings.set("cert", pki.client().certFile));
    ASSERT_TRUE(settings.set("key", pki.client().keyFile));
    HTTPSession with(address.c_str(), "u", "p", true, false, settings);
    EXPECT_TRUE(with.executeRequest(u"<R/>")) << with.getFailureDetail();
    const std::vector<std::string> subjects = server.clientSubjects();
    ASSERT_FALSE(subjects.empty());
    // back() takes the most recent entry, so whatever the first session's failed attempt may have
    // left in the list does not matter.
    EXPECT_EQ(subjects.back(), "/O=plxclient tests/CN=plx client");
}

TEST(HTTPSessionSettingsTest, AnHttpsAddressMeansTlsWhateverTheFlagSays) {
    const std::string logonOk = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";
    // The TLS listener gets the logon, over TLS.
    LoopbackServer tls(plxtest::reply(httpOk(logonOk)), LoopbackServer::Mode::Tls);
    const std::string tlsAddress = "https://localhost:" + std::to_string(tls.port()) + "/plx";
    {
        HTTPSession session(tlsAddress.c_str(), "user", "pw-in-clear?", false, true);
        EXPECT_EQ(session.getServiceUrl().rfind(u"https://localhost:", 0), 0u);
        EXPECT_TRUE(session.executeRequest(u"<R/>")) << session.getFailureDetail();
        EXPECT_TRUE(session.isLogonDone());
    }
    EXPECT_GE(tls.handshakeCount(), 1u);
    ASSERT_FALSE(tls.received().empty());
    // Finding the password here shows that the logon does carry it in readable form inside the
    // encrypted connection, which gives the searches on the plain listener below their meaning.
    EXPECT_TRUE(contains(tls.received()[0], "pw-in-clear?"));

    // A plain listener at an https:// address sees a TLS handshake, never the request.
    LoopbackServer plain(Script().readBytes(5).close());
    const std::string plainAddress = "https://127.0.0.1:" + std::to_string(plain.port()) + "/plx";
    {
        HTTPSession session(plainAddress.c_str(), "user", "pw-in-clear?", false, true);
        EXPECT_FALSE(session.executeRequest(u"<R/>"));
        EXPECT_TRUE(startsWith(session.getFailureDetail(), "TLS handshake with 127.0.0.1 failed"))
            << session.getFailureDetail();
    }
    // What the server received is examined once it has gone idle, as bytes of a connection still
    // being served could otherwise be missed.
    ASSERT_TRUE(plain.waitIdle(5s));
    for (const std::string& got : plain.received()) {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], '\x16') << "a TLS handshake record";
        EXPECT_FALSE(contains(got, "POST")) << got;
        EXPECT_FALSE(contains(got, "pw-in-clear?")) << got;
    }
}

TEST(HTTPSessionSettingsTest, APortOutOfRangeConnectsNowhere) {
    LoopbackServer server(plxtest::reply(httpOk(kSuccess)));
    // Kept as long long so the sums below do not overflow. With port 40000 they give 105536, which
    // is 40000 again in 16 bits, and 4295007296, which is 40000 again in 32 bits; the last two
    // values are 0 and -40000.
    const long long port = server.port();
    // Read as numbers, each would once have reached this server or the scheme's port.
    for (const long long written : {port + 65536, port + 4294967296LL, 0LL, -port}) {
        const std::string address = "127.0.0.1:" + std::to_string(written) + "/plx";
        HTTPSession session(address.c_str(), "u", "p", false, true);
        EXPECT_FALSE(session.executeRequest(u"<R/>")) << address;
        EXPECT_EQ(session.getResponseText(), PLX::kExchangeFailedText) << address;
        // The message quotes the number as it was written, sign included, and not a value left
        // after shortening it.
        EXPECT_EQ(session.getFailureDetail(),
                  "port " + std::to_string(written) + " is out of range (1..65535)");
    }
    // Leading zeros of a port in range are fine.
    HTTPSession zeros(("127.0.0.1:000" + std::to_string(port) + "/plx").c_str(), "u", "p", false,
                      false);
    EXPECT_TRUE(zeros.executeRequest(u"<R/>")) << zeros.getFailureDetail();
    // The one connection belongs to the session with the leading zeros, so the four refused ports
    // caused none. This has to be checked after all five requests.
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(HTTPSessionSettingsTest, AnIPv6ZoneOnTheLoopbackIsUsed) {
    for (auto mode : {LoopbackServer::Mode::Plain, LoopbackServer::Mode::Tls}) {
        const bool tls = mode == LoopbackServer::Mode::Tls;
        LoopbackServer::Options options;
        options.mode = mode;
        options.ipv6 = true;
        LoopbackServer server({plxtest::reply(httpOk(kSuccess))}, options);
        const std::string port = std::to_string(server.port());
        const std::string scheme = tls ? "https://" : "http://";
        // The same zone in its two spellings: bare after the percent sign in a plain host, and
        // with the percent sign escaped as %25 in a URL. Both must come out as the interface lo.
        for (const std::string& address :
             {"[::1%lo]:" + port + "/plx", scheme + "[::1%25lo]:" + port + "/plx"}) {
            HTTPSession session(address.c_str(), "u", "p", tls, false);
            EXPECT_TRUE(session.executeRequest(u"<R/>"))
                << address << ": " << session.getFailureDetail();
        }
        // Both sessions use the one server, so two requests are on record; index 1 below is the
        // one sent with the URL spelling.
        ASSERT_EQ(server.received().size(), 2u);
        // The zone names an interface of this machine; the Host header goes without it, and
        // the certificate is checked for the address alone.
        EXPECT_TRUE(contains(server.received()[1], "\r\nHost: [::1]:" + port + "\r\n"))
            << server.received()[1];
    }
}

TEST(HTTPSessionSettingsTest, AFifoAsCaFileFailsAtOnce) {
    plxtest::TempDir dir;
    const std::string fifo = dir.file("ca.fifo");
    // Opening a FIFO for reading normally blocks until some process opens it for writing, and
    // nobody does so here, so a plain open of the CA file would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should the open block after all, a writer comes after 10 s, so the test ends.
    std::atomic<bool> done{false};
    // Looks at done every 100 ms, up to 100 times, which makes the 10 s. It then opens the FIFO in
    // either case, whether the request has finished or is still stuck.
    std::thread unblock([&] {
        for (int i = 0; i < 100 && !done; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader is there, so
        // this thread cannot hang itself. That is the normal outcome, hence the test of fd before
        // closing.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
        }
    });
    LoopbackServer server(plxtest::reply(httpOk(kSuccess)), LoopbackServer::Mode::Tls);
    const std::string address = "localhost:" + std::to_string(server.port()) + "/plx";
    PLX::ConnectionSettings settings;
    ASSERT_TRUE(settings.set("cacert", fifo));
    // Set well above the 10 s of the helper thread, so that a blocked open shows up as a long wait
    // and is not cut off by this limit first.
    ASSERT_TRUE(settings.set("max-time", "30"));
    HTTPSession session(address.c_str(), "u", "p", true, false, settings);
    const auto start = Clock::now();
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    // Measured before the join, so the time the helper thread takes to notice done is not counted.
    const auto waited = Clock::now() - start;
    // Has to come before the join, which would otherwise wait out what remains of the 10 s.
    done = true;
    unblock.join();
    EXPECT_EQ(session.getFailureDetail(),
              "cannot read CA file " + fifo + ": not a regular file (a FIFO)");
    // 5 s is half the helper's delay, so passing means the request returned without a writer's
    // help.
    EXPECT_LT(waited, 5s);
    // No connection was made: the CA file is examined before the session contacts the server.
    EXPECT_EQ(server.connectionCount(), 0u);
}
