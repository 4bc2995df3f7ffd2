#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "transport/ByteStream.h"
#include "transport/ConnectionSettings.h"
#include "transport/NameLookup.h"
#include "transport/SocketIo.h"

namespace PLX {

class URL;
class ExchangeTrace;

// A connected non-blocking TCP socket as a stream: recv and send (with MSG_NOSIGNAL) one
// call per step, a signal failing none. Owns the socket and shuts it down and closes it when
// destroyed. Internal to the transport.
class SocketStream final : public ByteStream {
  public:
    explicit SocketStream(int fd) : fd(fd) {}
    ~SocketStream() override;

    int descriptor() const override { return fd; }
    // Done with the count read (0: the peer closed), WantRead, or Failed (ReadFailed, the
    // system's words).
    Step read(char* data, std::size_t length) override;
    // Done with the count sent, WantWrite, or Failed (SendFailed, the system's words).
    Step write(const char* data, std::size_t length) override;
    bool readsOnBeforeWait() const override { return true; }
    std::size_t readSize() const override { return sockio::kReadPieceSize; }
    // TCP_NODELAY: what is written goes out at once, even while earlier data is unanswered.
    void setNoDelay();
    // Gives the socket up to the caller, unclosed; the stream holds none afterwards.
    int release() {
        const int s = fd;
        fd = sockio::kInvalidSocket;
        return s;
    }

  private:
    int fd;
};

// The steps of one TCP connect (see sockio::connectSocket for what it does): step() starts
// the attempts that are due and judges those the last wait found ready; it returns Done
// (socket() holds the connected socket), Failed (code() and detail() say why) or WantWrite:
// wait for polls() until wakeAt(), then step again. A failed wait is told with waitFailed.
// Sockets still in flight are closed with the object.
class TcpConnect {
  public:
    using Clock = std::chrono::steady_clock;

    TcpConnect(const URL& url, bool bindLocal, const ConnectionSettings& settings,
               Clock::time_point end, ExchangeTrace* trace);
    ~TcpConnect();
    TcpConnect(const TcpConnect&) = delete;
    TcpConnect& operator=(const TcpConnect&) = delete;

    Step step();
    void waitFailed(int err);
    std::vector<pollfd>& polls() { return polled; }
    Clock::time_point wakeAt() const;

    // 0 connected, 1 failed, -1 the bind failed (the socket is then in socket()).
    int code() const { return result; }
    const std::string& detail() const { return why; }
    // The failure as a kind with detail() as its cause: AddressUnusable (the port),
    // NameLookup, ConnectTimeout (lookup and attempts past the end) or Connect; success while
    // code() is 0.
    Result failure() const;
    // The socket, given up by this object; kInvalidSocket without one.
    int takeSocket();
    // When the name lookup ended (the time of construction until it has).
    Clock::time_point lookupEnd() const { return lookedUpAt; }

  private:
    struct Attempt {
        int fd;
        std::size_t target;  // index into targets
    };
    bool begin();
    // Judges the attempts the last wait found ready; true once one has connected.
    bool judgeReady();
    // Starts the next address; true when the connect is decided (connected or bind failed).
    bool startNext(Clock::time_point now);
    Step failWith(int code, FailureKind kind);
    // Writes why every attempt came to nothing; the kind of that failure.
    FailureKind finishFailed();
    void closeAll();

    const URL& url;
    bool bindLocal;
    const ConnectionSettings& settings;
    Clock::time_point end;
    Clock::time_point started;
    ExchangeTrace* trace;
    bool begun = false;
    bool waitBroke = false;  // a wait failed: the connect ends
    std::vector<sockio::SocketAddress> targets;
    std::vector<sockio::SocketAddress> locals;
    std::vector<Attempt> pending;
    std::vector<pollfd> polled;
    std::vector<std::string> failures;
    std::size_t next = 0;
    Clock::time_point nextStart;
    Clock::time_point lookedUpAt;
    int connected = sockio::kInvalidSocket;
    int result = 1;
    FailureKind kind = FailureKind::None;
    std::string why;
};

}  // namespace PLX
