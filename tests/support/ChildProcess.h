#pragma once

#include <sys/types.h>

#include <cstdint>

namespace plxtest {

// Whether something accepts a TCP connection on 127.0.0.1:port now (the probe is closed at
// once): how a test sees that a peer it started listens.
bool loopbackAccepts(std::uint16_t port);

// Ends a child the test started: SIGTERM, then SIGKILL when it has not ended within 5 s;
// always reaped. Nothing for pid <= 0.
void stopChild(pid_t pid);

}  // namespace plxtest
