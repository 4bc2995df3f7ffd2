// plx: sends API requests to a PLX server and prints the replies. See "plx --help".

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PLXError.h"
#include "response/PLXParseXMLResponse.h"
#include "session/HTTPSession.h"
#include "text/XmlText.h"
#include "tools/common/CommandLine.h"
#include "transport/ConnectionSettings.h"
#include "transport/URLConnection.h"

namespace {

const char* const kUsage =
    "Usage: plx [options] SERVER [REQUEST_FILE ...]\n"
    "\n"
    "Sends API requests to the XML service of a PLX server, one request per file, and\n"
    "prints each reply on standard output and each failure on standard error.\n"
    "\n"
    "  SERVER        the server's address, from which the service URL is made:\n"
    "                  server                    http://server/plx/XmlService\n"
    "                  server:port               http://server:port/plx/XmlService\n"
    "                  http://server:port/inst   http://server:port/inst/XmlService\n"
    "                  https://server:port/inst  https://server:port/inst/XmlService\n"
    "                An instance is named only after a scheme: without one, a path\n"
    "                stays in front of /plx (server:port/inst gives\n"
    "                http://server:port/inst/plx/XmlService). After the scheme only\n"
    "                the first path segment counts. https:// implies --https;\n"
    "                --https makes an address without a scheme https.\n"
    "  REQUEST_FILE  a file holding one request, the inside of the envelope, in\n"
    "                UTF-8, for example <Request Object=\"Customer\" Action=\"Read\"/>;\n"
    "                a leading XML declaration is dropped. '-' reads standard input.\n"
    "                At most 64 MiB each.\n"
    "\n"
    "Options:\n"
    "  --https               reach the service over HTTPS (the server's certificate\n"
    "                        is checked against OpenSSL's default CAs, or those of\n"
    "                        SSL_CERT_FILE and SSL_CERT_DIR)\n"
    "  --logon               log on first and log off at the end; a failed logon ends\n"
    "                        the run. Without REQUEST_FILE it only logs on and off.\n"
    "  --user NAME           the user name for --logon (default: the variable\n"
    "                        PLX_USER)\n"
    "  --password-env NAME   take the password from the variable NAME\n"
    "                        (default PLX_PASSWORD)\n"
    "  --password-file FILE  take the password from the first line of FILE (UTF-8,\n"
    "                        at most 4096 bytes)\n"
    "                        Without either source, plx asks for the password on the\n"
    "                        terminal. A password is never taken on the command line.\n"
    "  --log FILE            write the exchange log (requests and replies; passwords\n"
    "                        masked) to FILE\n"
    "  --stamp-log           when the log is closed, rename it with a time stamp\n"
    "                        (FILE.Mon-dd-yyyy-hh-mm.ext)\n"
    "  -v, --verbose         report each step of every exchange (address tried,\n"
    "                        connected, TLS version, cipher, verified subject and\n"
    "                        whether the session was resumed, request line, HTTP\n"
    "                        status line, bytes read; with --keep-alive 1 a\n"
    "                        connection opened, reused, kept or closed, and why)\n"
    "                        and the logon and logoff on standard error\n"
    "  -w, --write-out FORMAT\n"
    "                        after each request file's exchange, write FORMAT to\n"
    "                        standard output with its variables filled in:\n"
    "                        %{time_namelookup} %{time_connect} %{time_appconnect}\n"
    "                        (TLS) %{time_requestsent} %{time_starttransfer} (first\n"
    "                        reply byte) %{time_total} (seconds) %{size_request}\n"
    "                        %{size_received} (bytes, heads included) %{num_connects}\n"
    "                        (0 on a kept connection) %{tls_resumed} (0 or 1);\n"
    "                        \\n, \\t, \\\\ and %% as in curl\n"
    "  -h, --help            show this help and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "Connection settings (also --NAME=VALUE):\n";

const char* const kUsageEnd =
    "  -4, -6                the same as --ip 4 and --ip 6\n"
    "\n"
    "A reply counts as not accepted when the library refuses it (no answer, time-out,\n"
    "a reply that is no API reply, an HTML page, a refusal by the server; a logon reply\n"
    "also when any of its responses failed) or when one of its responses has a Status\n"
    "other than \"Success\".\n"
    "\n"
    "Texts that plx prints on standard error show control characters as escapes\n"
    "(\\r, \\n, \\t, \\xHH) and the password as ********.\n"
    "\n"
    "Exit status: 0 every request was accepted, 1 a request, the logon or the logoff\n"
    "was not, 2 usage or set-up error (nothing was sent then), 23 the replies could\n"
    "not be written to standard output (the session is logged off first).\n";

void printUsage() {
    std::cout << kUsage;
    // The same columns as the options above: help from column 24, lines up to 80 wide; an
    // option too long for its column stands on a line of its own.
    constexpr std::size_t kHelpColumn = 24;
    constexpr std::size_t kWidth = 80;
    for (const PLX::ConnectionSettings::Name& n : PLX::ConnectionSettings::names()) {
        std::string line = std::string("  --") + n.name + " " + n.value;
        if (line.size() >= kHelpColumn) {
            std::cout << line << "\n";
            line.clear();
        }
        line.resize(kHelpColumn, ' ');
        std::string_view words = n.help;
        bool first = true;
        while (!words.empty()) {
            const std::size_t end = std::min(words.find(' '), words.size());
            if (!first && line.size() + 1 + end > kWidth) {
                std::cout << line << "\n";
                line.assign(kHelpColumn, ' ');
                first = true;
            }
            line.append(first ? "" : " ").append(words.substr(0, end));
            first = false;
            words.remove_prefix(std::min(end + 1, words.size()));
        }
        std::cout << line << "\n";
    }
    std::cout << kUsageEnd;
}

struct Options {
    std::string server;
    std::vector<std::string> files;
    bool https = false;
    bool logon = false;
    bool verbose = false;
    bool stampLog = false;
    std::string user;
    bool userGiven = false;
    std::string passwordEnv = "PLX_PASSWORD";
    bool passwordEnvGiven = false;
    std::string passwordFile;
    std::string logFile;
    std::string writeOut;  // -w FORMAT; empty: nothing
    PLX::ConnectionSettings settings;
};

// The variables of -w, with their values from an exchange's timings.
std::string writeOutValue(const std::string& name, const PLX::ExchangeTimings& t, bool& known) {
    auto seconds = [](double s) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", s);
        return std::string(text);
    };
    known = true;
    if (name == "time_namelookup") {
        return seconds(t.nameLookup);
    } else if (name == "time_connect") {
        return seconds(t.connect);
    } else if (name == "time_appconnect") {
        return seconds(t.tls);
    } else if (name == "time_requestsent") {
        return seconds(t.requestSent);
    } else if (name == "time_starttransfer") {
        return seconds(t.firstByte);
    } else if (name == "time_total") {
        return seconds(t.total);
    } else if (name == "size_request") {
        return std::to_string(t.bytesWritten);
    } else if (name == "size_received") {
        return std::to_string(t.bytesRead);
    } else if (name == "num_connects") {
        return t.reused || t.connect == 0 ? "0" : "1";
    } else if (name == "tls_resumed") {
        return t.tlsResumed ? "1" : "0";
    }
    known = false;
    return std::string();
}

// FORMAT of -w with its variables and escapes filled in from t; an unknown variable or an
// unfinished %{ gives false with why.
bool expandWriteOut(const std::string& format, const PLX::ExchangeTimings& t, std::string& out,
                    std::string& why) {
    out.clear();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '\\' && i + 1 < format.size()) {
            const char e = format[++i];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
            if (e != 'n' && e != 't' && e != 'r' && e != '\\') {
                out.insert(out.size() - 1, 1, '\\');  // not an escape: kept as it was
            }
        } else if (c == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (c == '%' && i + 1 < format.size() && format[i + 1] == '{') {
            const std::size_t end = format.find('}', i + 2);
            if (end == std::string::npos) {
                why = "--write-out: '%{' without '}'";
                return false;
            }
            const std::string name = format.substr(i + 2, end - i - 2);
            bool known = false;
            out += writeOutValue(name, t, known);
            if (!known) {
                why = "--write-out: unknown variable '%{" + name + "}'";
                return false;
            }
            i = end;
        } else {
            out += c;
        }
    }
    return true;
}

[[noreturn]] void usageError(const std::string& message) {
    tools::usageError("plx", message);
}

// The session whose secrets every text on standard error is masked with, once it exists.
const HTTPSession* shownSession = nullptr;

// A text as plx shows it on standard error: secrets masked, control characters escaped.
std::string shown(const std::string& text) {
    return tools::printable(shownSession != nullptr ? shownSession->maskSecrets(text) : text);
}

// One line "plx: TEXT" on standard error.
void say(const std::string& text) {
    std::cerr << "plx: " << shown(text) << std::endl;
}

[[noreturn]] void setupError(const std::string& message) {
    say(message);
    std::exit(2);
}

// Bytes of a request file read at most.
constexpr std::size_t kMaxRequestBytes = std::size_t(64) << 20;

// Exit status when the replies cannot be written to standard output (curl's write error).
constexpr int kWriteError = 23;

// A name of the connection settings' vocabulary, spelt as the vocabulary spells it (the
// library also takes '_' for '-', an option does not).
bool isSettingName(const std::string& name) {
    return name.find('_') == std::string::npos && PLX::ConnectionSettings::isName(name);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    tools::OptionReader args("plx", argc, argv);
    while (args.next()) {
        const std::string& whole = args.argument();
        if (optionsEnded || whole == "-" || whole.empty() || whole[0] != '-') {
            positional.push_back(whole);
            continue;
        }
        if (whole == "--") {
            optionsEnded = true;
            continue;
        }
        const std::string& arg = args.name();
        auto takeValue = [&]() { return args.value(); };
        auto noValue = [&]() { args.noValue(); };
        std::string why;
        if (arg == "-h" || arg == "--help") {
            printUsage();
            std::exit(0);
        } else if (arg == "--version") {
            std::cout << "plx " << PLX_VERSION << "\n";
            std::exit(0);
        } else if (arg == "--https") {
            noValue();
            options.https = true;
        } else if (arg == "--logon") {
            noValue();
            options.logon = true;
        } else if (arg == "-v" || arg == "--verbose") {
            noValue();
            options.verbose = true;
        } else if (arg == "-w" || arg == "--write-out") {
            options.writeOut = takeValue();
            std::string expanded;
            if (!expandWriteOut(options.writeOut, PLX::ExchangeTimings(), expanded, why)) {
                usageError(why);
            }
        } else if (arg == "--stamp-log") {
            noValue();
            options.stampLog = true;
        } else if (arg == "--user") {
            options.user = takeValue();
            options.userGiven = true;
        } else if (arg == "--password-env") {
            options.passwordEnv = takeValue();
            options.passwordEnvGiven = true;
            if (options.passwordEnv.empty()) {
                usageError("--password-env needs a variable name");
            }
        } else if (arg == "--password-file") {
            options.passwordFile = takeValue();
        } else if (arg == "--password" || arg == "-p") {
            usageError(
                "a password is not taken on the command line (it would show in the process "
                "list); use the variable PLX_PASSWORD, --password-env NAME or "
                "--password-file FILE, or let plx ask on the terminal");
        } else if (arg == "--log") {
            options.logFile = takeValue();
            if (options.logFile.empty()) {
                usageError("--log needs a file name");
            }
        } else if (arg == "-4" || arg == "-6") {
            noValue();
            options.settings.set("ip", arg.substr(1));
        } else if (arg.rfind("--", 0) == 0 && isSettingName(arg.substr(2))) {
            if (!options.settings.set(arg.substr(2), takeValue(), &why)) {
                usageError("--" + why);
            }
        } else {
            usageError("unknown option '" + arg + "'");
        }
    }
    if (positional.empty()) {
        usageError("no SERVER given");
    }
    options.server = positional.front();
    if (options.server.find_first_not_of(" \t\r\n") == std::string::npos) {
        usageError("SERVER is empty");
    }
    options.files.assign(positional.begin() + 1, positional.end());
    if (options.files.empty() && !options.logon) {
        usageError("no REQUEST_FILE given (use '-' for standard input)");
    }
    if (options.stampLog && options.logFile.empty()) {
        usageError("--stamp-log needs --log FILE");
    }
    if (HTTPSession::addressImpliesHttps(options.server)) {
        options.https = true;
    }
    if (options.logon && !options.userGiven) {
        const char* user = std::getenv("PLX_USER");
        if (user == nullptr || *user == '\0') {
            usageError("--logon needs a user name: --user NAME or the variable PLX_USER");
        }
        options.user = user;
    }
    if (options.logon && options.user.empty()) {
        usageError("--user needs a non-empty name");
    }
    return options;
}

// A request as the file holds it, without a byte-order mark, a leading XML declaration and
// surrounding white space: the library puts it inside its own envelope.
std::string cleanRequest(std::string text) {
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    auto trimLeft = [&]() {
        size_t start = text.find_first_not_of(" \t\r\n");
        text.erase(0, start == std::string::npos ? text.size() : start);
    };
    trimLeft();
    if (text.compare(0, 5, "<?xml") == 0) {
        size_t end = text.find("?>");
        text.erase(0, end == std::string::npos ? text.size() : end + 2);
        trimLeft();
    }
    size_t last = text.find_last_not_of(" \t\r\n");
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

struct RequestFile {
    std::string name;
    std::string text;
};

std::vector<RequestFile> readRequests(const Options& options) {
    std::vector<RequestFile> requests;
    bool stdinUsed = false;
    for (const std::string& name : options.files) {
        std::string text;
        if (name == "-") {
            if (stdinUsed) {
                setupError("standard input ('-') can be read only once");
            }
            stdinUsed = true;
            if (!tools::readAtMost(STDIN_FILENO, kMaxRequestBytes, text)) {
                if (errno == EFBIG) {
                    usageError("standard input holds more than 64 MiB; a request is at most that");
                }
                setupError(std::string("cannot read standard input: ") + std::strerror(errno));
            }
        } else {
            const std::string why = tools::whyNotReadable(name);
            if (!why.empty()) {
                usageError("cannot read the request file " + name + ": " + why);
            }
            // Without blocking on a FIFO that has no writer; the reads then block as usual.
            const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd < 0) {
                setupError("cannot read " + name + ": " + std::strerror(errno));
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            const bool read = tools::readAtMost(fd, kMaxRequestBytes, text);
            const int error = errno;
            ::close(fd);
            if (!read && error == EFBIG) {
                usageError("the request file " + name +
                           " holds more than 64 MiB; a request is at most that");
            }
            if (!read) {
                setupError("cannot read " + name + ": " + std::strerror(error));
            }
        }
        text = cleanRequest(text);
        if (text.empty()) {
            setupError((name == "-" ? std::string("standard input") : name) + " holds no request");
        }
        if (text.find('\0') != std::string::npos) {
            setupError((name == "-" ? std::string("standard input") : name) +
                       " holds a NUL byte; a request is UTF-8 text");
        }
        requests.push_back({name == "-" ? "standard input" : name, text});
    }
    return requests;
}

// The terminal's settings while the password is asked for, restored on every way out.
int ttyFd = -1;
termios savedTty;
bool ttyEchoOff = false;

void restoreTty() {
    if (ttyEchoOff) {
        tcsetattr(ttyFd, TCSAFLUSH, &savedTty);
        ttyEchoOff = false;
    }
}

void onSignalDuringPrompt(int signalNumber) {
    if (ttyEchoOff) {
        tcsetattr(ttyFd, TCSAFLUSH, &savedTty);
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

bool askPassword(const std::string& prompt, std::string& password) {
    ttyFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ttyFd < 0) {
        return false;
    }
    bool ok = false;
    if (tcgetattr(ttyFd, &savedTty) == 0) {
        struct sigaction action {};
        action.sa_handler = onSignalDuringPrompt;
        sigemptyset(&action.sa_mask);
        struct sigaction oldInt, oldTerm, oldHup;
        sigaction(SIGINT, &action, &oldInt);
        sigaction(SIGTERM, &action, &oldTerm);
        sigaction(SIGHUP, &action, &oldHup);

        termios quiet = savedTty;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ICANON;
        if (write(ttyFd, prompt.data(), prompt.size()) >= 0 &&
            tcsetattr(ttyFd, TCSAFLUSH, &quiet) == 0) {
            ttyEchoOff = true;
            std::string line;
            char c = 0;
            ssize_t n = 0;
            while ((n = read(ttyFd, &c, 1)) == 1 && c != '\n') {
                line += c;
            }
            restoreTty();
            if (write(ttyFd, "\n", 1) < 0) {
                // Nothing more to do: the prompt line just stays open.
            }
            if (n == 1 || !line.empty()) {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                password.swap(line);
                ok = true;
            }
            line.assign(line.size(), '\0');
        }
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        sigaction(SIGHUP, &oldHup, nullptr);
    }
    close(ttyFd);
    ttyFd = -1;
    return ok;
}

std::string findPassword(const Options& options) {
    std::string password;
    if (!options.passwordFile.empty()) {
        const std::string why = tools::whyNotReadable(options.passwordFile);
        if (!why.empty()) {
            usageError("cannot read the password file " + options.passwordFile + ": " + why);
        }
        if (!tools::readFirstLine(options.passwordFile, password)) {
            if (errno == EFBIG) {
                usageError("the first line of the password file " + options.passwordFile +
                           " is longer than " + std::to_string(tools::kMaxFirstLineBytes) +
                           " bytes");
            }
            setupError("cannot read the password file " + options.passwordFile + ": " +
                       std::strerror(errno));
        }
        if (!tools::isUtf8(password)) {
            password.assign(password.size(), '\0');
            usageError("the password file " + options.passwordFile +
                       " is not UTF-8 text (a password is sent as UTF-8)");
        }
        return password;
    }
    if (const char* fromEnv = std::getenv(options.passwordEnv.c_str())) {
        return fromEnv;
    }
    if (options.passwordEnvGiven) {
        setupError("the variable " + options.passwordEnv + " (--password-env) is not set");
    }
    if (!askPassword(
            tools::printable("Password for " + options.user + " on " + options.server) + ": ",
            password)) {
        setupError("no password: set " + options.passwordEnv +
                   ", use --password-file FILE, or run plx on a terminal");
    }
    return password;
}

void printWithLineEnd(std::ostream& out, const std::string& text) {
    out << text;
    if (text.empty() || text.back() != '\n') {
        out << '\n';
    }
    out.flush();
}

// -v: each step of an exchange on standard error (the session masked its secrets).
struct StepPrinter : PLX::ExchangeTrace {
    void step(const std::string& line) override { say("* " + line); }
};

// A failure: its text, then its cause on a line of its own.
void printFailure(const std::string& prefix, std::string text, const std::string& cause) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();  // the line end of a catalog text is the line's own
    }
    say(prefix + text);
    if (!cause.empty()) {
        say("cause: " + cause);
    }
}

// When an accepted reply still carries a failed response, describes its first error.
bool replyReportsFailure(PLXParseXMLResponse& reader, const std::string& reply,
                         std::string& description) {
    int failed = reader.Parse(reply);
    if (failed <= 0) {
        return false;
    }
    std::string path;
    std::string code = reader.GetFirstErrorCode(path);
    std::string message = reader.GetFirstErrorMessage(path);
    if (!code.empty()) {
        description = "the server reported error " + code + (message.empty() ? "" : ": ") + message;
    } else {
        description = "the server reported " + std::to_string(failed) + " failed response" +
                      (failed == 1 ? "" : "s");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader of standard output that goes away must not end plx before it logs off: a
    // failed write says so instead.
    std::signal(SIGPIPE, SIG_IGN);
    Options options = parseOptions(argc, argv);
    std::vector<RequestFile> requests = readRequests(options);
    std::string password = options.logon ? findPassword(options) : std::string();

    std::unique_ptr<HTTPSession> session;
    std::unique_ptr<PLXParseXMLResponse> reader;
    try {
        session = std::make_unique<HTTPSession>(options.server.c_str(), options.user.c_str(),
                                                password.c_str(), options.https, options.logon,
                                                options.settings);
        reader = std::make_unique<PLXParseXMLResponse>("plx");
    } catch (const std::exception& e) {
        setupError(std::string("cannot set up the session: ") + e.what());
    }
    password.assign(password.size(), '\0');
    shownSession = session.get();
    StepPrinter steps;
    if (options.verbose) {
        session->setExchangeTrace(&steps);
    }

    if (!options.logFile.empty() && !session->startExchangeLog(options.logFile, options.stampLog)) {
        // The cause names the file and what is wrong with it.
        setupError(session->getFailureDetail());
    }

    // A log that cannot be written does not stop the requests; the user hears of it once.
    bool logWarningGiven = false;
    const auto warnOfLogFailure = [&] {
        if (!logWarningGiven && session->hasLogWriteFailed()) {
            logWarningGiven = true;
            say("warning: writing the exchange log " + options.logFile +
                " failed (is the disk full?); the log is incomplete");
        }
    };

    int status = 0;
    if (options.logon) {
        // In logon mode the session sends its logon message in place of the first request
        // it is given. This text is what the exchange log records for it; the password is
        // masked there.
        const std::string logonRecord = "<Request Object=\"System\" Action=\"Logon\" UserName=\"" +
                                        escapeXml(options.user) +
                                        "\" Password=\"********\" LOCALIZED=\"TRUE\"></Request>";
        const bool loggedOn = session->executeRequest(logonRecord, true);
        warnOfLogFailure();
        if (!loggedOn || !session->isLogonDone()) {
            std::string error = session->getErrorText();
            printFailure("logon to " + options.server + " as " + options.user + " failed: ",
                         error.empty() ? "the reply was not accepted" : error,
                         session->getFailureDetail());
            session->endSession();
            return 1;
        }
        if (options.verbose) {
            say("logged on to " + options.server + " as " + options.user);
        }
    }

    bool outputLost = false;
    for (const RequestFile& request : requests) {
        const bool accepted = session->executeRequest(request.text, true);
        warnOfLogFailure();
        // The figures of this exchange follow its reply (or stand alone after a failure).
        const auto writeOut = [&] {
            std::string text;
            std::string why;
            if (!options.writeOut.empty() &&
                expandWriteOut(options.writeOut, session->getExchangeTimings(), text, why)) {
                std::cout << text;
            }
        };
        if (accepted) {
            std::string reply = session->getResponseText();
            printWithLineEnd(std::cout, reply);
            writeOut();
            if (!std::cout) {
                // Nobody reads the replies any more: no more requests, but log off.
                say(std::string("cannot write the replies to standard output: ") +
                    std::strerror(errno));
                outputLost = true;
                break;
            }
            std::string failure;
            if (replyReportsFailure(*reader, reply, failure)) {
                say(request.name + ": " + failure);
                status = 1;
            }
        } else {
            printFailure(request.name + ": ", session->getErrorText(), session->getFailureDetail());
            writeOut();
            status = 1;
        }
    }

    if (options.logon) {
        session->endSession();
        std::string error = session->getErrorText();
        if (!error.empty()) {
            printFailure("logoff failed: ", error, session->getFailureDetail());
            status = 1;
        } else if (options.verbose) {
            say("logged off");
        }
    } else {
        session->endSession();  // closes the exchange log with its closing marker
    }
    warnOfLogFailure();
    if (outputLost) {
        return kWriteError;
    }
    if (!(std::cout << std::flush)) {
        say(std::string("cannot write the replies to standard output: ") + std::strerror(errno));
        return kWriteError;
    }
    return status;
}
