#include "session/MemoryLog.h"

#include <atomic>

#include "platform/Process.h"

namespace {

// Requests counted while a memory log was open, library-wide.
std::atomic<std::uint32_t> memoryRecordCount{0};

}  // namespace

void MemoryLog::open(platform::LogFile& log) {
    if (!platform::getEnv(kVariable)) {
        return;
    }
    // Emptied once, then written at its end by every session that shares it.
    platform::LogFile empty;
    if (!empty.open(platform::pathBesideExecutable(kFileName), true)) {
        return;
    }
    empty.close();
    log.open(platform::pathBesideExecutable(kFileName), false);
}

void MemoryLog::countRequest(platform::LogFile& log) {
    // Unsigned arithmetic wraps without undefined behaviour; the record shows the count as
    // the signed 32-bit value it stands for.
    const std::uint32_t count = memoryRecordCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count % 10 != 0) {
        return;
    }
    log.write(formatRecord(static_cast<std::int32_t>(count), platform::residentSetBytes()));
}

std::string MemoryLog::formatRecord(std::int32_t count, std::uint64_t workingSetBytes) {
    std::string line = "Record count ";
    line += std::to_string(count);
    line += "  Application memory (MB) ";
    // The shift divides by 1048576 and rounds down: 2097151 bytes give 1.
    line += std::to_string(workingSetBytes >> 20);
    line += '\n';
    return line;
}

std::int32_t MemoryLog::recordCount() {
    return static_cast<std::int32_t>(memoryRecordCount.load(std::memory_order_relaxed));
}

void MemoryLog::resetRecordCountForTesting() {
    memoryRecordCount.store(0, std::memory_order_relaxed);
}
