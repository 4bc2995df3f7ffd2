/*
 * Writes an nginx configuration into a temporary directory, starts nginx on it and learns what was
 * served by parsing the access log. The constructor picks a port, builds the configuration text,
 * saves it and spawns the child, whose pid the destructor hands to stopChild. Nothing is cached:
 * requests() reads the log afresh on each call, and both waitForRequests and connectionCount build
 * on it, so their answers cover only requests already logged.
 */
#include "tests/support/Nginx.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestPki.h"

namespace plxtest {

namespace {

constexpr const char* kProgram = "/usr/sbin/nginx";

// The reply as an nginx string in single quotes.
std::string quoted(const std::string& text) {
    // Backslash and single quote get a backslash in front, so neither can end the string early:
    // it's becomes 'it\'s'.
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "'";
}

}  // namespace

bool Nginx::available() {
    return ::access(kProgram, X_OK) == 0;
}

Nginx::Nginx(const Options& options) {
    if (!available()) {
        throw std::runtime_error("nginx is not installed (scripts/install-deps.sh)");
    }
    listenPort = refusedPort();
    const std::string d = dir.path();
    // With no daemon and no master, the spawned pid is the serving process itself, so stopping
    // that pid stops the server.
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                       "/nginx.pid;\nerror_log " + d +
                       "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n"
                       "  log_format plain '$connection \"$request\" \"$http_connection\"';\n"
                       "  access_log " +
                       d + "/access.log plain;\n";
    // nginx creates these directories at startup, and its built-in defaults may lie where an
    // ordinary user cannot write.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        conf += "  " + std::string(temp) + "_temp_path " + d + "/" + temp + ";\n";
    }
    conf += "  keepalive_requests " + std::to_string(options.keepaliveRequests) +
            ";\n  keepalive_timeout " + std::to_string(options.keepaliveTimeout) +
            "s;\n  server {\n    listen 127.0.0.1:" + std::to_string(listenPort) +
            (options.tls ? " ssl" : "") + ";\n";
    if (options.tls) {
        const TlsIdentity& id = TestPki::instance().server();
        conf += "    ssl_certificate " + id.certFile + ";\n    ssl_certificate_key " + id.keyFile +
                ";\n";
    }
    conf += "    location / {\n      default_type text/xml;\n      return 200 " +
            quoted(options.reply) + ";\n    }\n  }\n}\n";
    dir.write("nginx.conf", conf);
    const std::string confPath = dir.file("nginx.conf");
    // The array points into d and confPath, so both must outlive the spawn call.
    char* argv[] = {const_cast<char*>(kProgram),         const_cast<char*>("-p"),
                    const_cast<char*>(d.c_str()),        const_cast<char*>("-c"),
                    const_cast<char*>(confPath.c_str()), nullptr};
    pid = spawnListening(kProgram, argv, listenPort, [this] { return dir.read("error.log"); });
}

Nginx::~Nginx() {
    stopChild(pid);
}

std::vector<Nginx::Request> Nginx::requests() const {
    // nginx writes each line when its request ends: connection "request line" "Connection".
    std::vector<Request> out;
    std::istringstream in(dir.read("access.log"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> quotedParts;
        // Takes the text between each pair of quotes: 7 "GET / HTTP/1.1" "close" gives GET /
        // HTTP/1.1 and close. nginx escapes quotes inside logged values, so they cannot shift the
        // pairs.
        for (std::size_t at = line.find('"'); at != std::string::npos;) {
            const std::size_t close = line.find('"', at + 1);
            if (close == std::string::npos) {
                break;
            }
            quotedParts.push_back(line.substr(at + 1, close - at - 1));
            at = line.find('"', close + 1);
        }
        // A line still being written has fewer than two complete parts and is skipped until a
        // later call. nginx logs "-" for a missing header.
        if (quotedParts.size() == 2) {
            out.push_back({line.substr(0, line.find(' ')), quotedParts[0],
                           quotedParts[1] == "-" ? "" : quotedParts[1]});
        }
    }
    return out;
}

bool Nginx::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The count is checked before the clock, so even a zero timeout looks once.
    while (requests().size() < n) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::size_t Nginx::connectionCount() const {
    // Requests on a kept-alive connection share its number: 3, 3, 4 counts as two.
    std::vector<std::string> seen;
    for (const Request& r : requests()) {
        if (std::find(seen.begin(), seen.end(), r.connection) == seen.end()) {
            seen.push_back(r.connection);
        }
    }
    return seen.size();
}

}  // namespace plxtest
