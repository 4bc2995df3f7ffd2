#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "transport/ConnectionSettings.h"
#include "transport/Result.h"

namespace PLX {

class URL;
class ReadListener;
class ExchangeTrace;

// Socket mechanics shared by the plain and the TLS connection: the one wait of the library and
// its deadlines, the bounded connect, and handing read data on as blocks. Internal to the
// transport.
namespace sockio {

constexpr int kInvalidSocket = -1;
// Largest block appended (and reported to a listener) at a time.
constexpr std::size_t kBlockSize = 255;
// Size of one read from the socket; the data is handed on in blocks of kBlockSize.
constexpr std::size_t kReadPieceSize = 256 * 1024;

// std::chrono::steady_clock::now(), read straight from the monotonic clock that one reads,
// without the library's call around it: the clock is read several times on every exchange.
inline std::chrono::steady_clock::time_point steadyNow() noexcept {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// A time limit for waits: none when seconds is 0 or less. Interrupted waits continue with
// the time that is left.
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(std::int32_t seconds);
    // seconds from now, or outerEnd when that comes first (outerBounded false: no outer end).
    Deadline(std::int32_t seconds, bool outerBounded, Clock::time_point outerEnd);
    // The limit at end.
    static Deadline until(Clock::time_point end);
    // A limit that has passed already: a wait only looks (the clock is not read).
    static Deadline passed();
    // As Deadline(seconds, outerBounded, outerEnd), for a wait that begins at once: without
    // an outer end, the seconds count from the first remainingMs, which reads the clock once
    // for both.
    static Deadline forWaitNow(std::int32_t seconds, bool outerBounded, Clock::time_point outerEnd);
    // Milliseconds left for a wait: -1 without limit, 0 once the limit has passed.
    int remainingMs() const;

  private:
    bool limited;
    bool over = false;                 // passed()
    mutable std::int32_t pending = 0;  // seconds that count from the first remainingMs
    mutable std::chrono::steady_clock::time_point end;
};

// Result of wait().
enum WaitResult { WaitFailed = -1, WaitTimedOut = 0, WaitReady = 1 };

// The one wait of the library: until one of the n descriptors in fds reports one of its
// events (an error or hang-up counts as ready, so that the following operation reports it;
// revents tells which) or the deadline passes. A signal does not end the wait. WaitFailed
// when the system call fails (errno says why).
WaitResult waitAny(pollfd* fds, std::size_t n, const Deadline& deadline);
// waitAny for one descriptor; WaitFailed also for an invalid one.
WaitResult wait(int fd, short events, const Deadline& deadline);
// wait(fd, events, Deadline::passed()): whether fd reports one of its events now, without
// waiting.
WaitResult look(int fd, short events);

// The socket steps of connecting (TcpConnect, SocketStream.h) run to their end, for url: close any
// socket still held in fd, resolve the host anew (NameLookup.h), and connect to its addresses in
// the resolver's order, restricted to settings.ipFamily, each socket bound to the URL's local
// address (port 0) when bindLocal and that address is not empty. Every step together ends by end:
// name lookup and all attempts. An attempt that has not connected after 250 ms stays open while the
// next address is tried beside it (in the manner of RFC 8305); the first to connect wins, the
// others are closed. Connects are non-blocking; an attempt that the wait reports with an error or
// hang-up is judged by SO_ERROR, one that is writable without either has connected; signals do not
// end them early. On success fd holds the non-blocking socket, with no options set, and the result
// is 0. Results otherwise, with the kind and a one-line reason in failure (TcpConnect::failure):
// 1 (no address, port outside 1..65535, every attempt refused or failed, or end passed; fd
// invalid) or -1 (the bind failed; the socket stays in fd). failure is success when connected.
// trace, when set, hears each address tried and the one connected. lookedUp, when set,
// receives the time the name lookup ended.
int connectSocket(int& fd, const URL& url, bool bindLocal, const ConnectionSettings& settings,
                  std::chrono::steady_clock::time_point end, Result& failure, ExchangeTrace* trace,
                  std::chrono::steady_clock::time_point* lookedUp = nullptr);

// TCP_NODELAY on fd: what is written goes out at once, even while earlier data is unanswered.
void setNoDelay(int fd);

// Shuts both directions down and closes fd if it is valid; fd becomes invalid.
void closeSocket(int& fd);

// Offers the whole 2 MiB stretches of text's room to the kernel for huge pages (madvise), which
// spares a page fault every 4 KiB while a large text is written; a refusal changes nothing.
void adviseHugePages(const std::string& text);

// Makes room in text for more bytes to follow, where appending would grow it: to twice its
// room, but never past cap bytes (cap 0: no cap; the room is then left to the string), nor less
// than the bytes it must hold. Growth near the cap thus ends at the cap instead of doubling past
// it. A failed allocation changes nothing (the append that follows grows as it can).
void growRoom(std::string& text, std::size_t more, std::uint64_t cap);

// Hands n read bytes on as blocks of at most kBlockSize: each block is appended to text,
// every byte of it (zero bytes too: dropping what follows one would hide the rest of a reply
// from its judgement), and listener->blockRead(block, its length) is called after each block
// when listener is set.
void deliverBlocks(const char* data, std::size_t n, std::string& text, ReadListener* listener);

// The byte count as an int result, saturated at the int maximum.
int countResult(long long n);

}  // namespace sockio
}  // namespace PLX
