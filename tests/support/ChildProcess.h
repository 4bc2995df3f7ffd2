#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace plxtest {

// Whether something accepts a TCP connection on 127.0.0.1:port now (the probe is closed at
// once): how a test sees that a peer it started listens.
bool loopbackAccepts(std::uint16_t port);

// Ends a child the test started: SIGTERM, then SIGKILL when it has not ended within 5 s;
// always reaped. Nothing for pid <= 0.
void stopChild(pid_t pid);

// Starts program with argv (argv[0] first, a null pointer last) and waits up to 10 s until it
// accepts connections on 127.0.0.1:port. Its pid; otherwise throws std::runtime_error naming
// the program: it could not be started, it ended at start (with what log() gives then, e.g.
// its error log), or it does not listen in time (it is stopped first, so nothing is left).
pid_t spawnListening(const char* program, char* const argv[], std::uint16_t port,
                     const std::function<std::string()>& log);

}  // namespace plxtest
