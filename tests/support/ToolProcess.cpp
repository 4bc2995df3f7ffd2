/*
 * Starts programs as child processes with a controlled environment and talks to them through
 * pipes, a file or a loopback socket. One path runs a program to its end, feeding its input and
 * draining both outputs in a single poll loop under a deadline. The other keeps a mock server
 * running: its constructor reads the address from the server's standard output, and stopping it
 * yields the exit status. Both go through the same fork helper and the same bounded wait. Two
 * further helpers build an HTTP request and exchange raw bytes with a local port.
 */
#include "tests/support/ToolProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tooltest {

const char* plxPath() {
    return PLX_BIN;
}
const char* mockServerPath() {
    // An empty PLX_MOCK_SERVER counts as unset. The returned pointer leads into the environment
    // itself, so it holds only while that variable is left unchanged.
    if (const char* path = std::getenv("PLX_MOCK_SERVER"); path != nullptr && *path != '\0') {
        return path;
    }
    return PLX_MOCK_SERVER_BIN;
}

namespace {

using Clock = std::chrono::steady_clock;

// Works in three steps whose order matters: copy the inherited variables, drop the cleared ones,
// then apply the changes. A caller can therefore still set a cleared variable such as
// SSL_CERT_FILE for the child.
std::vector<std::string> buildEnvironment(const EnvChanges& changes) {
    static const char* const cleared[] = {"PLX_PASSWORD", "PLX_USER", "PLX_MOCK_PASSWORD",
                                          "SSL_CERT_FILE", "SSL_CERT_DIR"};
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // Splits at the first '=', so a value may contain more of them: "A=b=c" becomes name "A"
        // and value "b=c".
        size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const char* name : cleared) {
        vars.erase(name);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// Forks and executes argv with the environment; the child's stdin, stdout and stderr are
// the given descriptors (-1: /dev/null).
pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env, int in, int out, int err) {
    std::vector<std::string> envStrings = buildEnvironment(env);
    // The pointers borrow from argv and envStrings, which must stay unchanged until execve. Both
    // arrays are built before the fork, so the child need not allocate memory; execve wants each
    // ended by a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : envStrings) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive execve while the
        // O_CLOEXEC pipe ends behind them close.
        dup2(in >= 0 ? in : devnull, 0);
        dup2(out >= 0 ? out : devnull, 1);
        dup2(err >= 0 ? err : devnull, 2);
        // A new session: no controlling terminal, so plx never prompts the person running
        // the tests.
        setsid();
        // A blocked signal mask and an ignored SIGPIPE both survive execve. Without this reset the
        // child would inherit the SIG_IGN that run() sets, and a mask that could hold back
        // SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execve(args[0], args.data(), envp.data());
        // Reached only when execve fails; 127 is the status shells use for a command not found.
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    return pid;
}

// Polls every 10 ms and returns true once the child is reaped, with its status in rawStatus. False
// means the time ran out or waitpid failed. The status is checked before the clock, so even a zero
// timeout looks once.
bool waitExit(pid_t pid, std::chrono::milliseconds timeout, int& rawStatus) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        pid_t r = waitpid(pid, &rawStatus, WNOHANG);
        if (r == pid) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            return false;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Never negative, because poll would take a negative timeout as waiting without end.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const EnvChanges& env,
              const std::string& stdinText, std::chrono::milliseconds timeout) {
    RunResult result;
    // A child that exits before reading all of its input must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        pipe2(errPipe, O_CLOEXEC) != 0) {
        return result;
    }
    pid_t pid = spawn(argv, env, inPipe[0], outPipe[1], errPipe[1]);
    // The parent must drop its copies of the child's ends: while it held a write end open, the
    // output pipes would never report end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // A blocking write of a large input could hang here while the child itself waits for its full
    // output pipe to be drained.
    fcntl(inPipe[1], F_SETFL, O_NONBLOCK);

    size_t written = 0;
    int inFd = inPipe[1];
    // With no input, closing the pipe at once gives the child end of file on its first read.
    if (stdinText.empty()) {
        close(inFd);
        inFd = -1;
    }
    int outFd = outPipe[0];
    int errFd = errPipe[0];
    auto deadline = Clock::now() + timeout;
    // Ends when both outputs have reached end of file or time is up; input left unwritten does not
    // keep it going.
    while ((outFd >= 0 || errFd >= 0) && Clock::now() < deadline) {
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0) {
            fds[n++] = {outFd, POLLIN, 0};
        }
        if (errFd >= 0) {
            fds[n++] = {errFd, POLLIN, 0};
        }
        if (inFd >= 0) {
            fds[n++] = {inFd, POLLOUT, 0};
        }
        // Capped at 200 ms per round; with 50 ms left it waits at most 50.
        if (poll(fds, n, std::min(remainingMs(deadline), 200)) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == inFd) {
                ssize_t w = write(inFd, stdinText.data() + written, stdinText.size() - written);
                if (w > 0) {
                    written += static_cast<size_t>(w);
                }
                // Either everything is written or the write failed, for example because the child
                // closed its input. Closing the pipe signals end of input.
                if (w < 0 || written == stdinText.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buffer[4096];
            // A hang-up without data also sets revents; read then gives 0 and the descriptor is
            // retired below.
            ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            std::string& sink = fds[i].fd == outFd ? result.out : result.err;
            if (r > 0) {
                sink.append(buffer, static_cast<size_t>(r));
            } else {
                close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    if (inFd >= 0) {
        close(inFd);
    }
    if (outFd >= 0) {
        close(outFd);
    }
    if (errFd >= 0) {
        close(errFd);
    }

    int raw = 0;
    // The extra 100 ms lets a child that finishes right at the deadline still be reaped normally.
    // A child that closed its outputs early has the rest of the timeout to exit.
    if (!waitExit(pid, std::chrono::milliseconds(remainingMs(deadline) + 100), raw)) {
        result.timedOut = true;
        kill(pid, SIGKILL);
        waitpid(pid, &raw, 0);
    }
    if (WIFEXITED(raw)) {
        result.exitStatus = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        result.signal = WTERMSIG(raw);
    }
    return result;
}

MockServer::MockServer(std::vector<std::string> extraArgs, std::optional<std::string> password,
                       const EnvChanges& env) {
    char errTemplate[] = "/tmp/plx-mock-stderr-XXXXXX";
    // mkstemp replaces the X characters in the array with the real name. Standard error goes to a
    // file, so it can be read at any time and cannot stall the server on a full pipe.
    int errFd = mkstemp(errTemplate);
    errFile = errTemplate;
    int outPipe[2];
    if (errFd < 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> argv = {mockServerPath(), "--port", "0"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    EnvChanges childEnv = env;
    // Set after copying env, so the password argument wins over an entry of the same name there;
    // std::nullopt removes the variable.
    childEnv["PLX_MOCK_PASSWORD"] = password;
    pid = spawn(argv, childEnv, -1, outPipe[1], errFd);
    close(outPipe[1]);
    close(errFd);
    outFd = outPipe[0];

    // Read the "listening on" lines: the first comes at once; a second (the instance path)
    // follows right after it.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::string pending;
    bool closed = false;
    while (!closed && Clock::now() < deadline) {
        size_t expected = 1;
        // Stopping one short of the end counts "--instance" only when a value follows it.
        for (size_t i = 0; i + 1 < extraArgs.size(); ++i) {
            if (extraArgs[i] == "--instance") {
                expected = 2;
            }
        }
        if (lines.size() >= expected) {
            break;
        }
        pollfd p{outFd, POLLIN, 0};
        if (poll(&p, 1, std::min(remainingMs(deadline), 200)) <= 0) {
            continue;
        }
        char buffer[512];
        ssize_t r = read(outFd, buffer, sizeof buffer);
        if (r <= 0) {
            closed = true;
            break;
        }
        startText.append(buffer, static_cast<size_t>(r));
        pending.append(buffer, static_cast<size_t>(r));
        size_t nl;
        // One read may bring half a line or several. Complete lines are taken off and the rest
        // stays in pending for the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            const std::string prefix = "listening on ";
            if (line.rfind(prefix, 0) == 0) {
                lines.push_back(line.substr(prefix.size()));
            }
        }
    }
    // No address means a failed start; the exit status is kept for startFailureStatus().
    if (lines.empty()) {
        int raw = 0;
        if (waitExit(pid, std::chrono::seconds(5), raw) && WIFEXITED(raw)) {
            failedStatus = WEXITSTATUS(raw);
        }
        return;
    }
    // "http://127.0.0.1:PORT/..."
    const std::string& first = lines.front();
    size_t colon = first.find(':', first.find("//") + 2);
    portNumber = std::atoi(first.c_str() + colon + 1);
}

MockServer::~MockServer() {
    // Stopping comes before closing outFd, so a server that still prints while shutting down does
    // not get SIGPIPE.
    stop(SIGTERM);
    if (outFd >= 0) {
        close(outFd);
    }
    if (!errFile.empty()) {
        unlink(errFile.c_str());
    }
}

std::string MockServer::hostPort() const {
    return "127.0.0.1:" + std::to_string(portNumber);
}

int MockServer::stop(int signalNumber) {
    // After the first stop pid is -1, so a later call, such as the destructor's, sends nothing and
    // returns the stored status.
    if (pid <= 0) {
        return failedStatus;
    }
    int raw = 0;
    kill(pid, signalNumber);
    bool exited = waitExit(pid, std::chrono::seconds(10), raw);
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &raw, 0);
    }
    pid = -1;
    failedStatus = exited && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return failedStatus;
}

std::string MockServer::errorOutput() const {
    std::ifstream in(errFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "";
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A failed connect or a
    // short send returns "", just like a peer that closes without answering.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, std::min(remainingMs(deadline), 200)) <= 0) {
                continue;
            }
            char buffer[4096];
            ssize_t r = recv(fd, buffer, sizeof buffer, 0);
            if (r <= 0) {
                break;
            }
            received.append(buffer, static_cast<size_t>(r));
        }
    }
    close(fd);
    return received;
}

// "Connection: close" asks the server to close after its reply, which lets rawExchange end before
// its timeout. Content-Length counts bytes, so body "abc" gives 3. Each extra header must bring
// its own line end, since the blank line follows directly.
std::string httpPost(const std::string& path, const std::string& body,
                     const std::string& extraHeaders) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
           "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extraHeaders + "\r\n" + body;
}

}  // namespace tooltest
