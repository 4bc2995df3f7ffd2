// Load runs of HTTPSession against plx-mock-server (a child process): many sequential
// requests through one session, and several threads with a session each. Every request must
// succeed; after a warm-up the process may neither gain descriptors nor grow its resident set
// by 1 MB or more. The counts are short by default (CTest); scripts/load.sh runs the long
// versions by setting the variables below. Figures are printed for the record.
//
//   PLX_LOAD_SEQUENTIAL   requests through one session (default 2000)
//   PLX_LOAD_THREADS      threads, each with its own session (default 4)
//   PLX_LOAD_PER_THREAD   requests per thread (default 250)
//   PLX_LOAD_TLS          sequential requests over TLS (default 200)
//   PLX_LOAD_NO_RSS_CHECK set: report the resident set only (valgrind, sanitizers)
//   PLX_MOCK_SERVER       the plx-mock-server executable (default: the one of this build)

#include "session/HTTPSession.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/FaultSupport.h"
#include "tests/support/TestPki.h"

extern char** environ;

namespace {

using plxfault::openDescriptorCount;
using plxfault::residentBytes;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kPassword = "load&<test>\"pw'";
constexpr const char* kRequest = "<Request Object=\"Item\" Action=\"Read\" Id=\"42\"/>";
constexpr long long kMaxGrowth = 1 << 20;

long envCount(const char* name, long fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    return std::strtol(value, nullptr, 10);
}

bool checkResidentSet() {
    return !kSanitized && std::getenv("PLX_LOAD_NO_RSS_CHECK") == nullptr;
}

std::string mockServerPath() {
    if (const char* path = std::getenv("PLX_MOCK_SERVER")) {
        return path;
    }
#ifdef PLX_MOCK_SERVER_PATH
    return PLX_MOCK_SERVER_PATH;
#else
    return std::string();
#endif
}

// plx-mock-server on a free port of 127.0.0.1, stopped (SIGTERM, then SIGKILL) at the end.
class MockServer {
  public:
    explicit MockServer(bool tls) {
        const std::string path = mockServerPath();
        if (path.empty() || ::access(path.c_str(), X_OK) != 0) {
            return;
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> args = {path, "--port", "0", "--quiet"};
        if (tls) {
            const auto& id = plxtest::TestPki::instance().server();
            args.insert(args.end(), {"--tls-cert", id.certFile, "--tls-key", id.keyFile});
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> envStrings = {std::string("PLX_MOCK_PASSWORD=") + kPassword};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("PLX_MOCK_PASSWORD=", 0) != 0) {
                envStrings.emplace_back(*e);
            }
        }
        std::vector<char*> envp;
        for (auto& e : envStrings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int spawned =
            ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            pid = -1;
            ::close(out[0]);
            return;
        }
        output = out[0];
        // "listening on http://HOST:PORT/plx/XmlService"
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{output, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) {
                continue;
            }
            char buffer[256];
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            line.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t colon = line.rfind(':', line.find("/plx"));
        if (line.find("listening on ") != std::string::npos && colon != std::string::npos) {
            port = std::atoi(line.c_str() + colon + 1);
        }
    }

    ~MockServer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        if (output >= 0) {
            ::close(output);
        }
    }

    bool ready() const { return port > 0; }
    std::string address(bool tls) const {
        return (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + "/plx";
    }

  private:
    pid_t pid = -1;
    int output = -1;
    int port = 0;
};

// Threads meet here so that descriptors and memory are counted while all of them are idle.
class Barrier {
  public:
    explicit Barrier(std::size_t parties) : parties(parties) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        const std::size_t generation = round;
        if (++waiting == parties) {
            waiting = 0;
            ++round;
            changed.notify_all();
            return;
        }
        changed.wait(lock, [&] { return round != generation; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t parties;
    std::size_t waiting = 0;
    std::size_t round = 0;
};

struct Figures {
    long requests = 0;
    long failures = 0;
    int descriptorsBefore = 0;
    int descriptorsAfter = 0;
    long long residentBefore = 0;
    long long residentAfter = 0;
    double seconds = 0;
    std::string firstError;
};

void report(const char* name, const Figures& f) {
    std::printf(
        "[load] %s: %ld requests, %ld failures, %.1f s (%.0f requests/s), descriptors %d -> %d, "
        "resident set %.2f MB -> %.2f MB (%+lld KB)\n",
        name, f.requests, f.failures, f.seconds, f.seconds > 0 ? f.requests / f.seconds : 0.0,
        f.descriptorsBefore, f.descriptorsAfter, f.residentBefore / 1048576.0,
        f.residentAfter / 1048576.0, (f.residentAfter - f.residentBefore) / 1024);
    std::fflush(stdout);
}

void expectSteady(const Figures& f) {
    EXPECT_EQ(f.failures, 0) << "first failure: " << f.firstError;
    EXPECT_EQ(f.descriptorsAfter, f.descriptorsBefore) << "descriptors grew";
    if (checkResidentSet()) {
        EXPECT_LT(f.residentAfter - f.residentBefore, kMaxGrowth) << "resident set grew";
    }
}

Figures runSequential(bool tls, long count) {
    Figures f;
    MockServer mock(tls);
    EXPECT_TRUE(mock.ready()) << "plx-mock-server did not start";
    if (!mock.ready()) {
        return f;
    }
    HTTPSession session(mock.address(tls).c_str(), "plx", kPassword, tls, true);
    // The first request logs on; the warm-up lets every buffer reach its working size.
    const long warmUp = std::max(50L, std::min(500L, count / 10));
    for (long i = 0; i <= warmUp; ++i) {
        if (!session.executeRequest(std::string(kRequest))) {
            ADD_FAILURE() << "warm-up request " << i << ": " << session.getErrorText();
            return f;
        }
    }
    EXPECT_TRUE(session.isLogonDone());
    f.descriptorsBefore = openDescriptorCount();
    f.residentBefore = residentBytes();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        ++f.requests;
        if (!session.executeRequest(std::string(kRequest))) {
            if (f.failures++ == 0) {
                f.firstError = "request " + std::to_string(i) + ": " + session.getErrorText();
            }
        }
    }
    f.seconds = plxfault::secondsSince(start);
    f.descriptorsAfter = openDescriptorCount();
    f.residentAfter = residentBytes();
    return f;
}

TEST(HTTPSessionLoadTest, SequentialRequestsThroughOneSession) {
    const long count = envCount("PLX_LOAD_SEQUENTIAL", 2000);
    const Figures f = runSequential(false, count);
    report("sequential", f);
    expectSteady(f);
}

TEST(HTTPSessionLoadTest, SequentialRequestsOverTls) {
    plxtest::useTestCa();
    const long count = envCount("PLX_LOAD_TLS", 200);
    const Figures f = runSequential(true, count);
    report("sequential TLS", f);
    expectSteady(f);
}

TEST(HTTPSessionLoadTest, ThreadsWithASessionEach) {
    const long threads = envCount("PLX_LOAD_THREADS", 4);
    const long perThread = envCount("PLX_LOAD_PER_THREAD", 250);
    MockServer mock(false);
    ASSERT_TRUE(mock.ready()) << "plx-mock-server did not start";
    const int descriptorsAtStart = openDescriptorCount();

    Barrier barrier(static_cast<std::size_t>(threads) + 1);
    std::atomic<long> failures{0};
    std::atomic<long> requests{0};
    std::mutex errorMutex;
    std::string firstError;
    const long warmUp = std::max(20L, std::min(100L, perThread / 10));
    std::vector<std::thread> workers;
    for (long t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            HTTPSession session(mock.address(false).c_str(), "plx", kPassword, false, true);
            auto one = [&](bool counted) {
                const bool ok = session.executeRequest(std::string(kRequest));
                if (counted) {
                    ++requests;
                }
                if (!ok) {
                    ++failures;
                    std::lock_guard<std::mutex> lock(errorMutex);
                    if (firstError.empty()) {
                        firstError = "thread " + std::to_string(t) + ": " + session.getErrorText();
                    }
                }
            };
            for (long i = 0; i <= warmUp; ++i) {
                one(false);
            }
            barrier.arriveAndWait();  // warmed up
            barrier.arriveAndWait();  // counted: go
            for (long i = 0; i < perThread; ++i) {
                one(true);
            }
            barrier.arriveAndWait();  // done
            barrier.arriveAndWait();  // counted: end the sessions
        });
    }
    Figures f;
    barrier.arriveAndWait();
    const long warmUpFailures = failures.load();
    f.descriptorsBefore = openDescriptorCount();
    f.residentBefore = residentBytes();
    const auto start = std::chrono::steady_clock::now();
    barrier.arriveAndWait();
    barrier.arriveAndWait();
    f.seconds = plxfault::secondsSince(start);
    f.descriptorsAfter = openDescriptorCount();
    f.residentAfter = residentBytes();
    barrier.arriveAndWait();
    for (auto& w : workers) {
        w.join();
    }
    f.requests = requests.load();
    f.failures = failures.load();
    f.firstError = firstError;
    report(("threads " + std::to_string(threads) + " x " + std::to_string(perThread)).c_str(), f);
    EXPECT_EQ(warmUpFailures, 0) << firstError;
    EXPECT_EQ(f.requests, threads * perThread);
    expectSteady(f);
    EXPECT_EQ(openDescriptorCount(), descriptorsAtStart) << "descriptors left after the sessions";
}

}  // namespace
