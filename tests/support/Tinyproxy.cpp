/*
 * Runs the proxy as a child process whose configuration and log live in the object's temporary
 * folder. The constructor settles the port, writes the configuration and only then spawns the
 * program on it; url() and log() work from the same port and folder. The destructor stops the
 * child in its body, before the members, and with them the folder, are destroyed.
 */
#include "tests/support/Tinyproxy.h"

#include <unistd.h>

#include <stdexcept>

#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackServer.h"

namespace plxtest {

namespace {

constexpr const char* kProgram = "/usr/bin/tinyproxy";

}  // namespace

bool Tinyproxy::available() {
    return ::access(kProgram, X_OK) == 0;
}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) {
    if (!available()) {
        throw std::runtime_error("tinyproxy is not installed (scripts/install-deps.sh)");
    }
    // A port that was free a moment ago; tinyproxy binds it at once, so a clash is unlikely.
    listenPort = refusedPort();
    std::string conf = "Port " + std::to_string(listenPort) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nAllow 127.0.0.1\n"
                       "LogLevel Info\nDisableViaHeader Yes\nLogFile \"" +
                       dir.file("tinyproxy.log") + "\"\n";
    // An empty user leaves proxy authentication out, even when a password is given.
    if (!user.empty()) {
        conf += "BasicAuth " + user + " " + password + "\n";
    }
    dir.write("tinyproxy.conf", conf);
    // argv points into this string, so it must stay alive and unchanged until the spawn.
    const std::string confPath = dir.file("tinyproxy.conf");
    char* argv[] = {const_cast<char*>(kProgram), const_cast<char*>("-d"), const_cast<char*>("-c"),
                    const_cast<char*>(confPath.c_str()), nullptr};
    pid = spawnListening(kProgram, argv, listenPort, [this] { return log(); });
}

Tinyproxy::~Tinyproxy() {
    stopChild(pid);
}

std::string Tinyproxy::url(const std::string& user, const std::string& password) const {
    const std::string credentials = user.empty() ? "" : user + ":" + password + "@";
    return "http://" + credentials + "127.0.0.1:" + std::to_string(listenPort);
}

std::string Tinyproxy::log() const {
    return dir.read("tinyproxy.log");
}

}  // namespace plxtest
