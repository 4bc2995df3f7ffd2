// The same round through every front end (HTTPSession in C++, the C API, the Python module and
// plx) against the same loopback peer: the kind of failure, the Python exception, plx's exit
// status and the failure text agree; so do a failed response in an accepted reply and the
// lines of the exchange trace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "capi/plxclient.h"
#include "session/HTTPSession.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPki.h"
#include "tests/support/ToolProcess.h"
#include "transport/FailureKind.h"
#include "transport/URLConnection.h"

using plxtest::LoopbackServer;
using plxtest::Script;

namespace {

// This reply also answers the logon in the trace test, so a successful status is enough there to
// open the session.
const std::string kSuccess = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";
// Sent by viaCpp itself. The C round logs on through plx_logon, and the Python script and plx are
// merely told to log on.
const std::string kLogonRequest = "<Request Object='System' Action='Logon'/>";
const std::string kRequest = "<Request Object='Customer' Action='Read'/>";

// An empty part is found at position 0, so the result is then true for whatever text is given. The
// table test therefore compares emptiness as well.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One round: a session on address (in logon mode: the logon first), then request.
struct Round {
    // Handed to the front ends as it stands, with or without a scheme, so the way an address is
    // read is part of what is compared.
    std::string address;
    bool logon = false;
    // Distinctive enough that the trace test can search plx's error output for it and expect no
    // hit.
    std::string password = "pw-S3cret";
    // Connection settings by name, as every front end takes them.
    std::vector<std::pair<std::string, std::string>> settings;
    bool trace = false;
};

// What a front end made of a round.
struct Outcome {
    // Stays empty after viaPlx, since plx shows the kind through its exit status.
    std::string kind;  // the kind's name
    // From plx this is the whole of stderr, trace lines included, so it can be searched for a
    // fragment but not compared as a whole.
    std::string text;  // the failure text
    // The C++ and C rounds ask the session, the Python round derives it from the exception class,
    // and viaPlx leaves it false.
    bool replyFailed = false;
    std::string code;
    std::string message;
    // Brought to one form for the four front ends: viaPlx takes off the program's prefix, so that
    // the vectors can be compared directly.
    std::vector<std::string> lines;  // the trace
    std::string exceptionClass;      // Python only
    std::string httpStatus;          // Python only: HTTPStatusError.status
    // The value -1 is none of the statuses the tests expect, so an Outcome that was not filled in
    // cannot pass for a finished plx run.
    int exitStatus = -1;             // plx only
};

// One collector for two interfaces: the C++ session calls step(), while the callback in viaC
// appends to the vector directly.
struct Lines : PLX::ExchangeTrace {
    void step(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

// Runs the round in an inner block. Kind, text and reply failure have to be read while the session
// lives, but the trace is complete only after its destructor has run, so the lines are copied
// after the block.
Outcome viaCpp(const Round& round) {
    Outcome out;
    Lines steps;  // outlives the session, whose end logs off
    {
        PLX::ConnectionSettings settings;
        for (const auto& [name, value] : round.settings) {
            // A setting that is refused fails the test under its name, and the round still goes on
            // with the others.
            EXPECT_TRUE(settings.set(name, value)) << name;
        }
        HTTPSession session(round.address.c_str(), "plx", round.password.c_str(), false,
                            round.logon, settings);
        if (round.trace) {
            // Attached before the first request, otherwise the logon would be absent from the
            // lines.
            session.setExchangeTrace(&steps);
        }
        // A logon counts when the exchange worked and the session also reports it done. If either
        // is false the request is not sent, so the kind and text read below are still those of the
        // failed logon, as the password-refused row expects.
        const bool loggedOn =
            !round.logon || (session.executeRequest(kLogonRequest) && session.isLogonDone());
        if (loggedOn) {
            session.executeRequest(kRequest);
        }
        out.kind = PLX::failureKindName(session.getFailureKind());
        out.text = session.getErrorText();
        out.replyFailed = session.getReplyFailure(out.code, out.message);
    }
    out.lines = steps.lines;
    return out;
}

// The same round through the C functions. Settings and trace are applied after the session is
// created and before anything is sent.
Outcome viaC(const Round& round) {
    Outcome out;
    Lines steps;
    plx_session* s = plx_session_create(round.address.c_str(), "plx", round.password.c_str(), 0,
                                        round.logon ? 1 : 0, nullptr);
    // The functions below need a session, so the round ends here. The empty kind of the returned
    // Outcome then fails the callers' comparisons too.
    if (s == nullptr) {
        ADD_FAILURE() << "no session";
        return out;
    }
    for (const auto& [name, value] : round.settings) {
        // Zero means accepted here, whereas plx_logon and plx_reply_failed answer yes with 1.
        EXPECT_EQ(plx_session_set(s, name.c_str(), value.c_str()), 0) << name;
    }
    if (round.trace) {
        // A lambda without captures converts to the plain function pointer a C interface takes.
        // The collector therefore travels as the user pointer, and steps has to stay alive until
        // the session is destroyed. Each line is copied into a std::string during the call.
        plx_set_trace(
            s,
            [](const char* line, void* user) { static_cast<Lines*>(user)->lines.push_back(line); },
            &steps);
    }
    // The request is skipped after a failed logon, as in viaCpp, so that the failure read below is
    // the logon's.
    if (!round.logon || plx_logon(s) == 1) {
        plx_execute(s, kRequest.c_str(), 1);
    }
    out.kind = plx_failure_kind_name(plx_failure_kind(s));
    out.text = plx_error_text(s);
    // Both pointers are turned into strings below whatever the call returns, so plx_reply_failed
    // has to set them to non-null text even when no response failed. The copies are made before
    // the session is destroyed.
    const char* code = nullptr;
    const char* message = nullptr;
    out.replyFailed = plx_reply_failed(s, &code, &message) == 1;
    out.code = code;
    out.message = message;
    plx_session_destroy(s);  // the logoff is traced too
    out.lines = steps.lines;
    return out;
}

// The interpreter's path is fixed when the tests are built. With an empty path the callers leave
// out the Python checks and still compare the other front ends.
bool pythonBuilt() {
    return std::string(PLX_PYTHON_EXECUTABLE).size() > 0;
}

// Runs the helper script in a child process and rebuilds the Outcome from the "name=value" lines
// it prints. Names that are not listed below are ignored.
Outcome viaPython(const Round& round) {
    Outcome out;
    // PYTHONPATH lets the child import the module under test, and the second variable keeps the
    // interpreter from writing bytecode files beside the sources.
    tooltest::EnvChanges env = {{"PYTHONPATH", std::string(PLX_PYTHONPATH)},
                                {"PYTHONDONTWRITEBYTECODE", std::string("1")}};
    if (std::string(PLX_PYTHON_PRELOAD).size() > 0) {
        // A sanitized build: the interpreter loads the sanitizer's runtime first.
        env["LD_PRELOAD"] = std::string(PLX_PYTHON_PRELOAD);
        // Leak checking is switched off for the interpreter process. A memory error aborts it,
        // which the check of the exit status below then reports.
        env["ASAN_OPTIONS"] = std::string("detect_leaks=0:abort_on_error=1");
    }
    // The script receives these by position, so the order here and in the script must change
    // together. The settings come last because their number varies.
    std::vector<std::string> argv = {
        PLX_PYTHON_EXECUTABLE, PLX_FRONT_ENDS_PY,       round.address,           "plx",
        round.password,        round.logon ? "1" : "0", round.trace ? "1" : "0", kRequest};
    for (const auto& [name, value] : round.settings) {
        argv.push_back(name + "=" + value);
    }
    const tooltest::RunResult r = tooltest::run(argv, env, "", std::chrono::seconds(60));
    // EXPECT is needed here: the ASSERT macros return without a value and do not compile in a
    // function that returns an Outcome.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    // The script prints one item per line, so a line break inside the failure text arrives as a
    // backslash and an n. For "a\nb" in that form the pair is found at 1 and replaced by one
    // character, and the search resumes at 2, behind the new line break.
    auto unescape = [](std::string text) {
        for (std::size_t p = text.find("\\n"); p != std::string::npos; p = text.find("\\n", p)) {
            text.replace(p, 2, "\n");
            ++p;
        }
        return text;
    };
    while (std::getline(lines, line)) {
        // Splitting at the first '=' keeps later ones in the value: "line=> cookie:
        // PLXSESSION=********" gives the name "line" and the rest unharmed. Without any '=', npos
        // + 1 wraps to 0, name and value are both the whole line, and it is skipped unless it
        // equals one of the names.
        const std::size_t eq = line.find('=');
        const std::string name = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (name == "kind") {
            out.kind = value;
        } else if (name == "class") {
            out.exceptionClass = value;
        } else if (name == "text") {
            out.text = unescape(value);
        } else if (name == "code") {
            out.code = value;
        } else if (name == "message") {
            out.message = value;
        } else if (name == "status") {
            out.httpStatus = value;
        } else if (name == "line") {
            out.lines.push_back(value);
        }
    }
    // Python reports a failed response by raising this class, so the flag follows from the class.
    // The other classes stand for failures of the exchange or refusals, and leave it false.
    out.replyFailed = out.exceptionClass == "ResponseError";
    return out;
}

// Runs the program itself. The request goes in through a file in dir, the password through the
// environment, and the result comes back as exit status and stderr. The kind, code and message
// fields stay empty.
Outcome viaPlx(const Round& round, plxtest::TempDir& dir) {
    Outcome out;
    dir.write("request.xml", kRequest);
    std::vector<std::string> argv = {tooltest::plxPath()};
    if (round.trace) {
        argv.push_back("-v");
    }
    if (round.logon) {
        argv.insert(argv.end(), {"--logon", "--user", "plx"});
    }
    for (const auto& [name, value] : round.settings) {
        // Name and value are joined in one argument, so a value is not taken for an option or for
        // the address: max-time with 1 becomes "--max-time=1".
        argv.push_back("--" + name + "=" + value);
    }
    argv.insert(argv.end(), {round.address, dir.file("request.xml")});
    const tooltest::RunResult r =
        tooltest::run(argv, {{"PLX_PASSWORD", round.password}}, "", std::chrono::seconds(60));
    out.exitStatus = r.exitStatus;
    out.text = r.err;
    // The trace's lines as plx shows them: "plx: * step", "plx: > head", "plx: < head".
    std::istringstream lines(r.err);
    std::string line;
    while (std::getline(lines, line)) {
        // Steps lose all seven characters of "plx: * ", while heads lose just the five of "plx: ",
        // so that "plx: > Host: a" becomes "> Host: a". That is the form in which the trace
        // interfaces deliver these lines.
        if (line.rfind("plx: * ", 0) == 0) {
            out.lines.push_back(line.substr(7));
        } else if (line.rfind("plx: > ", 0) == 0 || line.rfind("plx: < ", 0) == 0) {
            out.lines.push_back(line.substr(5));
        }
    }
    return out;
}

}  // namespace

// One row per kind of failure that loopback peers can produce for a program as well as for
// the test itself (not the kinds that need a stand-in resolver, or memory running out), end
// to end.
TEST(FrontEndsTest, EachKindOfFailureIsTheSameThroughEveryFrontEnd) {
    using Mode = LoopbackServer::Mode;
    // Supplies the certificate for the TLS rows, one that the client does not trust.
    const auto& pki = plxtest::TestPki::instance();
    // Both refusals carry the error code on the Response element itself. The next test puts the
    // code in an inner Error element instead, and there the reply counts as accepted.
    const std::string refusal =
        "<Talvex_PLX><Response Status=\"Failure\" ErrorCode=\"1201\" Message=\"Not logged "
        "on\"/></Talvex_PLX>";
    const std::string passwordRefusal =
        "<Talvex_PLX><Response Status=\"Failure\" ErrorCode=\"1314\" Message=\"Invalid "
        "password\"/></Talvex_PLX>";
    // Held for the whole table: other tests run beside this long one.
    const plxtest::RefusedPortHold refusedHold;
    // The port for the rows in which the server or the proxy has to refuse the connection.
    const std::string refusedPort = std::to_string(refusedHold.port());
    // Rows of different kinds share this fragment, so it cannot tell them apart. The kind and the
    // exit status do that.
    const std::string dead = "did not answer: the connection failed";
    using Settings = std::vector<std::pair<std::string, std::string>>;
    // The table fills these fields by position, so a new field belongs at the end with a default
    // value, as address has, or every row needs changing.
    struct Row {
        std::string kind;
        // With an empty list no peer is started. Such a row must give its own address, because the
        // loop otherwise asks the peer for its port.
        std::vector<Script> scripts;  // the server's (or, with proxy, the proxy's)
        Mode mode;
        bool https;  // an https:// address
        bool logon;
        bool proxy;  // the peer is a proxy in front of a server that is never reached
        Settings settings;
        std::string pythonClass;  // "" for no exception
        // Some kinds share a status, for example 28 for both time-outs and 56 for reply-cut and
        // read-failed.
        int plxExit;
        // An empty string also demands that the C++ and C failure texts be empty.
        std::string text;          // in the failure text of every front end ("" for none)
        std::string address = "";  // "" for the peer's
    };
    auto reply = [](const std::string& response) {
        return std::vector<Script>{plxtest::reply(response)};
    };
    auto ok = [&](const std::string& body) { return reply(plxtest::httpOk(body)); };
    // The peers and limits are chosen so that one cause applies per row. For wait-timeout the peer
    // is silent for 3 s against a limit of 1 s. For max-time it keeps sending in steps 200 ms
    // apart, so the total runs out and not a single wait. The reply-cut peer announces 100 bytes,
    // sends 3 and closes. The reply-too-large body has 5000 bytes against a limit of 1000.
    const std::vector<Row> rows = {
        {"none", ok(kSuccess), Mode::Plain, false, false, false, {}, "", 0, ""},
        {"address-unusable",
         {},
         Mode::Plain,
         false,
         false,
         false,
         {},
         "RequestError",
         2,
         dead,
         "127.0.0.1:1/a b"},
        {"connect",
         {},
         Mode::Plain,
         false,
         false,
         false,
         {},
         "ConnectError",
         7,
         dead,
         "127.0.0.1:" + refusedPort},
        {"wait-timeout",
         {Script().readRequest().sleep(std::chrono::seconds(3))},
         Mode::Plain,
         false,
         false,
         false,
         {{"timeout", "1"}},
         "Timeout",
         28,
         dead},
        {"max-time",
         {Script().readRequest().sendSlowly(plxtest::httpOk(kSuccess), 1,
                                            std::chrono::milliseconds(200))},
         Mode::Plain,
         false,
         false,
         false,
         {{"max-time", "1"}},
         "Timeout",
         28,
         dead},
        // A plain server where TLS is expected.
        {"tls-handshake",
         {Script().readBytes(5).send(plxtest::httpOk(kSuccess)).close()},
         Mode::Plain,
         true,
         false,
         false,
         {},
         "TLSError",
         35,
         "no secure (TLS) connection could be made"},
        {"certificate-not-trusted",
         ok(kSuccess),
         Mode::Tls,
         true,
         false,
         false,
         {},
         "CertificateError",
         60,
         "could not be trusted"},
        {"trust-file-unreadable",
         ok(kSuccess),
         Mode::Tls,
         true,
         false,
         false,
         {{"cacert", "/nonexistent/ca.pem"}},
         "CertificateError",
         77,
         "no secure connection to the server"},
        {"proxy-unreachable",
         {},
         Mode::Plain,
         false,
         false,
         false,
         {{"proxy", "http://127.0.0.1:" + refusedPort}},
         "ProxyError",
         5,
         "the proxy for the server",
         "127.0.0.1:9"},
        {"proxy-refused",
         reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
         Mode::Plain,
         true,
         false,
         true,
         {},
         "ProxyError",
         97,
         "the proxy refused the connection"},
        {"proxy-authentication",
         reply("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"),
         Mode::Plain,
         true,
         false,
         true,
         {},
         "ProxyError",
         97,
         "the proxy asked for a user name and password"},
        {"http-status",
         reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
         Mode::Plain,
         false,
         false,
         false,
         {},
         "HTTPStatusError",
         22,
         "answered with an HTTP error status"},
        {"reply-cut",
         {Script().readRequest().send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc").close()},
         Mode::Plain,
         false,
         false,
         false,
         {},
         "RequestError",
         56,
         dead},
        {"reply-too-large",
         ok(std::string(5000, 'x')),
         Mode::Plain,
         false,
         false,
         false,
         {{"max-reply-size", "1000"}},
         "RequestError",
         63,
         "larger than max-reply-size"},
        {"framing-fault",
         reply("HTTP/1.1 200.0 OK\r\n\r\n" + kSuccess),
         Mode::Plain,
         false,
         false,
         false,
         {},
         "NotAnAPIReply",
         8,
         "not with an HTTP response that can be read"},
        {"read-failed",
         {Script().readRequest().reset()},
         Mode::Plain,
         false,
         false,
         false,
         {},
         "RequestError",
         56,
         dead},
        {"not-an-api-reply",
         ok("<HTML><BODY>Service Unavailable</BODY></HTML>"),
         Mode::Plain,
         false,
         false,
         false,
         {},
         "NotAnAPIReply",
         8,
         "HTML page instead of an XML API reply"},
        {"refused-by-server",
         ok(refusal),
         Mode::Plain,
         false,
         false,
         false,
         {},
         "RefusedError",
         3,
         "the server refused the request"},
        {"password-refused",
         ok(passwordRefusal),
         Mode::Plain,
         false,
         true,
         false,
         {},
         "PasswordError",
         4,
         "the server refused the logon"},
    };
    plxtest::TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        // Lives for one row. The four front ends use the same peer in turn, so the row's script
        // has to give the same result on later connections as on the first.
        std::unique_ptr<LoopbackServer> peer;
        if (!row.scripts.empty()) {
            peer = std::make_unique<LoopbackServer>(row.scripts, row.mode, &pki.untrusted());
        }
        Round round;
        round.settings = row.settings;
        if (!row.address.empty()) {
            round.address = row.address;
        } else if (row.proxy) {
            // Nothing needs to listen on this address, as the proxy answers by itself. Both proxy
            // rows use https, for which a client first asks the proxy for a tunnel, and the answer
            // to that request is the failure under test.
            round.address = "localhost:9";
            round.settings.push_back({"proxy", "http://127.0.0.1:" + std::to_string(peer->port())});
        } else {
            round.address = (row.mode == Mode::Tls ? "localhost:" : "127.0.0.1:") +
                            std::to_string(peer->port());
        }
        if (row.https) {
            round.address = "https://" + round.address;
        }
        round.logon = row.logon;

        const Outcome cpp = viaCpp(round);
        EXPECT_EQ(cpp.kind, row.kind);
        EXPECT_TRUE(contains(cpp.text, row.text)) << cpp.text;
        // Needed for the "none" row, where the search for an empty fragment would succeed with an
        // unexpected failure text too.
        EXPECT_EQ(cpp.text.empty(), row.text.empty()) << cpp.text;

        const Outcome c = viaC(round);
        EXPECT_EQ(c.kind, row.kind);
        EXPECT_EQ(c.text.empty(), row.text.empty()) << c.text;
        EXPECT_TRUE(contains(c.text, row.text)) << c.text;

        if (pythonBuilt()) {
            const Outcome py = viaPython(round);
            EXPECT_EQ(py.kind, row.kind);
            EXPECT_EQ(py.exceptionClass, row.pythonClass);
            EXPECT_TRUE(contains(py.text, row.text)) << py.text;
            if (row.kind == "http-status") {
                EXPECT_EQ(py.httpStatus, "404");
            }
        }

        const Outcome plx = viaPlx(round, dir);
        // There is no check for emptiness here, because the text is all that plx wrote to stderr.
        EXPECT_EQ(plx.exitStatus, row.plxExit) << plx.text;
        EXPECT_TRUE(contains(plx.text, row.text)) << plx.text;
    }
}

// A failed response differs from a refusal: the exchange itself worked, so the kind is "none" and
// the failure text is empty, while the code and message come from the reply. Python shows it as an
// exception and plx as exit status 1.
TEST(FrontEndsTest, AFailedResponseInAnAcceptedReplyIsTheSameThroughEveryFrontEnd) {
    const std::string failed =
        "<Talvex_PLX><Response Status=\"Failure\"><Error ErrorCode=\"29004\" Message=\"Customer "
        "17 is locked\"/></Response></Talvex_PLX>";
    LoopbackServer peer(plxtest::reply(plxtest::httpOk(failed)));
    Round round;
    round.address = "127.0.0.1:" + std::to_string(peer.port());
    plxtest::TempDir dir;

    // Paired with a name so that one loop can check them all and a failure says which front end it
    // came from.
    std::vector<std::pair<std::string, Outcome>> fronts = {{"C++", viaCpp(round)},
                                                           {"C", viaC(round)}};
    if (pythonBuilt()) {
        fronts.emplace_back("Python", viaPython(round));
    }
    for (const auto& [front, out] : fronts) {
        SCOPED_TRACE(front);
        EXPECT_TRUE(out.replyFailed);
        EXPECT_EQ(out.code, "29004");
        EXPECT_EQ(out.message, "Customer 17 is locked");
        EXPECT_EQ(out.kind, "none") << "the reply was accepted";
        EXPECT_EQ(out.text, "");
    }
    // Checked apart from the others because an Outcome from plx has no code or message. They are
    // looked for in its stderr.
    const Outcome plx = viaPlx(round, dir);
    EXPECT_EQ(plx.exitStatus, 1) << plx.text;
    EXPECT_TRUE(contains(plx.text, "the server reported error 29004: Customer 17 is locked"))
        << plx.text;

    // A reply without a failed response: no failure anywhere.
    LoopbackServer good(plxtest::reply(plxtest::httpOk(kSuccess)));
    round.address = "127.0.0.1:" + std::to_string(good.port());
    Outcome cpp = viaCpp(round);
    EXPECT_FALSE(cpp.replyFailed);
    EXPECT_EQ(cpp.code, "");
    Outcome c = viaC(round);
    EXPECT_FALSE(c.replyFailed);
    EXPECT_EQ(viaPlx(round, dir).exitStatus, 0);
}

// plx -v, a C host's trace callback and a Python logging handler get the same lines of a
// logon round (logon, request, logoff), with the cookie's value masked and no password.
TEST(FrontEndsTest, TheTraceOfALogonRoundIsTheSameThroughEveryFrontEnd) {
    const std::string cookieValue = "abc123cookievalue";
    LoopbackServer peer(plxtest::reply(
        plxtest::httpOk(kSuccess, "Set-Cookie: PLXSESSION=" + cookieValue + "; Path=/\r\n")));
    Round round;
    round.address = "127.0.0.1:" + std::to_string(peer.port());
    round.logon = true;
    round.trace = true;
    plxtest::TempDir dir;

    // plx goes first because its lines are the reference for the others. The ASSERT ends the test
    // if the round failed, since comparing the lines of a broken round would say nothing.
    const Outcome plx = viaPlx(round, dir);
    ASSERT_EQ(plx.exitStatus, 0) << plx.text;
    const std::vector<std::string>& lines = plx.lines;
    // Counts lines that are equal as a whole, so a line with an unmasked value or extra text is
    // not counted.
    auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (const std::string& l : lines) {
            n += l == line ? 1 : 0;
        }
        return n;
    };
    // Three exchanges: logon, request and logoff.
    EXPECT_EQ(count("> POST /plx/XmlService HTTP/1.1"), 3u) << plx.text;
    EXPECT_EQ(count("< HTTP/1.1 200 OK"), 3u) << plx.text;
    // The peer sets the cookie in all three replies. The mask hides the value and leaves the name
    // and the attributes readable.
    EXPECT_EQ(count("< Set-Cookie: PLXSESSION=********; Path=/"), 3u) << plx.text;
    // The logon carries no cookie; the request and the logoff carry the session's.
    EXPECT_EQ(count("> cookie: PLXSESSION=********"), 2u) << plx.text;
    EXPECT_EQ(count("> Host: " + round.address), 3u) << plx.text;
    // Searched in all of stderr, which also covers output that is not a trace line.
    EXPECT_FALSE(contains(plx.text, cookieValue)) << plx.text;
    EXPECT_FALSE(contains(plx.text, round.password)) << plx.text;

    // Compares number, order and content. This works because the rounds share one peer, and with
    // it the port in the Host line, and it would stop working if a trace line held something that
    // varies, such as a time.
    EXPECT_EQ(viaC(round).lines, lines);
    EXPECT_EQ(viaCpp(round).lines, lines);
    if (pythonBuilt()) {
        EXPECT_EQ(viaPython(round).lines, lines);
    }
}
