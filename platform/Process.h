#pragma once

// Host process facilities: the executable's folder, environment variables, local date and
// time in the process's LC_TIME locale, and the resident set size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Folder that holds the running program's executable (from /proc/self/exe), without a
// trailing "/". Files that live beside the host program ("Instance.ini",
// "ZebXmlEncoding.txt", "XML_MEM.LOG") are looked up here. A folder in the seams in force
// (Seams::executableDir) stands in for it.
std::string executableDir();

// The folder joined with a file name by "/".
std::string pathBesideExecutable(const std::string& fileName);

// Value of an environment variable, or nothing when it is not defined.
std::optional<std::string> getEnv(const char* name);

bool fileExists(const std::string& path);

// What a file of mode (st_mode) that is not a regular file is: "a FIFO", "a folder", "a
// device", "a socket"; "" for a regular file or anything else.
const char* fileKind(unsigned mode);

// Opens path for reading without blocking, and only when it is a regular file: a FIFO, a
// device or a folder is never read (a FIFO without a writer would block the opening, one with
// a writer could feed the reader without end). The descriptor (close-on-exec), or -1 with
// *why saying what is wrong.
int openRegularFileForReading(const std::string& path, std::string* why = nullptr);

// A log file written by plain system calls. It opens without blocking and only a regular file
// or a new one (never a FIFO, a device or a folder, whose writes could block or end the process
// with SIGPIPE). Once a write failed (a full disk, a lost device) it writes nothing more.
class LogFile {
  public:
    LogFile() = default;
    ~LogFile() { close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // emptyFirst: an existing file is emptied, else written at its end. Closes a file open
    // before. False, with *why saying what is wrong, when path cannot serve.
    bool open(const std::string& path, bool emptyFirst, std::string* why = nullptr);
    bool isOpen() const { return fd >= 0; }
    // Writes all of text; false when the file is not open or the write failed.
    bool write(std::string_view text);
    // True once a write failed since open.
    bool failed() const { return writeFailed; }
    void close();

  private:
    int fd = -1;
    bool writeFailed = false;
};

// The current local time formatted with strftime in the LC_TIME locale named by the
// environment (LC_ALL, LC_TIME, LANG), without changing the process's global locale.
std::string formatLocalTime(const char* strftimeFormat);

std::string localShortDate();    // "%x", the locale's short date
std::string localTimeOfDay();    // "%H:%M:%S"
std::string localMonthAbbrev();  // "%b"
// The short date and the time of day of one reading of the clock (so that a date and time
// shown together never straddle midnight).
void localDateAndTime(std::string& date, std::string& timeOfDay);

// Resident set size of the process in bytes (from /proc/self/statm); 0 when unavailable.
std::uint64_t residentSetBytes();

}  // namespace platform
