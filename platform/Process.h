#pragma once

// Host process facilities: the executable's folder, environment variables, local date and
// time in the process's LC_TIME locale, and the resident set size.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Folder that holds the running program's executable (from /proc/self/exe), without a
// trailing "/". Files that live beside the host program ("Instance.ini",
// "ZebXmlEncoding.txt", "XML_MEM.LOG") are looked up here.
std::string executableDir();

// Test seam: makes executableDir() return dir until called again; an empty dir restores
// the real folder.
void setExecutableDirForTesting(const std::string& dir);

// The folder joined with a file name by "/".
std::string pathBesideExecutable(const std::string& fileName);

// Value of an environment variable, or nothing when it is not defined.
std::optional<std::string> getEnv(const char* name);

bool fileExists(const std::string& path);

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
