#include "transport/SocketIo.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "transport/URLConnection.h"

namespace PLX {
namespace sockio {

Deadline::Deadline(std::int32_t seconds) : limited(seconds > 0) {
    if (limited) {
        end = steadyNow() + std::chrono::seconds(seconds);
    }
}

Deadline::Deadline(std::int32_t seconds, bool outerBounded, Clock::time_point outerEnd)
    : Deadline(seconds) {
    // The earlier of the two ends wins: 30 seconds with an outer end 10 seconds away gives 10, and
    // seconds of 0 with an outer end takes the outer one. The test of limited comes first because
    // end has no value without it.
    if (outerBounded && (!limited || outerEnd < end)) {
        limited = true;
        end = outerEnd;
    }
}

Deadline Deadline::forWaitNow(std::int32_t seconds, bool outerBounded, Clock::time_point outerEnd) {
    if (outerBounded || seconds <= 0) {
        return Deadline(seconds, outerBounded, outerEnd);
    }
    Deadline d(0);
    d.limited = true;
    d.pending = seconds;
    return d;
}

Deadline Deadline::passed() {
    Deadline d(0);
    d.limited = true;
    d.over = true;
    return d;
}

int Deadline::remainingMs() const {
    if (!limited) {
        return -1;
    }
    if (over) {
        return 0;
    }
    const Clock::time_point now = steadyNow();
    if (pending > 0) {
        end = now + std::chrono::seconds(pending);
        pending = 0;
    }
    // Rounded up: a wait never ends just before its limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    if (left <= 0) {
        return 0;
    }
    // The wait takes an int; longer waits are continued by the caller's loop.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Deadline Deadline::until(Clock::time_point end) {
    Deadline d(0);
    d.limited = true;
    d.end = end;
    return d;
}

WaitResult waitAny(pollfd* fds, std::size_t n, const Deadline& deadline) {
    for (;;) {
        const int ms = deadline.remainingMs();
        const int r = ::poll(fds, static_cast<nfds_t>(n), ms);
        if (r > 0) {
            return WaitReady;
        }
        if (r == 0) {
            // A wait that had no time left needs no second look at the clock.
            if (ms == 0 || (ms > 0 && deadline.remainingMs() == 0)) {
                return WaitTimedOut;
            }
            continue;  // a wait longer than one call can take at once
        }
        if (errno != EINTR) {
            return WaitFailed;
        }
    }
}

WaitResult wait(int fd, short events, const Deadline& deadline) {
    if (fd < 0) {
        return WaitFailed;
    }
    pollfd p{fd, events, 0};
    const WaitResult r = waitAny(&p, 1, deadline);
    return r == WaitReady && (p.revents & POLLNVAL) != 0 ? WaitFailed : r;
}

WaitResult look(int fd, short events) {
    // Through the one wait: a limit that has passed makes it a single look.
    return wait(fd, events, Deadline::passed());
}

void setNoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void closeSocket(int& fd) {
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        fd = kInvalidSocket;
    }
}

void adviseHugePages(const std::string& text) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto from = reinterpret_cast<std::uintptr_t>(text.data());
    // Rounds the start up and the end down, so memory outside the text's room is not touched. Room
    // of 5 MiB starting 1 MiB past a boundary gives the 4 MiB from 2 to 6. Capacity counts rather
    // than size, because the room is advised before it is filled.
    const std::uintptr_t first = (from + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (from + text.capacity()) & ~(kHugePage - 1);
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

void deliverBlocks(const char* data, std::size_t n, std::string& text, ReadListener* listener) {
    if (listener == nullptr) {
        text.append(data, n);  // the same text as block by block, in one step
        return;
    }
    // This may move the text's storage, so data must not point into text.
    text.reserve(text.size() + n);  // one growth for the piece, not one per block
    // 600 bytes arrive as blocks of 255, 255 and 90; with n of 0 the listener is not called.
    for (std::size_t off = 0; off < n; off += kBlockSize) {
        const std::size_t len = n - off < kBlockSize ? n - off : kBlockSize;
        text.append(data + off, len);
        listener->blockRead(data + off, len);
    }
}

void growRoom(std::string& text, std::size_t more, std::uint64_t cap) {
    const std::size_t room = text.capacity();
    if (cap == 0 || more > SIZE_MAX - text.size() || text.size() + more <= room) {
        return;
    }
    const std::size_t need = text.size() + more;
    std::uint64_t target = room > SIZE_MAX / 2 ? SIZE_MAX : std::uint64_t{room} * 2;
    target = std::max<std::uint64_t>(std::min(target, cap), need);
    if (target > SIZE_MAX) {
        return;
    }
    try {
        if (target >= std::uint64_t{room} * 2) {
            text.reserve(static_cast<std::size_t>(target));
            return;
        }
        // The string's own growth would double the room; a new string gets exactly the target.
        std::string grown;
        grown.reserve(static_cast<std::size_t>(target));
        grown.append(text);
        text.swap(grown);
    } catch (const std::exception&) {
        // the append that follows grows as it can
    }
}

int countResult(long long n) {
    // 3,000,000,000 becomes 2,147,483,647, while a negative result such as kWouldBlock passes
    // through unchanged.
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace sockio
}  // namespace PLX
