/*
 * Waits on a stream's descriptor through poll events, and reads a stream to its end by trying
 * first and waiting only when a read asks for it.
 */
#include "transport/StreamWait.h"

namespace PLX {
namespace streamio {

sockio::WaitResult waitFor(const ByteStream& stream, StepState want,
                           const sockio::Deadline& deadline) {
    return sockio::wait(stream.descriptor(), want == StepState::WantRead ? POLLIN : POLLOUT,
                        deadline);
}

bool drain(ByteStream& stream, std::string& text) {
    const std::size_t size = stream.readSize();
    std::unique_ptr<char[]> buffer(new char[size]);
    for (;;) {
        const Step s = stream.read(buffer.get(), size);
        if (s.state == StepState::Done) {
            if (s.count == 0) {
                return true;
            }
            // Reads again before any wait, since bytes the stream already holds would not make its
            // descriptor readable.
            sockio::deliverBlocks(buffer.get(), s.count, text, nullptr);
            continue;
        }
        // A read may ask for writability, so its own state is passed on; on failure text keeps
        // what arrived earlier.
        if (s.state == StepState::Failed ||
            waitFor(stream, s.state, sockio::Deadline(0)) != sockio::WaitReady) {
            return false;
        }
    }
}

}  // namespace streamio
}  // namespace PLX
