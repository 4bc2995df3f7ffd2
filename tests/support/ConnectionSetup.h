#pragma once

// Set-up shared by the tests of the plain and the TLS connection.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "transport/URLConnection.h"

namespace plxtest {

// Records every block readResponse hands on.
struct Blocks : PLX::ReadListener {
    std::vector<std::string> list;
    void blockRead(const char* block, std::size_t length) override {
        list.emplace_back(block, length);
    }
};

// While it lives, SIGALRM arrives every `interval` and is handled without SA_RESTART, so
// that every blocking call of the thread sees EINTR. armed() is false when it could not be
// set up.
class IntervalSignals {
  public:
    explicit IntervalSignals(std::chrono::microseconds interval) {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sa.sa_flags = 0;
        handlerSet = sigaction(SIGALRM, &sa, &old) == 0;
        const auto us = static_cast<suseconds_t>(interval.count() % 1000000);
        const auto s = static_cast<time_t>(interval.count() / 1000000);
        itimerval every{{s, us}, {s, us}};
        timerSet = handlerSet && setitimer(ITIMER_REAL, &every, nullptr) == 0;
    }
    ~IntervalSignals() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        if (handlerSet) {
            sigaction(SIGALRM, &old, nullptr);
        }
    }
    IntervalSignals(const IntervalSignals&) = delete;
    IntervalSignals& operator=(const IntervalSignals&) = delete;
    bool armed() const { return timerSet; }

  private:
    struct sigaction old {};
    bool handlerSet = false;
    bool timerSet = false;
};

// A POST of body with its Content-Length, "Connection: close" and the time-out.
inline void prepare(PLX::URLConnection& c, const std::string& body, int timeout = 5) {
    c.setMethod("POST");
    c.setVersion("1.1");
    c.setHeader("Content-Length", std::to_string(body.size()));
    c.setHeader("Connection", "close");
    c.setContent(body);
    c.setTimeoutSeconds(timeout);
}

// connect() gives 0 and sendRequest() a byte count; a failure names the step and its result.
inline ::testing::AssertionResult connectAndSend(PLX::URLConnection& c) {
    const int connected = c.connect();
    if (connected != 0) {
        return ::testing::AssertionFailure() << "connect() gave " << connected;
    }
    const int sent = c.sendRequest();
    if (sent <= 0) {
        return ::testing::AssertionFailure() << "sendRequest() gave " << sent;
    }
    return ::testing::AssertionSuccess();
}

// One whole exchange on a new Connection: the read's result and the text in *text, or -100
// when the connect failed and -101 when the send gave no byte count.
template <class Connection>
long long exchange(const PLX::URL& url, const std::string& body, std::string* text,
                   int timeout = 5) {
    Connection c(url);
    prepare(c, body, timeout);
    if (c.connect() != 0) {
        return -100;
    }
    if (c.sendRequest() <= 0) {
        return -101;
    }
    long long n = c.readResponse(*text);
    c.close();
    return n;
}

}  // namespace plxtest
