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
#include <signal.h>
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
#include "tests/support/ToolProcess.h"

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

// plx-mock-server on a free port of 127.0.0.1 (over TLS with the test server certificate),
// stopped at the end.
class LoadMockServer {
  public:
    explicit LoadMockServer(bool tls) : tls(tls), server(arguments(tls), std::string(kPassword)) {}

    bool ready() const { return server.port() > 0; }
    std::string address() const {
        return (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(server.port()) +
               "/plx";
    }

  private:
    static std::vector<std::string> arguments(bool tls) {
        std::vector<std::string> args = {"--quiet"};
        if (tls) {
            const auto& id = plxtest::TestPki::instance().server();
            args.insert(args.end(), {"--tls-cert", id.certFile, "--tls-key", id.keyFile});
        }
        return args;
    }

    bool tls;
    tooltest::MockServer server;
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
    LoadMockServer mock(tls);
    EXPECT_TRUE(mock.ready()) << "plx-mock-server did not start";
    if (!mock.ready()) {
        return f;
    }
    HTTPSession session(mock.address().c_str(), "plx", kPassword, tls, true);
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
    LoadMockServer mock(false);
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
            HTTPSession session(mock.address().c_str(), "plx", kPassword, false, true);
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
