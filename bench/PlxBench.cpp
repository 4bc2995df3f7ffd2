// plx-bench: plxclient against libcurl and the loopback floor, on loopback servers of its own
// (the same for every client): complete exchanges plain and over TLS, a chunked 4 MB reply,
// the parse of a large failed reply against a bare libexpat pass, 64 MB replies (peak resident
// memory of one exchange, time against a 4 MB reply and against a raw client), 16 threads
// against one, the resident set and descriptors around 10,000 exchanges, and kept-connection
// references (a raw client and libcurl each on one kept connection). Prints one table per case
// and then every target with its ratio and whether it is met.
//
// Usage: plx-bench [--quick] [--only LIST] | --instructions [ROWS]
//   --quick         a tenth of the iterations, for a smoke run
//   --only LIST     only the parts named, e.g. "3" or "1,2,m" (1-6 the cases, k kept
//                   connections, m memory), for profiling one of them
//   --instructions  user-space instructions per exchange, counted by valgrind's callgrind;
//                   ROWS picks rows by key (http,post,raw,rawkept,httpkept,curl,curlkept), and
//                   PLX_BENCH_KEEP_COUNTS=1 keeps callgrind's files for callgrind_annotate

#include <curl/curl.h>
#include <dirent.h>
#include <expat.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchClients.h"
#include "bench/BenchPki.h"
#include "bench/BenchServer.h"

#include "protocol/PLXSession.h"
#include "response/PLXParseXMLResponse.h"
#include "session/HTTPSession.h"

// The exchanges whose user-space instructions --instructions counts: callgrind collects only
// inside this function (--toggle-collect names it), so nothing else a child does counts.
// The number of exchanges that failed.
__attribute__((noinline)) int plxbenchCountedExchanges(int count,
                                                       const std::function<bool()>& exchange) {
    // A failed exchange does not stop the loop. The two runs whose difference is taken must make
    // exactly the number of exchanges they were started with.
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        failures += exchange() ? 0 : 1;
    }
    return failures;
}

namespace {

using Clock = std::chrono::steady_clock;
using plxbench::BenchServer;

// ---------------------------------------------------------------------------------------
// Payloads

constexpr const char* kXmlDeclaration = "<?xml version='1.0'?>";  // the session's body prefix
// The raw and libcurl clients send this envelope ready made, after the declaration above.
// HTTPSession is given only the inner request.
constexpr const char* kEnvelopeStart = "<TALVEX_PLX VERSION='1.0'>";
constexpr const char* kEnvelopeEnd = "</TALVEX_PLX>";
// The small sizes are exact, not approximate: innerRequest and recordsReply fill up to them, so
// the byte counts the cases compare against are fixed.
constexpr std::size_t kRequestBody = 1024;
constexpr std::size_t kSmallReply = 2048;
constexpr std::size_t kLargeReply = 4 * 1024 * 1024;
// Sixteen times kLargeReply, which is what the time target between the two sizes in case 5 is set
// against.
constexpr std::size_t kHugeReply = 64 * 1024 * 1024;
constexpr std::size_t kChunk = 8192;
constexpr int kErrorElements = 10000;
// Also the number of workers of the servers in case 6, so that no client thread waits for a free
// worker.
constexpr int kThreads = 16;

// The start of a reply up to and including the open response element; recordsReply adds the
// records and closes both elements.
constexpr const char* kSuccessHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Talvex_PLX PLXVersion=\"5.1\">"
    "<Response Object=\"Customer\" Action=\"Query\" Status=\"Success\">";
// A refusal on the response element itself: the parser reads the whole reply.
constexpr const char* kRefusedHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Talvex_PLX PLXVersion=\"5.1\">"
    "<Response Object=\"Customer\" Action=\"Query\" Status=\"Failure\" ErrorCode=\"1201\" "
    "Message=\"The session is not logged on\">";

// The inner request text (what a host hands to executeRequest), sized so that the body on
// the wire (declaration, envelope, request) is exactly kRequestBody bytes.
std::string innerRequest() {
    // The fixed parts on the wire are 21 + 26 + 13 = 60 bytes.
    const std::size_t frame =
        std::strlen(kXmlDeclaration) + std::strlen(kEnvelopeStart) + std::strlen(kEnvelopeEnd);
    std::string text = "<Request Object='Customer' Action='Query'><Filter Name='Remark' Value='";
    const std::string tail = "'/></Request>";
    // The start takes 71 bytes and the tail 13, so 1024 - 60 - 71 - 13 = 880 letters fill the
    // value. The sum is unsigned: a kRequestBody smaller than the fixed parts would wrap around to
    // a huge count.
    text.append(kRequestBody - frame - text.size() - tail.size(), 'q');
    return text + tail;
}

// A reply body of exactly size bytes: prolog, root, one response (head) of records.
std::string recordsReply(std::size_t size, const char* head) {
    // The content depends only on size and head, so a child process that calls this with the same
    // arguments gets the very bytes the parent's server sends.
    std::string body = head;
    const std::string end = "</Response></Talvex_PLX>";
    body.reserve(size);
    char record[160];
    for (int i = 0;; ++i) {
        // The numbers vary from record to record but repeat from run to run: record 1234 has the
        // balance 8638.34, from 1234 * 7 and 1234 % 100.
        const int n = std::snprintf(record, sizeof record,
                                    "<Customer Code=\"C%06d\" Name=\"Customer number %d\" "
                                    "City=\"Springfield\" Balance=\"%d.%02d\"/>",
                                    i, i, i * 7 % 10000, i % 100);
        // Stops at the first record that would leave no room for the closing tags.
        if (body.size() + static_cast<std::size_t>(n) + end.size() > size) {
            break;
        }
        body.append(record, static_cast<std::size_t>(n));
    }
    // Blanks between the last record and the closing tags make up the exact size. size must be at
    // least the head and the closing tags together, because this difference is unsigned too.
    body.append(size - body.size() - end.size(), ' ');
    return body + end;
}

std::string successReply(std::size_t size) {
    return recordsReply(size, kSuccessHead);
}

// A failed reply (prolog removed, as the session hands it on) with count error elements.
std::string failedReply(int count) {
    std::string text =
        "<Talvex_PLX PLXVersion=\"5.1\"><Response Object=\"Customer\" Action=\"Save\" "
        "Status=\"Failure\">";
    char element[200];
    for (int i = 0; i < count; ++i) {
        // The codes run from 1000 to 1499 and start over at element 500, while message, name and
        // value differ for each element.
        const int n = std::snprintf(element, sizeof element,
                                    "<Error ErrorCode=\"%d\" Message=\"Value of field %d is not "
                                    "valid\" PropertyName=\"Field%d\" PropertyValue=\"v%d\"/>",
                                    1000 + i % 500, i, i, i);
        text.append(element, static_cast<std::size_t>(n));
    }
    return text + "</Response></Talvex_PLX>";
}

// The request the floor clients write to the server on port: the head ours sends (same
// headers, same order); without close, the head a client keeping its connection sends (the
// same without "Connection: close").
std::string rawRequest(const std::string& body, int port, bool close = true) {
    return std::string("POST /plx/XmlService HTTP/1.1\r\n") +
           (close ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/xml\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUser-Agent: PLX Client\r\n\r\n" + body;
}

// ---------------------------------------------------------------------------------------
// Measurement of one exchange at a time

struct Client {
    // One contestant of a case: the callable that makes an exchange, and what measure() has
    // collected about it.
    Client(std::string n, std::function<bool()> r) : name(std::move(n)), run(std::move(r)) {}
    std::string name;
    std::function<bool()> run;  // one exchange; false when it failed
    // Wall times in microseconds, from measured rounds that succeeded. Warm-up rounds and failed
    // exchanges leave no sample, so this can be shorter than the number of rounds.
    std::vector<double> samples;
    std::vector<double> cpuSamples;  // the calling thread's CPU time (user and system)
    // Counts the warm-up rounds as well, so a client that failed only there is still reported as
    // failed.
    int failures = 0;
    std::string note;
    // Called after the measured rounds, e.g. to report resumed handshakes.
    std::function<std::string()> describe;
};

// A set of clients that do the same job and are timed in turns. The first one added is the base of
// the ratio column.
struct Case {
    std::string title;
    int warmup = 0;
    int iterations = 0;
    std::vector<Client> clients;

    // The reference points into the vector and the next add can move its elements, so it has to be
    // used at once, as the callers do when they set describe.
    Client& add(std::string name, std::function<bool()> run) {
        clients.emplace_back(std::move(name), std::move(run));
        return clients.back();
    }
    // The median wall time of the client named, NAN when it has no samples.
    double medianOf(const std::string& name) const;
    // The shortest wall time of the client named, NAN when it has no samples.
    double minimumOf(const std::string& name) const;
    // True when any exchange of the client failed, and also when no client has that name.
    bool failed(const std::string& name) const;
};

// Takes a copy, since sorting in place would lose the order of the samples. For 1, 2, 3 and 4 the
// result is 2.5, the mean of the two in the middle.
double median(std::vector<double> v) {
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    // The position is cut down to a whole index, without interpolation: with 1000 samples p = 0.9
    // gives 899.1 and so the sample at index 899. p = 0 gives the shortest and p = 1 would give
    // the longest.
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double Case::medianOf(const std::string& name) const {
    for (const Client& c : clients) {
        if (c.name == name) {
            return median(c.samples);
        }
    }
    return NAN;
}

double Case::minimumOf(const std::string& name) const {
    for (const Client& c : clients) {
        if (c.name == name) {
            return percentile(c.samples, 0);
        }
    }
    return NAN;
}

bool Case::failed(const std::string& name) const {
    for (const Client& c : clients) {
        if (c.name == name) {
            return c.failures > 0;
        }
    }
    // A name that matches nothing counts as failed, so that a misspelt one ends as an unmet target
    // and not as a number.
    return true;
}

// The clock of the calling thread only. The server's workers run in the same process, but their
// time is not in it.
double threadCpuMicros() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Rounds of one exchange per client, the clients' order rotating from round to round so
// that none always runs first after another's traffic.
void measure(Case& c) {
    const std::size_t n = c.clients.size();
    for (int round = 0; round < c.warmup + c.iterations; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            // With four clients round 0 runs 0, 1, 2, 3 and round 1 runs 1, 2, 3, 0, so each
            // client takes each place equally often over four rounds.
            Client& client = c.clients[(k + static_cast<std::size_t>(round)) % n];
            // The CPU clock is read outside the two wall clock readings, so that its own cost does
            // not get into the wall time.
            const double cpuStart = threadCpuMicros();
            const auto start = Clock::now();
            const bool ok = client.run();
            const auto stop = Clock::now();
            const double cpuStop = threadCpuMicros();
            // Failures count in every round, samples only after the warm-up.
            if (!ok) {
                ++client.failures;
            } else if (round >= c.warmup) {
                client.samples.push_back(
                    std::chrono::duration<double, std::micro>(stop - start).count());
                client.cpuSamples.push_back(cpuStop - cpuStart);
            }
        }
    }
    // Notes are made once all rounds are over, when the counters they report have their final
    // values.
    for (Client& client : c.clients) {
        if (client.describe) {
            client.note = client.describe();
        }
    }
}

std::string formatMicros(double us) {
    char text[32];
    // A client without a single sample has a median of NAN; it shows up in the table as n/a.
    if (std::isnan(us)) {
        return "n/a";
    }
    // 12500 becomes "12.50 ms", while 9999 stays "9999.0 us".
    if (us >= 10000) {
        std::snprintf(text, sizeof text, "%.2f ms", us / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.1f us", us);
    }
    return text;
}

// The case's table; the ratio column is against its first client.
void printCase(const Case& c) {
    std::printf("\n%s   [%d rounds after %d warm-up]\n", c.title.c_str(), c.iterations, c.warmup);
    std::printf("  %-40s %11s %11s %11s %11s %11s  %8s  %s\n", "client", "median", "min", "p10",
                "p90", "cpu", "/first", "note");
    // The case must have at least one client. If the first has no samples, base is NAN and so is
    // the whole ratio column.
    const double base = median(c.clients[0].samples);
    for (const Client& client : c.clients) {
        const double m = median(client.samples);
        std::string note = client.note;
        if (client.failures > 0) {
            // Failures are added behind a note that is already there, with a semicolon between
            // them.
            note += (note.empty() ? "" : "; ") + std::to_string(client.failures) + " FAILED";
        }
        std::printf("  %-40s %11s %11s %11s %11s %11s  %8.3f  %s\n", client.name.c_str(),
                    formatMicros(m).c_str(), formatMicros(percentile(client.samples, 0)).c_str(),
                    formatMicros(percentile(client.samples, 0.1)).c_str(),
                    formatMicros(percentile(client.samples, 0.9)).c_str(),
                    formatMicros(median(client.cpuSamples)).c_str(), m / base, note.c_str());
    }
    // Flushed after each table, so that a long run shows its progress even when the output goes to
    // a pipe or file.
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// Targets

struct Target {
    // One line of the final table: a measured value and the limit it is held against.
    std::string name;
    double value = NAN;  // NAN: not measured (a client failed)
    double limit = 0;
    bool atLeast = false;  // the value must be >= limit; otherwise <= limit
    std::string detail;

    // A value that was not measured never counts as met, in whichever direction the limit goes.
    bool met() const { return !std::isnan(value) && (atLeast ? value >= limit : value <= limit); }
};

// Filled by the cases in the order they run and read by printTargets at the end. Only the main
// thread touches it, so there is no lock.
std::vector<Target> targets;

void addTarget(std::string name, double value, double limit, bool atLeast = false,
               std::string detail = "") {
    targets.push_back({std::move(name), value, limit, atLeast, std::move(detail)});
}

// ours / base as a target row; NAN when either side failed.
double ratio(double ours, double base, bool failed) {
    // The flag covers failed exchanges. A base without samples needs none, because its median is
    // NAN and the division carries that on.
    return failed ? NAN : ours / base;
}

// Returns how many targets were met; main compares that with their number to choose the exit
// status.
int printTargets() {
    std::printf("\nTargets\n  %-62s %9s  %-9s %s\n", "case", "value", "target", "result");
    int met = 0;
    for (const Target& t : targets) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%s %.2f", t.atLeast ? ">=" : "<=", t.limit);
        char value[32];
        if (std::isnan(t.value)) {
            std::snprintf(value, sizeof value, "n/a");
        } else {
            std::snprintf(value, sizeof value, "%.3f", t.value);
        }
        std::printf("  %-62s %9s  %-9s %s%s%s\n", t.name.c_str(), value, limit,
                    t.met() ? "met" : "not met", t.detail.empty() ? "" : "  ", t.detail.c_str());
        met += t.met() ? 1 : 0;
    }
    return met;
}

// ---------------------------------------------------------------------------------------
// Memory

std::uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    // The first two figures are the total and the resident size, both in pages: 2560 resident
    // pages of 4096 bytes make 10 MiB. If the file cannot be read, the result is 0.
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A "Vm...:" figure of /proc/self/status, in bytes.
std::uint64_t statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::size_t n = std::strlen(field);
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, n, field) == 0) {
            // The kernel writes these figures in kB, so "VmRSS: 10240 kB" gives 10485760. strtoull
            // skips the blanks in front and stops at the unit; field must include the colon.
            return std::strtoull(line.c_str() + n, nullptr, 10) * 1024;
        }
    }
    return 0;
}

int openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Leaves out "." and "..", which are not descriptors.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count - 1;  // the folder's own descriptor
}

// Enough exchanges for lazily made buffers and caches to exist before the first reading, so that
// they do not count as growth.
constexpr int kGrowthWarmup = 200;

// The readings on both sides of a run, kept until all runs are done; main turns them into table
// lines and targets.
struct GrowthRow {
    std::string name;
    int exchanges = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    int fdsBefore = 0;
    int fdsAfter = 0;
    int failures = 0;
};

// Runs exchange count times after a warm-up; the resident set and descriptors around it,
// each taken once the server (in this process) has closed its side of every connection.
GrowthRow measureGrowth(const std::string& name, int count, const std::function<bool()>& exchange,
                        const BenchServer& server) {
    GrowthRow row;
    row.name = name;
    // Results are ignored here; only failures in the counted exchanges reach the row.
    for (int i = 0; i < kGrowthWarmup; ++i) {
        exchange();
    }
    // A connection that is being kept never counts as closed, so for it this runs the full 2
    // seconds. That must stay below the server's 5 second receive limit, or the kept connection
    // would end during the wait.
    server.waitIdle(2000);
    // Descriptors first: reading them allocates, and what that touches counts in both.
    row.fdsBefore = openDescriptors();
    row.before = residentBytes();
    for (int i = 0; i < count; ++i) {
        if (!exchange()) {
            ++row.failures;
        }
    }
    server.waitIdle(2000);
    // The same order as before the run, so that what reading the descriptors costs is in both
    // readings.
    row.fdsAfter = openDescriptors();
    row.after = residentBytes();
    row.exchanges = count;
    return row;
}

// The child's side of a peak measurement: one executeRequest against the server on port, in
// a process that has done nothing else. Prints the bytes it added to the peak resident set
// and whether the result was the expected one.
int peakChild(int port, bool expectSuccess) {
    // Built before the first reading, so what the constructor itself allocates is not charged to
    // the exchange.
    HTTPSession http(("127.0.0.1:" + std::to_string(port)).c_str(), "bench", "bench", false, false);
    const std::string inner = "<Request Object='Customer' Action='Query'/>";
    {
        // Resets the peak to the current resident set (Linux 4.0 and later).
        std::ofstream reset("/proc/self/clear_refs");
        // The block around the stream matters: leaving it flushes and closes the file, so the
        // reset has happened before the figures below are read.
        reset << "5";
    }
    const std::uint64_t before = statusBytes("VmRSS:");
    // Read after the reset, so it should lie close to before. The distance goes to the parent,
    // which uses it to tell whether the reset worked.
    const std::uint64_t peakBefore = statusBytes("VmHWM:");
    const bool result = http.executeRequest(inner, false);
    const std::uint64_t peak = statusBytes("VmHWM:");
    // For the refused reply a plain false is not enough; there has to be an error text too.
    const bool expected =
        result == expectSuccess && (expectSuccess || !http.getErrorText().empty());
    // Three numbers in the order peakOfOneExchange scans them. The differences are printed signed,
    // as the peak figure can lie a little under the resident one.
    std::printf("%lld %d %lld\n", static_cast<long long>(peak - before), expected ? 1 : 0,
                static_cast<long long>(peakBefore - before));
    // Success of the process, not of the exchange: an unexpected result travels in the second
    // number.
    return 0;
}

// Runs peakChild in a new process of this program; the bytes added, or NAN on failure.
double peakOfOneExchange(int port, bool expectSuccess, std::string& note) {
    // A separate process is needed because this one holds the 64 MB bodies and its peak would hide
    // what a single exchange adds.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        note = "no /proc/self/exe";
        return NAN;
    }
    // readlink does not terminate what it writes; the buffer was offered one byte short to leave
    // room for this.
    self[n] = '\0';
    // The quotes keep a path with blanks in one piece when popen hands the command to the shell.
    const std::string command = std::string("'") + self + "' --peak-child " + std::to_string(port) +
                                (expectSuccess ? " success" : " refused");
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
        note = "popen failed";
        return NAN;
    }
    long long added = 0;
    int expected = 0;
    long long stalePeak = 0;
    const int fields = std::fscanf(child, "%lld %d %lld", &added, &expected, &stalePeak);
    const int status = ::pclose(child);
    // All three have to hold: a complete line, a normal exit and the expected result. Otherwise
    // the target is left unmeasured.
    if (fields != 3 || status != 0 || expected != 1) {
        note = "child failed";
        return NAN;
    }
    // More than 1 MiB between the child's peak and its resident set before the exchange means the
    // old peak was still standing. The figure can then only be too high, so it is kept with a
    // note.
    if (stalePeak > 1024 * 1024) {
        note = "peak not reset: upper bound";
    }
    return static_cast<double>(added);
}

// ---------------------------------------------------------------------------------------
// Threads

// Exchanges per second of threads running perThread exchanges each, every thread with its
// own client made by make (one warm-up exchange each before the clock starts). failures
// counts failed exchanges.
double threadRate(int threads, int perThread, const std::function<std::function<bool()>()>& make,
                  int& failures) {
    // All clients are made here, before a thread starts. The vector does not change after that,
    // and each thread uses only its own element.
    std::vector<std::function<bool()>> clients;
    for (int i = 0; i < threads; ++i) {
        clients.push_back(make());
    }
    // The two flags form a start line: each thread reports ready after its warm-up and spins until
    // go, so that none gets a lead while the others are still being created.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        // i is captured by value, because the loop goes on changing it while the thread runs.
        workers.emplace_back([&, i] {
            // A failed warm-up counts as a failure but not as an exchange in the rate.
            if (!clients[i]()) {
                ++failed;
            }
            ++ready;
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int k = 0; k < perThread; ++k) {
                if (!clients[i]()) {
                    ++failed;
                }
            }
        });
    }
    while (ready.load() < threads) {
        std::this_thread::yield();
    }
    // Taken just before the threads are released, so that no exchange can begin ahead of the
    // clock.
    const auto start = Clock::now();
    go = true;
    for (std::thread& w : workers) {
        w.join();
    }
    // The clock stops when the last thread has finished, so the slowest one sets the time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    failures += failed.load();
    // 16 threads with 600 exchanges each in 2 seconds give 4800 per second. Failed exchanges are
    // in that number; callers drop the rate when failures is not 0.
    return threads * perThread / seconds;
}

// ---------------------------------------------------------------------------------------

// One bare libexpat pass, no handlers: the parse floor.
bool bareExpat(const std::string& text) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    // The whole text goes in as one final piece. Its length has to fit an int, which libexpat
    // takes here.
    const bool ok =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

void printEnvironment(const plxbench::BenchPki& pki) {
    utsname u{};
    ::uname(&u);
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        // Not every platform has this line; without it the default text stays. Adding 2 skips the
        // colon and the blank after it.
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    std::printf("plx-bench: %s, %ld CPUs, Linux %s; %s; libcurl %s; libexpat %s\n", cpu.c_str(),
                ::sysconf(_SC_NPROCESSORS_ONLN), u.release, OpenSSL_version(OPENSSL_VERSION),
                curl_version_info(CURLVERSION_NOW)->version, XML_ExpatVersion());
    std::printf(
        "Trust store for every TLS client: %d certificates (system roots and the bench "
        "CA) in %s\n",
        pki.bundleCount(), pki.bundleFile().c_str());
}

std::string serviceUrl(const char* scheme, int port) {
    return std::string(scheme) + "127.0.0.1:" + std::to_string(port) + "/plx/XmlService";
}

// Host and port without a scheme, which is the form HTTPSession is given here; whether it uses TLS
// is a separate argument.
std::string address(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// ---------------------------------------------------------------------------------------
// Kept connections

// "Ours" on one kept connection: a callable running one exchange through HTTPSession on a
// session with the setting keep-alive, against the server on port (which keeps connections).
std::function<bool()> oursKept(int port, bool tls, const std::string& inner) {
    PLX::ConnectionSettings settings;
    settings.set("keep-alive", "1");
    // A std::function must be copyable, so the session is held by a shared pointer: every copy of
    // the callable uses the same session, and it lives as long as the last of them.
    auto http = std::make_shared<HTTPSession>(address(port).c_str(), "bench", "bench", tls, false,
                                              settings);
    // The request text is captured by reference and has to outlive the callable.
    return [http, &inner] { return http->executeRequest(inner, false); };
}

// What the server on a kept client's own port saw: connections and requests.
std::string servedNote(const BenchServer& server) {
    // One connection in this note shows that the client really kept it. Requests are reported, not
    // answers, because the count of answers can still lag when the client already has its reply.
    const std::uint64_t connections = server.connections();
    return std::to_string(connections) + (connections == 1 ? " connection, " : " connections, ") +
           std::to_string(server.requests()) + " requests";
}

// ---------------------------------------------------------------------------------------
// Instructions per exchange (under callgrind)

// The rows of --instructions: the name printed and the key the child is started with.
struct CountRow {
    // The key does three jobs: it picks rows on the command line, selects the branch in countChild
    // and names the output files.
    const char* key;
    const char* name;
    bool kept;  // against the server that keeps connections
};

// Each key must have a branch in countChild, which otherwise exits with status 2 and makes the row
// show FAILED.
constexpr CountRow kCountRows[] = {
    {"http", "HTTPSession::executeRequest, new connection", false},
    {"post", "PLX::PLXSession::post, new connection", false},
    {"raw", "raw blocking client, new connection", false},
    {"rawkept", "raw blocking client, one kept connection", true},
    {"httpkept", "HTTPSession::executeRequest, one kept connection", true},  // with oursKept
    {"curl", "libcurl easy, fresh connection (information)", false},
    {"curlkept", "libcurl easy, handle reused (information)", true},
};

constexpr int kCountBase = 200;    // exchanges of the shorter run
constexpr int kCountExtra = 1000;  // the longer run's more
constexpr int kCountRuns = 2;      // every figure is taken this often, to show it repeats

// The child's side: count exchanges of the row named against the plain server on port, the
// exchanges inside plxbenchCountedExchanges. 0 when every exchange succeeded.
int countChild(const std::string& key, int count, int port) {
    // The server runs in the parent, so the child builds the same reply body again just to know
    // the size to expect.
    const std::string smallBody = successReply(kSmallReply);
    const std::string inner = innerRequest();
    const std::string envelope = kEnvelopeStart + inner + kEnvelopeEnd;
    const std::string body = kXmlDeclaration + envelope;
    const auto bodySize = static_cast<long long>(smallBody.size());
    // The callables below capture by reference what is declared here. The pointers are declared
    // outside the branches so that the clients are still alive when the exchanges run.
    std::function<bool()> exchange;
    std::unique_ptr<HTTPSession> http;
    std::unique_ptr<PLX::PLXSession> session;
    std::unique_ptr<plxbench::RawSocketClient> raw;
    std::unique_ptr<plxbench::RawKeptClient> kept;
    std::unique_ptr<plxbench::CurlClient> curl;
    const std::string closeRequest = rawRequest(body, port);
    const std::string keptRequest = rawRequest(body, port, false);
    if (key == "http") {
        http = std::make_unique<HTTPSession>(address(port).c_str(), "bench", "bench", false, false);
        exchange = [&] { return http->executeRequest(inner, false); };
    } else if (key == "post") {
        session = std::make_unique<PLX::PLXSession>(serviceUrl("http://", port));
        // The declaration goes in as the prefix and the envelope as the argument; the raw and
        // libcurl rows send the two already joined.
        session->setBodyPrefix(kXmlDeclaration);
        session->setTimeout(30);
        exchange = [&] { return session->post(envelope).size() == smallBody.size(); };
    } else if (key == "raw") {
        raw = std::make_unique<plxbench::RawSocketClient>(port);
        // The raw clients count the head as well, so a complete reply is larger than its body.
        exchange = [&] { return raw->exchange(closeRequest) > bodySize; };
    } else if (key == "rawkept") {
        // One object for all exchanges, so the connection made by the first of them serves the
        // rest.
        kept = std::make_unique<plxbench::RawKeptClient>(port, false);
        exchange = [&] { return kept->exchange(keptRequest) > bodySize; };
    } else if (key == "httpkept") {
        exchange = oursKept(port, false, inner);
        if (!exchange) {
            return 3;
        }
    } else if (key == "curl" || key == "curlkept") {
        // Only the libcurl rows start the library.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        curl = std::make_unique<plxbench::CurlClient>(serviceUrl("http://", port), "",
                                                      key == "curlkept");
        // libcurl delivers the body alone, so here the size has to match exactly.
        exchange = [&] { return curl->post(body) == bodySize; };
    } else {
        std::fprintf(stderr, "plx-bench: no row %s\n", key.c_str());
        return 2;
    }
    // The exit status is all the parent looks at; it turns a single failed exchange into a failed
    // run.
    return plxbenchCountedExchanges(count, exchange) == 0 ? 0 : 1;
}

// The instructions callgrind counted in its output file, or -1.
long long callgrindTotal(const std::string& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Either line will do, whichever comes first in the file. Only the first number after the
        // colon is read, so "totals: 1234567" gives 1234567.
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) {
            return std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return -1;
}

// Instructions per exchange of each row: callgrind counts the user-space instructions of
// kCountBase and of kCountBase + kCountExtra exchanges in a child of this program (the
// servers run here, outside it); the difference over kCountExtra leaves start-up and the
// first exchanges' one-time costs out. Both runs of a row go in parallel.
int countInstructions(const std::string& only) {
    // The parent's side: starts the servers, runs each chosen row under valgrind with two
    // different counts and prints what one further exchange costs.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the X
    // letters.
    char folder[] = "/tmp/plx-bench-count-XXXXXX";
    if (n <= 0 || ::mkdtemp(folder) == nullptr) {
        std::fprintf(stderr, "plx-bench: no /proc/self/exe or temporary folder\n");
        return 2;
    }
    self[n] = '\0';
    const std::string reply = plxbench::lengthFramedReply(successReply(kSmallReply));
    const std::string keptReply = plxbench::lengthFramedReply(successReply(kSmallReply), false);
    // Two workers each, since both runs of a row are connected at the same time. On the second
    // server a kept client occupies its worker until it leaves.
    BenchServer closing(reply, nullptr, 2);
    BenchServer keeping(keptReply, nullptr, 2, true);
    std::printf(
        "Instructions per exchange in user space (callgrind; the difference between %d and %d "
        "exchanges, over %d), plain HTTP, 1 KB request, 2 KB reply\n",
        kCountBase, kCountBase + kCountExtra, kCountExtra);
    std::printf("  %-48s", "client");
    for (int run = 1; run <= kCountRuns; ++run) {
        std::printf(" %10s", ("run " + std::to_string(run)).c_str());
    }
    std::printf("\n");
    // Without a flush the heading would stay in the buffer while the slow runs go on.
    std::fflush(stdout);
    int status = 0;
    std::vector<std::string> files;
    const std::string inner = innerRequest();
    for (const CountRow& row : kCountRows) {
        // Commas are put around both sides so that whole keys are compared: "raw" finds ",raw,"
        // but does not also pick rawkept.
        if (!only.empty() &&
            ("," + only + ",").find(std::string(",") + row.key + ",") == std::string::npos) {
            continue;
        }
        // A row that is to keep its connection needs the server that does not close after each
        // reply.
        const int port = row.kept ? keeping.port() : closing.port();
        if (std::strcmp(row.key, "httpkept") == 0 && !oursKept(port, false, inner)) {
            continue;  // the library does not keep connections yet
        }
        std::printf("  %-48s", row.name);
        std::fflush(stdout);
        for (int run = 1; run <= kCountRuns; ++run) {
            // Starts at -1, the same value callgrindTotal gives for a file without a total.
            long long totals[2] = {-1, -1};
            FILE* children[2] = {nullptr, nullptr};
            std::string outs[2];
            for (int k = 0; k < 2; ++k) {
                // 200 exchanges for the first child, 1200 for the second.
                const int count = kCountBase + k * kCountExtra;
                // For the row http in run 1 the names begin with http-1-200 and http-1-1200, so no
                // two children write to the same file.
                const std::string stem = std::string(folder) + "/" + row.key + "-" +
                                         std::to_string(run) + "-" + std::to_string(count);
                outs[k] = stem + ".out";
                files.push_back(outs[k]);
                files.push_back(stem + ".log");
                const std::string command =
                    "valgrind -q --tool=callgrind --toggle-collect='*plxbenchCountedExchanges*' "
                    "--callgrind-out-file='" +
                    outs[k] + "' '" + self + "' --count-child " + row.key + " " +
                    std::to_string(count) + " " + std::to_string(port) + " >'" + stem +
                    ".log' 2>&1";
                // The command sends its output to the log, so there is nothing to read from the
                // pipe; it is only there to wait for the child and get its status.
                children[k] = ::popen(command.c_str(), "r");
            }
            bool ok = true;
            for (int k = 0; k < 2; ++k) {
                // ok stands last on purpose: pclose must run for the second child even when the
                // first has failed, or it would not be waited for.
                ok = children[k] != nullptr && ::pclose(children[k]) == 0 && ok;
                totals[k] = callgrindTotal(outs[k]);
            }
            if (!ok || totals[0] < 0 || totals[1] < 0) {
                std::printf(" %10s", "FAILED");
                status = 1;
            } else {
                // Counts of 30,000,000 and 130,000,000 would give 100,000 for one exchange. What
                // both runs spend once cancels out in the subtraction.
                std::printf(" %10.0f", static_cast<double>(totals[1] - totals[0]) / kCountExtra);
            }
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    // After a failure the files are left in place, and with them the message that explains it.
    if (status != 0) {
        std::printf("a run failed: its callgrind output and log are in %s\n", folder);
        return status;
    }
    if (std::getenv("PLX_BENCH_KEEP_COUNTS") != nullptr) {
        std::printf("callgrind outputs kept in %s (for callgrind_annotate)\n", folder);
        return 0;
    }
    // The folder can only be removed once it is empty, so each file that a child may have written
    // is deleted first.
    for (const std::string& file : files) {
        std::remove(file.c_str());
    }
    ::rmdir(folder);
    return 0;
}

}  // namespace

// Exit status of a normal run: 0 when all targets are met, 1 when one is missed, 2 for a wrong
// argument or an exception.
int main(int argc, char** argv) {
    // The child modes come before everything else. A child must not make certificates or start
    // servers, which would change the memory it measures.
    if (argc == 4 && std::strcmp(argv[1], "--peak-child") == 0) {
        return peakChild(std::atoi(argv[2]), std::strcmp(argv[3], "success") == 0);
    }
    if (argc == 5 && std::strcmp(argv[1], "--count-child") == 0) {
        return countChild(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--instructions") == 0) {
        return countInstructions(argc == 3 ? argv[2] : "");
    }
    bool quick = false;
    // Each part is one character and the commas are only for the reader, since wanted() looks for
    // the character alone.
    std::string only = "1,2,k,3,4,5,6,m";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            // Takes the next argument as its value. As the last word without one it falls through
            // to the usage message.
            quick = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: plx-bench [--quick] [--only 1,2,k,3,4,5,6,m] | --instructions [ROWS]\n");
            return 2;
        }
    }
    auto wanted = [&only](char part) { return only.find(part) != std::string::npos; };
    // A divisor for the rounds: --quick turns 1000 into 100.
    const int scale = quick ? 10 : 1;
    const auto started = Clock::now();
    ::unsetenv("XML_MEM_LOG");

    try {
        // The trust store must be in place before any client context exists.
        plxbench::BenchPki pki;
        pki.exportToEnvironment();
        // Done once, before the first server starts its threads and before any libcurl handle is
        // made.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        printEnvironment(pki);

        SSL_CTX* serverTls = pki.newServerContext();
        const std::string smallBody = successReply(kSmallReply);
        const std::string smallReply = plxbench::lengthFramedReply(smallBody);
        // These two are shared by several parts. One worker is enough, as those parts make one
        // exchange at a time and the connection is closed after each reply.
        BenchServer plain(smallReply, nullptr);
        BenchServer secure(smallReply, serverTls);

        const std::string inner = innerRequest();
        // The same request in three forms: inner for HTTPSession, envelope for PLXSession, which
        // has the declaration set as its prefix, and the whole body for the raw and libcurl
        // clients.
        const std::string envelope = kEnvelopeStart + inner + kEnvelopeEnd;
        const std::string body = kXmlDeclaration + envelope;
        // What a complete reply measures depends on the client: the raw ones return head and body,
        // the others the body alone.
        const auto smallSize = static_cast<long long>(smallReply.size());
        const auto smallBodySize = static_cast<long long>(smallBody.size());

        // Case 1: plain exchange ------------------------------------------------------------
        if (wanted('1')) {
            const std::string request = rawRequest(body, plain.port());
            plxbench::RawSocketClient floor(plain.port());
            plxbench::CurlClient curl(serviceUrl("http://", plain.port()), "");
            PLX::PLXSession session(serviceUrl("http://", plain.port()));
            session.setBodyPrefix(kXmlDeclaration);
            session.setTimeout(30);
            HTTPSession http(address(plain.port()).c_str(), "bench", "bench", false, false);
            Case c;
            c.title = "1  plain HTTP, 1 KB request, 2 KB reply, new connection each time";
            c.warmup = 100 / scale;
            c.iterations = 1000 / scale;
            // Added first, so the ratio column reads as a multiple of the floor.
            c.add("floor (raw blocking socket)",
                  [&] { return floor.exchange(request) == smallSize; });
            c.add("libcurl easy (fresh connection)",
                  [&] { return curl.post(body) == smallBodySize; });
            c.add("PLX::PLXSession::post",
                  [&] { return session.post(envelope).size() == smallBody.size(); });
            // The call gives only a bool, so for this client there is no size to check.
            c.add("HTTPSession::executeRequest", [&] { return http.executeRequest(inner, false); });
            measure(c);
            printCase(c);
            const double ours = c.medianOf("HTTPSession::executeRequest");
            const bool failed = c.failed("HTTPSession::executeRequest");
            // The limit is the largest ratio allowed: with a floor of 100 us, ours may take up to
            // 110 us.
            addTarget("plain 2 KB, new connection: ours / floor",
                      ratio(ours, c.medianOf("floor (raw blocking socket)"), failed), 1.10);
            // Here ours has to be clearly faster: at most 70 us where libcurl needs 100.
            addTarget("plain 2 KB, new connection: ours / libcurl",
                      ratio(ours, c.medianOf("libcurl easy (fresh connection)"), failed), 0.70);
        }

        // Case 2: TLS exchange --------------------------------------------------------------
        if (wanted('2')) {
            const std::string request = rawRequest(body, secure.port());
            // Two floors: the first offers the session of its previous exchange, the second makes
            // a full handshake each time. Only the first is used for a target.
            plxbench::RawTlsClient floor(secure.port(), true);
            plxbench::RawTlsClient fullFloor(secure.port(), false);
            plxbench::CurlClient curl(serviceUrl("https://", secure.port()), pki.bundleFile());
            PLX::PLXSession session(serviceUrl("https://", secure.port()));
            session.setBodyPrefix(kXmlDeclaration);
            session.setTimeout(30);
            HTTPSession http(address(secure.port()).c_str(), "bench", "bench", true, false);
            Case c;
            c.title = "2  TLS, 1 KB request, 2 KB reply, new connection each time";
            c.warmup = 20 / scale;
            c.iterations = 300 / scale;
            // Each client's share of resumed handshakes, from the server's count.
            auto add = [&](const std::string& name, std::function<bool()> run) {
                // Held by shared pointers because two callables use them after this lambda has
                // returned: the wrapped exchange counts and describe reports.
                auto resumed = std::make_shared<int>(0);
                auto total = std::make_shared<int>(0);
                Client& client = c.add(name, [&secure, run, resumed, total] {
                    // The difference belongs to this client alone, since measure() runs one
                    // exchange at a time. The server counts a resumed handshake before it reads
                    // the request, so the count is up to date once the reply is here.
                    const std::uint64_t before = secure.resumed();
                    const bool ok = run();
                    *resumed += static_cast<int>(secure.resumed() - before);
                    // Warm-up exchanges count too, so a full run has a total of 320. The resuming
                    // floor can reach 319 at most, having no session to offer the first time.
                    ++*total;
                    return ok;
                });
                client.describe = [resumed, total] {
                    return "resumed " + std::to_string(*resumed) + "/" + std::to_string(*total);
                };
            };
            add("floor (OpenSSL, resumed)", [&] { return floor.exchange(request) == smallSize; });
            add("floor (OpenSSL, full handshake)",
                [&] { return fullFloor.exchange(request) == smallSize; });
            add("libcurl easy (defaults, fresh conn)",
                [&] { return curl.post(body) == smallBodySize; });
            add("PLX::PLXSession::post",
                [&] { return session.post(envelope).size() == smallBody.size(); });
            add("HTTPSession::executeRequest", [&] { return http.executeRequest(inner, false); });
            measure(c);
            printCase(c);
            const double ours = c.medianOf("HTTPSession::executeRequest");
            const bool failed = c.failed("HTTPSession::executeRequest");
            // The base is the floor that resumes, so a client that made full handshakes would miss
            // this limit by their cost.
            addTarget("TLS 2 KB, resumed: ours / floor",
                      ratio(ours, c.medianOf("floor (OpenSSL, resumed)"), failed), 1.05);
            addTarget("TLS 2 KB, resumed: ours / libcurl",
                      ratio(ours, c.medianOf("libcurl easy (defaults, fresh conn)"), failed), 0.75);
            std::printf("  for information: ours / floor with full handshakes %.3f\n",
                        ours / c.medianOf("floor (OpenSSL, full handshake)"));
        }

        // Kept connections --------------------------------------------------------------
        if (wanted('k')) {
            // Framed without a Connection header; with keepAlive the server adds one itself when a
            // request asks to close.
            const std::string keptReply = plxbench::lengthFramedReply(smallBody, false);
            const auto keptSize = static_cast<long long>(keptReply.size());
            // The same case twice, first plain and then over TLS, with fresh servers and clients
            // each time.
            for (const bool tls : {false, true}) {
                SSL_CTX* context = tls ? serverTls : nullptr;
                // A server of its own for every kept client: a worker holds its connection.
                BenchServer floorServer(keptReply, context, 1, true);
                BenchServer curlServer(keptReply, context, 1, true);
                BenchServer oursServer(keptReply, context, 1, true);
                const std::string request = rawRequest(body, floorServer.port(), false);
                plxbench::RawKeptClient floor(floorServer.port(), tls);
                plxbench::CurlClient curl(
                    serviceUrl(tls ? "https://" : "http://", curlServer.port()),
                    tls ? pki.bundleFile() : "", true);
                const std::function<bool()> ours = oursKept(oursServer.port(), tls, inner);
                // This one connects anew for each exchange and therefore goes to the shared
                // servers, not to one that keeps connections.
                HTTPSession fresh(address((tls ? secure : plain).port()).c_str(), "bench", "bench",
                                  tls, false);
                const std::string kind = tls ? "TLS" : "plain";
                // The names are also the keys medianOf and minimumOf look up, so they are kept in
                // variables that both uses share.
                const std::string floorName =
                    tls ? "floor kept (OpenSSL)" : "floor kept (raw blocking socket)";
                const std::string curlName = "libcurl easy (handle reused)";
                const std::string oursName = "HTTPSession::executeRequest (kept)";
                const std::string freshName = "HTTPSession::executeRequest (new conn)";
                Case c;
                c.title = "k  " + std::string(tls ? "TLS" : "plain HTTP") +
                          ", 1 KB request, 2 KB reply, one kept connection";
                c.warmup = 100 / scale;
                c.iterations = 1000 / scale;
                // Set on the reference that add returns, within the same statement, because the
                // next add may move the clients.
                c.add(floorName, [&] { return floor.exchange(request) == keptSize; }).describe =
                    [&] { return servedNote(floorServer); };
                c.add(curlName, [&] { return curl.post(body) == smallBodySize; }).describe = [&] {
                    return servedNote(curlServer);
                };
                if (ours) {
                    c.add(oursName, ours).describe = [&] { return servedNote(oursServer); };
                }
                c.add(freshName, [&] { return fresh.executeRequest(inner, false); }).describe = [] {
                    return std::string("for information");
                };
                measure(c);
                printCase(c);
                const double floorMedian = c.medianOf(floorName);
                const double curlMedian = c.medianOf(curlName);
                // Printed only as a comparison; no target depends on it.
                std::printf(
                    "  for information, a new connection each time (medians): ours / kept floor "
                    "%.2f, ours / libcurl reused %.2f\n",
                    c.medianOf(freshName) / floorMedian, c.medianOf(freshName) / curlMedian);
                if (ours) {
                    const bool failed = c.failed(oursName);
                    // The ratio of the shortest times goes with the target as a detail. It is less
                    // disturbed by other load on the machine than the medians.
                    auto minima = [&](const std::string& base) {
                        char text[48];
                        std::snprintf(text, sizeof text, "minima %.3f",
                                      c.minimumOf(oursName) / c.minimumOf(base));
                        return std::string(text);
                    };
                    addTarget(kind + " 2 KB, kept: ours / floor",
                              ratio(c.medianOf(oursName), floorMedian, failed), tls ? 1.10 : 1.15,
                              false, minima(floorName));
                    // With TLS the limit against libcurl is 0.80, without it 0.75.
                    addTarget(kind + " 2 KB, kept: ours / libcurl",
                              ratio(c.medianOf(oursName), curlMedian, failed), tls ? 0.80 : 0.75,
                              false, minima(curlName));
                }
            }
        }

        // Case 3: 4 MB chunked reply --------------------------------------------------------
        if (wanted('3')) {
            const std::string largeBody = successReply(kLargeReply);
            // 4 MiB in pieces of 8192 bytes make 512 chunks.
            const std::string reply = plxbench::chunkedReply(largeBody, kChunk);
            BenchServer large(reply, nullptr);
            const std::string request = rawRequest(body, large.port());
            plxbench::RawSocketClient floor(large.port());
            plxbench::CurlClient curl(serviceUrl("http://", large.port()), "");
            PLX::PLXSession session(serviceUrl("http://", large.port()));
            session.setBodyPrefix(kXmlDeclaration);
            session.setTimeout(30);
            HTTPSession http(address(large.port()).c_str(), "bench", "bench", false, false);
            Case c;
            c.title = "3  plain HTTP, 4 MB chunked reply (8 KiB chunks), new connection each time";
            // Not divided for --quick, unlike the rounds below: 5 / 10 would leave no warm-up at
            // all.
            c.warmup = 5;
            c.iterations = 200 / scale;
            // This client does not decode, so it has to receive the whole reply with head and
            // chunk framing, while the next two must arrive at the size of the body without them.
            c.add("floor (raw blocking socket)",
                  [&] { return floor.exchange(request) == static_cast<long long>(reply.size()); });
            c.add("libcurl easy (fresh connection)",
                  [&] { return curl.post(body) == static_cast<long long>(largeBody.size()); });
            c.add("PLX::PLXSession::post",
                  [&] { return session.post(envelope).size() == largeBody.size(); });
            c.add("HTTPSession::executeRequest", [&] { return http.executeRequest(inner, false); });
            measure(c);
            printCase(c);
            const double ours = c.medianOf("HTTPSession::executeRequest");
            const bool failed = c.failed("HTTPSession::executeRequest");
            addTarget("4 MB chunked: ours / floor",
                      ratio(ours, c.medianOf("floor (raw blocking socket)"), failed), 1.15);
            addTarget("4 MB chunked: ours / libcurl",
                      ratio(ours, c.medianOf("libcurl easy (fresh connection)"), failed), 0.90);
        }

        // Case 4: parse of a failed reply ---------------------------------------------------
        if (wanted('4')) {
            // Built once and parsed by both clients from the same string, so no network time is in
            // this case.
            const std::string reply = failedReply(kErrorElements);
            // One parser object handles all rounds, so what it keeps from one call to the next is
            // part of the measurement.
            PLXParseXMLResponse parser("http://127.0.0.1/plx/XmlService");
            Case c;
            c.title = "4  parse of a failed reply with 10,000 error elements (" +
                      std::to_string(reply.size() / 1024) + " KiB)";
            c.warmup = 3;
            // 30 rounds, or 10 with --quick, where a tenth would leave only 3.
            c.iterations = 30 / (quick ? 3 : 1);
            c.add("floor (bare libexpat, no handlers)", [&] { return bareExpat(reply); });
            // The reply reports a failure, and Parse has to return 1 for it; any other value makes
            // the round a failed one.
            c.add("PLXParseXMLResponse::Parse", [&] { return parser.Parse(reply) == 1; });
            measure(c);
            printCase(c);
            addTarget("parse, 10,000 errors: ours / bare libexpat",
                      ratio(c.medianOf("PLXParseXMLResponse::Parse"),
                            c.medianOf("floor (bare libexpat, no handlers)"),
                            c.failed("PLXParseXMLResponse::Parse")),
                      1.5);
        }

        // Case 5: 64 MB replies ----------------------------------------------------------------
        if (wanted('5')) {
            const std::string hugeBody = successReply(kHugeReply);
            const std::string largeBody = successReply(kLargeReply);
            BenchServer huge(plxbench::lengthFramedReply(hugeBody), nullptr);
            BenchServer large(plxbench::lengthFramedReply(largeBody), nullptr);
            // The same size as the first server's reply, but with the refusal in its head.
            BenchServer refused(plxbench::lengthFramedReply(recordsReply(kHugeReply, kRefusedHead)),
                                nullptr);
            const double size = static_cast<double>(kHugeReply);

            std::printf("\n5  64 MB replies with Content-Length\n");
            std::string note;
            // The child connects to the server in this process, so the memory that holds the reply
            // for sending is not in its figure.
            double added = peakOfOneExchange(huge.port(), true, note);
            std::printf("  peak resident set one executeRequest adds, 64 MB reply: %.1f MiB %s\n",
                        added / 1048576.0, note.c_str());
            // A limit of 1.5 allows 96 MiB of additional peak for the 64 MiB reply.
            addTarget("64 MB reply: peak RSS one executeRequest adds / reply", added / size, 1.5,
                      false, note);
            // peakOfOneExchange writes a note only when something is off, so the old one has to be
            // cleared first.
            note.clear();
            added = peakOfOneExchange(refused.port(), false, note);
            std::printf("  the same, 64 MB refused reply read whole by the parser: %.1f MiB %s\n",
                        added / 1048576.0, note.c_str());
            // Twice the limit of the target above, here for a reply that is also parsed to its
            // end.
            addTarget("64 MB refused reply, parsed whole: peak RSS added / reply", added / size,
                      3.0, false, note);

            const std::string request = rawRequest(body, huge.port());
            plxbench::RawSocketClient floor(huge.port());
            HTTPSession hugeHttp(address(huge.port()).c_str(), "bench", "bench", false, false);
            HTTPSession largeHttp(address(large.port()).c_str(), "bench", "bench", false, false);
            Case c;
            c.title = "   time of one exchange";
            c.warmup = 1;
            // Odd numbers, so the median is a time that was really measured.
            c.iterations = quick ? 3 : 11;
            c.add("raw client into a fresh string, 64 MB", [&] {
                // Made anew in each round, so that growing the string is part of the time, as it
                // is for a client that returns its reply as a string. The size check is a plain
                // greater-than because the head is in it.
                std::string out;
                return floor.exchangeIntoString(request, out) > static_cast<long long>(kHugeReply);
            });
            c.add("HTTPSession::executeRequest, 64 MB",
                  [&] { return hugeHttp.executeRequest(inner, false); });
            c.add("HTTPSession::executeRequest, 4 MB",
                  [&] { return largeHttp.executeRequest(inner, false); });
            measure(c);
            printCase(c);
            const double ours = c.medianOf("HTTPSession::executeRequest, 64 MB");
            // The first target below divides one of these clients by the other, so a failure of
            // either spoils it.
            const bool failed = c.failed("HTTPSession::executeRequest, 64 MB") ||
                                c.failed("HTTPSession::executeRequest, 4 MB");
            // The reply is 16 times as large, so a limit of 20 leaves a quarter more than growth
            // in proportion. Work that grew with the square of the size would go far beyond it.
            addTarget("time for a 64 MB reply / time for a 4 MB reply",
                      ratio(ours, c.medianOf("HTTPSession::executeRequest, 4 MB"), failed), 20);
            addTarget("64 MB reply: ours / raw client into a fresh string",
                      ratio(ours, c.medianOf("raw client into a fresh string, 64 MB"), failed),
                      1.0);
        }

        // Case 6: threads -------------------------------------------------------------------
        if (wanted('6')) {
            // Servers that serve connections in parallel, one worker per client thread.
            BenchServer plainPool(smallReply, nullptr, kThreads);
            BenchServer securePool(smallReply, serverTls, kThreads);
            std::printf(
                "\n6  %d threads, one session each, against one (exchanges per second; "
                "median of 3 alternating runs)\n",
                kThreads);
            std::printf("  %-10s %14s %14s %14s %10s %12s\n", "", "ours, 1", "ours, 16",
                        "libcurl, 16", "16 / 1", "vs libcurl");
            for (const bool tls : {false, true}) {
                const int port = tls ? securePool.port() : plainPool.port();
                // Exchanges for each thread: 16 threads make 9600 plain ones or 2400 over TLS in a
                // full run.
                const int perThread = (tls ? 150 : 600) / scale;
                const int single = (tls ? 600 : 2000) / scale;
                // A factory: threadRate calls it once per thread, so each thread gets a session of
                // its own and none is shared.
                auto ours = [&] {
                    auto http = std::make_shared<HTTPSession>(address(port).c_str(), "bench",
                                                              "bench", tls, false);
                    return std::function<bool()>(
                        [http, &inner] { return http->executeRequest(inner, false); });
                };
                auto curl = [&] {
                    auto client = std::make_shared<plxbench::CurlClient>(
                        serviceUrl(tls ? "https://" : "http://", port),
                        tls ? pki.bundleFile() : "");
                    // Body and size outlive the threads, which are joined inside threadRate. The
                    // shared pointer keeps the client alive with the callable.
                    return std::function<bool()>([client, &body, smallBodySize] {
                        return client->post(body) == smallBodySize;
                    });
                };
                std::vector<double> one;
                std::vector<double> many;
                std::vector<double> curls;
                int failures = 0;
                // The three kinds of run alternate, so that a slow phase of the machine does not
                // fall on one of them alone.
                for (int run = 0; run < 3; ++run) {
                    one.push_back(threadRate(1, single, ours, failures));
                    many.push_back(threadRate(kThreads, perThread, ours, failures));
                    curls.push_back(threadRate(kThreads, perThread, curl, failures));
                }
                // With three values the median drops the best and the worst run.
                const double o = median(one);
                const double m = median(many);
                const double cu = median(curls);
                std::printf("  %-10s %14.0f %14.0f %14.0f %10.2f %12.2f%s\n", tls ? "TLS" : "plain",
                            o, m, cu, m / o, m / cu,
                            failures ? (" " + std::to_string(failures) + " FAILED").c_str() : "");
                const std::string kind = tls ? "TLS" : "plain";
                // A rate has to be high, so this limit works from below: 16 threads must reach at
                // least 8 times the rate of one.
                addTarget("16 threads " + kind + ": exchanges/s vs one thread",
                          failures ? NAN : m / o, 8, true);
                // Failed exchanges in any of the runs, with one thread or with libcurl, leave both
                // targets of this kind unmeasured.
                addTarget("16 threads " + kind + ": exchanges/s vs libcurl with 16 threads",
                          failures ? NAN : m / cu, 1.0, true);
            }
        }

        // Memory and descriptors ----------------------------------------------------------
        if (wanted('m')) {
            std::vector<GrowthRow> rows;
            HTTPSession http(address(plain.port()).c_str(), "bench", "bench", false, false);
            // 10,000 exchanges, or 1000 with --quick, each after the 200 of the warm-up.
            rows.push_back(measureGrowth(
                "HTTPSession::executeRequest, plain", 10000 / scale,
                [&] { return http.executeRequest(inner, false); }, plain));
            HTTPSession https(address(secure.port()).c_str(), "bench", "bench", true, false);
            rows.push_back(measureGrowth(
                "HTTPSession::executeRequest, TLS", 10000 / scale,
                [&] { return https.executeRequest(inner, false); }, secure));
            // One kept connection over all the exchanges.
            const std::string keptReply = plxbench::lengthFramedReply(smallBody, false);
            BenchServer keeping(keptReply, nullptr, 1, true);
            const std::function<bool()> keptExchange = oursKept(keeping.port(), false, inner);
            rows.push_back(measureGrowth("HTTPSession::executeRequest, kept", 10000 / scale,
                                         keptExchange, keeping));
            // Includes the warm-up: 1 means that all 10,200 exchanges of a full run went over the
            // same connection.
            const std::uint64_t keptConnections = keeping.connections();
            std::printf(
                "\nm  resident set and descriptors around the exchanges (after %d "
                "warm-up)\n",
                kGrowthWarmup);
            std::printf("  %-36s %10s %12s %12s %12s %10s\n", "client", "exchanges", "before",
                        "after", "growth", "fd growth");
            for (const GrowthRow& row : rows) {
                // Converted to signed before subtracting, since the resident set can also shrink.
                const long long growth =
                    static_cast<long long>(row.after) - static_cast<long long>(row.before);
                const int fdGrowth = row.fdsAfter - row.fdsBefore;
                std::printf(
                    "  %-36s %10d %9.1f MiB %9.1f MiB %+9.1f KiB %+10d%s\n", row.name.c_str(),
                    row.exchanges, static_cast<double>(row.before) / 1048576.0,
                    static_cast<double>(row.after) / 1048576.0,
                    static_cast<double>(growth) / 1024.0, fdGrowth,
                    row.failures ? (" " + std::to_string(row.failures) + " FAILED").c_str() : "");
                char detail[64];
                std::snprintf(detail, sizeof detail, "RSS %+lld KiB, %+d descriptors",
                              growth / 1024, fdGrowth);
                // Recognised by its address as the last row, so the run with the kept connection
                // must stay the last one added.
                if (&row == &rows.back()) {
                    // The kept connection: one connection, no descriptor, at most 1 MiB.
                    std::snprintf(detail, sizeof detail, "%llu connection(s), %+d descriptors",
                                  static_cast<unsigned long long>(keptConnections), fdGrowth);
                    // More than one connection means that the client had to connect again, so the
                    // memory figure would not describe a kept connection.
                    const bool held = keptConnections == 1 && fdGrowth == 0;
                    // Without that the value is NAN and the target not met, however small the
                    // growth. The limit is 1024 KiB.
                    addTarget(std::to_string(row.exchanges) +
                                  " kept exchanges: RSS growth (KiB), one connection",
                              row.failures || !held ? NAN : static_cast<double>(growth) / 1024.0,
                              1024, false, detail);
                    continue;
                }
                // The larger of the two growths, in KiB and descriptors: both must be 0.
                const double worst = std::max<double>(static_cast<double>(growth) / 1024.0,
                                                      static_cast<double>(fdGrowth));
                // The word after the last blank of the row's name, "plain" or "TLS", goes into the
                // target's name. Shrinking is raised to 0: -8 KiB meets the limit of 0, while 4
                // KiB or one additional descriptor does not.
                addTarget(std::to_string(row.exchanges) + " exchanges (" +
                              row.name.substr(row.name.rfind(' ') + 1) +
                              "): RSS and descriptor growth",
                          row.failures ? NAN : std::max(worst, 0.0), 0, false, detail);
            }
        }

        // Lets the workers finish their last connection, so that the totals printed next are
        // final.
        plain.waitIdle(2000);
        secure.waitIdle(2000);
        std::printf(
            "\nServers: plain %llu served, TLS %llu served (%llu resumed); %llu failed "
            "connections\n",
            (unsigned long long)plain.served(), (unsigned long long)secure.served(),
            (unsigned long long)secure.resumed(),
            (unsigned long long)(plain.failures() + secure.failures()));
        const int met = printTargets();
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::printf("run took %.1f s\n", seconds);
        std::printf("targets met: %d/%zu\n", met, targets.size());
        SSL_CTX_free(serverTls);
        curl_global_cleanup();
        // Only the parts that ran have added targets, so with --only the status speaks for those
        // alone.
        return met == static_cast<int>(targets.size()) ? 0 : 1;
    } catch (const std::exception& e) {
        // Reached for example when the certificates, a listening socket or a client context cannot
        // be made. The targets measured until then are not printed.
        std::fprintf(stderr, "plx-bench: %s\n", e.what());
        return 2;
    }
}
