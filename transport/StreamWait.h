#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "transport/ByteStream.h"
#include "transport/SocketIo.h"
#include "transport/URLConnection.h"

namespace PLX {

// The blocking use of a stream: its steps run in one loop that waits (sockio::waitAny, the
// one wait of the library) for what a step asks between tries. Internal to the transport.
namespace streamio {

// Waits until stream's descriptor is what want asks (WantRead: readable, else writable), or
// the deadline passes.
sockio::WaitResult waitFor(const ByteStream& stream, StepState want,
                           const sockio::Deadline& deadline);

// Runs step (a callable returning a Step) until it is Done or Failed, waiting on stream
// between tries, every wait within deadline. The last step; when a wait ended the run, the
// step's state is what it wanted and waited says how the wait ended (else WaitReady).
template <class StepFn>
Step run(const ByteStream& stream, const sockio::Deadline& deadline, StepFn&& step,
         sockio::WaitResult& waited) {
    waited = sockio::WaitReady;
    for (;;) {
        const Step s = step();
        if (!s.wants()) {
            return s;
        }
        waited = waitFor(stream, s.state, deadline);
        if (waited != sockio::WaitReady) {
            return s;
        }
    }
}

// How a read loop ended short of its reply.
enum class ReadEnd { Whole, WaitTimedOut, WaitFailed, ReadFailed };

// Room for the pieces of a read, kept from one read to the next by its holder.
struct ReadRoom {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    // At least n bytes of room.
    char* atLeast(std::size_t n) {
        if (size < n) {
            bytes.reset();
            size = 0;
            bytes.reset(new char[n]);
            size = n;
        }
        return bytes.get();
    }
};

// The read loop of every connection: reads stream in pieces of its readSize() (into room) and
// hands each to piece(data, n), which returns 0 to read on, else the result of the read (the
// loop stops).
// A wait is entered only when a read would find nothing, and before the first read unless
// the stream holds data already (right after a request the reply cannot be there yet); each
// wait is bounded by limit(). The result: piece's, the total count at the peer's close, or a
// TransportResult, with end and the cause (of a failed wait or read) saying why.
template <class Piece, class Limit>
long long readLoop(ByteStream& stream, Piece&& piece, Limit&& limit, const long long& total,
                   ReadEnd& end, std::string& cause, ReadRoom& room) {
    const std::size_t size = stream.readSize();
    char* const buffer = room.atLeast(size);
    end = ReadEnd::Whole;
    StepState want = StepState::WantRead;
    bool tryFirst = stream.holdsData();
    for (;;) {
        if (!tryFirst) {
            const sockio::WaitResult w = waitFor(stream, want, limit());
            if (w != sockio::WaitReady) {
                if (w == sockio::WaitTimedOut) {
                    end = ReadEnd::WaitTimedOut;
                    return TransportTimedOut;
                }
                cause = std::strerror(errno);
                end = ReadEnd::WaitFailed;
                return TransportFailed;
            }
        }
        const Step s = stream.read(buffer, size);
        if (s.wants()) {
            want = s.state;
            tryFirst = false;
            continue;
        }
        if (s.state == StepState::Failed) {
            cause = stream.failure().cause;
            end = ReadEnd::ReadFailed;
            return TransportFailed;
        }
        if (s.count == 0) {
            return total;
        }
        if (const long long r = piece(buffer, s.count); r != 0) {
            return r;
        }
        want = StepState::WantRead;
        tryFirst = stream.readsOnBeforeWait() || stream.holdsData();
    }
}

// Reads stream until the peer closes, without time-out, appending everything to text. False
// when a read or wait failed.
bool drain(ByteStream& stream, std::string& text);

}  // namespace streamio
}  // namespace PLX
