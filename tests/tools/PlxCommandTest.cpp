// plx against plx-mock-server, over HTTP and HTTPS: logon, requests, refusals, replies that
// misbehave, the exchange log and the exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/FileSizeLimit.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPki.h"
#include "tests/support/Tinyproxy.h"
#include "tests/support/ToolProcess.h"

using tooltest::EnvChanges;
using tooltest::MockServer;
using tooltest::RunResult;

namespace {

// The mock server accepts this password, as the logons that send it are expected to exit with 0.
// Tests also search the exchange log and standard error for this exact text to prove it is masked,
// so it must stay a string that ordinary output does not contain.
const std::string kPassword = "s3cret!";

// plx's exit statuses by the kind of failure (see its man page).
constexpr int kRefused = 3;
// Kept apart from kRefused: 4 means the logon itself was turned down, while 3 means a request was
// turned down, for example one sent without a session.
constexpr int kPasswordRefused = 4;
// An HTML page where an XML reply was due ends with this status, although the HTTP exchange itself
// succeeded.
constexpr int kNotAnApiReply = 8;
constexpr int kTimedOut = 28;
constexpr int kConnect = 7;
constexpr int kReplyCut = 56;
// Differs from kTrustFile in where it fails: 60 is for a server whose certificate does not lead to
// a trusted CA, 77 for trusted CAs that could not be read in the first place.
constexpr int kNotTrusted = 60;
constexpr int kTrustFile = 77;
constexpr int kProxyRefused = 97;

// GoogleTest builds a new fixture object for each test, so request files, logs and FIFOs made in
// dir by one test are not seen by another, and names such as ok.xml can be used again freely.
class PlxCommandTest : public ::testing::Test {
  protected:
    plxtest::TempDir dir;

    // Writes the text byte for byte and returns the full path, ready to go on plx's command line.
    // Tests also use it for files that are no requests, such as password files with broken
    // content.
    std::string request(const std::string& name, const std::string& text) {
        dir.write(name, text);
        return dir.file(name);
    }

    // Puts the path of plx in front of the arguments and waits at most 90 seconds. That limit has
    // to stay well above plx's own 30-second time-out, or the test of the slow reply would see the
    // helper's limit instead of plx's exit status 28.
    RunResult plx(const std::vector<std::string>& args, const EnvChanges& env = {},
                  const std::string& input = "") {
        std::vector<std::string> argv = {tooltest::plxPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return tooltest::run(argv, env, input, std::chrono::seconds(90));
    }

    // Passes the password through the environment, since plx takes none on its command line. The
    // map returned can be extended by the caller, as the HTTPS tests do with the trust variables.
    static EnvChanges withPassword(const std::string& password = kPassword) {
        return {{"PLX_PASSWORD", password}};
    }

    // A logon run over plain HTTP or HTTPS: the mock server's arguments, plx's flags and its
    // environment (the password; for HTTPS the test CA as the only trusted one).
    struct LogonRun {
        std::vector<std::string> serverArgs;
        std::vector<std::string> flags;
        EnvChanges env;
    };
    // Builds matching settings for both ends, so that one test body can run over HTTP and HTTPS.
    // The server address is left out: callers start MockServer with serverArgs first, then append
    // hostPort() and the request files to flags.
    static LogonRun logonRun(bool tls) {
        LogonRun run{{}, {"--logon", "--user", "plx"}, withPassword()};
        if (tls) {
            const auto& pki = plxtest::TestPki::instance();
            run.serverArgs = {"--tls-cert", pki.server().certFile, "--tls-key",
                              pki.server().keyFile};
            // OpenSSL looks for its default CAs in both a file and a folder. Both variables are
            // set, because with one of them left alone the system's own CAs could still be
            // accepted.
            run.env["SSL_CERT_FILE"] = pki.caFile();
            run.env["SSL_CERT_DIR"] = pki.folder();
            // hostPort() carries no scheme, so this flag is what makes plx speak TLS to the
            // server.
            run.flags.push_back("--https");
        }
        return run;
    }
};

// A plain substring search. An empty part is found in any text, so a test that demands no output
// must compare the whole text instead.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// Follows one complete run from three sides: what plx printed, what its exchange log holds, and
// what the server says it received. The order logon, request, logoff is shown by the server
// accepting the request and then ending the session.
TEST_F(PlxCommandTest, LogonRequestAndLogoffOverHttpWithTheExchangeLog) {
    MockServer server;
    ASSERT_TRUE(server.started());
    std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>\n");
    std::string log = dir.file("exchange.log");
    RunResult r =
        plx({"--logon", "--user", "plx", "--log", log, server.hostPort(), ok}, withPassword());
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(
        contains(r.out, "<Response Status=\"Success\" Object=\"Customer\" Action=\"Read\"/>"))
        << r.out;
    // Without -v a successful run has nothing to say on standard error, so the whole text is
    // compared and not searched.
    EXPECT_EQ(r.err, "");

    std::string text = dir.read("exchange.log");
    // rfind with start position 0 can match at the very beginning and nowhere else, which makes it
    // a prefix test. The same idiom is used throughout these tests.
    EXPECT_EQ(text.rfind("\n<ZEB_LOG>\n", 0), 0u) << text;
    EXPECT_TRUE(contains(text, "Password=\"********\"")) << text;
    EXPECT_FALSE(contains(text, kPassword)) << "the password reached the log: " << text;
    // The request file ends in a line break after "/>", yet here the closing TALVEX_PLX tag
    // follows at once: the break is dropped when the request is wrapped. The single quotes of the
    // file are kept as they were.
    EXPECT_TRUE(contains(text,
                         "<ZEB_Request><TALVEX_PLX VERSION='1.0'><Request "
                         "Object='Customer' Action='Read'/></TALVEX_PLX></ZEB_Request>"))
        << text;
    EXPECT_TRUE(contains(text, "Action=\"Logon\"/>")) << "the logon reply is logged: " << text;
    EXPECT_TRUE(contains(text, "ACTION='LOGOFF'")) << text;
    // The closing tag with its line break is 11 characters long, so it must be found at size minus
    // 11. Any text logged after the logoff, or a log left unclosed, moves or removes it and fails
    // the check.
    size_t end = text.rfind("</ZEB_LOG>\n");
    EXPECT_EQ(end, text.size() - std::string("</ZEB_LOG>\n").size()) << text;

    // The server is stopped before its output is read, so that a line it still has to write is not
    // missed.
    server.stop(SIGTERM);
    std::string serverLog = server.errorOutput();
    EXPECT_TRUE(contains(serverLog, "System/Logon user plx accepted")) << serverLog;
    EXPECT_TRUE(contains(serverLog, "Customer/Read succeeded")) << serverLog;
    EXPECT_TRUE(contains(serverLog, "SYSTEM/LOGOFF session ended")) << serverLog;
}

// A refused logon must stop the run: the request file is valid and would succeed in a session, so
// empty standard output and the missing Customer/Read in the server's log show that it was not
// sent.
TEST_F(PlxCommandTest, WrongPasswordEndsTheRunAfterTheLogon) {
    MockServer server;
    ASSERT_TRUE(server.started());
    std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    std::string log = dir.file("exchange.log");
    RunResult r = plx({"--logon", "--user", "plx", "--log", log, server.hostPort(), ok},
                      withPassword("not-the-password"));
    EXPECT_EQ(r.exitStatus, kPasswordRefused) << r.err;
    EXPECT_EQ(r.err.rfind("plx: logon to " + server.hostPort() + " as plx failed", 0), 0u) << r.err;
    // The failure text passes through more than one layer before it is printed. This check catches
    // the program name being put in front of it twice.
    EXPECT_FALSE(contains(r.err, "plx: plx:")) << r.err;
    EXPECT_TRUE(contains(r.err, "the server refused the logon")) << r.err;
    EXPECT_EQ(r.out, "") << "no request was sent";
    std::string text = dir.read("exchange.log");
    // Masking must not depend on the password being right, so the refused one is searched for as
    // well. The log still has to hold the server's reply with its error code.
    EXPECT_FALSE(contains(text, "not-the-password")) << text;
    EXPECT_TRUE(contains(text, "ErrorCode=\"1314\"")) << text;
    server.stop(SIGTERM);
    EXPECT_FALSE(contains(server.errorOutput(), "Customer/Read")) << server.errorOutput();
}

// With --logon the request files may be left out, which makes the run a check of the credentials.
// Without --logon the same command line is a usage error with status 2. The user name comes from
// PLX_USER here and not from --user.
TEST_F(PlxCommandTest, LogonWithoutRequestFilesOnlyLogsOnAndOff) {
    MockServer server;
    ASSERT_TRUE(server.started());
    RunResult r = plx({"-v", "--logon", server.hostPort()},
                      {{"PLX_PASSWORD", kPassword}, {"PLX_USER", "plx"}});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "plx: logged on to " + server.hostPort() + " as plx\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "plx: logged off\n")) << r.err;
    server.stop(SIGTERM);
    std::string log = server.errorOutput();
    EXPECT_TRUE(contains(log, "System/Logon user plx accepted")) << log;
    EXPECT_TRUE(contains(log, "SYSTEM/LOGOFF session ended")) << log;
}

// No --logon is given, so the request goes out without a session and the server turns it down.
// Such a refusal is told on standard error and leaves standard output empty, unlike the failure
// reply of the next test, which is printed as well.
TEST_F(PlxCommandTest, RequestWithoutSessionIsRefused) {
    MockServer server;
    ASSERT_TRUE(server.started());
    std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    RunResult r = plx({server.hostPort(), ok});
    EXPECT_EQ(r.exitStatus, kRefused);
    EXPECT_TRUE(contains(r.err, "ok.xml: On ")) << r.err;
    EXPECT_TRUE(contains(r.err, "the server refused the request")) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(PlxCommandTest, ReplyReportingAFailureGivesItsErrorAndStatus1) {
    MockServer server;
    ASSERT_TRUE(server.started());
    std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    // For the object FAIL the mock server answers with the ErrorCode and Message found in the
    // request, which is how 29004 and the text about customer 17 come back in the checks below.
    std::string fail = request("fail.xml",
                               "<Request Object='FAIL' Action='Save' ErrorCode='29004' "
                               "Message='Customer 17 is locked'/>");
    // The failing file goes first, so that the success of the second one proves the run carried
    // on. The status stays 1 although the last request succeeded.
    RunResult r = plx({"--logon", "--user", "plx", server.hostPort(), fail, ok}, withPassword());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(contains(r.err, "fail.xml: the server reported error 29004: Customer 17 is locked"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "<Error ErrorCode=\"29004\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "Object=\"Customer\" Action=\"Read\""))
        << "later requests still go";
}

TEST_F(PlxCommandTest, MisbehavingRepliesOverHttpAndHttps) {
    plxtest::TempDir scratch;
    // One request and its expected outcome. The object name selects how the mock server behaves,
    // so a new kind of misbehaviour needs an object the server knows.
    struct Case {
        std::string object;
        int status;
        std::string inErr;  // part of the failure text, or "" for none
        std::string inOut;
    };
    // The first two rows are good replies, the second of them sent in chunks, and must be told
    // apart from the last two: a page that is no API reply gives 8, a connection closed before the
    // answer gives 56.
    const std::vector<Case> cases = {
        {"Customer", 0, "", "Object=\"Customer\""},
        {"CHUNKED", 0, "", "Object=\"CHUNKED\" Action=\"Go\""},
        {"HTML", kNotAnApiReply, "HTML page instead of an XML API reply", ""},
        {"CLOSE", kReplyCut, "did not answer", ""},
    };
    // The whole table runs twice, first over HTTP and then over HTTPS, with a server of its own
    // each time. The expected statuses are the same for both, so a cut connection must be reported
    // as 56 under TLS too.
    for (int tls = 0; tls < 2; ++tls) {
        const LogonRun run = logonRun(tls != 0);
        EnvChanges env = run.env;
        const std::vector<std::string>& flags = run.flags;
        MockServer server(run.serverArgs);
        ASSERT_TRUE(server.started()) << server.errorOutput();
        // Confirms that the server really runs in the mode this pass is about. Otherwise both
        // passes could test plain HTTP without anyone noticing.
        EXPECT_EQ(server.url().rfind(tls ? "https://" : "http://", 0), 0u);
        for (size_t i = 0; i < cases.size(); ++i) {
            // These requests begin with an XML declaration, unlike those of the other tests, so
            // the good rows also show that plx accepts a file with one.
            std::string file = request(
                "r" + std::to_string(i) + ".xml",
                "<?xml version='1.0'?>\n<Request Object='" + cases[i].object + "' Action='Go'/>");
            std::vector<std::string> args = flags;
            args.push_back(server.hostPort());
            args.push_back(file);
            RunResult r = plx(args, env);
            std::string label = "tls " + std::to_string(tls) + " case " + std::to_string(i);
            EXPECT_EQ(r.exitStatus, cases[i].status) << label << ": " << r.err;
            // A row without an expected failure text demands a silent run, not merely one without
            // a particular message.
            if (cases[i].inErr.empty()) {
                EXPECT_EQ(r.err, "") << label;
            } else {
                EXPECT_TRUE(contains(r.err, cases[i].inErr)) << label << ": " << r.err;
            }
            EXPECT_TRUE(contains(r.out, cases[i].inOut)) << label << ": " << r.out;
        }
    }
}

// plx through tinyproxy to plx-mock-server, by option and by the proxy variables.
TEST_F(PlxCommandTest, ThroughAProxyOverHttpAndHttps) {
    // A missing tinyproxy skips the test rather than failing it, so the other tests remain usable
    // on a machine without it.
    if (!plxtest::Tinyproxy::available()) {
        GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)";
    }
    // The proxy asks for these credentials and serves both passes of the loop. Its log is
    // therefore read once, after the loop.
    plxtest::Tinyproxy proxy("plxuser", "pr0xy");
    std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    for (int tls = 0; tls < 2; ++tls) {
        SCOPED_TRACE(tls ? "https" : "http");
        const LogonRun run = logonRun(tls != 0);
        EnvChanges env = run.env;
        const std::vector<std::string>& flags = run.flags;
        MockServer server(run.serverArgs);
        ASSERT_TRUE(server.started()) << server.errorOutput();
        std::vector<std::string> byOption = flags;
        // The credentials are part of the proxy's address, and -v is on, so this is the run in
        // which the proxy password could most easily show up in the trace.
        byOption.insert(byOption.end(),
                        {"-v", "--proxy", proxy.url("plxuser", "pr0xy"), server.hostPort(), ok});
        RunResult r = plx(byOption, env);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "Object=\"Customer\"")) << r.out;
        EXPECT_FALSE(contains(r.err, "pr0xy")) << "the proxy password was shown: " << r.err;

        std::vector<std::string> byEnvironment = flags;
        byEnvironment.insert(byEnvironment.end(), {server.hostPort(), ok});
        // The variable is chosen by the scheme of the server address, not by that of the proxy:
        // https_proxy for the TLS pass, http_proxy for the plain one. No --proxy is given in these
        // runs, so the variable alone leads plx to the proxy.
        env[tls ? "https_proxy" : "http_proxy"] = proxy.url("plxuser", "pr0xy");
        r = plx(byEnvironment, env);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        // Without credentials the proxy refuses, and the run fails.
        env[tls ? "https_proxy" : "http_proxy"] = proxy.url();
        // The command line is the same as in the successful run. The status 97 can thus come from
        // nothing but the missing credentials.
        r = plx(byEnvironment, env);
        EXPECT_EQ(r.exitStatus, kProxyRefused) << r.err;
        server.stop(SIGTERM);
        EXPECT_TRUE(contains(server.errorOutput(), "Customer/Read succeeded"))
            << server.errorOutput();
    }
    EXPECT_TRUE(contains(proxy.log(), "CONNECT")) << proxy.log();
}

TEST_F(PlxCommandTest, HttpsRefusesAServerOutsideTheTrustedCa) {
    const auto& pki = plxtest::TestPki::instance();
    // The server shows a certificate from outside the test CA, while the variables below limit plx
    // to that CA. The handshake itself could work, so what is tested is the check of the
    // certificate.
    MockServer server(
        {"--tls-cert", pki.untrusted().certFile, "--tls-key", pki.untrusted().keyFile});
    ASSERT_TRUE(server.started());
    std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    EnvChanges env = withPassword();
    env["SSL_CERT_FILE"] = pki.caFile();
    env["SSL_CERT_DIR"] = pki.folder();
    // The scheme stands in the address here in place of the --https flag, and the failure text has
    // to repeat the address with it.
    RunResult r = plx({"--logon", "--user", "plx", "https://" + server.hostPort(), ok}, env);
    EXPECT_EQ(r.exitStatus, kNotTrusted) << r.err;
    EXPECT_TRUE(contains(r.err, "logon to https://" + server.hostPort())) << r.err;
    EXPECT_TRUE(contains(r.err, "could not be trusted")) << r.err;
    server.stop(SIGTERM);
    // The certificate must be checked before anything is sent. If the logon appeared in the
    // server's log, the password would have gone to a server that plx does not trust.
    EXPECT_FALSE(contains(server.errorOutput(), "System/Logon")) << server.errorOutput();
}

// Takes the client's 30-second time-out; CTest runs it beside the others.
TEST_F(PlxCommandTest, SlowReplyTimesOutAfter30Seconds) {
    MockServer server;
    ASSERT_TRUE(server.started());
    std::string slow = request("slow.xml", "<Request Object='SLOW' Action='Wait'/>");
    std::string log = dir.file("exchange.log");
    // steady_clock is not moved when the system time is set, so the measured time can be relied on
    // for the bounds below.
    auto start = std::chrono::steady_clock::now();
    RunResult r =
        plx({"--logon", "--user", "plx", "--log", log, server.hostPort(), slow}, withPassword());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitStatus, kTimedOut) << r.err;
    // This flag belongs to the test helper's 90-second limit, not to plx's time-out. It must be
    // false to show that plx gave up by itself.
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(contains(r.err, "slow.xml: On ")) << r.err;
    EXPECT_TRUE(contains(r.err, "did not answer")) << r.err;
    // The bound lies one second below the 30, so a wait that ends slightly early still passes.
    // Upwards the run is held by the 90 seconds of plx().
    EXPECT_GE(took, std::chrono::seconds(29));
    // The log records the time-out in the place of the reply, so that a logged request does not
    // stand there without an outcome.
    EXPECT_TRUE(contains(dir.read("exchange.log"),
                         "<ZEB_Response>\nPLX API call response timed out\n</ZEB_Response>"))
        << dir.read("exchange.log");
}

// The logon is answered at once, so the two seconds are spent waiting for the SLOW reply.
TEST_F(PlxCommandTest, TimeoutOptionBoundsEachWait) {
    MockServer server;
    ASSERT_TRUE(server.started());
    std::string slow = request("slow.xml", "<Request Object='SLOW' Action='Wait'/>");
    auto start = std::chrono::steady_clock::now();
    RunResult r = plx({"--timeout=2", "-4", "--logon", "--user", "plx", server.hostPort(), slow},
                      withPassword());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitStatus, kTimedOut) << r.err;
    EXPECT_TRUE(contains(r.err, "slow.xml: On ")) << r.err;
    EXPECT_GE(took, std::chrono::seconds(2));
    // The upper bound has to stay below the default of 30 seconds: a run that ignored --timeout
    // would otherwise pass.
    EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(PlxCommandTest, FailuresShowTheirCauseAndVerboseShowsEachStep) {
    std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    // A port on which connections are refused lets the test see a connect failure without any
    // server running.
    const std::string refused = "127.0.0.1:" + std::to_string(plxtest::refusedPort());
    RunResult r = plx({refused, ok});
    EXPECT_EQ(r.exitStatus, kConnect) << r.err;
    EXPECT_TRUE(contains(r.err, "ok.xml: On ")) << r.err;
    // The expected text spans the line break on purpose: the cause must follow directly after the
    // failure text. It is shown here without -v.
    EXPECT_TRUE(contains(r.err, "reached from this computer.\nplx: cause: connect to " + refused +
                                    ": Connection refused\n"))
        << r.err;

    MockServer server;
    ASSERT_TRUE(server.started());
    std::string fail = request("fail.xml",
                               "<Request Object='FAIL' Action='Save' ErrorCode='29004' "
                               "Message='Customer 17 is locked'/>");
    // One verbose run covers both the trace and a failure. The good request comes first, so the
    // trace lines exist whatever happens to the second.
    r = plx({"-v", "--logon", "--user", "plx", server.hostPort(), ok, fail}, withPassword());
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_TRUE(contains(r.err, "plx: * trying " + where + "\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "plx: * connected to " + where + "\n")) << r.err;
    // Only the end of the trace line is compared, because the byte count in front of it depends on
    // the reply.
    EXPECT_TRUE(contains(r.err, "bytes: HTTP/1.1 200 OK\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "fail.xml: the server reported error 29004")) << r.err;
    EXPECT_FALSE(contains(r.err, kPassword)) << r.err;

    // A refusal: the failure text, then the server's code in the cause.
    r = plx({"--logon", "--user", "plx", server.hostPort(), ok}, withPassword("wrong"));
    // The same server is used again after the earlier session. Neither the failure text nor the
    // cause may contain the refused password, which is why the last check looks for the word
    // itself.
    EXPECT_EQ(r.exitStatus, kPasswordRefused);
    EXPECT_TRUE(contains(r.err, "plx: cause: the server refused the request with error 1314"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "wrong")) << r.err;
}

TEST_F(PlxCommandTest, CacertTrustsTheGivenCaWhateverTheProcessDefaults) {
    const auto& pki = plxtest::TestPki::instance();
    MockServer server({"--tls-cert", pki.server().certFile, "--tls-key", pki.server().keyFile});
    ASSERT_TRUE(server.started());
    // With this file as SSL_CERT_FILE the process has no usable default CAs. Three runs then share
    // one environment and differ in their options: the defaults give 77, --cacert gives 0, and
    // --capath with an unsuitable folder gives 60.
    dir.write("empty.pem", "");
    std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    EnvChanges env = withPassword();
    env["SSL_CERT_FILE"] = dir.file("empty.pem");
    env["SSL_CERT_DIR"] = dir.path();
    // The address names localhost and not a number, so the name in the server's certificate is
    // part of what is checked.
    const std::string address = "https://localhost:" + std::to_string(server.port());
    RunResult r = plx({"--logon", "--user", "plx", address, ok}, env);
    EXPECT_EQ(r.exitStatus, kTrustFile) << r.err;
    EXPECT_TRUE(contains(
        r.err, "plx: cause: cannot read the default trusted CAs " + dir.file("empty.pem") + ": "))
        << r.err;
    // The broken defaults are still in the environment. Success shows that --cacert replaces them
    // and that they are not read first.
    r = plx({"--cacert", pki.caFile(), "--logon", "--user", "plx", address, ok}, env);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Object=\"Customer\"")) << r.out;
    // OpenSSL finds CAs in a folder by file names made from a hash of the subject. The folder can
    // be read but has no such names, so the failure is an untrusted server (60) and not an
    // unreadable trust file (77).
    r = plx({"--capath=" + dir.path(), "--logon", "--user", "plx", address, ok}, env);
    EXPECT_EQ(r.exitStatus, kNotTrusted) << "a folder without hashed certificates trusts nothing";
}

// nss_wrapper (Debian's libnss-wrapper) gives the child a hosts file of the test's own, so that
// a name resolves to both families through the real getaddrinfo.
TEST_F(PlxCommandTest, ANameWithBothFamiliesIsTriedAddressByAddress) {
    // The library's place depends on the architecture and the distribution, so the first path that
    // exists is taken. If none does, the test is skipped.
    const char* const candidates[] = {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
                                      "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
                                      "/usr/lib/libnss_wrapper.so"};
    std::string wrapper;
    for (const char* c : candidates) {
        if (std::filesystem::exists(c)) {
            wrapper = c;
            break;
        }
    }
    if (wrapper.empty()) {
        GTEST_SKIP() << "libnss-wrapper is not installed (scripts/install-deps.sh installs it)";
    }
    // Both families are listed for one name, and each server below listens on one of them. A
    // connection to the other family at the same port is then refused, which forces plx to go on
    // to the next address.
    dir.write("hosts", "::1 dual.test\n127.0.0.1 dual.test\n");
    EnvChanges env;
    env["LD_PRELOAD"] = wrapper;
    env["NSS_WRAPPER_HOSTS"] = dir.file("hosts");
    // Under ASan the wrapper is loaded before its runtime; that is harmless here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept and this one is added behind them: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    const std::string success = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";

    // This server listens on 127.0.0.1. The first run must therefore try [::1], be refused and
    // succeed with the second address, all without reporting a failure.
    plxtest::LoopbackServer v4(plxtest::reply(plxtest::httpOk(success)));
    const std::string p4 = std::to_string(v4.port());
    RunResult r = plx({"-v", "dual.test:" + p4, ok}, env);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "plx: * trying [::1]:" + p4 + "\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "plx: * trying 127.0.0.1:" + p4 + "\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "plx: * connected to 127.0.0.1:" + p4 + "\n")) << r.err;
    // With -6 the IPv4 address is left out, so the refusal by [::1] is final and becomes the
    // cause. The server is the same one that just answered over IPv4.
    r = plx({"-6", "dual.test:" + p4, ok}, env);
    EXPECT_EQ(r.exitStatus, kConnect) << r.err;
    EXPECT_TRUE(contains(r.err, "plx: cause: connect to [::1]:" + p4 + ": Connection refused"))
        << r.err;

    // The mirror image: a server on IPv6 alone. It is reached by name without any option, while
    // --ip 4 leaves just the refused IPv4 address.
    plxtest::LoopbackServer::Options v6only;
    v6only.ipv6 = true;
    plxtest::LoopbackServer v6({plxtest::reply(plxtest::httpOk(success))}, v6only);
    const std::string p6 = std::to_string(v6.port());
    r = plx({"dual.test:" + p6, ok}, env);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    r = plx({"--ip", "4", "dual.test:" + p6, ok}, env);
    EXPECT_EQ(r.exitStatus, kConnect) << r.err;
    EXPECT_TRUE(contains(r.err, "plx: cause: connect to 127.0.0.1:" + p6 + ": Connection refused"))
        << r.err;
}

TEST_F(PlxCommandTest, PasswordSources) {
    MockServer server;
    ASSERT_TRUE(server.started());
    std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    // The file ends in a line break. The logon with it can succeed only if plx removes the break
    // and does not send it as part of the password.
    dir.write("password", kPassword + "\n");
    dir.write("wrong", "wrong\n");
    struct Case {
        std::vector<std::string> options;
        EnvChanges env;
        int status;
    };
    // The options decide before PLX_PASSWORD does, which is shown by giving the two different
    // passwords. They also do not fall back to it: with --password-env naming an unset variable
    // the run ends with 2, although PLX_PASSWORD holds the right one. Status 4 means a password
    // was found and sent, 2 that none could be had.
    const std::vector<Case> cases = {
        {{}, {{"PLX_PASSWORD", kPassword}}, 0},
        {{"--password-env", "MY_PW"}, {{"MY_PW", kPassword}, {"PLX_PASSWORD", "wrong"}}, 0},
        {{"--password-file", dir.file("password")}, {{"PLX_PASSWORD", "wrong"}}, 0},
        {{"--password-file", dir.file("wrong")}, {{"PLX_PASSWORD", kPassword}}, kPasswordRefused},
        {{"--password-env", "UNSET_PW"}, {{"PLX_PASSWORD", kPassword}}, 2},
        {{"--password-file", dir.file("missing")}, {}, 2},
        // No variable, no file, no terminal: nothing to ask.
        {{}, {}, 2},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> args = {"--logon", "--user", "plx"};
        args.insert(args.end(), cases[i].options.begin(), cases[i].options.end());
        args.push_back(server.hostPort());
        args.push_back(ok);
        RunResult r = plx(args, cases[i].env);
        EXPECT_EQ(r.exitStatus, cases[i].status) << "case " << i << ": " << r.err;
    }
}

TEST_F(PlxCommandTest, UsageAndSetUpErrorsExitWith2BeforeAnyExchange) {
    MockServer server;
    ASSERT_TRUE(server.started());
    std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    // The returned path is not kept, as the table below builds it again with dir.file. The file
    // exists but holds nothing except white space.
    request("empty.xml", "  \n");
    const std::string host = server.hostPort();
    // Each row has one thing wrong and is otherwise complete, so that the status 2 comes from that
    // thing. When adding a row, keep the rest of it valid, or it may pass for another reason.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", host, ok},
        {"--password", "x", host, ok},
        {host},
        {"   ", ok},
        {host, dir.file("missing.xml")},
        {host, dir.file("empty.xml")},
        {host, "-", "-"},
        {"--logon", host, ok},  // no user name
        {"--log", dir.file("no/such/dir/x.log"), host, ok},
        {"--stamp-log", host, ok},
        {"--https=yes", host, ok},
        {"--user"},
        {"--timeout", "0", host, ok},
        {"--connect-timeout=3600", host, ok},
        {"--ip", "5", host, ok},
        {"--max-reply-size", "-1", host, ok},
        {"--max-time", host, ok},              // the server address is no number
        {"--connect_timeout", "5", host, ok},  // the command line spells names with '-'
        {"-4=x", host, ok},
        {"--timeout"},
        // A folder as a request file or as the password file.
        {host, dir.path()},
        {host, ok, dir.path()},
        {"--logon", "--user", "plx", "--password-file", dir.path(), host, ok},
        {"--logon", "--user", "plx", "--password-file", dir.file("missing.txt"), host, ok},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The password is set and standard input holds a request, so neither can be what is
        // missing. With "-" given twice, for example, the error is the second use of standard
        // input and not an empty input.
        RunResult r = plx(cases[i], withPassword(), "<Request/>");
        EXPECT_EQ(r.exitStatus, 2) << "case " << i << ": " << r.err;
        // The C++ runtime prints "terminate called" when an exception is not caught. This check
        // tells such an end from an orderly error message.
        EXPECT_FALSE(contains(r.err, "terminate")) << "case " << i << ": " << r.err;
        EXPECT_EQ(r.err.rfind("plx: ", 0), 0u) << "case " << i << ": " << r.err;
        EXPECT_EQ(r.out, "") << "case " << i;
    }
    // One server lasts for all rows, so a single check covers them. The row with ok.xml followed
    // by a folder matters most here: plx must read every request file before it sends the first.
    server.stop(SIGTERM);
    EXPECT_FALSE(contains(server.errorOutput(), "POST")) << server.errorOutput();
}

TEST_F(PlxCommandTest, FolderGivenAsAFileIsNamedAsSuch) {
    std::string ok = request("ok.xml", "<Request/>");
    // Nothing needs to listen at this address. The file is examined before plx connects, so the
    // status is 2 and not the 7 of a failed connection.
    RunResult r = plx({"127.0.0.1:1", dir.path()});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_TRUE(contains(r.err, dir.path() + ": is a folder, not a file")) << r.err;
    // The request file is good here, so the folder given as the password file is the one thing to
    // complain about, and the message must say which role it had.
    r = plx({"--logon", "--user", "u", "--password-file", dir.path(), "127.0.0.1:1", ok});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_TRUE(contains(r.err, "password file " + dir.path() + ": is a folder")) << r.err;
}

// An exchange log that cannot be written (plx's files limited to the size nothing, as on a
// full disk): the requests go on, plx warns once.
TEST_F(PlxCommandTest, LogOnAFullDiskIsWarnedOfOnce) {
    MockServer server;
    ASSERT_TRUE(server.started());
    std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    const std::string log = dir.file("full.log");
    // Declared outside the block so that the checks run after the limit is lifted. The limit
    // applies to the test process too, and would hit whatever it writes while in force.
    RunResult r;
    {
        // plx inherits the limit and the ignored SIGXFSZ; the server started before.
        plxtest::FileSizeLimit limit(0);
        // The logon, two requests and the logoff would all be logged, so there are several chances
        // to warn again. The status 0 shows that a failing log does not count as a failure of the
        // run.
        r = plx({"--logon", "--user", "plx", "--log", log, server.hostPort(), ok, ok},
                withPassword());
    }
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Counts every place where the word occurs, starting each search one character after the last
    // hit. Searching with contains() could not tell one warning from several.
    std::size_t warnings = 0;
    for (std::size_t p = r.err.find("warning"); p != std::string::npos;
         p = r.err.find("warning", p + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "exchange log " + log)) << r.err;
    server.stop(SIGTERM);
}

TEST_F(PlxCommandTest, HelpAndVersion) {
    RunResult help = plx({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.out.rfind("Usage: plx [options] SERVER [REQUEST_FILE ...]", 0), 0u) << help.out;
    // The list mixes options with pieces of the text around them, such as the heading of the exit
    // statuses. An option added to plx has to be added here by hand to be covered.
    for (const char* option :
         {"--https", "--logon", "--user", "--password-env", "--password-file", "--log",
          "--stamp-log", "--version", "Exit status", "--timeout", "--connect-timeout", "--cacert",
          "--capath", "--cert", "--key", "--ip", "--max-time", "--max-reply-size", "-4, -6"}) {
        EXPECT_TRUE(contains(help.out, option)) << option;
    }
    RunResult version = plx({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out.rfind("plx ", 0), 0u) << version.out;
    // Each name ends in a space, so the version has to follow it on the same line.
    for (const char* part : {"libplxclient ", "OpenSSL ", "libexpat "}) {
        EXPECT_TRUE(contains(version.out, part)) << part << " in " << version.out;
    }
}

// Options as getopt_long reads them: short ones combined, long ones with "=value" or the next
// argument, anywhere among the operands; what it does not take is named in the usage error.
TEST_F(PlxCommandTest, CombinedShortOptionsAndLongOptionValues) {
    const std::string success = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";
    // The server is given one scripted reply, and each of the three successful runs below receives
    // it.
    plxtest::LoopbackServer server(plxtest::reply(plxtest::httpOk(success)));
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    // The three rows mean much the same in different spellings: "-v4" and "-4v" are two options in
    // one word, "--timeout=5" and "--timeout 5" carry the same value, and in the last row the
    // options follow the operands. Each must turn on the trace, which the checks look for.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v4", "--timeout=5", address, ok},
          std::vector<std::string>{"-4v", address, "--timeout", "5", ok},
          std::vector<std::string>{address, ok, "--verbose", "--ip=4"}}) {
        RunResult r = plx(args);
        EXPECT_EQ(r.exitStatus, 0) << args[0] << ": " << r.err;
        EXPECT_TRUE(contains(r.err, "plx: * trying " + address + "\n")) << args[0] << ": " << r.err;
        EXPECT_TRUE(contains(r.err, "plx: < HTTP/1.1 200 OK\n")) << args[0] << ": " << r.err;
    }
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The messages name the exact part that was not understood. From "-vx" it is "-x", as the v
    // before it is valid, and from "--no-such=1" it is the name without the value. A password
    // after -p gets a message of its own.
    const std::vector<Case> cases = {
        {{"--https=yes", address, ok}, "plx: option --https takes no value\n"},
        {{address, ok, "--user"}, "plx: option --user needs a value\n"},
        {{"-x", address, ok}, "plx: unknown option '-x'\n"},
        {{"-vx", address, ok}, "plx: unknown option '-x'\n"},
        {{"--no-such=1", address, ok}, "plx: unknown option '--no-such'\n"},
        {{"-p", "pw", address, ok}, "a password is not taken on the command line"},
        // After "--" an operand: "-v" is the SERVER, and no request file follows.
        {{"--", "-v"}, "plx: no REQUEST_FILE given"},
    };
    for (const Case& c : cases) {
        RunResult r = plx(c.args);
        EXPECT_EQ(r.exitStatus, 2) << c.args[0] << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.args[0] << ": " << r.err;
    }
}

// Several requests that fail in different ways: the first failure decides the exit status.
TEST_F(PlxCommandTest, TheFirstFailureDecidesTheExitStatus) {
    const std::string html = "<HTML><BODY>busy</BODY></HTML>";
    // A refusal carries the error code on the Response element itself and gives status 3. The next
    // reply has it in an Error element inside the Response, which is a failure reported by the
    // server and gives 1.
    const std::string refusal =
        "<Talvex_PLX><Response Status=\"Failure\" ErrorCode=\"1201\"/></Talvex_PLX>";
    const std::string failed =
        "<Talvex_PLX><Response Status=\"Failure\"><Error ErrorCode=\"4711\"/></Response>"
        "</Talvex_PLX>";
    const std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    struct Case {
        std::vector<std::string> replies;
        int status;
    };
    // Each pair of replies appears in both orders. This rules out other rules: with the highest
    // status winning, {refusal, html} would give 8, and with the lowest, {html, refusal} would
    // give 3. The first one wins, so they give 3 and 8.
    const std::vector<Case> cases = {
        {{html, refusal}, kNotAnApiReply},
        {{refusal, html}, kRefused},
        {{failed, refusal}, 1},
        {{refusal, failed}, kRefused},
    };
    for (const Case& c : cases) {
        std::vector<plxtest::Script> scripts;
        for (const std::string& reply : c.replies) {
            // The replies are handed out in the order of the connections. Without --logon and
            // --keep-alive each request file has a connection of its own, so the first script
            // answers the first file.
            scripts.push_back(plxtest::reply(plxtest::httpOk(reply)));
        }
        plxtest::LoopbackServer server(scripts);
        // The same file is sent twice. The requests are equal, so the differing results come from
        // the replies alone.
        RunResult r = plx({"127.0.0.1:" + std::to_string(server.port()), ok, ok});
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        EXPECT_EQ(server.connectionCount(), 2u) << "the second request is sent all the same";
    }
}

TEST_F(PlxCommandTest, StandardInputInstancePathAndStampedLog) {
    // The server is told to answer under /prod, so the run succeeds only if plx takes the path
    // from the address.
    MockServer server({"--instance", "/prod"});
    ASSERT_TRUE(server.started());
    std::string log = dir.file("run.log");
    // The operand "-" stands for standard input. The request there starts with the bytes EF BB BF,
    // the UTF-8 byte order mark, and plx has to cope with it, although it may not land in the
    // middle of the wrapped request.
    RunResult r = plx({"--logon", "--user", "plx", "--log", log, "--stamp-log",
                       "http://" + server.hostPort() + "/prod", "-"},
                      withPassword(), "\xEF\xBB\xBF<Request Object='FromStdin' Action='Read'/>\n");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Object=\"FromStdin\"")) << r.out;
    server.stop(SIGTERM);
    EXPECT_TRUE(contains(server.errorOutput(), "POST /prod/XmlService")) << server.errorOutput();

    EXPECT_FALSE(std::filesystem::exists(log)) << "the log was renamed when it was closed";
    std::vector<std::string> stamped;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        // The name must have something between "run." and ".log". The two take 8 characters
        // together, so a longer name is required, and "run.log" with its 7 is not counted.
        if (name.rfind("run.", 0) == 0 && name.size() > 8 &&
            name.compare(name.size() - 4, 4, ".log") == 0) {
            stamped.push_back(name);
        }
    }
    // Must stop the test if it fails, as the lines below use the first element. The expected name
    // has 25 characters: 4 for "run.", 17 for the date and time, 4 for ".log".
    ASSERT_EQ(stamped.size(), 1u);
    // run.Mon-dd-yyyy-hh-mm.log
    EXPECT_EQ(stamped[0].size(), std::string("run.Dec-18-2011-14-05.log").size()) << stamped[0];
    // The closing tag shows that the log was finished and not just renamed.
    EXPECT_TRUE(contains(dir.read(stamped[0]), "</ZEB_LOG>")) << dir.read(stamped[0]);
}

// Inputs that never end and files that are not files: each run ends at once with a usage
// or set-up error that names the problem, before anything is sent.
TEST_F(PlxCommandTest, EndlessInputsAndFifosEndAtOnceWithAClearMessage) {
    MockServer server;
    ASSERT_TRUE(server.started());
    const std::string host = server.hostPort();
    const std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    // The byte E9 starts a three-byte sequence in UTF-8, but a line break follows it, so the line
    // cannot be decoded.
    const std::string latin1 = request("latin1.txt", "caf\xE9\n");
    // One character more than the 4096 allowed, so that the limit is tested right at its edge.
    const std::string longLine = request("long.txt", std::string(4097, 'p') + "\n");
    // Nobody reads this FIFO. Opening one for writing normally blocks until a reader appears, so
    // plx would hang here if it opened the log without looking at its type.
    const std::string lonely = dir.file("lonely.fifo");
    ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
    const std::string read = dir.file("read.fifo");
    ASSERT_EQ(::mkfifo(read.c_str(), 0600), 0);
    // Linux lets a FIFO be opened for reading and writing without waiting for another process.
    // With this reader present an open by plx would succeed, so the type of the file must be the
    // reason for the refusal. O_NONBLOCK keeps the read at the end of the test from waiting.
    const int reader = ::open(read.c_str(), O_RDWR | O_NONBLOCK);  // a reader that waits
    ASSERT_GE(reader, 0);
    const std::vector<std::string> logon = {"--logon", "--user", "plx"};
    // Takes the arguments by value and puts the logon options in front, so that the table rows
    // show just what differs between them.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), logon.begin(), logon.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{host, "/dev/zero"}, "the request file /dev/zero holds more than 64 MiB"},
        {with({"--password-file", "/dev/zero", host, ok}),
         "the first line of the password file /dev/zero is longer than 4096 bytes"},
        {with({"--password-file", longLine, host, ok}), "is longer than 4096 bytes"},
        {with({"--password-file", latin1, host, ok}), latin1 + " is not UTF-8 text"},
        {with({"--log", lonely, host, ok}), lonely + " is a FIFO, not a regular file"},
        {with({"--log", read, host, ok}), read + " is a FIFO, not a regular file"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> argv = {tooltest::plxPath()};
        argv.insert(argv.end(), cases[i].args.begin(), cases[i].args.end());
        // Calls the helper directly and not through plx(), whose 90 seconds would be too generous
        // for runs that should end at once. Reading /dev/zero without a limit would go beyond
        // these 10 seconds.
        RunResult r = tooltest::run(argv, withPassword(), "", std::chrono::seconds(10));
        EXPECT_FALSE(r.timedOut) << "case " << i;
        EXPECT_EQ(r.exitStatus, 2) << "case " << i << ": " << r.err;
        EXPECT_EQ(r.err.rfind("plx: ", 0), 0u) << "case " << i << ": " << r.err;
        EXPECT_TRUE(contains(r.err, cases[i].message)) << "case " << i << ": " << r.err;
    }
    // The descriptor is also a writer, so an empty FIFO gives -1 and not the end of the file. Any
    // byte that plx had written would give 1.
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing was written to the FIFO";
    ::close(reader);
    server.stop(SIGTERM);
    EXPECT_FALSE(contains(server.errorOutput(), "POST")) << server.errorOutput();
}

// A reader of the replies that goes away: plx is not ended by SIGPIPE, sends no further
// request, logs off, and exits with 23.
TEST_F(PlxCommandTest, ClosedStandardOutputExits23AfterTheLogoff) {
    MockServer server;
    ASSERT_TRUE(server.started());
    const std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    const std::string second = request("second.xml", "<Request Object='Second' Action='Read'/>");
    int out[2];
    // The read end is closed before the fork, so no process holds one and the first write by plx
    // fails. O_CLOEXEC closes the spare descriptor in plx, while the copy made on descriptor 1
    // stays open, as dup2 does not pass the flag on.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);  // nobody reads standard output
    // The test starts plx by hand because it needs its own standard output, so standard error goes
    // to a file that can be read after the end.
    const std::string errFile = dir.file("err.txt");
    const std::string password = "PLX_PASSWORD=" + kPassword;
    std::vector<std::string> args = {tooltest::plxPath(), "--logon", "--user", "plx",
                                     server.hostPort(),   ok,        second};
    // execv wants pointers to writable strings and a null at the end. They point into args, which
    // must not be changed or destroyed before the exec.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The strings and the array are prepared before this point. The child has just to rearrange
    // its descriptors, reset the signal and start plx. If that fails it leaves with 127, which the
    // check for 23 would report.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it
        ::putenv(const_cast<char*>(password.c_str()));
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    int status = 0;
    pid_t done = 0;
    // 600 rounds of 100 ms make the 60 seconds. With WNOHANG waitpid returns 0 while plx still
    // runs, and its process number once it has ended, which stops the loop.
    for (int waited = 0; waited < 600 && done == 0; ++waited) {  // at most 60 s
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // A plx that hangs is killed and then waited for, so that neither a running process nor a
    // zombie outlives the test.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "plx did not end";
    }
    const std::string err = dir.read("err.txt");
    // The exit status can be read only if the process ended by itself. An end by SIGPIPE would
    // show up here as a signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << err;
    EXPECT_EQ(WEXITSTATUS(status), 23) << err;
    EXPECT_TRUE(contains(err, "plx: cannot write the replies to standard output: Broken pipe"))
        << err;
    server.stop(SIGTERM);
    const std::string log = server.errorOutput();
    // Both halves matter: the session is closed although the output failed, and the second request
    // is not sent, since its reply could not be delivered.
    EXPECT_TRUE(contains(log, "session ended")) << log;
    EXPECT_FALSE(contains(log, "Second")) << log;
}

// -v shows the request line of each exchange: the address decides the path.
TEST_F(PlxCommandTest, VerboseShowsTheRequestLineOfEachExchange) {
    MockServer server({"--instance", "/prod"});
    ASSERT_TRUE(server.started());
    const std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    // The first address has no path, so plx uses its default /plx, and the server must answer
    // there even though it was started with another instance. The second address brings its own
    // path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {server.hostPort(), "POST /plx/XmlService HTTP/1.1"},
        {"http://" + server.hostPort() + "/prod", "POST /prod/XmlService HTTP/1.1"},
    };
    for (const auto& [address, line] : cases) {
        RunResult r = plx({"-v", "--logon", "--user", "plx", address, ok}, withPassword());
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        std::size_t seen = 0;
        // The text searched for includes the prefix and the line break, so a whole trace line has
        // to match. A path that merely begins the same way is not counted.
        for (std::size_t p = r.err.find("plx: > " + line + "\n"); p != std::string::npos;
             p = r.err.find("plx: > " + line + "\n", p + 1)) {
            ++seen;
        }
        EXPECT_EQ(seen, 3u) << "logon, request, logoff: " << r.err;
    }
}

// Texts on standard error never carry a control character raw, nor the password a server
// echoes; the reply on standard output stays as it came.
TEST_F(PlxCommandTest, StandardErrorEscapesControlsAndMasksThePassword) {
    const std::string ok = request("ok.xml", "<Request Object='Customer' Action='Read'/>");
    // The line break in the address could forge a line on the terminal or a header in the request.
    // The address must be turned down with status 2, and shown with the two characters written as
    // \r and \n.
    RunResult r = plx({"127.0.0.1:1\r\nX-Injected: yes", ok});
    EXPECT_EQ(r.exitStatus, 2) << r.err;
    EXPECT_FALSE(contains(r.err, "\r")) << r.err;
    EXPECT_FALSE(contains(r.err, "\nX-Injected")) << r.err;
    EXPECT_TRUE(contains(r.err, "127.0.0.1:1\\r\\nX-Injected: yes")) << r.err;

    const std::string echo =
        "<Talvex_PLX><Response Status=\"Failure\"><Error ErrorCode=\"4001\" Message=\"no access "
        "with " +
        kPassword + "\"/></Response></Talvex_PLX>";
    const std::string success = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";
    // The three replies answer the logon, the request and the logoff, in this order. The second
    // one repeats the password as a server might.
    plxtest::LoopbackServer server({plxtest::reply(plxtest::httpOk(success)),
                                    plxtest::reply(plxtest::httpOk(echo)),
                                    plxtest::reply(plxtest::httpOk(success))});
    r = plx({"-v", "--logon", "--user", "plx", "127.0.0.1:" + std::to_string(server.port()), ok},
            withPassword());
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    // Standard output gets the reply as it came, password included, because a program may process
    // it. The masking applies to what plx itself says on standard error.
    EXPECT_TRUE(contains(r.out, echo)) << r.out;
    EXPECT_TRUE(contains(r.err, "the server reported error 4001: no access with ********"))
        << r.err;
    EXPECT_FALSE(contains(r.err, kPassword)) << r.err;
}

// With --keep-alive 1 the logon, every request file and the logoff share one connection (plain
// and TLS); -v says when it is opened, reused and closed, and why. Without it each exchange
// has its own connection. The mock server tells what it served when it stops.
TEST_F(PlxCommandTest, KeepAliveSendsEveryFileOnOneConnection) {
    const std::string a = request("a.xml", "<Request Object='Customer' Action='Read'/>");
    const std::string b = request("b.xml", "<Request Object='Item' Action='Read'/>");
    const std::string c = request("c.xml", "<Request Object='CHUNKED' Action='Read'/>");
    // The expected line is the server's own count, so the test does not rely on what plx claims in
    // its trace.
    struct Case {
        bool tls;
        bool keepAlive;
        const char* served;  // the mock server's line on stopping
    };
    // Three files plus the logon and the logoff make 5 requests. They share one connection when
    // kept and need 5 otherwise. One of the files asks for a chunked reply, whose end plx must
    // find exactly, or the next request could not use the connection.
    const Case cases[] = {
        {false, true, "served 5 requests on 1 connections"},
        {true, true, "served 5 requests on 1 connections"},
        {false, false, "served 5 requests on 5 connections"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.tls ? "https" : "http") + (k.keepAlive ? " kept" : ""));
        LogonRun run = logonRun(k.tls);
        MockServer server(run.serverArgs);
        ASSERT_TRUE(server.started());
        std::vector<std::string> args = run.flags;
        args.push_back("-v");
        if (k.keepAlive) {
            args.insert(args.end(), {"--keep-alive", "1"});
        }
        args.insert(args.end(), {server.hostPort(), a, b, c});
        RunResult r = plx(args, run.env);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        // The server writes its count when it stops, so it must be stopped before the output is
        // searched.
        EXPECT_EQ(server.stop(SIGTERM), 0);
        EXPECT_TRUE(contains(server.errorOutput(), k.served)) << server.errorOutput();
        if (k.keepAlive) {
            EXPECT_TRUE(contains(r.err, "plx: * opening a new connection\n")) << r.err;
            // The fifth request is the logoff, which shows that it also went over the kept
            // connection and did not open another.
            EXPECT_TRUE(contains(r.err, "plx: * reusing the kept connection (request 5 on it)\n"))
                << r.err;
            EXPECT_TRUE(contains(r.err, "plx: * kept connection closed: the session ended\n"))
                << r.err;
        } else {
            // Without --keep-alive the trace must not mention a kept connection at all, neither as
            // reused nor as closed.
            EXPECT_FALSE(contains(r.err, "kept connection")) << r.err;
        }
    }
}

// -w writes the figures of each request file's exchange after its reply: on a kept connection
// (opened by the logon) no connect of its own; an unknown variable is a usage error before
// anything is sent.
TEST_F(PlxCommandTest, WriteOutShowsTheTimingsOfEachExchange) {
    const std::string a = request("a.xml", "<Request Object='Customer' Action='Read'/>");
    MockServer server;
    ASSERT_TRUE(server.started());
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "kept" : "new connections");
        LogonRun run = logonRun(false);
        std::vector<std::string> args = run.flags;
        // The brackets make each line easy to find among the replies. The argument holds a
        // backslash and an n, which plx itself turns into a line break, and "%%" stands for a
        // single percent sign. The file is given twice to get two lines.
        args.insert(args.end(), {"--keep-alive", kept ? "1" : "0", "-w",
                                 "[%{num_connects} %{size_request} %{size_received} "
                                 "%{time_connect} %{time_starttransfer} %{time_total} "
                                 "%{tls_resumed} 100%%]\\n",
                                 server.hostPort(), a, a});
        RunResult r = plx(args, run.env);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        std::vector<std::vector<std::string>> rows;
        // Takes the text between each "[" and the next "]" with a line break, then splits it at
        // white space. The replies must not contain a "[", or the number of rows would be wrong.
        for (std::size_t at = r.out.find('['); at != std::string::npos;
             at = r.out.find('[', at + 1)) {
            const std::size_t end = r.out.find("]\n", at);
            ASSERT_NE(end, std::string::npos) << r.out;
            std::istringstream fields(r.out.substr(at + 1, end - at - 1));
            std::vector<std::string> row;
            for (std::string f; fields >> f;) {
                row.push_back(f);
            }
            rows.push_back(row);
        }
        // There are two rows for two files: the logon and the logoff do not write one. The eight
        // fields below have the order of the format string.
        ASSERT_EQ(rows.size(), 2u) << r.out;
        for (const auto& row : rows) {
            ASSERT_EQ(row.size(), 8u);
            // On a kept connection the logon did the connecting, so both files show 0 connects and
            // a connect time of 0. Otherwise each file shows 1 connect and a time above 0.
            EXPECT_EQ(row[0], kept ? "0" : "1");
            EXPECT_GT(std::stoull(row[1]), 100u);
            EXPECT_GT(std::stoull(row[2]), 100u);
            EXPECT_EQ(std::stod(row[3]) > 0, !kept);
            EXPECT_GT(std::stod(row[4]), 0.0);
            // The total includes the wait for the first byte, so it cannot be smaller. The
            // comparison allows equality because both figures are rounded when printed.
            EXPECT_GE(std::stod(row[5]), std::stod(row[4]));
            // The run is over plain HTTP, so there is no TLS session that could have been resumed.
            EXPECT_EQ(row[6], "0");
            EXPECT_EQ(row[7], "100%");
        }
    }
    // The name is checked while the command line is read, so neither a logon nor a password is
    // needed to reach this error.
    RunResult bad = plx({"-w", "%{time_everything}", server.hostPort(), a});
    EXPECT_EQ(bad.exitStatus, 2);
    EXPECT_TRUE(contains(bad.err, "unknown variable '%{time_everything}'")) << bad.err;
}
