#include "session/HTTPSession.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/Utf.h"
#include "protocol/PLXSession.h"
#include "session/MemoryLog.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Seams.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPki.h"
#include "zebtext/zebtext.h"

namespace {

using namespace std::chrono_literals;
using plxtest::httpOk;
using plxtest::LoopbackServer;
using plxtest::reply;
using plxtest::Script;

// Requests are posted as declaration, envelope start, request and envelope end; the exchange log
// holds the same text without the declaration. Expected bodies and records are both built from
// these parts, so a changed byte here shifts both.
const std::string kEnvelopeStart = "<TALVEX_PLX VERSION='1.0'>";
const std::string kEnvelopeEnd = "</TALVEX_PLX>";
const std::string kDeclaration = "<?xml version='1.0'?>";
// The logoff that the session itself sends, in capitals. The protocol session's own logoff message
// says Action="Logoff" instead, and the refused-logon test tells the two apart by this spelling.
const std::string kLogoffEnvelope =
    "<TALVEX_PLX VERSION='1.0'><REQUEST OBJECT='SYSTEM' ACTION='LOGOFF'/></TALVEX_PLX>";

const std::string kSuccess = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";

// Code and message go into the attributes as they are, so a message with a less-than sign or a
// quote has to be passed already escaped.
std::string refusal(const std::string& code, const std::string& message) {
    return "<Talvex_PLX><Response Status=\"Error\" ErrorCode=\"" + code + "\" Message=\"" +
           message + "\"/></Talvex_PLX>";
}

std::string envelope(const std::string& request) {
    return kEnvelopeStart + request + kEnvelopeEnd;
}

std::string addressOf(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/plx";
}

std::string addressOf(const LoopbackServer& server) {
    return addressOf(server.port());
}

// The body of a recorded HTTP request (everything after the blank line).
std::string bodyOf(const std::string& request) {
    // Cuts at the first blank line, so blank lines within the body survive; a request without one
    // yields an empty body. The 4 skips the two line ends themselves.
    const std::size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

struct Steps : PLX::ExchangeTrace {
    std::vector<std::string> lines;
    void step(const std::string& line) override { lines.push_back(line); }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A stamp has minute precision. Tests that look for a stamped file take one stamp before the log
// is closed and one after it, because the minute may change in between.
std::string stampNow() {
    return platform::formatLocalTime(".%b-%d-%Y-%H-%M");
}

std::string countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Moves on by one character and not by the length of `what`, so overlapping matches count too:
    // "aa" occurs twice in "aaa".
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        ++n;
    }
    return std::to_string(n);
}

// The text stands between line ends of its own, so an empty reply leaves a blank line between the
// marks; a request record, by contrast, has no line ends around its text.
std::string responseRecord(const std::string& text) {
    return "<ZEB_Response>\n" + text + "\n</ZEB_Response>\n";
}

std::string requestRecord(const std::string& request) {
    return "<ZEB_Request>" + envelope(request) + "</ZEB_Request>\n";
}

// Each test runs with the executable folder pointed at a fresh folder (no "Instance.ini",
// no "ZebXmlEncoding.txt") and with recognisable message formats.
class HTTPSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plxtest::setExecutableDir(dir.path());
        _setTextMsg(331, "HTML[%s]");
        _setTextMsg(333, "RAISED[%s]");
        _setTextMsg(376, "NOREPLY[%s][%s][%s]");
        _setTextMsg(377, "REFUSED[%s][%s]");
        _setTextMsg(378, "NOTAPI[%s][%s][%s]");
        _setTextMsg(381, "PASSWORD[%s][%s]");
    }
    void TearDown() override {
        ::unsetenv(MemoryLog::kVariable);
        _resetTextCatalog();
        plxtest::setExecutableDir("");
    }

    // message 376/377/381 as formatted above, with the time checked by its form
    static void expectDated(const std::string& text, const std::string& label,
                            const std::string& tail = "") {
        const std::string date = platform::localShortDate();
        // Label and tail are regular expressions, which is why callers escape the dots of
        // 127.0.0.1. An empty tail leaves out the third bracket, as messages 377 and 381 have only
        // date and time; 376 adds the host.
        const std::regex form(label + "\\[(.*)\\]\\[([0-9]{2}):([0-9]{2}):([0-9]{2})\\]" +
                              (tail.empty() ? "" : "\\[" + tail + "\\]"));
        std::smatch m;
        // A failed fatal check leaves this helper and not the calling test, but it keeps the match
        // groups below from being read when nothing matched.
        ASSERT_TRUE(std::regex_match(text, m, form)) << text;
        EXPECT_EQ(m[1].str(), date);
    }

    // Serves as the executable folder too, so Instance.ini, ZebXmlEncoding.txt and XML_MEM.LOG are
    // looked for here, and one test's files are not seen by the next.
    plxtest::TempDir dir;
};

// ---------------------------------------------------------------------------------------
// Address composition

struct AddressCase {
    std::string address;
    std::string host;
    std::string url;  // without scheme
};

// Two forms are told apart by the scheme. Without one the whole text counts as the host, and the
// instance path and service name are added. With one the first path segment is kept as the
// instance and the rest dropped, so server1/inst/extra/more behind a scheme becomes
// server1/inst/XmlService; with no path, /plx takes its place.
TEST_F(HTTPSessionTest, ComposesServiceAddress) {
    const std::vector<AddressCase> cases = {
        {"server1", "server1", "server1/plx/XmlService"},
        {"server1:8080", "server1:8080", "server1:8080/plx/XmlService"},
        {"server1/inst", "server1/inst", "server1/inst/plx/XmlService"},
        {"http://server1", "server1", "server1/plx/XmlService"},
        {"https://server1:8443/", "server1", "server1:8443/plx/XmlService"},
        {"https://server1", "server1", "server1/plx/XmlService"},
        {"http://server1/inst/extra/more", "server1", "server1/inst/XmlService"},
        {" \t http://server1:80/inst/ \r\n", "server1", "server1:80/inst/XmlService"},
        {"http://server1/a:b", "server1/a", "server1/a:b/XmlService"},
        // edge rows
        {"http://server1//", "server1", "server1//XmlService"},
        {"http://server1/a/", "server1", "server1/a/XmlService"},
        {"http://server1/a//b", "server1", "server1/a/XmlService"},
        {"server1//", "server1/", "server1//plx/XmlService"},
        {"server1/a/b", "server1/a/b", "server1/a/b/plx/XmlService"},
        {"", "", "/plx/XmlService"},
        {" \x01\x1f ", "", "/plx/XmlService"},
        {"/", "", "/plx/XmlService"},
        // the trailing "/" goes first, so no scheme is left
        {"://", ":/", "://plx/XmlService"},
        {"http:///", "", "/plx/XmlService"},
        {"ftp://server1:21", "server1", "server1:21/plx/XmlService"},
        {"http://server1:8080", "server1", "server1:8080/plx/XmlService"},
        {"http://server1://x", "server1", "server1://XmlService"},
        {"http://s\xc3\xa9rveur/inst", "s\xc3\xa9rveur", "s\xc3\xa9rveur/inst/XmlService"},
        // IPv6 addresses in brackets
        {"[::1]:8080", "[::1]:8080", "[::1]:8080/plx/XmlService"},
        {"http://[::1]:8080/plx", "[::1]", "[::1]:8080/plx/XmlService"},
        {"https://[2001:db8::1]/inst/", "[2001:db8::1]", "[2001:db8::1]/inst/XmlService"},
        {"http://[::1]", "[::1]", "[::1]/plx/XmlService"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Both results start with a stale value, so a row that expects an empty host fails if the
        // function leaves its output untouched.
        std::string host = "stale";
        std::u16string url = u"stale";
        HTTPSession::composeServiceAddress(cases[i].address, host, url);
        EXPECT_EQ(host, cases[i].host) << "case " << i;
        EXPECT_EQ(platform::utf16ToUtf8(url), cases[i].url) << "case " << i;
    }
}

TEST_F(HTTPSessionTest, ConstructorPutsTheSchemeOfItsSwitchInFront) {
    {
        HTTPSession session("https://server1:8443/", "u", "p", true, false);
        EXPECT_EQ(session.getServerHost(), "server1");
        EXPECT_EQ(session.getServiceUrl(), u"https://server1:8443/plx/XmlService");
        EXPECT_FALSE(session.isLogonDone());
        EXPECT_EQ(session.getErrorText(), "");
        EXPECT_EQ(session.getResponseText(), "");
    }
    {
        // An https:// address means HTTPS whatever the switch says; an http:// one leaves it
        // to the switch.
        HTTPSession session("https://server1", "u", "p", false, false);
        EXPECT_EQ(session.getServiceUrl(), u"https://server1/plx/XmlService");
        HTTPSession upper(" \tHTTPS://server1", "u", "p", false, false);
        EXPECT_EQ(upper.getServiceUrl(), u"https://server1/plx/XmlService");
        HTTPSession plain("http://server1", "u", "p", false, false);
        EXPECT_EQ(plain.getServiceUrl(), u"http://server1/plx/XmlService");
        HTTPSession switched("http://server1", "u", "p", true, false);
        EXPECT_EQ(switched.getServiceUrl(), u"https://server1/plx/XmlService");
    }
    {
        HTTPSession session("server1:8080", "u", "p", true, false);
        EXPECT_EQ(session.getServerHost(), "server1:8080");
        EXPECT_EQ(session.getServiceUrl(), u"https://server1:8080/plx/XmlService");
    }
    {
        HTTPSession session(nullptr, nullptr, nullptr, false, false);
        EXPECT_EQ(session.getServerHost(), "");
        EXPECT_EQ(session.getServiceUrl(), u"http:///plx/XmlService");
    }
}

struct InstanceCase {
    const char* edition;  // nullptr: built-in text
    const char* file;     // nullptr: no Instance.ini
    std::string path;
};

TEST_F(HTTPSessionTest, InstancePathFromEditionAndInstanceFile) {
    std::vector<InstanceCase> cases = {
        {nullptr, nullptr, "/plx"},
        {nullptr, "DefaultInstance=prod\n", "/plx"},
        {"", "DefaultInstance=prod\n", "/plx"},
        {"jbx", "DefaultInstance=prod\n", "/plx"},
        {"JBX ", "DefaultInstance=prod\n", "/plx"},
        {"JBX", nullptr, "/1"},
        {"JBX", "", "/1"},
        {"JBX", "DefaultInstance=prod\n", "/prod"},
        {"JBX", "DefaultInstance=/prod\n", "/prod"},
        {"JBX", "DefaultInstance = prod\n", "/ prod"},
        {"JBX", "[Server]\nOther=1\nDefaultInstance=first\nDefaultInstance=second\n", "/first"},
        {"JBX", "  DefaultInstance=indented\nDefaultInstance=real\n", "/real"},
        {"JBX", "defaultinstance=lower\n", "/1"},
        {"JBX", "DefaultInstance=last", "/last"},
        {"JBX", "DefaultInstance=crlf\r\nDefaultInstance=x\r\n", "/crlf"},
        {"JBX", "DefaultInstance=a=b\n", "/a=b"},
        {"JBX", "DefaultInstance\n", "/DefaultInstance"},
        {"JBX", "DefaultInstanceName=x\n", "/x"},
        {"JBX", "DefaultInstance=\n", "/"},
        {"JBX", "DefaultInstance=two words \n", "/two words "},
    };
    // A line is read in pieces of at most 254 characters: a longer value is cut there.
    const std::string longLine = "DefaultInstance=" + std::string(300, 'a') + "\n";
    cases.push_back({"JBX", longLine.c_str(), "/" + std::string(254 - 16, 'a')});
    // Only the start of a line counts: the rest of a long line never reads as a line.
    const std::string continued =
        std::string(254, 'x') + "DefaultInstance=evil\nDefaultInstance=prod\n";
    cases.push_back({"JBX", continued.c_str(), "/prod"});
    const std::string twice = std::string(600, 'x') + "DefaultInstance=evil\n";
    cases.push_back({"JBX", twice.c_str(), "/1"});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        plxtest::TempDir folder;
        plxtest::setExecutableDir(folder.path());
        _setTextMsg(252, cases[i].edition);
        if (cases[i].file != nullptr) {
            folder.write("Instance.ini", cases[i].file);
        }
        EXPECT_EQ(platform::utf16ToUtf8(HTTPSession::instancePath()), cases[i].path)
            << "case " << i;
    }
    plxtest::setExecutableDir(dir.path());
}

// The file is written between two sessions, which shows that a new session picks up the current
// file: first /1, then /prod.
TEST_F(HTTPSessionTest, EditionJbxComposesWithTheInstanceFile) {
    _setTextMsg(252, "JBX");
    {
        HTTPSession session("http://server1", "u", "p", false, false);
        EXPECT_EQ(session.getServiceUrl(), u"http://server1/1/XmlService");
    }
    dir.write("Instance.ini", "; settings\nDefaultInstance=prod\n");
    {
        HTTPSession session("http://server1", "u", "p", false, false);
        EXPECT_EQ(session.getServiceUrl(), u"http://server1/prod/XmlService");
    }
    {
        // An address with a path keeps its own path; the instance file is not used.
        HTTPSession session("http://server1/inst", "u", "p", false, false);
        EXPECT_EQ(session.getServiceUrl(), u"http://server1/inst/XmlService");
    }
}

// A FIFO named "Instance.ini" does not hang the host: it counts as an empty file.
TEST_F(HTTPSessionTest, InstanceFileThatIsAFifoDoesNotBlock) {
    _setTextMsg(252, "JBX");
    const std::string fifo = dir.file("Instance.ini");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Runs in a thread of its own so that the wait can be limited. The future of std::async waits
    // for its thread on destruction, so a call that stays blocked has to be released before the
    // test can return.
    auto path = std::async(std::launch::async, [] { return HTTPSession::instancePath(); });
    if (path.wait_for(20s) != std::future_status::ready) {
        // Let the blocked open go on so that the test ends.
        std::ofstream(fifo) << "DefaultInstance=x\n";
        FAIL() << "instancePath blocked on a FIFO";
    }
    EXPECT_EQ(path.get(), u"/1");
}

// FIFOs in the place of the files beside the executable and of the exchange log, each with
// a peer on its other end (a writer that has sent a value, a reader that waits): the session
// is created and the log refused at once, nothing is read from or written to them, and the
// requests go on.
TEST_F(HTTPSessionTest, FifosAreNeverUsedAsFiles) {
    _setTextMsg(252, "JBX");
    ::setenv(MemoryLog::kVariable, "1", 1);
    // O_RDWR on a FIFO opens both ends at once: the test is its writer and its reader.
    auto fifoWithPeer = [&](const std::string& name, const std::string& content) {
        const std::string path = dir.file(name);
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << name;
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(fd, 0) << name;
        EXPECT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        return fd;
    };
    const std::vector<int> fds = {
        fifoWithPeer("Instance.ini", "DefaultInstance=evil\n"),
        fifoWithPeer("ZebXmlEncoding.txt", "evil\n"),
        fifoWithPeer("XML_MEM.LOG", "memory\n"),
        fifoWithPeer("exchange.log", "log\n"),
    };
    const std::string noReader = dir.file("lonely.log");
    ASSERT_EQ(::mkfifo(noReader.c_str(), 0600), 0);
    LoopbackServer server(reply(httpOk(kSuccess)));
    const std::string address = "127.0.0.1:" + std::to_string(server.port());

    auto run = std::async(std::launch::async, [&] {
        std::vector<std::string> seen;
        HTTPSession session(address.c_str(), "u", "p", false, false);
        seen.push_back(platform::utf16ToUtf8(session.getServiceUrl()));
        for (const std::string& log : {dir.file("exchange.log"), noReader}) {
            seen.push_back(session.startExchangeLog(log, false) ? "started"
                                                                : session.getFailureDetail());
        }
        seen.push_back(session.executeRequest(u"<R/>") ? "accepted" : session.getFailureDetail());
        return seen;
    });
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "a FIFO blocked the session";
    const std::vector<std::string> seen = run.get();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "http://" + address + "/1/XmlService");
    EXPECT_EQ(seen[1], "cannot open the exchange log: " + dir.file("exchange.log") +
                           " is a FIFO, not a regular file");
    EXPECT_EQ(seen[2],
              "cannot open the exchange log: " + noReader + " is a FIFO, not a regular file");
    EXPECT_EQ(seen[3], "accepted");
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_FALSE(contains(server.received()[0], "evil")) << server.received()[0];
    // What each peer wrote is still there, and nothing was added.
    const std::vector<std::string> sent = {"DefaultInstance=evil\n", "evil\n", "memory\n", "log\n"};
    for (std::size_t i = 0; i < fds.size(); ++i) {
        char buf[64];
        EXPECT_EQ(::read(fds[i], buf, sizeof buf), static_cast<ssize_t>(sent[i].size())) << i;
        ::close(fds[i]);
    }
}

// An address whose host or path holds a control character, a blank or DEL constructs, but
// every request fails with message 376 before anything is connected or sent.
TEST_F(HTTPSessionTest, AddressWithControlCharactersFailsEveryRequest) {
    LoopbackServer server(reply(httpOk(kSuccess)));
    const std::string port = std::to_string(server.port());
    const std::vector<std::string> addresses = {
        "127.0.0.1:" + port + "\r\nX-Injected: 1",
        "http://127.0.0.1:" + port + "/plx\r\nX-Injected: 1",
        "http://127.0.0.1:" + port + "/pl x",
        "127.0.0.1\t:" + port,
        "http://127.0.0.1:" + port + "/plx\x7f",
        "http://127.0.0.1:" + port + "/p\x01q",
    };
    // The failure detail names the character and where it stands in the service address.
    const std::size_t at = std::string("http://127.0.0.1:").size() + port.size();
    const std::vector<std::string> details = {
        "the control character 0x0D at character " + std::to_string(at + 1),
        "the control character 0x0D at character " + std::to_string(at + 5),
        "a blank at character " + std::to_string(at + 4),
        "the control character 0x09 at character 17",
        "the control character 0x7F at character " + std::to_string(at + 5),
        "the control character 0x01 at character " + std::to_string(at + 3),
    };
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        for (bool logonMode : {false, true}) {
            {
                HTTPSession session(addresses[i].c_str(), "u", "p", false, logonMode);
                const std::string log = dir.file("a" + std::to_string(i) + ".log");
                ASSERT_TRUE(session.startExchangeLog(log, false));
                EXPECT_FALSE(session.executeRequest(u"<R/>")) << "case " << i;
                expectDated(session.getErrorText(), "NOREPLY", "[\\s\\S]*");
                EXPECT_EQ(session.getFailureDetail(), "the service address holds " + details[i] +
                                                          "; nothing was connected or sent")
                    << "case " << i;
                EXPECT_FALSE(session.executeRequest(u"<R/>")) << "case " << i;
                EXPECT_FALSE(session.isLogonDone()) << "case " << i;
                EXPECT_EQ(session.getResponseText(), "") << "case " << i;
            }
            EXPECT_EQ(server.connectionCount(), 0u) << "case " << i;
        }
    }
    // With the edition's instance file: "DefaultInstance = prod" gives the path "/ prod".
    _setTextMsg(252, "JBX");
    dir.write("Instance.ini", "DefaultInstance = prod\n");
    HTTPSession session(("127.0.0.1:" + port).c_str(), "u", "p", false, false);
    EXPECT_EQ(platform::utf16ToUtf8(session.getServiceUrl()),
              "http://127.0.0.1:" + port + "/ prod/XmlService");
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    expectDated(session.getErrorText(), "NOREPLY", "[\\s\\S]*");
    EXPECT_EQ(server.connectionCount(), 0u);
}

// ---------------------------------------------------------------------------------------
// Judgement end to end

TEST_F(HTTPSessionTest, AcceptedReplyGoesOutInTheEnvelope) {
    LoopbackServer server(reply(httpOk(kSuccess)));
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    EXPECT_TRUE(session.executeRequest(u"<Request Object=\"Item\" Action=\"Read\"/>"));
    EXPECT_EQ(session.getErrorText(), "");
    EXPECT_EQ(session.getResponseText(), kSuccess);
    ASSERT_EQ(server.received().size(), 1u);
    const std::string request = server.received()[0];
    // The instance "plx" comes from the address here, where it is the first path segment behind a
    // scheme; the service name is added to it.
    EXPECT_EQ(request.rfind("POST /plx/XmlService HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(bodyOf(request),
              kDeclaration + envelope("<Request Object=\"Item\" Action=\"Read\"/>"));
}

// The name in the file goes to two places that must agree, the charset of the Content-Type header
// and the declaration in the body. The line end in the file is not part of the name.
TEST_F(HTTPSessionTest, EncodingFileLabelsTheRequest) {
    dir.write("ZebXmlEncoding.txt", "ISO-8859-1\r\n");
    LoopbackServer server(reply(httpOk(kSuccess)));
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    EXPECT_TRUE(session.executeRequest(std::string("<R/>")));
    ASSERT_EQ(server.received().size(), 1u);
    const std::string request = server.received()[0];
    EXPECT_NE(request.find("Content-Type: text/xml; charset=ISO-8859-1\r\n"), std::string::npos)
        << request;
    EXPECT_EQ(bodyOf(request), "<?xml version='1.0' encoding='ISO-8859-1'?>" + envelope("<R/>"));
}

TEST_F(HTTPSessionTest, RefusedConnectionGivesNoReplyText) {
    HTTPSession session(addressOf(plxtest::refusedPort()).c_str(), "u", "p", false, false);
    ASSERT_TRUE(session.startExchangeLog(dir.file("x.log"), false));
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    expectDated(session.getErrorText(), "NOREPLY", "127\\.0\\.0\\.1");
    EXPECT_EQ(session.getResponseText(), PLX::kExchangeFailedText);
    EXPECT_EQ(dir.read("x.log"),
              "\n<ZEB_LOG>\n" + requestRecord("<R/>") + responseRecord(PLX::kExchangeFailedText));
}

// Needs the session's fixed 30-second time-out to pass.
TEST_F(HTTPSessionTest, SilentServerTimesOut) {
    // The server sleeps 45 s, beyond the 30 s limit, so the client has to give up first; 29 s as
    // the lower bound leaves room for rounding.
    LoopbackServer server(Script().readRequest().sleep(45s).close());
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    ASSERT_TRUE(session.startExchangeLog(dir.file("x.log"), false));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 29s);
    expectDated(session.getErrorText(), "NOREPLY", "127\\.0\\.0\\.1");
    EXPECT_EQ(session.getResponseText(), PLX::kExchangeTimedOutText);
    // A time-out is logged as a sentence, while getResponseText() returns the constant checked
    // above.
    EXPECT_EQ(dir.read("x.log"), "\n<ZEB_LOG>\n" + requestRecord("<R/>") +
                                     responseRecord("PLX API call response timed out"));
}

// An HTML page (with a "Status=" so that the reader runs) of the given size.
std::string htmlPage(std::size_t size, const std::string& tail = "") {
    // The size must be at least that of head, tail and end, or the unsigned subtraction wraps
    // round. For 499 bytes without a tail it gives 499 - 30 - 18 = 451 times "x".
    const std::string head = "<HTML><BODY Status=\"Error\"><P>";
    const std::string end = tail + "</P></BODY></HTML>";
    return head + std::string(size - head.size() - end.size(), 'x') + end;
}

// The rows lie around the limit: 499 and 500 bytes are shown whole, 501 is cut to 500. The dots
// are added behind the finished message and are not part of its argument, and the stored response
// keeps the whole page.
TEST_F(HTTPSessionTest, HtmlPageShowsAtMostItsFirst500Bytes) {
    struct HtmlCase {
        std::string page;
        std::string preview;  // what message 331 is given
        bool dots;            // "..." follows
    };
    const std::string p499 = htmlPage(499);
    const std::string p500 = htmlPage(500);
    const std::string p501 = htmlPage(501);
    const std::string p2000 = htmlPage(2000);
    // A two-byte character across the 500-byte boundary is left out whole.
    const std::string split =
        htmlPage(499).substr(0, 480) + std::string(19, 'y') + "\xc3\xa9" + "</P></BODY></HTML>";
    // 480 + 19 + 2 + 18 bytes. The two-byte character fills positions 499 and 500 counted from 0,
    // so a cut after 500 bytes would keep half of it; the preview must end after 499.
    ASSERT_EQ(split.size(), 519u);
    const std::vector<HtmlCase> cases = {
        {p499, p499, false},
        {p500, p500, false},
        {p501, p501.substr(0, 500), true},
        {p2000, p2000.substr(0, 500), true},
        {split, split.substr(0, 499), true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LoopbackServer server(reply(httpOk(cases[i].page)));
        HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
        EXPECT_FALSE(session.executeRequest(u"<R/>")) << "case " << i;
        EXPECT_EQ(session.getErrorText(),
                  "HTML[" + cases[i].preview + "]" + (cases[i].dots ? "..." : ""))
            << "case " << i;
        EXPECT_EQ(session.getResponseText(), cases[i].page) << "case " << i;
    }
}

// No "Status=" occurs in this page, so recognising it cannot depend on a status being found, as it
// could with the pages built by htmlPage.
TEST_F(HTTPSessionTest, HtmlPageWithoutStatusIsRecognised) {
    const std::string page = "<HTML><BODY>Not found</BODY></HTML>";
    LoopbackServer server(reply(httpOk(page)));
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    EXPECT_EQ(session.getErrorText(), "HTML[" + page + "]");
    EXPECT_EQ(session.getResponseText(), page);
}

TEST_F(HTTPSessionTest, RefusalCodesAndPaths) {
    // Accepted leaves the error text empty, Refused gives message 377 and PasswordRefused message
    // 381. In all three cases the reply itself is stored.
    enum class Outcome { Accepted, Refused, PasswordRefused };
    struct RefusalCase {
        std::string reply;
        Outcome outcome;
    };
    // Codes 1201, 1300, 1314 and 29001 to 29003 refuse when they stand on the Response element.
    // 1314 becomes a password refusal when the message contains "password" in lower case. A blank
    // before the digits and letters behind them are ignored. 4294968497 is 2^32 + 1201 and must be
    // accepted, so the number may not wrap round to 1201 in 32 bits.
    const std::vector<RefusalCase> cases = {
        {refusal("1314", "Invalid password"), Outcome::PasswordRefused},
        {refusal("1314", "Invalid Password"), Outcome::Refused},
        {refusal("1314", "password expired"), Outcome::PasswordRefused},
        {refusal("1314", "Wrong user"), Outcome::Refused},
        {refusal("1314", ""), Outcome::Refused},
        {refusal("1201", "Invalid password"), Outcome::Refused},
        {refusal("1300", "Session expired"), Outcome::Refused},
        {refusal("29001", "x"), Outcome::Refused},
        {refusal("29002", "x"), Outcome::Refused},
        {refusal("29003", "x"), Outcome::Refused},
        {refusal(" 1314", "Invalid password"), Outcome::PasswordRefused},
        {refusal("1300abc", "x"), Outcome::Refused},
        {refusal("29004", "x"), Outcome::Accepted},
        {refusal("1315", "x"), Outcome::Accepted},
        {refusal("abc", "x"), Outcome::Accepted},
        {refusal("4294968497", "x"), Outcome::Accepted},
        // deeper paths do not refuse
        {"<Talvex_PLX><Response Status=\"Error\"><Error ErrorCode=\"1314\" "
         "Message=\"Invalid password\"/></Response></Talvex_PLX>",
         Outcome::Accepted},
        {"<Talvex_PLX><Response Status=\"Error\"><DetailErrors><Error ErrorCode=\"1300\"/>"
         "</DetailErrors></Response></Talvex_PLX>",
         Outcome::Accepted},
        // only the first failed response counts
        {"<Talvex_PLX><Response Status=\"Error\" ErrorCode=\"500\"/>"
         "<Response Status=\"Error\" ErrorCode=\"1314\" Message=\"Invalid password\"/>"
         "</Talvex_PLX>",
         Outcome::Accepted},
        {"<Talvex_PLX><Response Status=\"Success\"/>"
         "<Response Status=\"Error\" ErrorCode=\"1201\"/></Talvex_PLX>",
         Outcome::Refused},
        {kSuccess, Outcome::Accepted},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LoopbackServer server(reply(httpOk(cases[i].reply)));
        HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
        const bool ok = session.executeRequest(u"<R/>");
        EXPECT_EQ(session.getResponseText(), cases[i].reply) << "case " << i;
        switch (cases[i].outcome) {
            case Outcome::Accepted:
                EXPECT_TRUE(ok) << "case " << i;
                EXPECT_EQ(session.getErrorText(), "") << "case " << i;
                break;
            case Outcome::Refused:
                EXPECT_FALSE(ok) << "case " << i;
                expectDated(session.getErrorText(), "REFUSED");
                break;
            case Outcome::PasswordRefused:
                EXPECT_FALSE(ok) << "case " << i;
                expectDated(session.getErrorText(), "PASSWORD");
                break;
        }
    }
}

TEST_F(HTTPSessionTest, PrologRemoval) {
    struct PrologCase {
        std::string reply;
        std::string stored;
        std::string failure;  // how the error text starts; empty: accepted
    };
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string kPage = "<HTML><BODY>Not found</BODY></HTML>";
    const std::string nul(1, '\0');
    // A refusal whose message holds an escaped "<?xml ...>".
    const std::string quoting = refusal("1300", "bad &lt;?xml version='1.0'?> in request");
    const std::vector<PrologCase> cases = {
        {decl + kSuccess, kSuccess, ""},
        {" \r\n" + decl + kSuccess, kSuccess, ""},
        {"\xEF\xBB\xBF" + decl + kSuccess, kSuccess, ""},
        {decl + "\n" + refusal("1300", "x"), "\n" + refusal("1300", "x"), "REFUSED"},
        // Ends right after the declaration's ">": kept, and there is no element.
        {decl, decl, "NOTAPI"},
        // A "?xml" further in is the reply's own text (and <a> is no API root).
        {"<a>text ?xml more</a>", "<a>text ?xml more</a>", "NOTAPI"},
        {"<Talvex_PLX>text ?xml more</Talvex_PLX>", "<Talvex_PLX>text ?xml more</Talvex_PLX>", ""},
        {quoting, quoting, "REFUSED"},
        {decl + quoting, quoting, "REFUSED"},
        {"?xml without any end", "?xml without any end", "NOTAPI"},
        {"no prolog <b>", "no prolog <b>", "NOTAPI"},
        // Not XML before the refusal: the reader stops before it records anything.
        {"?xml junk>" + refusal("1300", "x"), "?xml junk>" + refusal("1300", "x"), "NOTAPI"},
        // A zero byte before the end: not an API reply, the reply kept whole.
        {kSuccess + nul + "trailing", kSuccess + nul + "trailing", "NOTAPI"},
        {refusal("1300", "x") + nul + kSuccess, refusal("1300", "x") + nul + kSuccess, "NOTAPI"},
        {kPage + nul + "Status=\"Failed\"", kPage + nul + "Status=\"Failed\"", "NOTAPI"},
        {kSuccess + nul + " ", kSuccess + nul + " ", "NOTAPI"},
        // Zero bytes at the very end are a terminator: dropped, the rest judged as usual.
        {decl + kSuccess + nul, kSuccess, ""},
        {kSuccess + nul + nul + nul, kSuccess, ""},
        {refusal("1300", "x") + nul, refusal("1300", "x"), "REFUSED"},
        {nul, "", "NOTAPI"},
        // A failed status in the removed prolog: the rest is looked at on its own.
        {"<?xml Status=\"Failed\"?>" + kPage, kPage, "HTML"},
        {"<?xml Status=>" + kPage, kPage, "HTML"},
        {"<?xml Status=\"Failed\"?>" + refusal("1300", "x"), refusal("1300", "x"), "REFUSED"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LoopbackServer server(reply("HTTP/1.1 200 OK\r\n\r\n" + cases[i].reply));
        HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
        ASSERT_TRUE(session.startExchangeLog(dir.file("p" + std::to_string(i) + ".log"), false));
        EXPECT_EQ(session.executeRequest(u"<R/>", false), cases[i].failure.empty()) << "case " << i;
        EXPECT_EQ(session.getErrorText().substr(0, cases[i].failure.size()), cases[i].failure)
            << "case " << i << ": " << session.getErrorText();
        EXPECT_EQ(session.getResponseText(), cases[i].stored) << "case " << i;
        EXPECT_EQ(dir.read("p" + std::to_string(i) + ".log"),
                  "\n<ZEB_LOG>\n" + responseRecord(cases[i].stored))
            << "case " << i;
    }
}

// Replies that are no API reply, or that the reader cannot read whole, are not accepted; a
// refusal the reader recorded before it stopped is still judged as a refusal.
TEST_F(HTTPSessionTest, RepliesThatCannotBeReadAreNotAccepted) {
    struct JudgedCase {
        std::string reply;
        std::string failure;  // the error text's label; empty: accepted
    };
    const std::string pwRefusal =
        "<Talvex_PLX><Response Status = \"Failure\" ErrorCode=\"1314\" "
        "Message=\"Invalid password\"/>";
    const std::vector<JudgedCase> cases = {
        {pwRefusal + "</Talvex_PLX>", "PASSWORD"},
        {"<Talvex_PLX><Response Status\t=\n'Failure' ErrorCode='1300'/></Talvex_PLX>", "REFUSED"},
        {"<Talvex_PLX><Response Status = 'Success'/></Talvex_PLX>", ""},
        // Cut, not well-formed or with a document type before the refusal was recorded.
        {pwRefusal.substr(0, pwRefusal.size() - 10), "NOTAPI"},
        {"<Talvex_PLX><Response Status=\"Failure\" ErrorCode=\"1300\" <Bad/></Talvex_PLX>",
         "NOTAPI"},
        {"<!DOCTYPE Talvex_PLX>" + pwRefusal + "</Talvex_PLX>", "NOTAPI"},
        {"<Talvex_PLX><Response Status=\"Failure\"><Error ErrorCode=\"77\"/></Response>", "NOTAPI"},
        // Cut or broken after it.
        {pwRefusal, "PASSWORD"},
        {pwRefusal + "<Response></Talvex_PLX>", "PASSWORD"},
        {"<Talvex_PLX><Response Status=\"Failure\" ErrorCode=\"29001\"/>&bad;", "REFUSED"},
        // No element at all.
        {"", "NOTAPI"},
        {" \r\n\t ", "NOTAPI"},
        {"OK", "NOTAPI"},
        // An HTML page, with or without a status, lower-case or after a document type.
        {"<html><body>Proxy error</body></html>", "HTML"},
        {"<!DOCTYPE html>\n<html><body Status=\"x\">Portal</body></html>", "HTML"},
        {"<HTML><BODY Status=\"Error\">x</BODY></HTML>", "HTML"},
        // A UTF-16 reply: zero bytes.
        {std::string("<\0T\0a\0l\0v\0e\0x\0_\0P\0L\0X\0/\0>\0", 26), "NOTAPI"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LoopbackServer server(reply(httpOk(cases[i].reply)));
        HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
        EXPECT_EQ(session.executeRequest(u"<R/>"), cases[i].failure.empty()) << "case " << i;
        EXPECT_EQ(session.getResponseText(), cases[i].reply) << "case " << i;
        if (cases[i].failure == "NOTAPI") {
            expectDated(session.getErrorText(), "NOTAPI", "127\\.0\\.0\\.1");
        } else if (cases[i].failure == "HTML") {
            EXPECT_EQ(session.getErrorText(), "HTML[" + cases[i].reply + "]") << "case " << i;
        } else if (!cases[i].failure.empty()) {
            expectDated(session.getErrorText(), cases[i].failure);
        } else {
            EXPECT_EQ(session.getErrorText(), "") << "case " << i;
        }
    }
}

// Only an API reply is accepted: after its prolog a Talvex_PLX root (any prefix) that ends
// the reply. Each body is sent with a Content-Length and read to the close, over plain TCP
// and TLS (closed with close_notify and without it): the framing never changes the judgement.
TEST_F(HTTPSessionTest, OnlyWholeApiRepliesAreAccepted) {
    struct ShapeCase {
        std::string body;
        std::string failure;       // the error text's label; empty: accepted
        std::string cause;         // a part of the failure detail
        std::string stored = "-";  // the reply as kept, when not the body itself
    };
    const std::string nul(1, '\0');
    const std::string decl = "<?xml version=\"1.0\"?>";
    const std::string root = "<Talvex_PLX><Response Status=\"Success\"/>";
    const std::string refusalLast =
        "<Talvex_PLX><Response ErrorCode=\"1314\" Message=\"Invalid password\" "
        "Status=\"Failure\"/></Talvex_PLX>";
    const std::vector<ShapeCase> cases = {
        {kSuccess, "", ""},
        {decl + "\n<a:Talvex_PLX xmlns:a=\"urn:plx\"><a:Response Status=\"Success\"/>"
                "</a:Talvex_PLX>\r\n",
         "", "",
         "\n<a:Talvex_PLX xmlns:a=\"urn:plx\"><a:Response Status=\"Success\"/>"
         "</a:Talvex_PLX>\r\n"},
        {"\xEF\xBB\xBF<!-- c --><?pi x?>\n<Talvex_PLX PLXVersion=\"2\"/>\n", "", ""},
        {kSuccess + nul, "", "", kSuccess},
        {kSuccess + nul + nul, "", "", kSuccess},
        {refusalLast, "PASSWORD", "error 1314: Invalid password"},
        {refusalLast + nul, "PASSWORD", "error 1314", refusalLast},
        {root + nul + "<Response Status=\"Failure\" ErrorCode=\"1201\"/></Talvex_PLX>", "NOTAPI",
         "zero byte"},
        {"<Talvex_PLX><Response Status=\"Failure\" ErrorCode=\"1201\" "
         "Message=\"R&D account locked\"/></Talvex_PLX>",
         "NOTAPI", "can be read: not well-formed (invalid token)"},
        {"<Response Status=\"Failure\" ErrorCode=\"1201\"/>", "NOTAPI",
         "root element is <Response>, not <Talvex_PLX>"},
        {"<h1>502 Bad Gateway</h1>", "NOTAPI", "root element is <h1>"},
        {"<soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><soap:Fault>"
         "<faultcode>soap:Server</faultcode><faultstring>down</faultstring></soap:Fault>"
         "</soap:Body></soap:Envelope>",
         "NOTAPI", "root element is <soap:Envelope>"},
        {root, "NOTAPI", "does not end with the end of its root element <Talvex_PLX>"},
        {kSuccess + "<!-- more -->", "NOTAPI", "does not end with the end of its root"},
        {"<!DOCTYPE Talvex_PLX [<!ATTLIST Response Status CDATA \"Failure\" ErrorCode CDATA "
         "\"1201\">]><Talvex_PLX><Response/></Talvex_PLX>",
         "NOTAPI", "document type declarations are not allowed"},
        {"<html><body><h1>502 Bad Gateway</h1></body></html>", "HTML", "HTML page"},
    };
    plxtest::useTestCa();
    enum class Framing { Length, Close, CloseNotify };
    for (const LoopbackServer::Mode mode :
         {LoopbackServer::Mode::Plain, LoopbackServer::Mode::Tls}) {
        const bool tls = mode == LoopbackServer::Mode::Tls;
        for (const Framing framing : {Framing::Length, Framing::Close, Framing::CloseNotify}) {
            if (framing == Framing::CloseNotify && !tls) {
                continue;
            }
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const ShapeCase& c = cases[i];
                const std::string where = std::string(tls ? "TLS" : "plain") + " framing " +
                                          std::to_string(static_cast<int>(framing)) + " case " +
                                          std::to_string(i);
                Script script = Script().readRequest();
                if (framing == Framing::Length) {
                    script.send(httpOk(c.body)).close();
                } else {
                    script.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + c.body);
                    framing == Framing::Close ? script.close() : script.closeNotify();
                }
                LoopbackServer server(script, mode);
                const std::string address =
                    tls ? "https://localhost:" + std::to_string(server.port()) + "/plx"
                        : addressOf(server);
                HTTPSession session(address.c_str(), "u", "p", tls, false);
                EXPECT_EQ(session.executeRequest(u"<R/>"), c.failure.empty()) << where;
                EXPECT_EQ(session.getResponseText(), c.stored == "-" ? c.body : c.stored) << where;
                EXPECT_NE(session.getFailureDetail().find(c.cause), std::string::npos)
                    << where << ": " << session.getFailureDetail();
                if (c.failure == "NOTAPI") {
                    expectDated(session.getErrorText(), "NOTAPI", "(localhost|127\\.0\\.0\\.1)");
                } else if (c.failure == "HTML") {
                    EXPECT_EQ(session.getErrorText(), "HTML[" + c.body + "]") << where;
                } else if (!c.failure.empty()) {
                    expectDated(session.getErrorText(), c.failure);
                } else {
                    EXPECT_EQ(session.getErrorText(), "") << where;
                }
            }
        }
    }
}

TEST_F(HTTPSessionTest, ErrorTextClearedByTheNextSuccess) {
    LoopbackServer server(
        std::vector<Script>{reply(httpOk(refusal("1300", "x"))), reply(httpOk(kSuccess))});
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    EXPECT_NE(session.getErrorText(), "");
    EXPECT_TRUE(session.executeRequest(u"<R/>"));
    EXPECT_EQ(session.getErrorText(), "");
    EXPECT_EQ(session.getResponseText(), kSuccess);
}

TEST_F(HTTPSessionTest, EmptyReplyIsNotAnApiReplyAndLogged) {
    LoopbackServer server(reply(httpOk("")));
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    ASSERT_TRUE(session.startExchangeLog(dir.file("x.log"), false));
    EXPECT_FALSE(session.executeRequest(u"<R/>", false));
    expectDated(session.getErrorText(), "NOTAPI", "127\\.0\\.0\\.1");
    EXPECT_EQ(session.getFailureDetail(), "the reply is empty");
    EXPECT_EQ(dir.read("x.log"), "\n<ZEB_LOG>\n<ZEB_Response>\n\n</ZEB_Response>\n");
}

TEST_F(HTTPSessionTest, WorksOverHttps) {
    plxtest::useTestCa();
    LoopbackServer server(reply(httpOk(kSuccess)), LoopbackServer::Mode::Tls);
    const std::string address = "localhost:" + std::to_string(server.port());
    HTTPSession session(address.c_str(), "u", "p", true, false);
    EXPECT_EQ(platform::utf16ToUtf8(session.getServiceUrl()),
              "https://localhost:" + std::to_string(server.port()) + "/plx/XmlService");
    EXPECT_TRUE(session.executeRequest(u"<R/>")) << session.getErrorText();
    EXPECT_EQ(session.getResponseText(), kSuccess);
}

// ---------------------------------------------------------------------------------------
// Replies cut short

TEST_F(HTTPSessionTest, ReplyCutShortIsAFailedExchange) {
    // The first announces a chunk of hexadecimal 40, thus 64 bytes, and sends 40. The second sends
    // its chunk of 53 bytes whole but no size line after it, and the third declares 54 bytes and
    // sends 53. The last two carry a complete success document, so only the HTTP framing shows
    // that something is missing.
    const std::vector<std::string> cutReplies = {
        // closes in the middle of a chunk
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n<Talvex_PLX><Response "
        "Status=\"Success\"/>",
        // closes before the next size line
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
            [] {
                char size[16];
                std::snprintf(size, sizeof size, "%zx", kSuccess.size());
                return std::string(size);
            }() +
            "\r\n" + kSuccess + "\r\n",
        // closes before its declared length
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSuccess.size() + 1) + "\r\n\r\n" +
            kSuccess,
    };
    for (std::size_t i = 0; i < cutReplies.size(); ++i) {
        LoopbackServer server(std::vector<Script>{
            Script().readRequest().send(cutReplies[i]).close(), reply(httpOk(kSuccess))});
        HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
        const std::string log = "cut" + std::to_string(i) + ".log";
        ASSERT_TRUE(session.startExchangeLog(dir.file(log), false));
        EXPECT_FALSE(session.executeRequest(u"<R/>", false)) << "case " << i;
        expectDated(session.getErrorText(), "NOREPLY", "127\\.0\\.0\\.1");
        // The partial body is dropped; response text and log hold the failure text instead.
        EXPECT_EQ(session.getResponseText(), PLX::kExchangeFailedText) << "case " << i;
        // The session works for the next request.
        EXPECT_TRUE(session.executeRequest(u"<R/>", false)) << "case " << i;
        EXPECT_EQ(session.getResponseText(), kSuccess) << "case " << i;
        EXPECT_EQ(dir.read(log), "\n<ZEB_LOG>\n" + responseRecord(PLX::kExchangeFailedText) +
                                     responseRecord(kSuccess))
            << "case " << i;
    }
}

// A large reply is pre-checked while it is read, piece by piece: a failed status is found
// wherever the pieces cut it, with a declared length and with chunks, and what a reply that
// was not taken showed does not count for the next one.
TEST_F(HTTPSessionTest, APreCheckWhileTheReplyIsReadFindsAStatusCutByThePieces) {
    // Grows by 28 bytes at a time to 40012, enough to spread the reply over ten chunks and put the
    // failed status near the end. The filler's own statuses report success and must not count as
    // failed.
    std::string filler;
    while (filler.size() < 40000) {
        filler += "<Response Status=\"Success\"/>";
    }
    const std::string refused = "<Talvex_PLX>" + filler +
                                "<Response Status = \"Error\" ErrorCode=\"1201\" Message=\"x\"/>" +
                                "</Talvex_PLX>";
    // The blanks around the equals sign make this text unique in the reply, so the search finds
    // the failed status and not a filler element.
    const std::size_t status = refused.find("Status = \"Error\"");
    // Splits the body into chunks of 4096 bytes and ends with the zero chunk. The failed status
    // begins at offset 40034 and is 16 bytes long, inside the tenth chunk, which reaches from
    // 36864 to 40959 at most; so it can also be searched for as a whole in the chunked text.
    const auto chunked = [](const std::string& body) {
        std::string text;
        for (std::size_t at = 0; at < body.size(); at += 0x1000) {
            const std::string piece = body.substr(at, 0x1000);
            char size[16];
            std::snprintf(size, sizeof size, "%zx", piece.size());
            text += size + std::string("\r\n") + piece + "\r\n";
        }
        return text + "0\r\n\r\n";
    };
    const std::string lengthHead =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(refused.size()) + "\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string length = lengthHead + refused;
    const std::string chunks = chunkedHead + chunked(refused);
    // k runs from 0, just before the status, to 18, two bytes past its 16 characters, so the cut
    // falls in front of, inside and behind it.
    for (std::size_t k = 0; k <= 18; k += 2) {
        // The first piece ends k bytes into the failed status.
        const std::size_t lengthCut = lengthHead.size() + status + k;
        const std::size_t chunkCut = chunks.find("Status = \"Error\"") + k;
        for (const auto& [raw, cut] : {std::pair{length, lengthCut}, std::pair{chunks, chunkCut}}) {
            const std::string where =
                "cut " + std::to_string(k) + (raw == length ? " (Content-Length)" : " (chunked)");
            // The pause between the two sends gives the client time to read the first piece on its
            // own. Three exchanges follow one another on one session: a whole refusal, a refusal
            // cut after its status, and a short refusal.
            LoopbackServer server(std::vector<Script>{
                Script().readRequest().send(raw.substr(0, cut)).sleep(20ms).send(raw.substr(cut)),
                // The failed reply as far as past its status, then closed: not taken.
                Script().readRequest().send(raw.substr(0, cut + 40)).sleep(20ms).close(),
                reply(httpOk(refusal("1201", "y")))});
            HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
            EXPECT_FALSE(session.executeRequest(u"<R/>", false)) << where;
            EXPECT_EQ(session.getResponseText(), refused) << where;
            expectDated(session.getErrorText(), "REFUSED");
            // The failed status was in the part that did arrive, but the reply is incomplete, so
            // this counts as a failed exchange and not as a refusal.
            EXPECT_FALSE(session.executeRequest(u"<R/>", false)) << where;
            EXPECT_EQ(session.getResponseText(), PLX::kExchangeFailedText) << where;
            expectDated(session.getErrorText(), "NOREPLY", "127\\.0\\.0\\.1");
            // A short reply with its failed status before where the last look stopped.
            EXPECT_FALSE(session.executeRequest(u"<R/>", false)) << where;
            EXPECT_EQ(session.getResponseText(), refusal("1201", "y")) << where;
            expectDated(session.getErrorText(), "REFUSED");
        }
    }
}

// ---------------------------------------------------------------------------------------
// Logon mode

const std::string kLogonOk =
    "<Talvex_PLX><Response Status=\"Success\" Action=\"Logon\"/></Talvex_PLX>";
// The Action attributes differ so that a stored or logged reply shows which exchange it came from.
const std::string kLogoffOk =
    "<Talvex_PLX><Response Status=\"Success\" Action=\"Logoff\"/></Talvex_PLX>";

TEST_F(HTTPSessionTest, LogonModeLogsOnFirstThenSendsAndLogsOffOnce) {
    // The fourth reply is a spare: an unexpected extra request would be answered and then show in
    // the connection count.
    LoopbackServer server(std::vector<Script>{
        reply(httpOk(kLogonOk, "Set-Cookie: SID=s42; Path=/\r\n")),
        reply(httpOk(kSuccess)),
        reply(httpOk(kLogoffOk)),
        reply(httpOk(kSuccess)),
    });
    {
        // The quote, the ampersand and the less-than sign must arrive escaped in the logon
        // attributes, or the logon would not be well-formed XML.
        HTTPSession session(addressOf(server).c_str(), "us\"er", "p&w<d", false, true);
        // In logon mode the first call sends the logon in place of its request, so First is not
        // posted and the stored reply is the logon's. A caller who wants First carried out has to
        // send it again.
        EXPECT_TRUE(session.executeRequest(u"<First/>"));
        EXPECT_TRUE(session.isLogonDone());
        EXPECT_EQ(session.getResponseText(), kLogonOk);
        EXPECT_TRUE(session.executeRequest(u"<Second/>"));
        EXPECT_EQ(session.getResponseText(), kSuccess);
    }
    ASSERT_EQ(server.connectionCount(), 3u);
    const std::vector<std::string> received = server.received();
    const std::string logon = bodyOf(received[0]);
    EXPECT_NE(logon.find("Action=\"Logon\" UserName=\"us&quot;er\" Password=\"p&amp;w&lt;d\""),
              std::string::npos)
        << logon;
    EXPECT_EQ(logon.find("<First/>"), std::string::npos) << logon;
    EXPECT_EQ(bodyOf(received[1]), kDeclaration + envelope("<Second/>"));
    EXPECT_NE(received[1].find("SID=s42"), std::string::npos) << received[1];
    EXPECT_EQ(bodyOf(received[2]), kDeclaration + kLogoffEnvelope);
}

// Both logons are refused with different codes. The second call logs on again instead of sending
// its request, because isLogonDone() is still false.
TEST_F(HTTPSessionTest, RefusedLogonIsJudgedAndRetried) {
    LoopbackServer server(std::vector<Script>{
        reply(httpOk(refusal("1314", "Invalid password"))),
        reply(httpOk(refusal("1300", "Locked"))),
        reply(httpOk(kLogoffOk)),
        reply(httpOk(kSuccess)),
    });
    {
        HTTPSession session(addressOf(server).c_str(), "u", "p", false, true);
        EXPECT_FALSE(session.executeRequest(u"<First/>"));
        expectDated(session.getErrorText(), "PASSWORD");
        EXPECT_FALSE(session.isLogonDone());
        EXPECT_FALSE(session.executeRequest(u"<Second/>"));
        expectDated(session.getErrorText(), "REFUSED");
        EXPECT_FALSE(session.isLogonDone());
    }
    // Two logons; no logoff request of the session's own; the protocol session, still marked
    // logged on, sends its logoff message once.
    ASSERT_EQ(server.connectionCount(), 3u);
    const std::vector<std::string> received = server.received();
    EXPECT_NE(bodyOf(received[0]).find("Action=\"Logon\""), std::string::npos);
    EXPECT_NE(bodyOf(received[1]).find("Action=\"Logon\""), std::string::npos);
    // Capitals would mean the session's own logoff request, mixed case is the protocol session's
    // message. After refused logons it is the second that has to appear.
    EXPECT_EQ(bodyOf(received[2]).find("ACTION='LOGOFF'"), std::string::npos) << received[2];
    EXPECT_NE(bodyOf(received[2]).find("Action=\"Logoff\""), std::string::npos) << received[2];
}

// A logon whose reply is not accepted, for whatever reason, never marks the session logged
// on: the next request logs on again.
TEST_F(HTTPSessionTest, LogonNotAcceptedNeverMarksTheSessionLoggedOn) {
    // Some of these replies hold a Response element or even a whole logon success, yet none may
    // count. The third has a zero byte in front of a complete success; the length 13 keeps that
    // byte in the string.
    const std::vector<std::string> replies = {
        "<html><body>Proxy login required</body></html>",
        "",
        std::string("<Talvex_PLX>\0", 13) + kLogonOk,
        "<Talvex_PLX><Response Status=\"Failure\" ErrorCode=\"1300\"",
        "<!DOCTYPE x><Talvex_PLX><Response Status=\"Failure\" ErrorCode=\"1300\"/></Talvex_PLX>",
    };
    for (std::size_t i = 0; i < replies.size(); ++i) {
        LoopbackServer server(std::vector<Script>{reply(httpOk(replies[i])),
                                                  reply(httpOk(kLogonOk)), reply(httpOk(kLogoffOk)),
                                                  reply(httpOk(kSuccess))});
        {
            HTTPSession session(addressOf(server).c_str(), "u", "p", false, true);
            EXPECT_FALSE(session.executeRequest(u"<First/>")) << "case " << i;
            EXPECT_FALSE(session.isLogonDone()) << "case " << i;
            EXPECT_TRUE(session.executeRequest(u"<Second/>")) << "case " << i;
            EXPECT_TRUE(session.isLogonDone()) << "case " << i;
        }
        const std::vector<std::string> received = server.received();
        ASSERT_EQ(received.size(), 3u) << "case " << i;
        EXPECT_NE(bodyOf(received[0]).find("Action=\"Logon\""), std::string::npos) << "case " << i;
        EXPECT_NE(bodyOf(received[1]).find("Action=\"Logon\""), std::string::npos) << "case " << i;
        EXPECT_NE(bodyOf(received[2]).find("ACTION='LOGOFF'"), std::string::npos) << "case " << i;
    }
}

// A logon is accepted only when its reply holds no failed response at all, whatever the
// order of the attributes, the error code and where it sits; a refused one is judged by the
// password rule and the next request logs on again.
TEST_F(HTTPSessionTest, LogonWithAnyFailedResponseIsRefused) {
    struct LogonCase {
        std::string reply;
        std::string failure;  // PASSWORD or REFUSED
        std::string cause;
    };
    const std::vector<LogonCase> cases = {
        {"<Talvex_PLX><Response Status=\"Failure\" ErrorCode=\"1314\" "
         "Message=\"Invalid password\"/></Talvex_PLX>",
         "PASSWORD", "refused the request with error 1314: Invalid password"},
        {"<Talvex_PLX><Response ErrorCode=\"1314\" Message=\"Invalid password\" "
         "Status=\"Failure\"/></Talvex_PLX>",
         "PASSWORD", "refused the request with error 1314: Invalid password"},
        {"<Talvex_PLX><Response Message=\"Invalid password\" Status=\"Failure\" "
         "ErrorCode=\"1314\"/></Talvex_PLX>",
         "PASSWORD", "error 1314"},
        {"<Talvex_PLX><Response Status=\"Failure\"><Error ErrorCode=\"1314\" "
         "Message=\"Invalid password\"/></Response></Talvex_PLX>",
         "PASSWORD", "refused the logon with error 1314: Invalid password"},
        {"<Talvex_PLX><Response Status=\"Failure\" ErrorCode=\"1315\" "
         "Message=\"Account locked\"/></Talvex_PLX>",
         "REFUSED", "refused the logon with error 1315: Account locked"},
        {"<Talvex_PLX><Response Status=\"Failure\"/></Talvex_PLX>", "REFUSED",
         "refused the logon (a response with a failed status)"},
        {"<Talvex_PLX><Response Status=\"Success\"/><Response Status=\"Error\"><DetailErrors>"
         "<Error ErrorCode=\"77\"/></DetailErrors></Response></Talvex_PLX>",
         "REFUSED", "refused the logon"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LoopbackServer server(std::vector<Script>{
            reply(httpOk(cases[i].reply)), reply(httpOk(kLogonOk)), reply(httpOk(kSuccess))});
        {
            HTTPSession session(addressOf(server).c_str(), "u", "p", false, true);
            EXPECT_FALSE(session.executeRequest(u"<First/>")) << "case " << i;
            expectDated(session.getErrorText(), cases[i].failure);
            EXPECT_NE(session.getFailureDetail().find(cases[i].cause), std::string::npos)
                << "case " << i << ": " << session.getFailureDetail();
            EXPECT_FALSE(session.isLogonDone()) << "case " << i;
            EXPECT_TRUE(session.executeRequest(u"<Second/>")) << "case " << i;
            EXPECT_TRUE(session.isLogonDone()) << "case " << i;
        }
        const std::vector<std::string> received = server.received();
        ASSERT_EQ(received.size(), 3u) << "case " << i;
        EXPECT_NE(bodyOf(received[0]).find("Action=\"Logon\""), std::string::npos) << "case " << i;
        EXPECT_NE(bodyOf(received[1]).find("Action=\"Logon\""), std::string::npos) << "case " << i;
        EXPECT_NE(bodyOf(received[2]).find("ACTION='LOGOFF'"), std::string::npos) << "case " << i;
    }
    // Outside logon mode the same replies keep the judgement of their first error alone.
    LoopbackServer server(reply(httpOk(cases[4].reply)));
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    EXPECT_TRUE(session.executeRequest(u"<R/>")) << session.getErrorText();
}

// A reply that is not an API reply is not a lost server: a logged-on session stays logged on
// and sends its next request as a request; only an exchange without a reply counts as one
// where the server may have ended the session.
TEST_F(HTTPSessionTest, ARepliedNonApiReplyKeepsTheSessionLoggedOn) {
    const std::string ampersand =
        "<Talvex_PLX><Response Status=\"Failure\" ErrorCode=\"1201\" "
        "Message=\"R&D account locked\"/></Talvex_PLX>";
    for (const std::string& body :
         {ampersand, std::string(), std::string("<h1>502 Bad Gateway</h1>")}) {
        LoopbackServer server(std::vector<Script>{reply(httpOk(kLogonOk)), reply(httpOk(body)),
                                                  reply(httpOk(kSuccess)),
                                                  reply(httpOk(kLogoffOk))});
        {
            HTTPSession session(addressOf(server).c_str(), "u", "p", false, true);
            ASSERT_TRUE(session.executeRequest(u"<Logon/>"));
            EXPECT_FALSE(session.executeRequest(u"<First/>")) << body;
            expectDated(session.getErrorText(), "NOTAPI", "127\\.0\\.0\\.1");
            EXPECT_EQ(session.getResponseText(), body);
            EXPECT_TRUE(session.isLogonDone()) << body;
            EXPECT_TRUE(session.executeRequest(u"<Second/>")) << body;
        }
        const std::vector<std::string> received = server.received();
        ASSERT_EQ(received.size(), 4u) << body;
        EXPECT_EQ(bodyOf(received[1]), kDeclaration + envelope("<First/>"));
        EXPECT_EQ(bodyOf(received[2]), kDeclaration + envelope("<Second/>"));
        EXPECT_EQ(bodyOf(received[3]), kDeclaration + kLogoffEnvelope);
    }
    // A logon answered by no API reply leaves the protocol session as its logon marked it:
    // destroyed, it sends its own logoff message (after no reply at all it sends none).
    LoopbackServer server(std::vector<Script>{reply(httpOk(ampersand)), reply(httpOk(kLogoffOk))});
    {
        HTTPSession session(addressOf(server).c_str(), "u", "p", false, true);
        EXPECT_FALSE(session.executeRequest(u"<Logon/>"));
        expectDated(session.getErrorText(), "NOTAPI", "127\\.0\\.0\\.1");
        EXPECT_FALSE(session.isLogonDone());
    }
    const std::vector<std::string> received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_NE(bodyOf(received[1]).find("Action=\"Logoff\""), std::string::npos) << received[1];
}

// A logon that got no reply leaves the protocol session marked logged off: destruction sends
// no logoff message.
TEST_F(HTTPSessionTest, LogonWithoutReplyLeavesNothingToLogOff) {
    LoopbackServer server(
        std::vector<Script>{Script().readRequest().close(), reply(httpOk(kSuccess))});
    {
        HTTPSession session(addressOf(server).c_str(), "u", "p", false, true);
        EXPECT_FALSE(session.executeRequest(u"<R/>"));
        expectDated(session.getErrorText(), "NOREPLY", "127\\.0\\.0\\.1");
        EXPECT_FALSE(session.isLogonDone());
    }
    // The one connection is the logon attempt; a logoff message would be the second. After a
    // refusal, which is a reply, that message is sent.
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(HTTPSessionTest, LogonModeWithoutRequestsSendsNothing) {
    LoopbackServer server(reply(httpOk(kSuccess)));
    {
        HTTPSession session(addressOf(server).c_str(), "u", "p", false, true);
        session.endSession();
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

// The explicit call comes first and the destructor repeats it. Logoff and end mark must not be
// doubled: two connections in all, and one closing line in the log.
TEST_F(HTTPSessionTest, EndSessionTwiceLogsOffAndClosesOnce) {
    LoopbackServer server(std::vector<Script>{reply(httpOk(kLogonOk)), reply(httpOk(kLogoffOk)),
                                              reply(httpOk(kSuccess))});
    const std::string log = dir.file("twice.log");
    {
        HTTPSession session(addressOf(server).c_str(), "u", "p", false, true);
        ASSERT_TRUE(session.startExchangeLog(log, false));
        EXPECT_TRUE(session.executeRequest(u"<A/>", false));
        session.endSession();
        EXPECT_FALSE(session.isLogonDone());
    }
    EXPECT_EQ(server.connectionCount(), 2u);
    EXPECT_EQ(dir.read("twice.log"),
              "\n<ZEB_LOG>\n" + responseRecord(kLogonOk) +
                  requestRecord("<REQUEST OBJECT='SYSTEM' ACTION='LOGOFF'/>") +
                  responseRecord(kLogoffOk) + "</ZEB_LOG>\n");
}

// ---------------------------------------------------------------------------------------
// Exchange log

TEST_F(HTTPSessionTest, ExchangeLogExactBytesAndStampedName) {
    const std::string reply2 = "<?xml version='1.0'?>" + kSuccess;
    LoopbackServer server(std::vector<Script>{
        reply(httpOk(kLogonOk)),
        reply(httpOk(reply2)),
        reply(httpOk(kLogoffOk)),
        reply(httpOk(kSuccess)),
    });
    const std::string log = dir.file("exchange.log");
    std::string before;
    std::string after;
    {
        HTTPSession session(addressOf(server).c_str(), "alice", "s3cret!", false, true);
        ASSERT_TRUE(session.startExchangeLog(log, true));
        EXPECT_TRUE(session.executeRequest(u"<A/>"));
        // The three characters need 2, 3 and 4 bytes in UTF-8, the last one being a surrogate pair
        // in UTF-16. Log and server must both hold c3 a9, e2 82 ac and f0 9f 98 80.
        EXPECT_TRUE(session.executeRequest(u"<B x='\u00e9\u20ac\U0001F600'/>"));
        // Until the session ends the log has its plain name; the stamp is added on closing.
        EXPECT_EQ(platform::fileExists(log), true);
        before = stampNow();
    }
    after = stampNow();
    EXPECT_FALSE(platform::fileExists(log));
    std::string stamped = dir.file("exchange" + before + ".log");
    if (!platform::fileExists(stamped)) {
        stamped = dir.file("exchange" + after + ".log");
    }
    ASSERT_TRUE(platform::fileExists(stamped)) << stamped;

    const std::string content = [&] {
        std::ifstream in(stamped, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The first record shows the caller's request A, although a logon was posted in its place. The
    // logon text with its password does not reach the log.
    EXPECT_EQ(content, "\n<ZEB_LOG>\n" + requestRecord("<A/>") + responseRecord(kLogonOk) +
                           requestRecord("<B x='\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80'/>") +
                           responseRecord(kSuccess) +
                           requestRecord("<REQUEST OBJECT='SYSTEM' ACTION='LOGOFF'/>") +
                           responseRecord(kLogoffOk) + "</ZEB_LOG>\n");
    EXPECT_EQ(content.find("s3cret"), std::string::npos);
    // The request record holds the bytes that were posted.
    ASSERT_EQ(server.connectionCount(), 3u);
    EXPECT_EQ(bodyOf(server.received()[1]),
              kDeclaration + envelope("<B x='\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80'/>"));
}

TEST_F(HTTPSessionTest, Utf8RequestIsPostedAndRecordedByteForByte) {
    const std::string request = "<B x='\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80'/>";
    LoopbackServer server(reply(httpOk(kSuccess)));
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    ASSERT_TRUE(session.startExchangeLog(dir.file("x.log"), false));
    EXPECT_TRUE(session.executeRequest(request));
    EXPECT_EQ(dir.read("x.log"),
              "\n<ZEB_LOG>\n" + requestRecord(request) + responseRecord(kSuccess));
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(bodyOf(server.received()[0]), kDeclaration + envelope(request));
}

// Names are matched without regard to case, with a namespace prefix or with New in front, as
// attributes and as elements. The mask has eight asterisks whatever the value's length, even for
// an empty one, so the log does not give the length away. PasswordHint is another name and stays.
TEST_F(HTTPSessionTest, PasswordsInRecordedRequestsAreMasked) {
    // A host that logs on by itself: the password goes to the server but not into the log.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<Request Object=\"System\" Action=\"Logon\" UserName=\"alice\" Password=\"s3cret!\"/>",
         "<Request Object=\"System\" Action=\"Logon\" UserName=\"alice\" "
         "Password=\"********\"/>"},
        {"<REQUEST PASSWORD = 's3cret!' NEWPASSWORD='n3w\"s3cret'/>",
         "<REQUEST PASSWORD = '********' NEWPASSWORD='********'/>"},
        {"<R password=\"\" x=\"1\"/>", "<R password=\"********\" x=\"1\"/>"},
        // A value without its closing quote is masked to the end of the envelope.
        {"<R Password=\"s3cret!", ""},
        // Not an attribute value: left as it is.
        {"<R Note=\"password\" Password/>", "<R Note=\"password\" Password/>"},
        // Element content.
        {"<Logon><UserName>alice</UserName><Password>s3cret!</Password></Logon>",
         "<Logon><UserName>alice</UserName><Password>********</Password></Logon>"},
        {"<NewPassword a='>'><![CDATA[x<y]]></NewPassword><PASSWORD>q</PASSWORD>",
         "<NewPassword a='>'>********</NewPassword><PASSWORD>********</PASSWORD>"},
        {"<x:password Password=\"a\">b</x:password>",
         "<x:password Password=\"********\">********</x:password>"},
        {"<Password/><Password></Password><PasswordHint>h</PasswordHint>",
         "<Password/><Password>********</Password><PasswordHint>h</PasswordHint>"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LoopbackServer server(reply(httpOk(kSuccess)));
        HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
        const std::string log = "m" + std::to_string(i) + ".log";
        ASSERT_TRUE(session.startExchangeLog(dir.file(log), false));
        EXPECT_TRUE(session.executeRequest(cases[i].first)) << "case " << i;
        // An empty second text marks the row with the open quote. There the mask swallows the rest
        // of the request and the envelope's end tag, so requestRecord() cannot build the
        // expectation.
        const std::string record =
            cases[i].second.empty()
                ? "<ZEB_Request><TALVEX_PLX VERSION='1.0'><R Password=\"********</ZEB_Request>\n"
                : requestRecord(cases[i].second);
        EXPECT_EQ(dir.read(log), "\n<ZEB_LOG>\n" + record + responseRecord(kSuccess))
            << "case " << i;
        ASSERT_EQ(server.received().size(), 1u) << "case " << i;
        // Masking concerns the recorded copy; the server must get the original password.
        EXPECT_EQ(bodyOf(server.received()[0]), kDeclaration + envelope(cases[i].first))
            << "case " << i;
    }
}

// The session's password, in each form a server may echo it, never shows in the error text,
// the failure detail, the trace or the exchange log; the reply the host reads stays as it
// came.
TEST_F(HTTPSessionTest, EchoedPasswordIsMaskedEverywhereButInTheReply) {
    const std::string password = "s3cr&t<pw";
    const std::string escaped = "s3cr&amp;t&lt;pw";
    const std::string encoded = "s3cr%26t%3Cpw";
    struct Case {
        const char* what;
        std::string response;
        std::string body;  // the reply the host reads; empty: none arrives
        bool accepted = false;
    };
    auto ok = [](const std::string& body) { return Case{"", httpOk(body), body}; };
    std::vector<Case> cases = {
        ok("<HTML><BODY>Wrong password " + password + "!</BODY></HTML>"),
        ok("<HTML><BODY>Wrong password " + escaped + "</BODY></HTML>"),
        ok("<HTML><BODY><a href='/retry?pw=" + encoded + "'>again</a></BODY></HTML>"),
        // A password that straddles the 500 bytes of the page shown.
        ok("<HTML><BODY>" + std::string(484, 'x') + password + "</BODY></HTML>"),
        {"", "HTTP/1.1 500 Bad password " + password + "\r\nContent-Length: 0\r\n\r\n", ""},
        // In the attribute escaped once (the reader gives the password) and twice (the
        // reader gives its escaped form).
        ok(refusal("1314", "Invalid password " + escaped)),
        ok(refusal("1314", "Invalid password s3cr&amp;amp;t&amp;lt;pw")),
        // Not a refusal: the reply reaches the host unchanged, its record in the log masked.
        {"", httpOk(refusal("4001", "Account locked for " + escaped + " at " + encoded)),
         refusal("4001", "Account locked for " + escaped + " at " + encoded), true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        LoopbackServer server(reply(cases[i].response));
        Steps steps;  // outlives the session, whose end may still log off
        HTTPSession session(addressOf(server).c_str(), "u", password.c_str(), false, false);
        session.setExchangeTrace(&steps);
        const std::string log = dir.file("masked" + std::to_string(i) + ".log");
        ASSERT_TRUE(session.startExchangeLog(log, false));
        EXPECT_EQ(session.executeRequest(u"<R/>"), cases[i].accepted);
        if (!cases[i].body.empty()) {
            EXPECT_EQ(session.getResponseText(), cases[i].body);
        }
        std::string shown = session.getErrorText() + "\n" + session.getFailureDetail() + "\n" +
                            session.getServerErrorCode() + "\n";
        session.endSession();
        for (const std::string& line : steps.lines) {
            shown += line + "\n";
        }
        shown += dir.read(log.substr(dir.path().size() + 1));
        for (const std::string& form : {password, escaped, encoded, std::string("s3cr")}) {
            EXPECT_FALSE(contains(shown, form)) << form << " in:\n" << shown;
        }
        EXPECT_TRUE(contains(shown, "********")) << shown;
    }
}

// A proxy that echoes the CONNECT request in its refusal: neither the Basic token nor the
// credentials in it show in the failure detail or the trace.
TEST_F(HTTPSessionTest, EchoedProxyCredentialsAreMasked) {
    const std::string token = "cHVzZXI6cHBhc3Mvd29yZA==";  // puser:ppass/word
    LoopbackServer proxy(
        reply("HTTP/1.1 403 Refused CONNECT 127.0.0.1:9 HTTP/1.1 "
              "Proxy-Authorization: Basic " +
              token + " for puser:ppass/word\r\nContent-Length: 0\r\n\r\n"));
    PLX::ConnectionSettings settings;
    std::string why;
    ASSERT_TRUE(settings.set(
        "proxy", "http://puser:ppass%2Fword@127.0.0.1:" + std::to_string(proxy.port()), &why))
        << why;
    Steps steps;
    HTTPSession session("https://127.0.0.1:9/plx", "u", "p", true, false, settings);
    session.setExchangeTrace(&steps);
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    ASSERT_EQ(proxy.received().size(), 1u);
    EXPECT_TRUE(contains(proxy.received()[0], "Proxy-Authorization: Basic " + token))
        << proxy.received()[0];
    std::string shown = session.getErrorText() + "\n" + session.getFailureDetail() + "\n";
    for (const std::string& line : steps.lines) {
        shown += line + "\n";
    }
    EXPECT_TRUE(contains(session.getFailureDetail(), "403")) << shown;
    for (const std::string& form :
         {token, std::string("ppass/word"), std::string("ppass%2Fword")}) {
        EXPECT_FALSE(contains(shown, form)) << form << " in:\n" << shown;
    }
    EXPECT_EQ(session.maskSecrets("Basic " + token), "Basic ********");
}

TEST_F(HTTPSessionTest, RecordRequestFalseWritesOnlyTheResponse) {
    LoopbackServer server(reply(httpOk(kSuccess)));
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    ASSERT_TRUE(session.startExchangeLog(dir.file("x.log"), false));
    EXPECT_TRUE(session.executeRequest(u"<Secret/>", false));
    EXPECT_EQ(dir.read("x.log"), "\n<ZEB_LOG>\n" + responseRecord(kSuccess));
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(bodyOf(server.received()[0]), kDeclaration + envelope("<Secret/>"));
}

// A rename was asked for, but without logon mode the log gets neither the end mark nor a stamped
// name, so it is read under its plain name.
TEST_F(HTTPSessionTest, SessionNotInLogonModeClosesTheLogWithoutMarker) {
    LoopbackServer server(reply(httpOk(kSuccess)));
    const std::string log = dir.file("plain.log");
    {
        HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
        ASSERT_TRUE(session.startExchangeLog(log, true));
        EXPECT_TRUE(session.executeRequest(u"<R/>", false));
    }
    EXPECT_EQ(dir.read("plain.log"), "\n<ZEB_LOG>\n" + responseRecord(kSuccess));
}

TEST_F(HTTPSessionTest, StampedNames) {
    // The stamp goes in front of the last dot of the file name. A dot in the folder does not
    // count, so "my.folder/exchange" gets its stamp at the end.
    struct StampCase {
        std::string name;    // relative to the test folder
        std::string prefix;  // stamped name = prefix + stamp + suffix
        std::string suffix;
    };
    std::filesystem::create_directory(dir.file("my.folder"));
    const std::vector<StampCase> cases = {
        {"exchange.log", "exchange", ".log"},
        {"exchange", "exchange", ""},
        {"a.b.txt", "a.b", ".txt"},
        {"my.folder/exchange", "my.folder/exchange", ""},
        {"my.folder/x.log", "my.folder/x", ".log"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string before;
        {
            // No request is made, so server1 is not contacted, and the log holds its two marks
            // alone.
            HTTPSession session("server1", "u", "p", false, true);
            ASSERT_TRUE(session.startExchangeLog(dir.file(cases[i].name), true)) << "case " << i;
            before = stampNow();
        }
        const std::string after = stampNow();
        EXPECT_FALSE(platform::fileExists(dir.file(cases[i].name))) << "case " << i;
        std::string stamped = cases[i].prefix + before + cases[i].suffix;
        if (!platform::fileExists(dir.file(stamped))) {
            stamped = cases[i].prefix + after + cases[i].suffix;
        }
        EXPECT_EQ(dir.read(stamped), "\n<ZEB_LOG>\n</ZEB_LOG>\n") << "case " << i << " " << stamped;
    }
}

// Logs of one name closed in the same minute each keep a file of their own; an existing
// file is never replaced, and no log stays under its plain name.
TEST_F(HTTPSessionTest, StampedRenameNeverReplacesAnExistingFile) {
    const std::string log = dir.file("keep.log");
    const std::string before = stampNow();
    // Occupies the first name, so the three sessions have to move on to -2, -3 and -4. The number
    // goes between stamp and suffix.
    dir.write("keep" + before + ".log", "earlier log");
    for (int i = 0; i < 3; ++i) {
        HTTPSession session("server1", "u", "p", false, true);
        ASSERT_TRUE(session.startExchangeLog(log, true));
    }
    if (stampNow() != before) {
        GTEST_SKIP() << "the minute changed while closing";
    }
    EXPECT_EQ(dir.read("keep" + before + ".log"), "earlier log");
    for (const char* n : {"-2", "-3", "-4"}) {
        EXPECT_EQ(dir.read("keep" + before + n + ".log"), "\n<ZEB_LOG>\n</ZEB_LOG>\n") << n;
    }
    EXPECT_FALSE(platform::fileExists(log));
}

// A log on a full file system: the requests go on as before, the session tells the host.
// A log that can no longer be written (files of the process limited to the size the log
// has, as on a full disk): the requests go on, the failure is reported.
TEST_F(HTTPSessionTest, LogWriteFailureIsReported) {
    LoopbackServer server(std::vector<Script>{reply(httpOk(kSuccess)), reply(httpOk(kSuccess))});
    HTTPSession session(addressOf(server).c_str(), "u", "p", false, false);
    ASSERT_TRUE(session.startExchangeLog(dir.file("full.log"), false));
    EXPECT_FALSE(session.hasLogWriteFailed());
    {
        plxtest::FileSizeLimit limit(dir.read("full.log").size());
        EXPECT_TRUE(session.executeRequest(u"<R/>"));
        EXPECT_EQ(session.getResponseText(), kSuccess);
        EXPECT_TRUE(session.hasLogWriteFailed());
        EXPECT_TRUE(session.executeRequest(u"<R/>"));
        EXPECT_TRUE(session.hasLogWriteFailed());
    }
    EXPECT_EQ(dir.read("full.log"), "\n<ZEB_LOG>\n");

    HTTPSession fine(addressOf(server).c_str(), "u", "p", false, false);
    ASSERT_TRUE(fine.startExchangeLog(dir.file("fine.log"), false));
    EXPECT_FALSE(fine.hasLogWriteFailed());
}

TEST_F(HTTPSessionTest, RenameOffKeepsTheName) {
    {
        HTTPSession session("server1", "u", "p", false, true);
        ASSERT_TRUE(session.startExchangeLog(dir.file("same.log"), false));
    }
    EXPECT_EQ(dir.read("same.log"), "\n<ZEB_LOG>\n</ZEB_LOG>\n");
}

TEST_F(HTTPSessionTest, ExchangeLogThatCannotBeOpenedStaysOff) {
    HTTPSession session(addressOf(plxtest::refusedPort()).c_str(), "u", "p", false, true);
    // The missing folder is not created. A failed start leaves the log off, and requests and
    // endSession() go on without it; the last check would also find a folder made later.
    EXPECT_FALSE(session.startExchangeLog(dir.file("missing/x.log"), true));
    EXPECT_FALSE(session.startExchangeLog("", true));
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    session.endSession();
    EXPECT_FALSE(platform::fileExists(dir.file("missing")));
}

// ---------------------------------------------------------------------------------------
// Memory log

TEST_F(HTTPSessionTest, MemoryLogWritesEveryTenthRequest) {
    ::setenv(MemoryLog::kVariable, "yes", 1);
    // The count runs on across sessions, so it must start afresh for the tenth request to be this
    // test's tenth.
    MemoryLog::resetRecordCountForTesting();
    // Failed requests are counted as well, so no server is needed.
    HTTPSession session(addressOf(plxtest::refusedPort()).c_str(), "u", "p", false, false);
    for (int i = 0; i < 9; ++i) {
        EXPECT_FALSE(session.executeRequest(u"<R/>"));
    }
    EXPECT_EQ(dir.read("XML_MEM.LOG"), "");
    EXPECT_FALSE(session.executeRequest(u"<R/>"));
    const std::string log = dir.read("XML_MEM.LOG");
    std::smatch m;
    // The match keeps iterators into the text, so the log has to be a named string and not a
    // temporary.
    ASSERT_TRUE(std::regex_match(
        log, m, std::regex("Record count 10  Application memory \\(MB\\) ([0-9]+)\n")))
        << log;
    const unsigned long mb = std::stoul(m[1].str());
    EXPECT_GT(mb, 0u);
    // A shift by 20 turns bytes into MiB. The memory is measured again here, and the 64 MB allow
    // for a drop since the record was written.
    EXPECT_LE(mb, (platform::residentSetBytes() >> 20) + 64);
}

TEST_F(HTTPSessionTest, MemoryLogCountIsSharedBySessions) {
    ::setenv(MemoryLog::kVariable, "1", 1);
    MemoryLog::resetRecordCountForTesting();
    const std::string address = addressOf(plxtest::refusedPort());
    // Both sessions are built before the first request, because building one empties the file.
    // Then 5 + 4 = 9 requests write nothing, and the tenth, on the second session, writes the
    // record.
    HTTPSession first(address.c_str(), "u", "p", false, false);
    HTTPSession second(address.c_str(), "u", "p", false, false);
    for (int i = 0; i < 5; ++i) {
        first.executeRequest(u"<R/>");
    }
    for (int i = 0; i < 4; ++i) {
        second.executeRequest(u"<R/>");
    }
    EXPECT_EQ(dir.read("XML_MEM.LOG"), "");
    second.executeRequest(u"<R/>");
    const std::string log = dir.read("XML_MEM.LOG");
    EXPECT_EQ(log.rfind("Record count 10  Application memory (MB) ", 0), 0u) << log;
    EXPECT_EQ(countOf(log, "\n"), "1") << log;
    EXPECT_EQ(MemoryLog::recordCount(), 10);
}

TEST_F(HTTPSessionTest, MemoryLogCountIsSafeAcrossThreads) {
    ::setenv(MemoryLog::kVariable, "1", 1);
    MemoryLog::resetRecordCountForTesting();
    const std::string address = addressOf(plxtest::refusedPort());
    // Each thread has a session of its own; the count and the file are what they share.
    auto run = [&] {
        HTTPSession session(address.c_str(), "u", "p", false, false);
        for (int i = 0; i < 50; ++i) {
            session.executeRequest(u"<R/>");
        }
    };
    std::thread a(run);
    std::thread b(run);
    a.join();
    b.join();
    EXPECT_EQ(MemoryLog::recordCount(), 100);
    // The second session emptied the file when it was built; every record written after that
    // is whole and counts are distinct multiples of ten.
    const std::string log = dir.read("XML_MEM.LOG");
    const std::regex line("Record count ([0-9]+)  Application memory \\(MB\\) [0-9]+\n");
    std::set<int> counts;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        const int c = std::stoi((*it)[1].str());
        EXPECT_EQ(c % 10, 0);
        EXPECT_TRUE(counts.insert(c).second) << c;
    }
    // As many line ends as complete records means that no record was torn or mixed with another.
    EXPECT_EQ(countOf(log, "\n"), std::to_string(counts.size())) << log;
    // One session makes 50 requests, so count 100 falls after both were built and its record
    // cannot have been emptied away.
    EXPECT_TRUE(counts.count(100)) << log;
}

TEST_F(HTTPSessionTest, NoMemoryLogWithoutTheVariable) {
    ::unsetenv(MemoryLog::kVariable);
    HTTPSession session(addressOf(plxtest::refusedPort()).c_str(), "u", "p", false, false);
    // Ten requests in a row pass a multiple of ten wherever the count stands, so a record would be
    // due if the log were on.
    for (int i = 0; i < 10; ++i) {
        session.executeRequest(u"<R/>");
    }
    EXPECT_FALSE(platform::fileExists(dir.file("XML_MEM.LOG")));
}

}  // namespace
