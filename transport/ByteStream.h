#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "transport/Result.h"

namespace PLX {

// What one step of a stream came to. No step blocks: WantRead and WantWrite say what the
// stream's descriptor must become before the same step is tried again.
enum class StepState { Done, WantRead, WantWrite, Failed };

struct Step {
    StepState state = StepState::Done;
    std::size_t count = 0;  // a Done read or write: the bytes moved (a read's 0: the peer closed)

    static Step done(std::size_t n = 0) { return {StepState::Done, n}; }
    static Step wantRead() { return {StepState::WantRead, 0}; }
    static Step wantWrite() { return {StepState::WantWrite, 0}; }
    bool wants() const { return state == StepState::WantRead || state == StepState::WantWrite; }
};

// A connected byte stream (a TCP socket, TLS over a stream, a proxy tunnel) in non-blocking
// steps. It knows nothing of HTTP, and it may outlive one exchange. A step that fails leaves
// its kind and cause in failure(); the stream is of no further use then. Internal to the
// transport; one thread at a time.
class ByteStream {
  public:
    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    virtual ~ByteStream() = default;

    // The descriptor whose readiness the steps wait for.
    virtual int descriptor() const = 0;
    // Completes what the stream needs before data flows (a TLS handshake, a CONNECT); Done at
    // once where there is nothing to do.
    virtual Step handshake() { return Step::done(); }
    // Up to length bytes (length > 0) read into data.
    virtual Step read(char* data, std::size_t length) = 0;
    // Up to length bytes (length > 0) of data written. A stream that wants to be asked again
    // must be offered the same bytes.
    virtual Step write(const char* data, std::size_t length) = 0;
    // Whether bytes are held above the descriptor, so that a read needs no wait first.
    virtual bool holdsData() const { return false; }
    // Whether a read that returned data is followed by another read before any wait (the
    // socket's own buffer may hold more).
    virtual bool readsOnBeforeWait() const { return false; }
    // The largest read worth offering at a time.
    virtual std::size_t readSize() const = 0;
    // "" for the socket itself, "TLS " for TLS: the start of the texts of failed reads.
    virtual const char* label() const { return ""; }

    const Result& failure() const { return failed; }

  protected:
    Step fail(FailureKind kind, std::string cause) {
        failed = Result::failure(kind, std::move(cause));
        return {StepState::Failed, 0};
    }

  private:
    Result failed;
};

}  // namespace PLX
