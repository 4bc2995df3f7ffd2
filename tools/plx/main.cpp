// plx: sends API requests to a PLX server and prints the replies. See "plx --help".

#include <fcntl.h>
#include <getopt.h>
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
#include "session/HTTPSession.h"
#include "text/XmlText.h"
#include "tools/common/CommandLine.h"
#include "transport/ConnectionSettings.h"
#include "transport/FailureKind.h"
#include "transport/URLConnection.h"

namespace {

// The help text is in two parts because the rows between them are made at run time. This one ends
// with the heading "Connection settings", printUsage() then writes a row for each entry of
// ConnectionSettings::names(), and kUsageEnd follows. A new setting thus shows up here without an
// edit, while a new option of plx itself must be added to this text by hand as well as to
// longOptions() and parseOptions().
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
    "                        whether the session was resumed, bytes read; with\n"
    "                        --keep-alive 1 a connection opened, reused, kept or\n"
    "                        closed, and why) after '* ', the request line and\n"
    "                        headers after '> ' and\n"
    "                        the reply's status line and headers after '< ' (cookie\n"
    "                        values and credentials as ********), and the logon and\n"
    "                        logoff, on standard error\n"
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
    "  --version             show the versions of plx, the library, OpenSSL and\n"
    "                        libexpat and exit\n"
    "\n"
    "Connection settings (also --NAME=VALUE):\n";

// The exit statuses listed here are written out by hand. They have to agree with exitStatusFor(),
// kResponseFailed, kUsageError and kWriteError, so a change to one of those needs a change here
// too.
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
    "Short options combine (-v4); a long option takes its value as the next argument\n"
    "or after '=' (--timeout=5).\n"
    "\n"
    "Exit status (the first failure decides; curl's numbers where curl has one):\n"
    "   0  every request was accepted\n"
    "   1  a response in a reply failed (Status other than \"Success\"), or a failure\n"
    "      of no other kind\n"
    "   2  usage or set-up error, or an unusable server address (nothing was sent)\n"
    "   3  the server refused the request or the logon\n"
    "   4  the server refused the logon's password\n"
    "   5  the proxy could not be reached\n"
    "   6  the host name did not resolve\n"
    "   7  no connection to the server\n"
    "   8  the reply is no API reply (an HTML page, empty, unreadable framing)\n"
    "  22  the server answered with an HTTP status other than 200\n"
    "  23  the replies could not be written to standard output (after the logoff)\n"
    "  27  out of memory\n"
    "  28  a time-out (timeout, connect-timeout or max-time)\n"
    "  35  the TLS handshake failed\n"
    "  55  the request could not be sent\n"
    "  56  the reply was cut short or could not be read\n"
    "  60  the server's certificate was not trusted\n"
    "  63  the reply passed max-reply-size\n"
    "  77  a CA, certificate or key file could not be used\n"
    "  97  the proxy refused the tunnel or asked for credentials\n";

// Lays out each setting's help by greedy word wrap: words go onto the line until the next one
// would pass the width, then the line is printed and a new one starts, indented to the help
// column.
void printUsage() {
    std::cout << kUsage;
    // The same columns as the options above: help from column 24, lines up to 80 wide; an
    // option too long for its column stands on a line of its own.
    constexpr std::size_t kHelpColumn = 24;
    // The limit counts the blank before a word. With 70 characters on the line, a word of 9 still
    // fits (70 + 1 + 9 = 80) and one of 10 moves to the next line.
    constexpr std::size_t kWidth = 80;
    for (const PLX::ConnectionSettings::Name& n : PLX::ConnectionSettings::names()) {
        std::string line = std::string("  --") + n.name + " " + n.value;
        // The comparison includes equality so that at least one blank parts the option from its
        // help: 23 characters are padded to 24 and share the line, 24 characters get a line of
        // their own and the help starts on the next one.
        if (line.size() >= kHelpColumn) {
            std::cout << line << "\n";
            line.clear();
        }
        line.resize(kHelpColumn, ' ');
        std::string_view words = n.help;
        bool first = true;
        while (!words.empty()) {
            // find() gives npos at the last word; taking the smaller of that and the size makes
            // the rest of the text the word.
            const std::size_t end = std::min(words.find(' '), words.size());
            // The test of first lets a word wider than the whole help column go out on a line by
            // itself. Without it such a word would cause a line of mere blanks to be printed
            // first.
            if (!first && line.size() + 1 + end > kWidth) {
                std::cout << line << "\n";
                line.assign(kHelpColumn, ' ');
                first = true;
            }
            line.append(first ? "" : " ").append(words.substr(0, end));
            first = false;
            // Takes off the word and the blank after it. The last word has no blank behind it, so
            // the count is held to what is left; remove_prefix() past the end would be undefined.
            words.remove_prefix(std::min(end + 1, words.size()));
        }
        std::cout << line << "\n";
    }
    std::cout << kUsageEnd;
}

// What the command line asked for, with the defaults of options that were not given.
// parseOptions() fills it and checks the combinations, so later code can rely on a server that is
// not blank and, with logon, on a user name that is not empty.
struct Options {
    std::string server;
    // Names in the order given, which is the order of sending; "-" stands for standard input. The
    // list may be empty only together with logon.
    std::vector<std::string> files;
    bool https = false;
    bool logon = false;
    bool verbose = false;
    bool stampLog = false;
    std::string user;
    // Tells an empty --user from none at all: the first is a usage error with --logon, the second
    // falls back to PLX_USER.
    bool userGiven = false;
    std::string passwordEnv = "PLX_PASSWORD";
    // Set when the variable was named by the user. findPassword() then treats an unset variable as
    // an error instead of asking on the terminal.
    bool passwordEnvGiven = false;
    std::string passwordFile;
    std::string logFile;
    std::string writeOut;  // -w FORMAT; empty: nothing
    PLX::ConnectionSettings settings;
};

// The variables of -w, with their values from an exchange's timings.
std::string writeOutValue(const std::string& name, const PLX::ExchangeTimings& t, bool& known) {
    // Six decimals, so 0.0123 comes out as 0.012300. The buffer bounds the text: snprintf() cuts
    // off what does not fit.
    auto seconds = [](double s) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", s);
        return std::string(text);
    };
    // Assumed known until the chain of names runs out. The flag is needed because an empty result
    // alone would not tell the caller to report the name.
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
        // A connection counts only when this exchange opened it: a reused one gives 0, and so does
        // an exchange whose connect time stayed 0.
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
    // Scans once from left to right, so text that came out of a variable or an escape is not
    // expanded again. On failure out may already hold the part before the fault; callers use it
    // only when the result is true.
    out.clear();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // A backslash at the very end has no character after it and falls through to the last
        // branch, which copies it. A lone % is copied the same way.
        if (c == '\\' && i + 1 < format.size()) {
            const char e = format[++i];
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
            if (e != 'n' && e != 't' && e != 'r' && e != '\\') {
                // The character was already added, so the backslash is put in front of it: \q
                // first gives q, then \q again.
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
            // For "a%{time_total}" the % is at 1 and the } at 13, so 13 - 1 - 2 = 10 characters
            // from position 3 give "time_total". Setting i to the brace below lets the loop go on
            // at the character behind it.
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

// Binds the program name to the shared helper. It does not return, which the callers count on:
// they go on without a check of their own.
[[noreturn]] void usageError(const std::string& message) {
    tools::usageError("plx", message);
}

// The session whose secrets every text on standard error is masked with, once it exists.
const HTTPSession* shownSession = nullptr;

// A text as plx shows it on standard error: secrets masked, control characters escaped.
std::string shown(const std::string& text) {
    // Masking comes before escaping, so that the session looks for its secrets in the text as it
    // was and not in one whose control characters have been rewritten. Until main() has set
    // shownSession there is nothing to mask with, and the text is only escaped.
    return tools::printable(shownSession != nullptr ? shownSession->maskSecrets(text) : text);
}

// One line "plx: TEXT" on standard error.
void say(const std::string& text) {
    // std::endl flushes, so each message is out before a following exit or exchange.
    std::cerr << "plx: " << shown(text) << std::endl;
}

// Ends the program through std::exit(), which does not destroy main()'s local objects. That suits
// its callers, which all run before the first exchange, when no logon is open on the server; a
// failure after that point has to go through endSession() instead.
[[noreturn]] void setupError(const std::string& message) {
    say(message);
    std::exit(2);  // kUsageError
}

// Bytes of a request file read at most.
constexpr std::size_t kMaxRequestBytes = std::size_t(64) << 20;

// Exit status when the replies cannot be written to standard output (curl's write error).
constexpr int kWriteError = 23;
// Exit status when a response in an accepted reply failed (and of a failure of no other kind).
constexpr int kResponseFailed = 1;
// Exit status of a usage or set-up error: nothing was sent.
constexpr int kUsageError = 2;

// Option values of getopt_long beyond the characters of the short options.
enum OptionCode : int {
    // Starting above 255 keeps these codes apart from the letters of the short options, which
    // getopt_long returns through the same int.
    kHttps = 256,
    kLogon,
    kUser,
    kPasswordEnv,
    kPasswordFile,
    // Accepted by the table only so that --password gets its own refusal, with the other ways
    // named, instead of "unknown option".
    kPassword,
    kLog,
    kStampLog,
    kVersion,
    // Must stay last: the codes from here upward belong to the settings, kFirstSetting + i for
    // entry i, and a code added after it would collide with the first of them.
    kFirstSetting,  // the settings, in the order of ConnectionSettings::names()
};

// The long options: plx's own, then one per connection setting, with a value.
std::vector<option> longOptions(const std::vector<PLX::ConnectionSettings::Name>& settings) {
    // The third member is null throughout, which makes getopt_long return the fourth one. Verbose,
    // write-out and help return their short letters, so both spellings reach the same case in
    // parseOptions().
    std::vector<option> options = {
        {"https", no_argument, nullptr, kHttps},
        {"logon", no_argument, nullptr, kLogon},
        {"user", required_argument, nullptr, kUser},
        {"password-env", required_argument, nullptr, kPasswordEnv},
        {"password-file", required_argument, nullptr, kPasswordFile},
        {"password", required_argument, nullptr, kPassword},
        {"log", required_argument, nullptr, kLog},
        {"stamp-log", no_argument, nullptr, kStampLog},
        {"verbose", no_argument, nullptr, 'v'},
        {"write-out", required_argument, nullptr, 'w'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
    };
    // The position in settings is all that links a code to its setting. parseOptions() subtracts
    // kFirstSetting to get it back, so both must use the same list in the same order.
    for (std::size_t i = 0; i < settings.size(); ++i) {
        options.push_back(
            {settings[i].name, required_argument, nullptr, kFirstSetting + static_cast<int>(i)});
    }
    // getopt_long is given no length; it stops at this entry of zeros.
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

// The usage error of an option getopt_long did not take: arg is the argument it stopped at.
// The usage error of an option getopt_long did not take: arg is a long option as given (with
// its "=value"), or "" for the short option shortOption.
[[noreturn]] void badOption(const std::vector<option>& options, const std::string& arg,
                            bool missingValue, int shortOption) {
    if (!arg.empty()) {
        // Cuts out the bare name: in "--timeout=5" the = is at 9, so 9 - 2 = 7 characters from
        // position 2 give "timeout". Without an = the length is huge and substr() takes all up to
        // the end.
        const std::string name = arg.substr(2, arg.find('=') - 2);
        for (const option& o : options) {
            // A name that is in the table was rejected for its value, not for itself, so the
            // message says whether one was missing or not wanted.
            if (o.name != nullptr && name == o.name) {
                usageError("option --" + name +
                           (missingValue ? " needs a value" : " takes no value"));
            }
        }
        usageError("unknown option '" + arg.substr(0, arg.find('=')) + "'");
    }
    const std::string shown(1, static_cast<char>(shortOption));
    usageError(missingValue ? "option -" + shown + " needs a value"
                            : "unknown option '-" + shown + "'");
}

// Works in two stages: the loop takes the options one by one, then the checks below it look at
// combinations, which depend on options that may stand in any order. Faults end the program here,
// before a file is read or a connection is made.
Options parseOptions(int argc, char** argv) {
    Options options;
    const std::vector<PLX::ConnectionSettings::Name>& settings = PLX::ConnectionSettings::names();
    const std::vector<option> table = longOptions(settings);
    // ':' first: a missing value comes back as ':'; errors are reported here, not by getopt.
    const char* const shortOptions = ":hv46p:w:";
    // Keeps getopt_long from printing messages of its own next to those of badOption().
    opterr = 0;
    std::string why;
    int c = 0;
    while ((c = getopt_long(argc, argv, shortOptions, table.data(), nullptr)) != -1) {
        // optarg is null for an option without a value, and a std::string must not be built from a
        // null pointer.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
            case 'h':
                // Help and version act as soon as they are met, so what stands after them on the
                // command line is not looked at.
                printUsage();
                std::exit(0);
            case kVersion:
                std::cout << "plx " << PLX_VERSION << " (" << HTTPSession::libraryVersions()
                          << ")\n";
                std::exit(0);
            case kHttps:
                options.https = true;
                break;
            case kLogon:
                options.logon = true;
                break;
            case 'v':
                options.verbose = true;
                break;
            case 'w': {
                options.writeOut = value;
                std::string expanded;
                // A trial run with default timings, its result thrown away. It finds an unknown
                // variable or an open brace before anything is sent, so main() can later expand
                // the same format without handling an error.
                if (!expandWriteOut(options.writeOut, PLX::ExchangeTimings(), expanded, why)) {
                    usageError(why);
                }
                break;
            }
            case kStampLog:
                options.stampLog = true;
                break;
            case kUser:
                options.user = value;
                options.userGiven = true;
                break;
            case kPasswordEnv:
                options.passwordEnv = value;
                options.passwordEnvGiven = true;
                if (options.passwordEnv.empty()) {
                    usageError("--password-env needs a variable name");
                }
                break;
            case kPasswordFile:
                options.passwordFile = value;
                break;
            case kPassword:
            case 'p':
                usageError(
                    "a password is not taken on the command line (it would show in the process "
                    "list); use the variable PLX_PASSWORD, --password-env NAME or "
                    "--password-file FILE, or let plx ask on the terminal");
            case kLog:
                options.logFile = value;
                if (options.logFile.empty()) {
                    usageError("--log needs a file name");
                }
                break;
            case '4':
            case '6':
                // The option's character is itself the value: -4 sets ip to "4", -6 sets it to
                // "6".
                options.settings.set("ip", std::string(1, static_cast<char>(c)));
                break;
            case ':':
            case '?': {
                // A long option's error leaves optopt 0 (unknown) or its value (that of a
                // long-only option, or the letter of one with a short form too); a short
                // one's leaves its character.
                const bool hasShortForm = optopt == 'v' || optopt == 'h' || optopt == 'w';
                // With w, h and v the code alone does not tell -w from --write-out, so the
                // argument just consumed is looked at: optind already points past it. Only one
                // that starts with two dashes is passed on as a long option.
                const bool isLong = optopt == 0 || optopt >= kHttps ||
                                    (hasShortForm && optind > 0 && optind <= argc &&
                                     std::string(argv[optind - 1]).rfind("--", 0) == 0);
                // A -p without a value comes back as ':' and not as 'p', so the case above does
                // not see it; the same refusal is repeated here to keep it from being reported as
                // a missing value.
                if (c == ':' && optopt == 'p') {
                    usageError(
                        "a password is not taken on the command line (it would show in the "
                        "process list); use the variable PLX_PASSWORD, --password-env NAME or "
                        "--password-file FILE, or let plx ask on the terminal");
                }
                badOption(table, isLong ? std::string(argv[optind - 1]) : std::string(), c == ':',
                          isLong ? 0 : optopt);
            }
            default:
                // Everything from kFirstSetting up to the number of settings is a connection
                // setting; set() checks the value and leaves its reason in why when it refuses
                // one.
                if (c >= kFirstSetting && c < kFirstSetting + static_cast<int>(settings.size())) {
                    const char* name = settings[static_cast<std::size_t>(c - kFirstSetting)].name;
                    if (!options.settings.set(name, value, &why)) {
                        usageError("--" + why);
                    }
                    break;
                }
                usageError("unknown option");
        }
    }
    // GNU getopt_long moves arguments that are no options to the end of argv, so from optind on
    // they are all here, even those that stood between options.
    std::vector<std::string> positional(argv + optind, argv + argc);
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
    // PLX_USER is consulted only for a logon without --user. A variable that is set but empty
    // counts as missing.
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
    // The byte-order mark has to go first: it is not white space, so with it in place neither the
    // trimming nor the test for "<?xml" would find the start of the text.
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
        // A declaration that is not closed takes the whole text with it. The result is then empty,
        // and readRequests() reports that the file holds no request.
        text.erase(0, end == std::string::npos ? text.size() : end + 2);
        // The line break that usually follows the declaration is now at the front and is trimmed
        // as well.
        trimLeft();
    }
    size_t last = text.find_last_not_of(" \t\r\n");
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

// A request ready to be sent: text has been through cleanRequest(), is not empty and holds no NUL
// byte. The name serves only for messages, which is why "-" is stored as "standard input".
struct RequestFile {
    std::string name;
    std::string text;
};

// Reads every file before the first exchange. A missing or oversized third file therefore stops
// the run with nothing sent, instead of after two requests have already taken effect on the
// server. The price is that all the texts are in memory together.
std::vector<RequestFile> readRequests(const Options& options) {
    std::vector<RequestFile> requests;
    bool stdinUsed = false;
    for (const std::string& name : options.files) {
        std::string text;
        if (name == "-") {
            // A second read would find standard input at its end and yield an empty request, so
            // the repeat is named as the mistake.
            if (stdinUsed) {
                setupError("standard input ('-') can be read only once");
            }
            stdinUsed = true;
            if (!tools::readAtMost(STDIN_FILENO, kMaxRequestBytes, text)) {
                // EFBIG is how a text beyond the limit is told from a real read error.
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
            // Kept before close(), which may change errno; the messages below depend on the value
            // the read left.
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
        // Tested after cleaning, so a file with only white space or only an XML declaration is
        // refused too.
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
// At file level because onSignalDuringPrompt() receives nothing but the signal number and must
// still reach it. It holds valid settings only after tcgetattr() has succeeded.
termios savedTty;
// True only while the terminal is in the changed state, so that a restore does not write back
// settings that were not saved or not changed.
bool ttyEchoOff = false;

// Clears the flag after restoring, which makes a second call do nothing. TCSAFLUSH also drops
// input typed but not yet read.
void restoreTty() {
    if (ttyEchoOff) {
        tcsetattr(ttyFd, TCSAFLUSH, &savedTty);
        ttyEchoOff = false;
    }
}

// Puts the terminal right and then lets the signal have its normal effect: with the default action
// back in place, raising it again ends plx as killed by that signal, which is what a calling shell
// expects to see. Without this, Ctrl-C at the prompt would leave the user's shell without echo.
void onSignalDuringPrompt(int signalNumber) {
    if (ttyEchoOff) {
        tcsetattr(ttyFd, TCSAFLUSH, &savedTty);
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

bool askPassword(const std::string& prompt, std::string& password) {
    // Opens the terminal itself and not standard input, which may be carrying a request ("-").
    // Without a controlling terminal, as in a cron job, the open fails and findPassword() reports
    // that there is no password.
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
        // The handlers go in before echo is switched off and come out after it is back. The
        // earlier actions are saved and put back, so the special treatment lasts no longer than
        // the prompt.
        sigaction(SIGINT, &action, &oldInt);
        sigaction(SIGTERM, &action, &oldTerm);
        sigaction(SIGHUP, &action, &oldHup);

        termios quiet = savedTty;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Canonical mode makes the terminal deliver whole lines and handle the erase key itself,
        // so corrections do not end up in the password.
        quiet.c_lflag |= ICANON;
        if (write(ttyFd, prompt.data(), prompt.size()) >= 0 &&
            tcsetattr(ttyFd, TCSAFLUSH, &quiet) == 0) {
            ttyEchoOff = true;
            std::string line;
            char c = 0;
            ssize_t n = 0;
            // Stops at the line feed, at the end of input or on an error; afterwards n == 1 means
            // that a line feed was read.
            while ((n = read(ttyFd, &c, 1)) == 1 && c != '\n') {
                line += c;
            }
            restoreTty();
            // With echo off the user's Enter did not move the cursor, so the line is ended here.
            if (write(ttyFd, "\n", 1) < 0) {
                // Nothing more to do: the prompt line just stays open.
            }
            // Enter alone is accepted as an empty password. End of input with nothing typed
            // (Ctrl-D) is not, and the function returns false.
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

// Tries the sources in a fixed order: the password file, then the variable, then the terminal. A
// file that was named but cannot be used ends the run; it does not fall through to the next
// source.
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
            // Overwrites the rejected bytes before the message ends the program.
            password.assign(password.size(), '\0');
            usageError("the password file " + options.passwordFile +
                       " is not UTF-8 text (a password is sent as UTF-8)");
        }
        return password;
    }
    // The test is whether the variable exists, not whether it has content: one that is set but
    // empty gives an empty password and no prompt.
    if (const char* fromEnv = std::getenv(options.passwordEnv.c_str())) {
        return fromEnv;
    }
    // Reached only when the variable is unset. A default name may simply be absent, and plx goes
    // on to ask; one named by the user was meant to be there.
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

// Ends the reply with a line feed only if it has none, so replies neither run together nor gain
// blank lines. The flush makes a failed write show in the stream's state at once, where main()
// checks it after each reply.
void printWithLineEnd(std::ostream& out, const std::string& text) {
    out << text;
    if (text.empty() || text.back() != '\n') {
        out << '\n';
    }
    out.flush();
}

// -v: each step of an exchange on standard error (the session masked its secrets), as curl
// shows them: "* " before a step, the request's and the reply's head lines with their own
// "> " and "< ".
struct StepPrinter : PLX::ExchangeTrace {
    void step(const std::string& line) override {
        // rfind() with position 0 looks only at the start of the line, which makes it a prefix
        // test.
        const bool head = line.rfind("> ", 0) == 0 || line.rfind("< ", 0) == 0;
        say(head ? line : "* " + line);
    }
};

// A failure: its text, then its cause on a line of its own.
void printFailure(const std::string& prefix, std::string text, const std::string& cause) {
    if (!text.empty() && text.back() == '\n') {
        // Left in place, it would not end the line but be printed as an escape, since say()
        // escapes control characters.
        text.pop_back();  // the line end of a catalog text is the line's own
    }
    say(prefix + text);
    if (!cause.empty()) {
        say("cause: " + cause);
    }
}

// When an accepted reply still carries a failed response, describes its first error (as the
// library read the reply to judge it).
bool replyReportsFailure(const HTTPSession& session, std::string& description) {
    std::string code;
    std::string message;
    // False means that there is no failed response, and description stays untouched.
    if (!session.getReplyFailure(code, message)) {
        return false;
    }
    if (!code.empty()) {
        // Code 4001 with the message "No such item" gives "the server reported error 4001: No such
        // item"; without a message the colon is left out as well.
        description = "the server reported error " + code + (message.empty() ? "" : ": ") + message;
    } else {
        description = "the server reported a failed response";
    }
    return true;
}

// Exit status of a request that was not accepted, by the kind of its failure: curl's numbers
// where a curl user expects them, plx's own for what only plx knows.
int exitStatusFor(PLX::FailureKind kind) {
    using K = PLX::FailureKind;
    // The switch has no default, so a compiler that warns about missing cases points here when
    // FailureKind gains a value. The return after it serves a value outside the list.
    switch (kind) {
        case K::None:
            return kResponseFailed;  // not accepted, yet of no kind
        case K::AddressUnusable:
            return kUsageError;
        case K::NameLookup:
            return 6;
        case K::Connect:
            return 7;
        case K::ConnectTimeout:
        case K::WaitTimeout:
        case K::MaxTime:
            return 28;
        case K::TlsHandshake:
            return 35;
        case K::CertificateNotTrusted:
            return 60;
        case K::TrustFileUnreadable:
            return 77;
        case K::ProxyUnreachable:
            return 5;
        case K::ProxyRefused:
        case K::ProxyAuthentication:
            return 97;
        case K::HttpStatus:
            return 22;
        case K::ReplyCut:
        case K::ReadFailed:
            return 56;
        case K::ReplyTooLarge:
            return 63;
        case K::FramingFault:
        case K::NotAnApiReply:
            return 8;
        case K::SendFailed:
            return 55;
        case K::OutOfMemory:
            return 27;
        case K::RefusedByServer:
            return 3;
        case K::PasswordRefused:
            return 4;
        case K::Internal:
            return kResponseFailed;
    }
    return kResponseFailed;
}

}  // namespace

// Everything that can fail locally comes first: options, request files, password, session, log
// file. Only then does the logon go out, followed by the requests in order and the logoff. From
// the logon on, each way out passes through endSession(), and status keeps the first failure while
// later requests still run.
int main(int argc, char** argv) {
    // A reader of standard output that goes away must not end plx before it logs off: a
    // failed write says so instead.
    std::signal(SIGPIPE, SIG_IGN);
    Options options = parseOptions(argc, argv);
    // Before the password, so that nobody is asked for one when a request file turns out to be
    // unusable.
    std::vector<RequestFile> requests = readRequests(options);
    std::string password = options.logon ? findPassword(options) : std::string();

    std::unique_ptr<HTTPSession> session;
    try {
        session = std::make_unique<HTTPSession>(options.server.c_str(), options.user.c_str(),
                                                password.c_str(), options.https, options.logon,
                                                options.settings);
    } catch (const std::exception& e) {
        setupError(std::string("cannot set up the session: ") + e.what());
    }
    // The session has been given the password by now, so this copy is overwritten. It is a string
    // of main() and would otherwise keep the text until the program ends.
    password.assign(password.size(), '\0');
    // From here on, messages and traced steps are masked through the session, so this comes before
    // the trace is switched on.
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
    // Called after each exchange and once more after the session has ended, because closing the
    // log writes to it too. The flag holds it to one warning.
    const auto warnOfLogFailure = [&] {
        if (!logWarningGiven && session->hasLogWriteFailed()) {
            logWarningGiven = true;
            say("warning: writing the exchange log " + options.logFile +
                " failed (is the disk full?); the log is incomplete");
        }
    };

    // Stays 0 until something fails. Each later assignment keeps a value that is already set, so a
    // refused request (3) followed by a time-out (28) ends with 3.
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
        // Both are asked: the exchange must have been accepted and the session must also consider
        // itself logged on.
        if (!loggedOn || !session->isLogonDone()) {
            std::string error = session->getErrorText();
            printFailure("logon to " + options.server + " as " + options.user + " failed: ",
                         error.empty() ? "the reply was not accepted" : error,
                         session->getFailureDetail());
            // Read before endSession(), which can leave an error of its own, as the logoff below
            // shows. Otherwise the exit status might describe the closing and not the failed
            // logon.
            const int failedWith = exitStatusFor(session->getFailureKind());
            session->endSession();
            return failedWith;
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
            // The format was checked by parseOptions(), so a false result here comes only from an
            // empty one. No line feed is added; the format must bring its own \n.
            if (!options.writeOut.empty() &&
                expandWriteOut(options.writeOut, session->getExchangeTimings(), text, why)) {
                std::cout << text;
            }
        };
        if (accepted) {
            std::string reply = session->getResponseText();
            printWithLineEnd(std::cout, reply);
            writeOut();
            // Covers the reply and the -w text together. With SIGPIPE ignored, a closed pipe shows
            // up here as a failed stream.
            if (!std::cout) {
                // Nobody reads the replies any more: no more requests, but log off.
                say(std::string("cannot write the replies to standard output: ") +
                    std::strerror(errno));
                outputLost = true;
                break;
            }
            std::string failure;
            // A reply can be accepted as a whole and still carry a response that failed. It has
            // been printed by then; the failure adds a message and a status, and the loop goes on
            // with the next request.
            if (replyReportsFailure(*session, failure)) {
                say(request.name + ": " + failure);
                status = status != 0 ? status : kResponseFailed;
            }
        } else {
            printFailure(request.name + ": ", session->getErrorText(), session->getFailureDetail());
            writeOut();
            // The first failure decides the exit status.
            status = status != 0 ? status : exitStatusFor(session->getFailureKind());
        }
    }

    if (options.logon) {
        // Also reached after the loop was left because of lost output, so the session does not
        // stay open on the server.
        session->endSession();
        std::string error = session->getErrorText();
        if (!error.empty()) {
            printFailure("logoff failed: ", error, session->getFailureDetail());
            // A failed logoff decides the exit status only when everything before it went well.
            status = status != 0 ? status : exitStatusFor(session->getFailureKind());
        } else if (options.verbose) {
            say("logged off");
        }
    } else {
        session->endSession();  // closes the exchange log with its closing marker
    }
    warnOfLogFailure();
    // Lost output takes precedence over any status gathered so far, since the caller has not
    // received all the replies.
    if (outputLost) {
        return kWriteError;
    }
    // Text from -w after a failed request has not been flushed yet. Doing it here, and not leaving
    // it to the program's exit, lets a failed write still reach the exit status.
    if (!(std::cout << std::flush)) {
        say(std::string("cannot write the replies to standard output: ") + std::strerror(errno));
        return kWriteError;
    }
    return status;
}
