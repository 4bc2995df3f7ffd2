// plx-bench: one complete exchange of plxclient against libcurl and the loopback floor, on
// loopback servers of its own (plain and TLS, identical for every client), and the parse of
// a large failed reply against a bare libexpat pass. Prints a table of medians, the ratios
// ours/libcurl and ours/floor with their targets, and the resident set around 10,000
// exchanges.
//
// Usage: plx-bench [--quick] [--only LIST]
//   --quick      a tenth of the iterations, for a smoke run
//   --only LIST  only the parts named, e.g. "3" or "1,2,m" (1-4 the cases, m memory), for
//                profiling one of them

#include <curl/curl.h>
#include <expat.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchClients.h"
#include "bench/BenchPki.h"
#include "bench/BenchServer.h"

#include "protocol/PLXSession.h"
#include "response/PLXParseXMLResponse.h"
#include "session/HTTPSession.h"

namespace {

using Clock = std::chrono::steady_clock;
using plxbench::BenchServer;

// ---------------------------------------------------------------------------------------
// Payloads

constexpr const char* kXmlDeclaration = "<?xml version='1.0'?>";  // the session's body prefix
constexpr const char* kEnvelopeStart = "<TALVEX_PLX VERSION='1.0'>";
constexpr const char* kEnvelopeEnd = "</TALVEX_PLX>";
constexpr std::size_t kRequestBody = 1024;
constexpr std::size_t kSmallReply = 2048;
constexpr std::size_t kLargeReply = 4 * 1024 * 1024;
constexpr std::size_t kChunk = 8192;
constexpr int kErrorElements = 10000;

// The inner request text (what a host hands to executeRequest), sized so that the body on
// the wire (declaration, envelope, request) is exactly kRequestBody bytes.
std::string innerRequest() {
    const std::size_t frame =
        std::strlen(kXmlDeclaration) + std::strlen(kEnvelopeStart) + std::strlen(kEnvelopeEnd);
    std::string text = "<Request Object='Customer' Action='Query'><Filter Name='Remark' Value='";
    const std::string tail = "'/></Request>";
    text.append(kRequestBody - frame - text.size() - tail.size(), 'q');
    return text + tail;
}

// A successful reply body of exactly size bytes: prolog, root, one response of records.
std::string successReply(std::size_t size) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Talvex_PLX PLXVersion=\"5.1\">"
        "<Response Object=\"Customer\" Action=\"Query\" Status=\"Success\">";
    const std::string end = "</Response></Talvex_PLX>";
    char record[160];
    for (int i = 0;; ++i) {
        const int n = std::snprintf(record, sizeof record,
                                    "<Customer Code=\"C%06d\" Name=\"Customer number %d\" "
                                    "City=\"Springfield\" Balance=\"%d.%02d\"/>",
                                    i, i, i * 7 % 10000, i % 100);
        if (body.size() + static_cast<std::size_t>(n) + end.size() > size) {
            break;
        }
        body.append(record, static_cast<std::size_t>(n));
    }
    body.append(size - body.size() - end.size(), ' ');
    return body + end;
}

// A failed reply (prolog removed, as the session hands it on) with count error elements.
std::string failedReply(int count) {
    std::string text =
        "<Talvex_PLX PLXVersion=\"5.1\"><Response Object=\"Customer\" Action=\"Save\" "
        "Status=\"Failure\">";
    char element[200];
    for (int i = 0; i < count; ++i) {
        const int n = std::snprintf(element, sizeof element,
                                    "<Error ErrorCode=\"%d\" Message=\"Value of field %d is not "
                                    "valid\" PropertyName=\"Field%d\" PropertyValue=\"v%d\"/>",
                                    1000 + i % 500, i, i, i);
        text.append(element, static_cast<std::size_t>(n));
    }
    return text + "</Response></Talvex_PLX>";
}

// The request the floor clients write: the head ours sends (same headers, same order).
std::string rawRequest(const std::string& body) {
    return "POST /plx/XmlService HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nContent-Type: text/xml\r\nHost: 127.0.0.1\r\nUser-Agent: PLX Client\r\n\r\n" + body;
}

// ---------------------------------------------------------------------------------------
// Measurement

struct Client {
    Client(std::string n, bool o, std::function<bool()> r)
        : name(std::move(n)), ours(o), run(std::move(r)) {}
    std::string name;
    bool ours = false;
    std::function<bool()> run;  // one exchange; false when it failed
    std::vector<double> samples;
    std::vector<double> cpuSamples;  // the calling thread's CPU time (user and system)
    int failures = 0;
    std::string note;
    // Called after the measured rounds, e.g. to report resumed handshakes.
    std::function<std::string()> describe;
};

struct Case {
    std::string title;
    int warmup = 0;
    int iterations = 0;
    std::optional<double> floorTarget;
    std::optional<double> curlTarget;
    std::vector<Client> clients;  // floor first, libcurl second (when there is one)
};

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
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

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
            Client& client = c.clients[(k + static_cast<std::size_t>(round)) % n];
            const double cpuStart = threadCpuMicros();
            const auto start = Clock::now();
            const bool ok = client.run();
            const auto stop = Clock::now();
            const double cpuStop = threadCpuMicros();
            if (!ok) {
                ++client.failures;
            } else if (round >= c.warmup) {
                client.samples.push_back(
                    std::chrono::duration<double, std::micro>(stop - start).count());
                client.cpuSamples.push_back(cpuStop - cpuStart);
            }
        }
    }
    for (Client& client : c.clients) {
        if (client.describe) {
            client.note = client.describe();
        }
    }
}

std::string formatMicros(double us) {
    char text[32];
    if (std::isnan(us)) {
        return "n/a";
    }
    if (us >= 10000) {
        std::snprintf(text, sizeof text, "%.2f ms", us / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.1f us", us);
    }
    return text;
}

struct Verdict {
    int rows = 0;
    int missed = 0;
    int unmeasured = 0;
};

std::string ratioCell(double ours, double base, std::optional<double> target, Verdict& v) {
    if (!target) {
        return "";
    }
    char text[64];
    if (std::isnan(ours) || std::isnan(base)) {
        ++v.unmeasured;
        std::snprintf(text, sizeof text, "   n/a (<= %.2f)  ----", *target);
        return text;
    }
    const double ratio = ours / base;
    const bool pass = ratio <= *target;
    ++v.rows;
    if (!pass) {
        ++v.missed;
    }
    std::snprintf(text, sizeof text, "%6.3f (<= %.2f) %s", ratio, *target, pass ? "PASS" : "MISS");
    return text;
}

void printCase(const Case& c, Verdict& v) {
    std::printf("\n%s   [%d rounds after %d warm-up]\n", c.title.c_str(), c.iterations, c.warmup);
    std::printf("  %-36s %11s %11s %11s %11s  %-24s %-24s %s\n", "client", "median", "p10", "p90",
                "cpu", "ours/floor", "ours/libcurl", "note");
    const double floorMedian = median(c.clients[0].samples);
    const bool hasCurl = c.curlTarget.has_value();
    const double curlMedian = hasCurl ? median(c.clients[1].samples) : NAN;
    for (const Client& client : c.clients) {
        const double m = median(client.samples);
        std::string floorCell;
        std::string curlCell;
        if (client.ours) {
            floorCell = ratioCell(m, floorMedian, c.floorTarget, v);
            curlCell = ratioCell(m, curlMedian, c.curlTarget, v);
        }
        std::string note = client.note;
        if (client.failures > 0) {
            note += (note.empty() ? "" : "; ") + std::to_string(client.failures) + " FAILED";
        }
        std::printf("  %-36s %11s %11s %11s %11s  %-24s %-24s %s\n", client.name.c_str(),
                    formatMicros(m).c_str(), formatMicros(percentile(client.samples, 0.1)).c_str(),
                    formatMicros(percentile(client.samples, 0.9)).c_str(),
                    formatMicros(median(client.cpuSamples)).c_str(), floorCell.c_str(),
                    curlCell.c_str(), note.c_str());
    }
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// Memory

std::uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

struct MemoryRow {
    std::string name;
    int exchanges = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    int failures = 0;
};

constexpr std::uint64_t kGrowthAllowance = 256 * 1024;  // heap noise, not a leak

// Runs exchange count times after a warm-up and records the resident set around it.
MemoryRow measureMemory(const std::string& name, int count, const std::function<bool()>& exchange) {
    MemoryRow row;
    row.name = name;
    for (int i = 0; i < 200; ++i) {
        exchange();
    }
    row.before = residentBytes();
    for (int i = 0; i < count; ++i) {
        if (!exchange()) {
            ++row.failures;
        }
    }
    row.after = residentBytes();
    row.exchanges = count;
    return row;
}

void printMemory(const std::vector<MemoryRow>& rows, Verdict& v) {
    std::printf("\nMemory: resident set before and after the exchanges (after 200 warm-up)\n");
    std::printf("  %-36s %10s %12s %12s %12s  %s\n", "client", "exchanges", "before", "after",
                "growth", "result (growth <= 256 KiB)");
    for (const MemoryRow& row : rows) {
        const long long growth =
            static_cast<long long>(row.after) - static_cast<long long>(row.before);
        const bool pass = row.failures == 0 && growth <= static_cast<long long>(kGrowthAllowance);
        ++v.rows;
        if (!pass) {
            ++v.missed;
        }
        std::printf("  %-36s %10d %9.1f MiB %9.1f MiB %+9.1f KiB  %s%s\n", row.name.c_str(),
                    row.exchanges, static_cast<double>(row.before) / 1048576.0,
                    static_cast<double>(row.after) / 1048576.0,
                    static_cast<double>(growth) / 1024.0, pass ? "PASS" : "MISS",
                    row.failures ? (" (" + std::to_string(row.failures) + " failed)").c_str() : "");
    }
}

// ---------------------------------------------------------------------------------------

// A libexpat pass with empty handlers: the parse floor.
void XMLCALL noStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL noEnd(void*, const XML_Char*) {}

bool bareExpat(const std::string& text) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, noStart, noEnd);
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

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string only = "1,2,3,4,m";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: plx-bench [--quick] [--only 1,2,3,4,m]\n");
            return 2;
        }
    }
    auto wanted = [&only](char part) { return only.find(part) != std::string::npos; };
    const int scale = quick ? 10 : 1;
    const auto started = Clock::now();
    ::unsetenv("XML_MEM_LOG");

    try {
        // The trust store must be in place before any client context exists.
        plxbench::BenchPki pki;
        pki.exportToEnvironment();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        printEnvironment(pki);

        SSL_CTX* serverTls = pki.newServerContext();
        const std::string smallBody = successReply(kSmallReply);
        const std::string largeBody = successReply(kLargeReply);
        BenchServer plain(plxbench::lengthFramedReply(smallBody), nullptr);
        BenchServer secure(plxbench::lengthFramedReply(smallBody), serverTls);
        BenchServer large(plxbench::chunkedReply(largeBody, kChunk), nullptr);

        const std::string inner = innerRequest();
        const std::string envelope = kEnvelopeStart + inner + kEnvelopeEnd;
        const std::string body = kXmlDeclaration + envelope;
        const std::string request = rawRequest(body);
        const std::string address = "127.0.0.1:" + std::to_string(plain.port());
        const std::string secureAddress = "127.0.0.1:" + std::to_string(secure.port());
        const std::string largeAddress = "127.0.0.1:" + std::to_string(large.port());
        auto serviceUrl = [](const char* scheme, const std::string& a) {
            return std::string(scheme) + a + "/plx/XmlService";
        };

        Verdict verdict;

        // Case 1: plain exchange ------------------------------------------------------------
        if (wanted('1')) {
            plxbench::RawSocketClient floor(plain.port());
            plxbench::CurlClient curl(serviceUrl("http://", address), "");
            Case c;
            c.title = "1  plain HTTP, 1 KB request, 2 KB reply, new connection each time";
            c.warmup = 100 / scale;
            c.iterations = 1000 / scale;
            c.floorTarget = 1.15;
            c.curlTarget = 0.9;
            const std::size_t replySize = plxbench::lengthFramedReply(smallBody).size();
            c.clients.push_back({"floor (raw socket)", false,
                                 [&] { return floor.exchange(request) == (long long)replySize; }});
            c.clients.push_back({"libcurl easy (fresh connection)", false, [&] {
                                     return curl.post(body) ==
                                            static_cast<long long>(smallBody.size());
                                 }});
            PLX::PLXSession session(serviceUrl("http://", address));
            session.setBodyPrefix(kXmlDeclaration);
            session.setTimeout(30);
            c.clients.push_back({"PLX::PLXSession::post", true, [&] {
                                     return session.post(envelope).size() == smallBody.size();
                                 }});
            HTTPSession http(address.c_str(), "bench", "bench", false, false);
            c.clients.push_back({"HTTPSession::executeRequest", true,
                                 [&] { return http.executeRequest(inner, false); }});
            measure(c);
            printCase(c, verdict);
        }

        // Case 2: TLS exchange --------------------------------------------------------------
        if (wanted('2')) {
            plxbench::RawTlsClient floor(secure.port());
            plxbench::CurlClient curl(serviceUrl("https://", secureAddress), pki.bundleFile());
            Case c;
            c.title = "2  TLS, 1 KB request, 2 KB reply, new connection each time";
            c.warmup = 20 / scale;
            c.iterations = 300 / scale;
            c.floorTarget = 1.15;
            c.curlTarget = 1.0;
            const std::size_t replySize = plxbench::lengthFramedReply(smallBody).size();
            // Each client's share of resumed handshakes, from the server's count.
            auto resumedBy = [&secure](std::function<bool()> run, std::shared_ptr<int> resumed,
                                       std::shared_ptr<int> total) {
                return [&secure, run, resumed, total] {
                    const std::uint64_t before = secure.resumed();
                    const bool ok = run();
                    *resumed += static_cast<int>(secure.resumed() - before);
                    ++*total;
                    return ok;
                };
            };
            auto addClient = [&](const std::string& name, bool ours, std::function<bool()> run) {
                auto resumed = std::make_shared<int>(0);
                auto total = std::make_shared<int>(0);
                Client client{name, ours, resumedBy(run, resumed, total)};
                client.describe = [resumed, total] {
                    return "resumed " + std::to_string(*resumed) + "/" + std::to_string(*total);
                };
                c.clients.push_back(std::move(client));
            };
            addClient("floor (OpenSSL, full handshake)", false,
                      [&] { return floor.exchange(request) == (long long)replySize; });
            addClient("libcurl easy (defaults, fresh conn)", false,
                      [&] { return curl.post(body) == static_cast<long long>(smallBody.size()); });
            PLX::PLXSession session(serviceUrl("https://", secureAddress));
            session.setBodyPrefix(kXmlDeclaration);
            session.setTimeout(30);
            addClient("PLX::PLXSession::post", true,
                      [&] { return session.post(envelope).size() == smallBody.size(); });
            HTTPSession http(secureAddress.c_str(), "bench", "bench", true, false);
            addClient("HTTPSession::executeRequest", true,
                      [&] { return http.executeRequest(inner, false); });
            measure(c);
            printCase(c, verdict);
        }

        // Case 3: 4 MB chunked reply --------------------------------------------------------
        if (wanted('3')) {
            plxbench::RawSocketClient floor(large.port());
            plxbench::CurlClient curl(serviceUrl("http://", largeAddress), "");
            Case c;
            c.title = "3  plain HTTP, 4 MB chunked reply (8 KiB chunks), new connection each time";
            c.warmup = 5;
            c.iterations = 200 / scale;
            c.floorTarget = 1.5;
            c.curlTarget = 1.2;
            const std::size_t replySize = plxbench::chunkedReply(largeBody, kChunk).size();
            c.clients.push_back({"floor (raw socket)", false,
                                 [&] { return floor.exchange(request) == (long long)replySize; }});
            c.clients.push_back({"libcurl easy (fresh connection)", false, [&] {
                                     return curl.post(body) ==
                                            static_cast<long long>(largeBody.size());
                                 }});
            PLX::PLXSession session(serviceUrl("http://", largeAddress));
            session.setBodyPrefix(kXmlDeclaration);
            session.setTimeout(30);
            c.clients.push_back({"PLX::PLXSession::post", true, [&] {
                                     return session.post(envelope).size() == largeBody.size();
                                 }});
            HTTPSession http(largeAddress.c_str(), "bench", "bench", false, false);
            c.clients.push_back({"HTTPSession::executeRequest", true,
                                 [&] { return http.executeRequest(inner, false); }});
            measure(c);
            printCase(c, verdict);
        }

        // Case 4: parse of a failed reply ---------------------------------------------------
        if (wanted('4')) {
            const std::string reply = failedReply(kErrorElements);
            Case c;
            c.title = "4  parse of a failed reply with 10,000 error elements (" +
                      std::to_string(reply.size() / 1024) + " KiB)";
            c.warmup = 3;
            c.iterations = 30 / (quick ? 3 : 1);
            c.floorTarget = 3.0;
            c.clients.push_back(
                {"floor (bare libexpat, empty handlers)", false, [&] { return bareExpat(reply); }});
            PLXParseXMLResponse parser("http://127.0.0.1/plx/XmlService");
            c.clients.push_back(
                {"PLXParseXMLResponse::Parse", true, [&] { return parser.Parse(reply) == 1; }});
            measure(c);
            printCase(c, verdict);
        }

        // Memory ----------------------------------------------------------------------------
        std::vector<MemoryRow> memory;
        if (wanted('m')) {
            HTTPSession http(address.c_str(), "bench", "bench", false, false);
            memory.push_back(measureMemory("HTTPSession::executeRequest, plain", 10000 / scale,
                                           [&] { return http.executeRequest(inner, false); }));
            HTTPSession https(secureAddress.c_str(), "bench", "bench", true, false);
            memory.push_back(measureMemory("HTTPSession::executeRequest, TLS", 10000 / scale,
                                           [&] { return https.executeRequest(inner, false); }));
        }
        if (!memory.empty()) {
            printMemory(memory, verdict);
        }

        std::printf(
            "\nServers: plain %llu served, TLS %llu served (%llu resumed), 4 MB %llu "
            "served; %llu failed connections\n",
            (unsigned long long)plain.served(), (unsigned long long)secure.served(),
            (unsigned long long)secure.resumed(), (unsigned long long)large.served(),
            (unsigned long long)(plain.failures() + secure.failures() + large.failures()));
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::printf("Targets: %d of %d met, %d not measured; run took %.1f s\n",
                    verdict.rows - verdict.missed, verdict.rows, verdict.unmeasured, seconds);
        SSL_CTX_free(serverTls);
        curl_global_cleanup();
        return verdict.missed == 0 && verdict.unmeasured == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plx-bench: %s\n", e.what());
        return 2;
    }
}
