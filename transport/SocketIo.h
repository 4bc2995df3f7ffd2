#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace PLX {

class URL;
class ReadListener;

// Socket mechanics shared by the plain and the TLS connection: IPv4 resolution, connect,
// poll-based waits, whole-request sends without SIGPIPE, and handing read data on as blocks.
// Internal to the transport.
namespace sockio {

constexpr int kInvalidSocket = -1;
// Largest block appended (and reported to a listener) at a time.
constexpr std::size_t kBlockSize = 255;
// Size of one read from the socket; the data is handed on in blocks of kBlockSize.
constexpr std::size_t kReadPieceSize = 256 * 1024;

// A time limit for waits: none when seconds is 0 or less. Interrupted waits continue with
// the time that is left.
class Deadline {
  public:
    explicit Deadline(std::int32_t seconds);
    // Milliseconds left for poll(): -1 without limit, 0 once the limit has passed.
    int remainingMs() const;

  private:
    bool limited;
    std::chrono::steady_clock::time_point end;
};

// Result of wait().
enum WaitResult { WaitFailed = -1, WaitTimedOut = 0, WaitReady = 1 };

// Waits until fd reports one of events (an error or hang-up counts as ready, so that the
// following operation reports it) or the deadline passes. A signal does not end the wait.
WaitResult wait(int fd, short events, const Deadline& deadline);
// wait() as a connection result: 0 ready, TransportTimedOut, or TransportFailed.
int waitCode(int fd, short events, const Deadline& deadline);

// The IPv4 address for host: dotted IPv4 text is used without a lookup, otherwise the first
// address getaddrinfo gives (IPv4 only). False when there is none.
bool resolveIPv4(const std::string& host, in_addr& address);

// The socket steps of connecting, for url: close any socket still held in fd, create a new
// one, bind it to the URL's local address (port 0) when bindLocal and that address is not
// empty, resolve the host anew and connect (blocking, without time-out). On success the
// socket is non-blocking with TCP_NODELAY, and the result is 0. Results otherwise: 1 (no
// socket, no local or remote address, port outside 1..65535, or the connect failed; after a
// failed connect the socket is closed and fd invalid) or -1 (the bind failed; the socket stays
// in fd).
int connectSocket(int& fd, const URL& url, bool bindLocal);

// One send of up to len bytes to the non-blocking socket fd with MSG_NOSIGNAL (a signal does
// not fail it): the count sent, 0 when the socket takes nothing now, TransportFailed.
long long sendSome(int fd, const char* data, std::size_t len);

// Shuts both directions down and closes fd if it is valid; fd becomes invalid.
void closeSocket(int& fd);

// Hands n read bytes on as blocks of at most kBlockSize: each block is appended to text,
// every byte of it (zero bytes too: dropping what follows one would hide the rest of a reply
// from its judgement), and listener->blockRead(block, its length) is called after each block
// when listener is set.
void deliverBlocks(const char* data, std::size_t n, std::string& text, ReadListener* listener);

// The byte count as an int result, saturated at the int maximum.
int countResult(long long n);

}  // namespace sockio
}  // namespace PLX
