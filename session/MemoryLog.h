#pragma once

#include <cstdint>
#include <string>

#include "platform/Process.h"

// The memory log: "XML_MEM.LOG" beside the executable, switched on by the environment
// variable "XML_MEM_LOG" (any value). Every tenth request made by any session with an open
// memory log writes one line with the request count and the process's working set in whole
// mebibytes. The count is shared by all sessions of the process and is safe to advance from
// several threads; each session writes only to its own stream.
class MemoryLog {
  public:
    static constexpr const char* kVariable = "XML_MEM_LOG";
    static constexpr const char* kFileName = "XML_MEM.LOG";

    // When "XML_MEM_LOG" is defined: empties "XML_MEM.LOG" and opens log on it for
    // appending (so that sessions sharing the file never overwrite each other's lines).
    // Leaves log closed when the variable is not set or the file cannot be created, or is
    // not a regular file (a FIFO or a device is never opened for writing).
    static void open(platform::LogFile& log);

    // Counts one request; on every tenth count writes a record to log. Write failures are
    // ignored (log.failed() tells). Call only while log is open.
    static void countRequest(platform::LogFile& log);

    // One record line (with its line end): "Record count N  Application memory (MB) M".
    static std::string formatRecord(std::int32_t count, std::uint64_t workingSetBytes);

    static std::int32_t recordCount();
    static void resetRecordCountForTesting();
};
