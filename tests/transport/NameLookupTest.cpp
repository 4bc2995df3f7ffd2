#include "transport/NameLookup.h"

#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LoopbackServer.h"
#include "tests/support/Seams.h"
#include "tests/support/WaitedSeconds.h"
#include "transport/ConnectionSettings.h"
#include "transport/HTTPURLConnection.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A resolver the test steers: it holds every lookup until released, then answers 127.0.0.1
// (a real getaddrinfo list, so that freeaddrinfo frees it) or fails with a set code.
struct FakeResolver {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    int failWith = 0;
    int running = 0;  // lookups inside resolve() now

    static FakeResolver& instance() {
        static FakeResolver* const r = new FakeResolver;  // outlives any abandoned lookup
        return *r;
    }

    static int resolve(const char*, const char* service, const addrinfo* hints, addrinfo** out) {
        FakeResolver& r = instance();
        std::unique_lock<std::mutex> lock(r.mutex);
        ++r.running;
        r.changed.notify_all();
        // Held at most 10 s, so that a lookup that wrongly blocks its caller fails the test's
        // time bounds in place of hanging it.
        r.changed.wait_for(lock, 10s, [&] { return !r.hold; });
        --r.running;
        r.changed.notify_all();
        if (r.failWith != 0) {
            return r.failWith;
        }
        addrinfo numeric = *hints;
        numeric.ai_flags |= AI_NUMERICHOST;
        return ::getaddrinfo("127.0.0.1", service, &numeric, out);
    }

    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        changed.notify_all();
    }

    // True once no lookup is inside resolve(), within a bound.
    bool idle() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return running == 0; });
    }
};

// Installs the fake resolver for one test; at the end releases any lookup it holds and waits
// (bounded) for the helper threads to end, so that none outlives the test.
class NameLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        threadsBefore = threadCount();
        FakeResolver& r = FakeResolver::instance();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.hold = false;
            r.failWith = 0;
        }
        plxtest::setResolve(&FakeResolver::resolve);
    }
    void TearDown() override {
        FakeResolver::instance().release();
        EXPECT_TRUE(FakeResolver::instance().idle());
        EXPECT_TRUE(threadsBackTo(threadsBefore));
        plxtest::setResolve(nullptr);
    }

    static void holdLookups() {
        FakeResolver& r = FakeResolver::instance();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.hold = true;
    }

    static int threadCount() {
        int n = 0;
        if (DIR* d = ::opendir("/proc/self/task")) {
            while (const dirent* e = ::readdir(d)) {
                n += e->d_name[0] != '.';
            }
            ::closedir(d);
        }
        return n;
    }

    // True once the process has no more threads than count, within a bound.
    static bool threadsBackTo(int count) {
        for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
            if (threadCount() <= count) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    int threadsBefore = 0;
};

// A listener on 127.0.0.1 that takes connects into its queue without accepting them.
class Listener {
  public:
    Listener() : fd(plxtest::listenOnLoopback(8, port)) {}
    ~Listener() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::string url(const std::string& host) const {
        return "http://" + host + ":" + std::to_string(port) + "/x";
    }
    bool ready() const { return port != 0; }

  private:
    std::uint16_t port = 0;  // before fd, which the constructor sets with it
    int fd = -1;
};

PLX::ConnectionSettings settingsWith(const char* name, const char* value) {
    PLX::ConnectionSettings s;
    EXPECT_TRUE(s.set(name, value)) << name;
    return s;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// A resolver that never answers holds connect no longer than connect-timeout.
TEST_F(NameLookupTest, ConnectTimeoutBoundsAResolverThatDoesNotAnswer) {
    holdLookups();
    PLX::URL url("http://silent.test:8080/x");
    PLX::HTTPURLConnection c(url);
    c.setSettings(settingsWith("connect-timeout", "1"));
    const auto start = Clock::now();
    EXPECT_EQ(c.connect(), 1);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 2500ms);
    const double waited =
        plxtest::waitedSeconds(c.getFailureDetail(), "name lookup of silent.test timed out after ");
    EXPECT_GE(waited, 0.9) << c.getFailureDetail();
    EXPECT_LT(waited, 2.5) << c.getFailureDetail();
    EXPECT_EQ(c.sendRequest(), PLX::TransportNotConnected);
}

// max-time shorter than connect-timeout ends the lookup at max-time.
TEST_F(NameLookupTest, MaxTimeBoundsTheLookupToo) {
    holdLookups();
    PLX::URL url("http://silent.test:8080/x");
    PLX::HTTPURLConnection c(url);
    PLX::ConnectionSettings s = settingsWith("connect-timeout", "20");
    ASSERT_TRUE(s.set("max-time", "1"));
    c.setSettings(s);
    const auto start = Clock::now();
    EXPECT_EQ(c.connect(), 1);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 5s);
    const double waited =
        plxtest::waitedSeconds(c.getFailureDetail(), "name lookup of silent.test timed out after ");
    EXPECT_GE(waited, 0.9) << c.getFailureDetail();
    EXPECT_LT(waited, 5) << c.getFailureDetail();
}

// An answer that comes after the bound is dropped: its list is freed (LeakSanitizer checks
// this under the sanitizer build), the helper thread ends, and the next connect works.
TEST_F(NameLookupTest, ALateAnswerLeavesNothingBehind) {
    Listener listener;
    ASSERT_TRUE(listener.ready());
    holdLookups();
    PLX::URL url(listener.url("late.test"));
    {
        PLX::HTTPURLConnection c(url);
        c.setSettings(settingsWith("connect-timeout", "1"));
        EXPECT_EQ(c.connect(), 1);
        EXPECT_TRUE(contains(c.getFailureDetail(), "name lookup of late.test timed out"))
            << c.getFailureDetail();
    }
    EXPECT_GT(threadCount(), threadsBefore) << "the abandoned lookup has no thread";
    FakeResolver::instance().release();  // the answer arrives with no one waiting
    EXPECT_TRUE(FakeResolver::instance().idle());
    EXPECT_TRUE(threadsBackTo(threadsBefore)) << "the helper thread did not end";

    PLX::HTTPURLConnection again(url);
    again.setSettings(settingsWith("connect-timeout", "5"));
    EXPECT_EQ(again.connect(), 0) << again.getFailureDetail();
}

// A resolver's failure reaches the cause in the resolver's own words.
TEST_F(NameLookupTest, AResolverFailureGivesItsText) {
    const struct {
        int code;
        const char* ip;
        std::string detail;
    } cases[] = {
        {EAI_AGAIN, "any", "cannot resolve flaky.test: " + std::string(::gai_strerror(EAI_AGAIN))},
        {EAI_NONAME, "4",
         "cannot resolve flaky.test for IPv4: " + std::string(::gai_strerror(EAI_NONAME))},
        {EAI_FAIL, "6",
         "cannot resolve flaky.test for IPv6: " + std::string(::gai_strerror(EAI_FAIL))},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        {
            FakeResolver& r = FakeResolver::instance();
            std::lock_guard<std::mutex> lock(r.mutex);
            r.failWith = cases[i].code;
        }
        PLX::URL url("http://flaky.test:8080/x");
        PLX::HTTPURLConnection c(url);
        c.setSettings(settingsWith("ip", cases[i].ip));
        EXPECT_EQ(c.connect(), 1) << "case " << i;
        EXPECT_EQ(c.getFailureDetail(), cases[i].detail) << "case " << i;
    }
}

// A numeric address needs no lookup: the resolver is not asked, even while it would hold.
TEST_F(NameLookupTest, ANumericAddressSkipsTheResolver) {
    Listener listener;
    ASSERT_TRUE(listener.ready());
    holdLookups();
    PLX::URL url(listener.url("127.0.0.1"));
    PLX::HTTPURLConnection c(url);
    c.setSettings(settingsWith("connect-timeout", "5"));
    const auto start = Clock::now();
    EXPECT_EQ(c.connect(), 0) << c.getFailureDetail();
    EXPECT_LT(Clock::now() - start, 2s);
}

// An IPv6 zone is an interface name or number, made the address's scope; it is never looked
// up as a name.
TEST_F(NameLookupTest, AnIPv6ZoneBecomesTheScope) {
    holdLookups();
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    struct Case {
        const char* host;
        unsigned scope;  // 0: refused
        std::string detail;
    };
    const Case cases[] = {
        {"::1%lo", lo, ""},
        {"fe80::1%lo", lo, ""},
        {"fe80::1%1", 1, ""},
        {"::1", 0, ""},
        {"fe80::1%nosuchif0", 0,
         "no network interface 'nosuchif0' for the zone of the address [fe80::1%nosuchif0]"},
        {"fe80::1%0", 0, "no network interface '0' for the zone of the address [fe80::1%0]"},
    };
    for (const Case& c : cases) {
        std::vector<PLX::sockio::SocketAddress> out;
        std::string detail;
        const bool found = PLX::sockio::lookup(c.host, 80, PLX::ConnectionSettings::IpFamily::Any,
                                               Clock::now() + 1s, out, detail);
        EXPECT_EQ(found, c.detail.empty()) << c.host;
        EXPECT_EQ(detail, c.detail) << c.host;
        if (found) {
            ASSERT_EQ(out.size(), 1u);
            ASSERT_EQ(out[0].family(), AF_INET6);
            EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&out[0].storage)->sin6_scope_id,
                      c.scope)
                << c.host;
            // A failure's text names the zone that was used.
            char name[IF_NAMESIZE] = "";
            const std::string zone =
                c.scope == 0 ? "" : "%" + std::string(::if_indextoname(c.scope, name) ? name : "?");
            EXPECT_EQ(
                PLX::sockio::addressText(out[0]),
                "[" + std::string(c.host).substr(0, std::string(c.host).find('%')) + zone + "]:80")
                << c.host;
        }
    }
}
