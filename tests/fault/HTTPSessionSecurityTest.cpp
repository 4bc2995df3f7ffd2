// Security checks of HTTPSession end to end: passwords never reach the exchange log in the
// clear, TLS cannot be talked into an untrusted or wrong-host certificate (and the request
// never reaches such a server), writes to a vanished peer raise no SIGPIPE, and hostile XML
// replies (document types, entity bombs, external entities, deep nesting) are handled in
// bounded time and memory without being expanded.

#include "session/HTTPSession.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/PLXSession.h"
#include "tests/fault/FaultSupport.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPki.h"
#include "text/MessageText.h"
#include "text/XmlText.h"

namespace {

using namespace std::chrono_literals;
using plxfault::apiOk;
using plxfault::isMessage;
using plxtest::httpOk;
using plxtest::LoopbackServer;
using plxtest::reply;
using plxtest::Script;
using plxtest::TlsIdentity;

// Runs HTTPSession against scripted LoopbackServer peers and judges each exchange from both ends:
// what the session returns, reports and logs, and what the server received. Replies are queued
// before the session is built, so the order of scripts has to match the order of exchanges. Where
// a test needs a logon, the last constructor argument is true and the password travels ahead of
// the request; with false the request goes out alone. Log files are read after the session's scope
// has closed, so the session can add nothing to them once they are searched.
constexpr const char* kRequest = "<Request Object=\"Item\" Action=\"Read\"/>";

// The cookie is passed as an extra header line, so it must end in CR LF itself. Path=/ makes it
// apply to the /plx address the tests use.
std::string logonOk() {
    return httpOk(apiOk("logon"), "Set-Cookie: PLXSESSION=token123; Path=/\r\n");
}

// The refusal travels inside a successful HTTP reply, so only the ErrorCode in the body tells it
// from a good logon. The session reports code 1314 as kMsgPasswordRefused.
std::string logonRefused() {
    return httpOk(
        "<Talvex_PLX VERSION=\"1.0\"><Response Object=\"System\" Action=\"Logon\" "
        "Status=\"Failure\" ErrorCode=\"1314\" Message=\"Invalid password\"/></Talvex_PLX>");
}

// Each entry stresses the escaping differently: markup characters and both quotes, nothing to
// escape at all, text that already looks escaped, control whitespace, and bytes outside ASCII. The
// third must have its own ampersands escaped again, so &amp; leaves as &amp;amp; or the server
// would read a different password.
const std::vector<std::string> kPasswords = {
    "p&ss<wo>rd\"'", "plain-Secret-4711",  "&amp;already&lt;escaped",
    "tab\tand\rcr",  "\xc3\xa9t\xc3\xa9!",
};

// Each password gets its own directory, server and session, so a match in a log can come only from
// the password of that case. The log is searched for the raw and the escaped form, because a
// message copied into it would hold the escaped one.
TEST(HTTPSessionSecurityTest, ExchangeLogNeverHoldsThePassword) {
    for (std::size_t i = 0; i < kPasswords.size(); ++i) {
        const std::string& password = kPasswords[i];
        const std::string escaped = escapeXml(password);
        plxtest::TempDir dir;
        LoopbackServer server(
            {reply(logonOk()), reply(httpOk(apiOk("work"))), reply(httpOk(apiOk("logoff")))});
        const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/plx";
        {
            HTTPSession session(address.c_str(), "clerk", password.c_str(), false, true);
            ASSERT_TRUE(session.startExchangeLog(dir.file("exchange.log"), false)) << "case " << i;
            ASSERT_TRUE(session.executeRequest(std::string(kRequest)))
                << "case " << i << ": " << session.getErrorText();
            EXPECT_TRUE(session.isLogonDone()) << "case " << i;
            ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << "case " << i;
            session.endSession();
            EXPECT_TRUE(session.getErrorText().find(password) == std::string::npos) << "case " << i;
        }
        const std::string log = plxfault::readWholeFile(dir.file("exchange.log"));
        // The searches below also succeed on an empty or truncated file. Finding the closing tag
        // first shows that there is a finished log to search.
        EXPECT_NE(log.find("</ZEB_LOG>"), std::string::npos) << "case " << i;
        EXPECT_EQ(log.find(password), std::string::npos) << "case " << i << ": " << log;
        EXPECT_EQ(log.find(escaped), std::string::npos) << "case " << i << ": " << log;
        // The server did get the password, escaped once, in the logon message.
        const auto received = server.received();
        ASSERT_FALSE(received.empty()) << "case " << i;
        // Without this check the test would also pass if the password had never been sent, and its
        // absence from the log would prove nothing.
        EXPECT_NE(received[0].find("Password=\"" + escaped + "\""), std::string::npos)
            << "case " << i << ": " << received[0];
    }
}

TEST(HTTPSessionSecurityTest, RefusedLogonLeavesNoPasswordInLogOrErrorText) {
    // Holds all five characters special to XML, so the raw and the escaped form are different
    // strings and each needs its own search.
    const std::string password = "s3cr&t<\"'>";
    plxtest::TempDir dir;
    LoopbackServer server(reply(logonRefused()));
    const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/plx";
    {
        HTTPSession session(address.c_str(), "clerk", password.c_str(), false, true);
        ASSERT_TRUE(session.startExchangeLog(dir.file("exchange.log"), false));
        EXPECT_FALSE(session.executeRequest(std::string(kRequest)));
        EXPECT_TRUE(isMessage(session.getErrorText(), kMsgPasswordRefused))
            << session.getErrorText();
        // A refused logon must not count as done, or later requests would go out without one.
        EXPECT_FALSE(session.isLogonDone());
        EXPECT_EQ(session.getErrorText().find(password), std::string::npos);
        EXPECT_EQ(session.getErrorText().find(escapeXml(password)), std::string::npos);
    }
    const std::string log = plxfault::readWholeFile(dir.file("exchange.log"));
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(log.find(escapeXml(password)), std::string::npos) << log;
}

struct TlsPeer {
    const char* name;
    // Points to a const member function of TestPki, so the table can name a certificate without
    // fetching it; the loop below calls it on TestPki::instance().
    const TlsIdentity& (plxtest::TestPki::*identity)() const;
    const char* host;  // the name the session uses for the server
};

// Accepted connections come first, then the descriptor count, then each bad certificate under both
// a host name and an address, since the two are matched against a certificate in different ways.
TEST(HTTPSessionSecurityTest, TlsRefusesUntrustedAndWrongHostCertificates) {
    plxtest::useTestCa();
    // The right certificate is accepted, by name and by address; this also sets up what the
    // process keeps (the trusted roots) before descriptors are counted.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        LoopbackServer server(reply(httpOk(apiOk("trusted"))), LoopbackServer::Mode::Tls);
        const std::string address =
            std::string("https://") + host + ":" + std::to_string(server.port()) + "/plx";
        HTTPSession session(address.c_str(), "clerk", "secret", true, false);
        EXPECT_TRUE(session.executeRequest(std::string(kRequest)))
            << host << ": " << session.getErrorText();
    }
    // The servers and sessions of the loop above are destroyed by now, so the baseline holds only
    // what outlives a connection.
    const int descriptorsBefore = plxfault::openDescriptorCount();

    const TlsPeer peers[] = {
        {"self-signed, by name", &plxtest::TestPki::untrusted, "localhost"},
        {"self-signed, by address", &plxtest::TestPki::untrusted, "127.0.0.1"},
        {"other host, by name", &plxtest::TestPki::otherHost, "localhost"},
        {"other host, by address", &plxtest::TestPki::otherHost, "127.0.0.1"},
    };
    for (std::size_t i = 0; i < std::size(peers); ++i) {
        const TlsIdentity& identity = (plxtest::TestPki::instance().*peers[i].identity)();
        plxtest::TempDir dir;
        // A success reply is queued on purpose: if the certificate were accepted, executeRequest
        // would return true and the test would fail.
        LoopbackServer server(reply(httpOk(apiOk("must not be accepted"))),
                              LoopbackServer::Mode::Tls, &identity);
        const std::string address =
            std::string("https://") + peers[i].host + ":" + std::to_string(server.port()) + "/plx";
        {
            // Logon is on, so user name and password would be the first data sent if the
            // connection were wrongly taken as good.
            HTTPSession session(address.c_str(), "clerk", "secret", true, true);
            ASSERT_TRUE(session.startExchangeLog(dir.file("exchange.log"), false));
            // The second attempt uses the same session, to show that a refused certificate is
            // refused again and that the first failure leaves nothing behind that lets it pass.
            for (int attempt = 0; attempt < 2; ++attempt) {
                EXPECT_FALSE(session.executeRequest(std::string(kRequest)))
                    << "case " << i << " (" << peers[i].name << ") attempt " << attempt;
                EXPECT_TRUE(isMessage(session.getErrorText(), kMsgCertificateNotTrusted))
                    << "case " << i << ": " << session.getErrorText();
                EXPECT_EQ(session.getResponseText(), PLX::kExchangeFailedText) << "case " << i;
                EXPECT_FALSE(session.isLogonDone()) << "case " << i;
            }
        }
        const std::string log = plxfault::readWholeFile(dir.file("exchange.log"));
        // One failed response for each of the two attempts.
        EXPECT_EQ(plxfault::countOf(log, std::string("<ZEB_Response>\n") +
                                             PLX::kExchangeFailedText + "\n</ZEB_Response>"),
                  2u)
            << "case " << i << ": " << log;
        // The server handles its connections alongside the client, so its counts are final only
        // once it is idle.
        ASSERT_TRUE(server.waitIdle(10s)) << "case " << i;
        // The client checks the certificate before it completes its side of the handshake, so a
        // refusal leaves the server with no finished handshake.
        EXPECT_EQ(server.handshakeCount(), 0u) << "case " << i;
        // Not a byte of the logon (user name, password) reached the unverified server.
        for (const auto& bytes : server.received()) {
            EXPECT_TRUE(bytes.empty()) << "case " << i << ": " << bytes;
        }
    }
    EXPECT_EQ(plxfault::openDescriptorCount(), descriptorsBefore) << "descriptors leaked";
}

TEST(HTTPSessionSecurityTest, TlsPeerGoneDuringLargeWriteRaisesNoSigpipe) {
    plxtest::useTestCa();
    struct sigaction previous {};
    struct sigaction defaultAction {};
    // With the default action a SIGPIPE ends the process, so one that escapes the session cannot
    // go unnoticed. An inherited ignore setting would hide it.
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &previous), 0);

    // 8u << 20 is 8,388,608 bytes of data, while the peer reads 16 and goes, so the session is
    // still writing when the connection ends.
    const std::string large =
        "<Request Object=\"Item\" Action=\"Write\" Data=\"" + std::string(8u << 20, 'd') + "\"/>";
    const std::string next = apiOk("next");
    // The first two scripts serve the two large writes, one ending in a reset and one in a close.
    // The third answers the small request and shows that the same session can connect again.
    LoopbackServer server(
        {Script().readBytes(16).reset(), Script().readBytes(16).close(), reply(httpOk(next))},
        LoopbackServer::Mode::Tls);
    const std::string address = "https://localhost:" + std::to_string(server.port()) + "/plx";
    HTTPSession session(address.c_str(), "clerk", "secret", true, false);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(session.executeRequest(large, false)) << "attempt " << attempt;
        EXPECT_TRUE(isMessage(session.getErrorText(), kMsgNoReply)) << session.getErrorText();
    }
    ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
    EXPECT_EQ(session.getResponseText(), next);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// The readable flag is also the result expected of executeRequest. It is true even for the deep
// and wide replies, although both contain a Failure status.
struct HostileReply {
    const char* name;
    std::string body;
    bool readable;  // the reader reads it whole (false: a document type, refused unread)
};

// Builds the three large or repetitive bodies in loops and adds the short ones as literals.
// Several bodies carry code 1314 because that code would surface as a password refusal, which
// makes an expanded entity visible to the test.
std::vector<HostileReply> hostileReplies() {
    std::string bomb = "<!DOCTYPE Talvex_PLX [<!ENTITY l0 \"lollollollollollollollollollol\">";
    for (int level = 1; level <= 10; ++level) {
        bomb += "<!ENTITY l" + std::to_string(level) + " \"";
        // Each level refers ten times to the one below, so l1 stands for 10 copies of l0, l2 for
        // 100 and l10 for 10,000,000,000, from a reply of less than a kilobyte.
        for (int k = 0; k < 10; ++k) {
            bomb += "&l" + std::to_string(level - 1) + ";";
        }
        bomb += "\">";
    }
    bomb +=
        "]><Talvex_PLX><Response Status=\"Failure\" ErrorCode=\"4001\" Message=\"&l10;\"/>"
        "</Talvex_PLX>";

    // The Success response stands at the top and a Failure lies under 100,000 open elements. A
    // reader that recursed for each element would need as many stack frames, and one that took the
    // innermost response would report a failure.
    std::string deep = "<Talvex_PLX VERSION=\"1.0\"><Response Status=\"Success\"/>";
    const int depth = 100000;
    for (int d = 0; d < depth; ++d) {
        deep += "<n>";
    }
    deep += "<Response Status=\"Failure\" ErrorCode=\"4001\"/>";
    for (int d = 0; d < depth; ++d) {
        deep += "</n>";
    }
    deep += "</Talvex_PLX>";

    // The names a0 to a19999 are all distinct, as XML allows no repeated attribute. Checking each
    // name against all earlier ones would take about 200 million comparisons.
    std::string wide = "<Talvex_PLX><Response Status=\"Failure\"";
    for (int a = 0; a < 20000; ++a) {
        wide += " a" + std::to_string(a) + "=\"v\"";
    }
    wide += "/></Talvex_PLX>";

    return {
        // An internal entity that would turn the reply into a password refusal if expanded.
        {"internal entity",
         "<!DOCTYPE Talvex_PLX [<!ENTITY code \"1314\"><!ENTITY msg "
         "\"Invalid password\">]><Talvex_PLX><Response Status=\"Failure\" "
         "ErrorCode=\"&code;\" Message=\"&msg;\"/></Talvex_PLX>",
         false},
        {"entity bomb", bomb, false},
        // Attribute defaults that no text scan sees: a failing status and a refusing code.
        {"attribute list defaults",
         "<!DOCTYPE Talvex_PLX [<!ATTLIST Response Status CDATA \"Failure\" ErrorCode CDATA "
         "\"1201\">]><Talvex_PLX><Response/></Talvex_PLX>",
         false},
        {"external entity",
         "<!DOCTYPE Talvex_PLX [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]><Talvex_PLX>"
         "<Response Status=\"Failure\" ErrorCode=\"1314\" Message=\"&ext;\"/></Talvex_PLX>",
         false},
        {"external DTD",
         "<!DOCTYPE Talvex_PLX SYSTEM \"http://127.0.0.1:1/evil.dtd\"><Talvex_PLX>"
         "<Response Status=\"Failure\" ErrorCode=\"1314\"/></Talvex_PLX>",
         false},
        {"deep nesting", deep, true},
        {"many attributes", wide, true},
    };
}

// Hostile replies: none is expanded into a refusal, each is judged within bounded time and
// memory, and the session goes on.
TEST(HTTPSessionSecurityTest, HostileXmlRepliesAreHandledInBoundedTimeAndMemory) {
    // One session takes all the replies in turn, so state left over from one hostile reply would
    // show up in the next case.
    const auto replies = hostileReplies();
    std::vector<Script> scripts;
    for (const auto& r : replies) {
        scripts.push_back(reply(httpOk(r.body)));
    }
    scripts.push_back(reply(httpOk(apiOk("next"))));
    LoopbackServer server(scripts);
    const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/plx";
    // Without a logon each request uses one script, which keeps request i paired with replies[i].
    HTTPSession session(address.c_str(), "clerk", "secret", false, false);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        // The peak is compared, not the current size, because memory taken and freed again within
        // executeRequest would otherwise go unseen.
        const long long peakBefore = plxfault::peakResidentBytes();
        const auto start = std::chrono::steady_clock::now();
        const bool result = session.executeRequest(std::string(kRequest));
        const double seconds = plxfault::secondsSince(start);
        const long long peakGrowth = plxfault::peakResidentBytes() - peakBefore;
        const std::string error = session.getErrorText();
        EXPECT_LT(seconds, 30.0) << "case " << i << " (" << replies[i].name << ")";
        // 256ll << 20 is 256 MiB, far above the size of any body here and far below what the
        // expanded bomb would take.
        EXPECT_LT(peakGrowth, 256ll << 20) << "case " << i << " (" << replies[i].name << ")";
        // An entity never turns the reply into a refusal, and no file is read into it.
        EXPECT_FALSE(isMessage(error, kMsgPasswordRefused)) << "case " << i << ": " << error;
        // The entry for root in /etc/passwd begins with this text, so finding it would mean the
        // external entity had been read from disk.
        EXPECT_EQ(session.getResponseText().find("root:"), std::string::npos) << "case " << i;
        EXPECT_EQ(error.find("root:"), std::string::npos) << "case " << i;
        // Nothing in them refuses the reply once entities stay unexpanded: a document type is
        // refused by the reader before any element, so the reply is no API reply; the nested
        // and wide failures carry no session-level code on the response element.
        EXPECT_EQ(result, replies[i].readable)
            << "case " << i << " (" << replies[i].name << "): " << error;
        if (!replies[i].readable) {
            EXPECT_TRUE(isMessage(error, kMsgNotApiReply)) << "case " << i << ": " << error;
        }
    }
    ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
}

}  // namespace
