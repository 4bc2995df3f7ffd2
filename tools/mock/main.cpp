// plx-mock-server: a local simulator of the PLX server's XML service, for demonstrations and
// tests. See "plx-mock-server --help".

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/CommandLine.h"
#include "tools/mock/MockService.h"

namespace {

const char* const kUsage =
    "Usage: plx-mock-server [options]\n"
    "\n"
    "A local simulator of the PLX server's XML service at /plx/XmlService.\n"
    "\n"
    "Options:\n"
    "  --host ADDRESS        address to listen on (default 127.0.0.1)\n"
    "  --port N              port to listen on; 0 picks a free port (default 0)\n"
    "  --tls-cert FILE       serve HTTPS with this certificate (PEM; needs --tls-key)\n"
    "  --tls-key FILE        the certificate's private key (PEM)\n"
    "  --user NAME           the user name that may log on (default plx)\n"
    "  --password-file FILE  the password that logs on: the first line of FILE\n"
    "                        (otherwise the variable PLX_MOCK_PASSWORD; one of them\n"
    "                        is required)\n"
    "  --instance PATH       also serve PATH/XmlService (for example /prod)\n"
    "  --slow-seconds N      default delay of the SLOW request object (default 35)\n"
    "  --idle-timeout N      drop a connection that sends nothing for N seconds while\n"
    "                        its request is read, or takes N seconds to read a piece\n"
    "                        of the reply, or stays unused N seconds after a reply\n"
    "                        while it is kept for the next request (default 5)\n"
    "  --read-timeout N      drop a connection whose request has not arrived whole N\n"
    "                        seconds after it was opened (default 20)\n"
    "  --max-request-bytes N refuse a request body longer than N bytes with 413,\n"
    "                        sized or chunked; no more of it is held (default\n"
    "                        1048576)\n"
    "  --max-requests N      refuse an envelope of more than N requests with code\n"
    "                        1000 (default 1000)\n"
    "  --quiet               do not log exchanges on standard error\n"
    "  -h, --help            show this help and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "The address it listens on is printed to standard output as\n"
    "\"listening on http://HOST:PORT/plx/XmlService\" (https with TLS).\n"
    "\n"
    "Requests: the logon message (Object=\"System\" Action=\"Logon\") with the right\n"
    "user and password gets a session cookie; a wrong one is refused with code 1314.\n"
    "Every other request needs that cookie (else code 1201); Object=\"System\"\n"
    "Action=\"Logoff\" ends the session. Other requests succeed and echo their object\n"
    "and action, except these objects:\n"
    "  FAIL     fails with an Error (attributes ErrorCode and Message, default 4001)\n"
    "  HTML     the reply is an HTML page\n"
    "  CHUNKED  the reply comes with chunked transfer coding\n"
    "  SLOW     the reply comes after Seconds=\"N\" seconds (default 35)\n"
    "  CLOSE    the connection is closed without a reply\n"
    "HTML, CHUNKED, SLOW and CLOSE act whether or not the request carries a session.\n"
    "\n"
    "Connections are kept for further requests unless the client asks to close them\n"
    "(\"Connection: close\"). On stopping it logs how many requests it served on how\n"
    "many connections.\n"
    "\n"
    "Stops cleanly on SIGINT or SIGTERM. Exit status: 0 stopped, 1 could not serve,\n"
    "2 usage error or no password.\n";

// After parseOptions returns, tlsCert and tlsKey are both set or both empty, and user is not
// empty. The numeric fields are within the ranges given to takeNumber, which the later casts and
// time-outs rely on.
struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string tlsCert;
    std::string tlsKey;
    std::string user = "plx";
    std::string passwordFile;
    std::string instance;
    int slowSeconds = 35;
    int idleSeconds = 5;
    int readSeconds = 20;
    // 1 << 20 is 1048576, the figure the help text quotes.
    int maxRequestBytes = 1 << 20;
    int maxRequests = 1000;
    bool quiet = false;
};

// Bytes of a request body past --max-request-bytes that are read and dropped before the
// connection is closed.
constexpr std::size_t kMaxDroppedBytes = std::size_t(16) << 20;

// Workers that serve connections; idle and slow connections are dropped by the time-outs,
// so that a few clients cannot hold all of them.
constexpr std::size_t kWorkers = 64;

// Requests one kept connection serves before the server closes it.
constexpr std::size_t kKeptRequests = 1000;

// Requests served, and the connections (client address and port) that carried them.
class ServedCount {
  public:
    void request(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex);
        ++requests;
        peers.insert(peer);
    }
    std::string line() {
        std::lock_guard<std::mutex> lock(mutex);
        return "served " + std::to_string(requests) + " requests on " +
               std::to_string(peers.size()) + " connections";
    }

  private:
    std::mutex mutex;
    std::size_t requests = 0;
    std::set<std::string> peers;
};

// Because this never returns, callers need no return or else after it: code that follows a check
// can take the checked condition as met.
[[noreturn]] void usageError(const std::string& message) {
    tools::usageError("plx-mock-server", message);
}

// Accepts a text only if strtol consumes it up to the terminator and the value lies in low..high.
// "12x" stops at the x and fails; "70000" converts but fails against a high of 65535. On failure
// out keeps its old value. The bounds must themselves fit an int, since the result is narrowed to
// one.
bool parseNumber(const std::string& text, long low, long high, int& out) {
    // Without this check an empty text would pass as 0 wherever 0 is in range: strtol converts
    // nothing and leaves end at the terminator.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtol tells of an overflow through errno and does not clear it on success, so a value left
    // by an earlier call would reject a good number.
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// Reads the value of option name as a number from low to high into out; anything else is a
// usage error that names the range.
void takeNumber(tools::OptionReader& args, std::string name, long low, long high, int& out) {
    const std::string text = args.value();
    if (!parseNumber(text, low, high, out)) {
        usageError(name + " needs a number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not '" + text + "'");
    }
}

// Options are taken in order, so a repeated one overwrites its earlier value. Help and version
// leave the process from inside the loop, before the checks below it, and so work even beside an
// incomplete set of options.
Options parseOptions(int argc, char** argv) {
    Options options;
    tools::OptionReader args("plx-mock-server", argc, argv);
    while (args.next()) {
        const std::string& arg = args.name();
        auto takeValue = [&]() { return args.value(); };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (arg == "--version") {
            std::cout << "plx-mock-server " << PLX_VERSION << "\n";
            std::exit(0);
        } else if (arg == "--host") {
            options.host = takeValue();
        } else if (arg == "--port") {
            takeNumber(args, arg, 0, 65535, options.port);
        } else if (arg == "--tls-cert") {
            options.tlsCert = takeValue();
        } else if (arg == "--tls-key") {
            options.tlsKey = takeValue();
        } else if (arg == "--user") {
            options.user = takeValue();
        } else if (arg == "--password-file") {
            options.passwordFile = takeValue();
        } else if (arg == "--password") {
            usageError(
                "passwords are not taken on the command line (they would show in the process "
                "list); use --password-file FILE or the variable PLX_MOCK_PASSWORD");
        } else if (arg == "--instance") {
            options.instance = takeValue();
        } else if (arg == "--slow-seconds") {
            // Zero is allowed here, since main waits only for a delay above zero.
            takeNumber(args, arg, 0, 3600, options.slowSeconds);
        } else if (arg == "--idle-timeout") {
            takeNumber(args, arg, 1, 3600, options.idleSeconds);
        } else if (arg == "--read-timeout") {
            // The range starts at 1: with a limit of 0 the reaper would count an unanswered
            // connection as late from the second sweep that sees it.
            takeNumber(args, arg, 1, 3600, options.readSeconds);
        } else if (arg == "--max-request-bytes") {
            // 1 << 30 still fits an int, as parseNumber requires of its bounds.
            takeNumber(args, arg, 1, 1 << 30, options.maxRequestBytes);
        } else if (arg == "--max-requests") {
            takeNumber(args, arg, 1, 1000000, options.maxRequests);
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else {
            usageError("unknown option or argument '" + arg + "'");
        }
    }
    // The two differ in emptiness exactly when one was given alone. main decides on TLS by tlsCert
    // only and then uses both, so it depends on this check, which has to wait until all arguments
    // are read.
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        usageError("--tls-cert and --tls-key go together");
    }
    if (options.user.empty()) {
        usageError("--user needs a non-empty name");
    }
    return options;
}

// The instance option as a service path: "/name/XmlService". Empty when none was given.
std::string instanceServicePath(std::string instance) {
    // "/prod/" and "/prod" must give the same path. A lone "/" is stripped to nothing and then
    // counts as no instance.
    while (!instance.empty() && instance.back() == '/') {
        instance.pop_back();
    }
    if (instance.empty()) {
        return "";
    }
    if (instance.front() != '/') {
        // "prod" becomes "/prod" and ends as "/prod/XmlService"; the leading slash is needed
        // because the result is compared with the request path as a whole.
        instance.insert(instance.begin(), '/');
    }
    return instance + "/XmlService";
}

// A password file takes precedence: once one is named, the environment variable is not consulted,
// even if the file cannot be read. Each failure prints its own message, so main only has to return
// the exit status.
bool readPassword(const Options& options, std::string& password) {
    if (!options.passwordFile.empty()) {
        if (!tools::readFirstLine(options.passwordFile, password)) {
            std::cerr << "plx-mock-server: cannot read the password file " << options.passwordFile
                      << ": " << std::strerror(errno) << "\n";
            return false;
        }
        return true;
    }
    const char* fromEnv = std::getenv("PLX_MOCK_PASSWORD");
    if (fromEnv == nullptr) {
        std::cerr << "plx-mock-server: no password configured: set PLX_MOCK_PASSWORD or use "
                     "--password-file FILE\n";
        return false;
    }
    password = fromEnv;
    return true;
}

// Calls visit(fd, peer host, peer port, local port) for every connected socket of the
// process (the accepted connections: the server makes no others) until it returns true.
template <typename Visit>
void forEachConnection(Visit visit) {
    // On Linux this directory has one entry per open descriptor of the process. If it cannot be
    // opened nothing is visited, so findConnectionSocket returns -1 and a sweep sees no
    // connections.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // "." and ".." hold no digits, so strtol stops at their first character. The descriptor
        // that reads this very directory is skipped too.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) {
            continue;
        }
        struct stat st;
        // Other threads open and close descriptors during the walk, so a number just listed may be
        // gone by now; a failed call here only skips the entry.
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            continue;
        }
        sockaddr_storage peer{};
        sockaddr_storage local{};
        socklen_t peerLength = sizeof peer;
        socklen_t localLength = sizeof local;
        // The listening socket has no peer, so getpeername fails for it and it is never passed to
        // visit. This keeps the reaper from shutting down the listener.
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) !=
                0 ||
            getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) !=
                0) {
            continue;
        }
        // Turns an address into numeric text and a port in host byte order. Any family other than
        // IPv4 and IPv6 gives false, and that socket is not visited.
        auto describe = [](const sockaddr_storage& address, std::string& host, int& port) {
            char text[INET6_ADDRSTRLEN] = {};
            if (address.ss_family == AF_INET) {
                auto* in = reinterpret_cast<const sockaddr_in*>(&address);
                inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
                port = ntohs(in->sin_port);
            } else if (address.ss_family == AF_INET6) {
                auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
                inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
                port = ntohs(in6->sin6_port);
            } else {
                return false;
            }
            host = text;
            return true;
        };
        std::string peerHost;
        std::string localHost;
        int peerPort = -1;
        int localPort = -1;
        // The order matters: visit runs only after both addresses were described, so it never sees
        // the -1 placeholders for the ports.
        if (describe(peer, peerHost, peerPort) && describe(local, localHost, localPort) &&
            visit(static_cast<int>(fd), peerHost, peerPort, localPort)) {
            // Leaves the loop rather than the function, so that the directory is still closed
            // below.
            break;
        }
    }
    closedir(dir);
}

// Finds the accepted socket of a request by its two addresses, so that a handler can drop
// the connection: cpp-httplib hands handlers no socket.
int findConnectionSocket(const httplib::Request& req) {
    // Stays -1 when no socket matches, which the caller must check before using it. The match is
    // on text, so it needs the peer address spelled by inet_ntop exactly as the library spells it
    // in the request.
    int found = -1;
    forEachConnection([&](int fd, const std::string& peerHost, int peerPort, int localPort) {
        if (peerHost == req.remote_addr && peerPort == req.remote_port &&
            localPort == req.local_port) {
            found = fd;
            return true;
        }
        return false;
    });
    return found;
}

// Drops connections whose request has not arrived whole within the read time-out, so that
// slow or idle clients cannot hold the workers (cpp-httplib bounds each wait only, and a
// connection waiting for a worker is not read at all). Connections whose request is being
// answered are left alone, and the time of one whose bytes wait unread for a worker starts
// again; once answered they have the idle time-out to take the reply.
class ConnectionReaper {
  public:
    using Clock = std::chrono::steady_clock;

    // readLimit runs from the first sighting of a connection until its request is answered;
    // replyLimit runs from the answer.
    ConnectionReaper(std::chrono::seconds readLimit, std::chrono::seconds replyLimit)
        : readLimit(readLimit), replyLimit(replyLimit) {}

    // Called by a worker as its handler starts, and paired with answered() when it ends. Between
    // the two calls sweep() leaves the peer alone, which lets a 35-second SLOW reply outlive a
    // 20-second read limit.
    void answering(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex);
        inHandler.insert(peer);
    }
    void answered(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex);
        // Both changes happen under one lock. If a sweep could run between them it would find the
        // peer neither in a handler nor answered, measure it from its opening, and might cut off a
        // slow reply just before it is sent.
        inHandler.erase(peer);
        answeredAt[peer] = Clock::now();
    }

    // One look at the open connections: notes new ones, drops those past their time.
    void sweep() {
        // Taken before the lock, so an answer recorded while this thread waits for the lock can be
        // later than now. The difference is then negative and the connection is not late.
        const Clock::time_point now = Clock::now();
        // Built afresh on each sweep from the connections that still exist; whatever is not found
        // again drops out when it replaces openedAt.
        std::map<std::string, Clock::time_point> seen;
        std::lock_guard<std::mutex> lock(mutex);
        forEachConnection([&](int fd, const std::string& host, int port, int) {
            // The descriptor is part of the key: a reused number is a new connection.
            const std::string peer = host + " " + std::to_string(port);
            const std::string key = std::to_string(fd) + " " + peer;
            auto it = openedAt.find(key);
            const Clock::time_point opened = it == openedAt.end() ? now : it->second;
            // Recorded before the checks below, so a connection that is skipped because a handler
            // has it keeps its opening time for the next sweep.
            seen.emplace(key, opened);
            if (inHandler.count(peer) != 0) {
                return false;
            }
            // Bytes that wait unread: the connection waits for a worker, which is not the
            // client's delay; its time starts again.
            int unread = 0;
            if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
                seen[key] = now;
                return false;
            }
            // An answer before this connection was first seen belongs to an earlier one from
            // the same port.
            auto done = answeredAt.find(peer);
            // If a port's last answer came at second 10 and this connection was first seen at
            // second 12, the answer is not its own and the read limit applies.
            const bool answeredHere = done != answeredAt.end() && done->second >= opened;
            // With the defaults, a connection without an answer is late after more than 20 seconds
            // from its opening, an answered one after more than 5 seconds from the answer.
            const bool late =
                answeredHere ? now - done->second > replyLimit : now - opened > readLimit;
            if (late) {
                // Shut down, not closed: the descriptor belongs to the HTTP library. Closing it
                // here would free the number for a new connection while a worker may still use it.
                // The shutdown makes a worker's pending read or write end, and the library then
                // closes it.
                shutdown(fd, SHUT_RDWR);
            }
            return false;
        });
        openedAt.swap(seen);
        // Answers of connections that are gone are forgotten.
        for (auto it = answeredAt.begin(); it != answeredAt.end();) {
            // The default limits keep an answer for 25 seconds. A connection still open after that
            // falls back to its opening time, which is at least as old, so it remains late.
            // erase() returns the next iterator, hence no increment in the loop header.
            it = now - it->second > replyLimit + readLimit ? answeredAt.erase(it) : std::next(it);
        }
    }

  private:
    const std::chrono::seconds readLimit;
    const std::chrono::seconds replyLimit;
    // Guards the three containers below, which workers and the reaper thread share.
    std::mutex mutex;
    std::map<std::string, Clock::time_point> openedAt;  // by "fd host port"
    std::set<std::string> inHandler;                    // by "host port"
    // Time of the latest answer, by "host port" like inHandler; a later answer to the same peer
    // replaces it.
    std::map<std::string, Clock::time_point> answeredAt;
};

// Stop request shared by the signal thread and the handlers that wait (SLOW).
struct StopSignal {
    // Guards stopping. A handler in sleepFor() gives it up while it waits, so many can wait at
    // once and stop() can still get in.
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;

    // Waits up to seconds; false when the server is stopping.
    bool sleepFor(int seconds) {
        std::unique_lock<std::mutex> lock(mutex);
        // With a predicate, wait_for ignores spurious wake-ups and returns the value of stopping
        // at the end. A full wait therefore gives true here, and a stop gives false at once, even
        // if it was requested before the wait began.
        return !changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return stopping; });
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so that a waiter cannot check the flag, find it false, and then miss
        // the notification before it sleeps.
        stopping = true;
        changed.notify_all();
    }
    bool isStopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }
};

// Keeps lines written by different workers from mixing on standard error.
std::mutex logMutex;

void logLine(const Options& options, const std::string& line) {
    if (options.quiet) {
        return;
    }
    // Names in the line come from the request: keep them from forging further log lines.
    std::string clean = line;
    for (char& c : clean) {
        // The cast matters where char is signed: bytes from 128 up would be negative, thus below
        // 32, and UTF-8 names would turn into question marks.
        if (static_cast<unsigned char>(c) < 32 || c == 127) {
            c = '?';
        }
    }
    std::lock_guard<std::mutex> lock(logMutex);
    std::cerr << "plx-mock-server: " << clean << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    std::string password;
    if (!readPassword(options, password)) {
        return 2;
    }
    const std::string instancePath = instanceServicePath(options.instance);
    std::set<std::string> servicePaths = {"/plx/XmlService"};
    if (!instancePath.empty()) {
        servicePaths.insert(instancePath);
    }

    // Signals are taken by one thread with sigwait; every other thread (the server's
    // workers included) inherits the blocked mask. A peer that goes away must not kill the
    // process through SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const bool tls = !options.tlsCert.empty();
    std::unique_ptr<httplib::Server> server;
    if (tls) {
        server =
            std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
        if (!server->is_valid()) {
            std::cerr << "plx-mock-server: cannot use the certificate " << options.tlsCert
                      << " with the key " << options.tlsKey
                      << " (missing, unreadable, or not a matching PEM pair)\n";
            return 1;
        }
    } else {
        server = std::make_unique<httplib::Server>();
    }

    plxmock::MockService service(
        plxmock::MockConfig{options.user, password, options.slowSeconds,
                            static_cast<std::size_t>(options.maxRequests)});
    password.assign(password.size(), '\0');
    StopSignal stop;

    // cpp-httplib's default sets SO_REUSEPORT, which would let a second server share the
    // port silently; SO_REUSEADDR alone allows a quick restart and refuses a busy port.
    server->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_payload_max_length(static_cast<std::size_t>(options.maxRequestBytes));
    // Kept connections: at most kKeptRequests requests each, unused for idleSeconds at most.
    server->set_keep_alive_max_count(kKeptRequests);
    // A reply goes out as head and body in two writes: on a kept connection the body must not
    // wait for the client's delayed acknowledgement of the head.
    server->set_tcp_nodelay(true);
    server->set_keep_alive_timeout(options.idleSeconds);
    server->set_read_timeout(options.idleSeconds, 0);
    server->set_write_timeout(options.idleSeconds, 0);
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    ConnectionReaper reaper(std::chrono::seconds(options.readSeconds),
                            std::chrono::seconds(options.idleSeconds));
    const std::size_t maxRequestBytes = static_cast<std::size_t>(options.maxRequestBytes);
    ServedCount served;
    server->Post(".*", [&](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& readBody) {
        const std::string peer = req.remote_addr + " " + std::to_string(req.remote_port);
        served.request(peer);
        // The request counts as arrived (out of the read time-out) once its body is read.
        struct Answered {
            ConnectionReaper& reaper;
            const std::string& peer;
            ~Answered() { reaper.answered(peer); }
        } answered{reaper, peer};
        if (servicePaths.count(req.path) == 0) {
            res.status = 404;
            res.set_content("Not found: the XML service is at /plx/XmlService\n", "text/plain");
            logLine(options, "POST " + req.path + ": not found");
            return;
        }
        if (req.is_multipart_form_data()) {
            res.status = 415;
            res.set_content("The XML service takes text/xml\n", "text/plain");
            logLine(options, "POST " + req.path + ": multipart form refused");
            return;
        }
        // The body, never more of it than the bound in memory: a sized body past it is
        // refused by the server library before it is read, a chunked one here once it grows
        // past it. What follows is read and dropped up to another bound, so that the client
        // gets the answer rather than a reset; past that the connection is closed.
        std::string body;
        std::size_t dropped = 0;
        bool tooLarge = false;
        const bool whole = readBody([&](const char* data, std::size_t length) {
            if (!tooLarge && body.size() + length <= maxRequestBytes) {
                body.append(data, length);
                return true;
            }
            if (!tooLarge) {
                tooLarge = true;
                std::string().swap(body);
            }
            dropped += length;
            return dropped <= kMaxDroppedBytes;
        });
        reaper.answering(peer);
        if (tooLarge || res.status == 413) {
            res.status = 413;
            res.set_content(
                "The request body is larger than " + std::to_string(maxRequestBytes) + " bytes\n",
                "text/plain");
            logLine(options, "POST " + req.path + ": request body too large (413)");
            return;
        }
        if (!whole) {
            res.status = 400;
            res.set_content("The request body could not be read\n", "text/plain");
            logLine(options, "POST " + req.path + ": request body unreadable (400)");
            return;
        }
        std::vector<std::string> cookies;
        size_t count = req.get_header_value_count("Cookie");
        for (size_t i = 0; i < count; ++i) {
            cookies.push_back(req.get_header_value("Cookie", i));
        }
        plxmock::Reply reply = service.handle(body, cookies, tls);
        logLine(options, "POST " + req.path + " from " + req.remote_addr + ":" +
                             std::to_string(req.remote_port) + ": " + reply.summary);
        if (reply.delaySeconds > 0 && !stop.sleepFor(reply.delaySeconds)) {
            reply.delivery = plxmock::Delivery::Close;
        }
        switch (reply.delivery) {
            case plxmock::Delivery::Close: {
                int fd = findConnectionSocket(req);
                if (fd >= 0) {
                    shutdown(fd, SHUT_RDWR);
                } else {
                    logLine(options, "cannot find the connection to close; answering 500");
                }
                res.status = 500;
                return;
            }
            case plxmock::Delivery::Html:
                res.set_content(reply.body, "text/html");
                return;
            case plxmock::Delivery::Chunked: {
                auto body = std::make_shared<std::string>(std::move(reply.body));
                res.set_chunked_content_provider(
                    "text/xml; charset=UTF-8", [body](size_t offset, httplib::DataSink& sink) {
                        if (offset < body->size()) {
                            size_t piece = std::min<size_t>(16, body->size() - offset);
                            return sink.write(body->data() + offset, piece);
                        }
                        sink.done();
                        return true;
                    });
                break;
            }
            case plxmock::Delivery::Normal:
                res.set_content(reply.body, "text/xml; charset=UTF-8");
                break;
        }
        if (!reply.setCookie.empty()) {
            res.set_header("Set-Cookie", reply.setCookie);
        }
    });

    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port(options.host);
        if (port < 0) {
            port = 0;
        }
    } else if (!server->bind_to_port(options.host, port)) {
        port = 0;
    }
    if (port == 0) {
        std::cerr << "plx-mock-server: cannot listen on " << options.host << ":" << options.port
                  << " (address not available or port in use)\n";
        return 1;
    }

    const std::string hostText =
        options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    const std::string base =
        std::string(tls ? "https://" : "http://") + hostText + ":" + std::to_string(port);
    std::cout << "listening on " << base << "/plx/XmlService" << std::endl;
    if (!instancePath.empty()) {
        std::cout << "listening on " << base << instancePath << std::endl;
    }

    std::atomic<bool> serving{true};
    std::thread reaperThread([&] {
        while (serving.load()) {
            reaper.sweep();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    std::thread signalThread([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        stop.stop();
        // stop() has no effect until the accept loop runs; repeat until it has ended.
        while (serving.load()) {
            server->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    bool ok = server->listen_after_bind();
    serving.store(false);
    const bool stopped = stop.isStopping();
    if (!stopped) {
        // The accept loop ended by itself: wake the signal thread.
        pthread_kill(signalThread.native_handle(), SIGTERM);
    }
    signalThread.join();
    reaperThread.join();
    if (!ok && !stopped) {
        std::cerr << "plx-mock-server: the server stopped unexpectedly\n";
        return 1;
    }
    logLine(options, served.line());
    logLine(options, "stopped");
    return 0;
}
