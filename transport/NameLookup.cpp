/*
 * Turns a host text into socket addresses to connect to, and turns addresses and waiting times
 * back into text for messages. lookup first tries the host as a numeric address, which needs no
 * thread; otherwise it starts run on a detached thread and waits for it until the caller's
 * deadline. The two meet in a Pending object: the caller fills in the question before the thread
 * starts, and the thread stores the answer under the mutex and sets done. A caller that gives up
 * just returns, and shared ownership keeps Pending alive for the thread.
 */
#include "transport/NameLookup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "transport/URL.h"

namespace PLX {
namespace sockio {

namespace {

using IpFamily = ConnectionSettings::IpFamily;

const char* familyName(IpFamily ip) {
    return ip == IpFamily::V4 ? "IPv4" : "IPv6";
}

bool familyAllowed(int family, IpFamily ip) {
    switch (ip) {
        case IpFamily::V4:
            return family == AF_INET;
        case IpFamily::V6:
            return family == AF_INET6;
        case IpFamily::Any:
            break;
    }
    // Other address families are refused even for Any, which lets lookup treat an address that is
    // not IPv4 as IPv6.
    return family == AF_INET || family == AF_INET6;
}

// A numeric address text; false when host is a name. An IPv6 address may carry a zone
// ("fe80::1%eth0"): an interface name, or its number. A zone that names no interface is
// numeric all the same (it is no name to look up): true, with why saying so.
bool numeric(const std::string& host, int port, SocketAddress& out, std::string& why) {
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&out.storage, &v4, sizeof v4);
        out.length = sizeof v4;
        return true;
    }
    // Only the IPv6 attempt splits at '%', as an IPv4 text takes no zone. Without a '%', substr
    // keeps the whole host.
    const std::size_t percent = host.find('%');
    const std::string address = host.substr(0, percent);
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (percent != std::string::npos) {
            const std::string zone = host.substr(percent + 1);
            unsigned index = ::if_nametoindex(zone.c_str());
            // Digits count as an index only when no interface bears them as its name. Nine digits
            // at most (999999999) fit a 32-bit unsigned, so stoul cannot throw and the cast loses
            // nothing.
            if (index == 0 && !zone.empty() &&
                zone.find_first_not_of("0123456789") == std::string::npos && zone.size() <= 9) {
                index = static_cast<unsigned>(std::stoul(zone));
            }
            // An empty zone ("fe80::1%") and the zone "0" end here too. out is still filled and
            // the result is true, so a caller has to look at why before it uses out.
            if (index == 0) {
                why = "no network interface '" + zone + "' for the zone of the address [" + host +
                      "]";
            }
            v6.sin6_scope_id = index;
        }
        std::memcpy(&out.storage, &v6, sizeof v6);
        out.length = sizeof v6;
        return true;
    }
    return false;
}

// What a lookup thread and its caller share, owned by both through shared_ptr: the one of them
// that lets go last frees it, and with it the list a late answer left. The thread touches
// nothing of the caller's but this.
struct Pending {
    // Guards the answer: done, result, savedErrno and list. The host, hints and resolve are set
    // before the thread starts and only read afterwards, so they need no lock.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int result = 0;
    int savedErrno = 0;
    addrinfo* list = nullptr;
    std::string host;
    addrinfo hints{};
    ResolveFunction resolve = nullptr;  // nullptr: getaddrinfo

    ~Pending() {
        if (list != nullptr) {
            ::freeaddrinfo(list);
        }
    }
};

void run(const std::shared_ptr<Pending>& p) {
    addrinfo* list = nullptr;
    // The slow call runs without the mutex: wait_until must take the mutex again before it can
    // return at its deadline, and would otherwise be held up by the resolver.
    int r = p->resolve != nullptr ? p->resolve(p->host.c_str(), nullptr, &p->hints, &list)
                                  : ::getaddrinfo(p->host.c_str(), nullptr, &p->hints, &list);
    // Saved at once, as taking the lock may change errno. It is also per thread, so the waiting
    // caller could not read it for itself.
    int e = errno;
    std::lock_guard<std::mutex> lock(p->mutex);
    p->result = r;
    p->savedErrno = e;
    p->list = list;
    p->done = true;
    p->finished.notify_all();
}

std::string resolverText(int result, int savedErrno) {
    if (result == EAI_SYSTEM) {
        return std::strerror(savedErrno);
    }
    return ::gai_strerror(result);
}

}  // namespace

std::string secondsText(std::chrono::steady_clock::duration d) {
    // Rounded, not cut: a wait that ends on its bound a microsecond early by this clock still
    // reads as the bound ("1.0 s", not "0.9 s").
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // 1249 ms gives 1299 / 100 = 12, "1.2 s"; 1250 ms gives 13, "1.3 s". A negative duration reads
    // as "0.0 s".
    const long long tenths = ms < 0 ? 0 : (ms + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string addressText(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    std::string zone;
    if (address.family() == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (address.family() == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
        if (a->sin6_scope_id != 0) {
            // The zone, so a failure names the interface that was used.
            char name[IF_NAMESIZE] = "";
            // An interface that has gone since has no name any more; its number stands in.
            zone = ::if_indextoname(a->sin6_scope_id, name) != nullptr
                       ? std::string(name)
                       : std::to_string(a->sin6_scope_id);
        }
    }
    std::string out = URL::bracketed(zone.empty() ? std::string(text) : text + ("%" + zone));
    if (port != 0) {
        out += ":" + std::to_string(port);
    }
    return out;
}

bool lookup(const std::string& host, int port, IpFamily ip,
            std::chrono::steady_clock::time_point end, std::vector<SocketAddress>& out,
            std::string& detail, const platform::Seams* seams) {
    out.clear();
    if (host.empty()) {
        detail = "no host name in the address";
        return false;
    }
    SocketAddress literal;
    std::string badZone;
    if (numeric(host, port, literal, badZone)) {
        if (!badZone.empty()) {
            detail = std::move(badZone);
            return false;
        }
        // A numeric address of the wrong family fails at once, without a lookup.
        if (!familyAllowed(literal.family(), ip)) {
            detail = host + " is not an " + std::string(familyName(ip)) + " address (ip " +
                     (ip == IpFamily::V4 ? "4" : "6") + ")";
            return false;
        }
        out.push_back(literal);
        return true;
    }

    const auto started = std::chrono::steady_clock::now();
    auto pending = std::make_shared<Pending>();
    pending->host = host;
    // Chosen on the calling thread, so the helper thread never touches seams, which may not
    // outlive this call.
    pending->resolve = seams != nullptr ? seams->resolve : platform::currentSeams()->resolve;
    pending->hints.ai_family =
        ip == IpFamily::V4 ? AF_INET : (ip == IpFamily::V6 ? AF_INET6 : AF_UNSPEC);
    // Without a socket type, getaddrinfo may list the same address once for each type.
    pending->hints.ai_socktype = SOCK_STREAM;
    try {
        // std::thread stores its own copy of the shared_ptr, and the reference that run takes is
        // to that copy, not to this local.
        std::thread(run, pending).detach();
    } catch (const std::system_error&) {
        run(pending);  // no thread to be had: look up here, without the bound
    }
    // Declared after pending, so it unlocks before pending lets go: the mutex is never destroyed
    // while held here.
    std::unique_lock<std::mutex> lock(pending->mutex);
    // The predicate is tested before any waiting, so an answer that is already there counts even
    // when end has passed, as after the call of run above.
    if (!pending->finished.wait_until(lock, end, [&] { return pending->done; })) {
        detail = "name lookup of " + host + " timed out after " +
                 secondsText(std::chrono::steady_clock::now() - started);
        return false;
    }
    if (pending->result != 0) {
        detail = "cannot resolve " + host;
        if (ip != IpFamily::Any) {
            detail += std::string(" for ") + familyName(ip);
        }
        detail += ": " + resolverText(pending->result, pending->savedErrno);
        return false;
    }
    for (addrinfo* ai = pending->list; ai != nullptr; ai = ai->ai_next) {
        // The length check keeps the copy below within storage.
        if (ai->ai_addr == nullptr || !familyAllowed(ai->ai_family, ip) ||
            ai->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        SocketAddress a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        if (a.family() == AF_INET) {
            // The lookup was made without a service, so the port has to be put into each address
            // here.
            reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port =
                htons(static_cast<std::uint16_t>(port));
        } else {
            reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port =
                htons(static_cast<std::uint16_t>(port));
        }
        // Repeats are dropped by comparing whole addresses; the first one keeps its place, so the
        // resolver's order stands.
        bool seen = false;
        for (const SocketAddress& o : out) {
            seen = seen ||
                   (o.length == a.length && std::memcmp(&o.storage, &a.storage, a.length) == 0);
        }
        if (!seen) {
            out.push_back(a);
        }
    }
    // The resolver can succeed and still leave nothing, when the loop above skipped all its
    // entries.
    if (out.empty()) {
        detail = "cannot resolve " + host + ": no " +
                 (ip == IpFamily::Any ? std::string("IPv4 or IPv6") : familyName(ip)) + " address";
        return false;
    }
    return true;
}

}  // namespace sockio
}  // namespace PLX
