/*
 * Wraps Linux system calls and /proc files into small helpers for paths, regular files, logs,
 * clock text and memory use. Both ways of opening a file go through keepRegular, which checks the
 * descriptor already opened, so renaming the path in between cannot change what was checked. Time
 * texts run from localNow through formatTime, using a locale object built once and shared. The
 * seams can replace the executable's folder and the clock, and are consulted at each call.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/Seams.h"

namespace platform {
namespace {

std::string realExecutableDir() {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) {
        return ".";
    }
    // readlink writes no terminating zero, so the returned count alone sets the length.
    buf.resize(static_cast<std::size_t>(n));
    const auto slash = buf.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // For "/prog" the slash is at 0 and substr would give an empty text, so the root is returned
    // by name; "/opt/app/bin" gives "/opt/app".
    if (slash == 0) {
        return "/";
    }
    return buf.substr(0, slash);
}

// The LC_TIME locale that the environment names, made once. Falls back to "C" when the
// named locale is not installed.
locale_t timeLocale() {
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0)) {
            l = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
        }
        return l;
    }();
    // The object is never freed, since later calls share it. It is null only if "C" fails too, and
    // formatTime then uses plain strftime.
    return loc;
}

}  // namespace

std::string executableDir() {
    const std::shared_ptr<const Seams> seams = currentSeams();
    if (!seams->executableDir.empty()) {
        return seams->executableDir;
    }
    // Read once, at the first call without a folder in the seams; a seam set later still wins
    // because it is tested first.
    static const std::string real = realExecutableDir();
    return real;
}

std::string pathBesideExecutable(const std::string& fileName) {
    std::string dir = executableDir();
    // Keeps the root folder from giving "//name".
    if (dir.empty() || dir.back() != '/') {
        dir.push_back('/');
    }
    return dir + fileName;
}

std::optional<std::string> getEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

const char* fileKind(unsigned mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "";
}

namespace {

// "path is a FIFO, not a regular file", or "path is not a regular file".
std::string notRegularReason(const std::string& path, unsigned mode) {
    const std::string kind = fileKind(mode);
    return path + " is " + (kind.empty() ? std::string() : kind + ", ") + "not a regular file";
}

void setWhy(std::string* why, const std::string& text) {
    if (why != nullptr) {
        *why = text;
    }
}

// Keeps fd when it is a regular file; otherwise closes it and says why.
int keepRegular(int fd, const std::string& path, std::string* why) {
    // close and the building of the text may change errno, so each failure path sets it last for
    // the caller.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        setWhy(why, path + ": " + std::strerror(error));
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        setWhy(why, notRegularReason(path, st.st_mode));
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

int openRegularFileForReading(const std::string& path, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        setWhy(why, path + ": " + std::strerror(errno));
        return -1;
    }
    return keepRegular(fd, path, why);
}

bool LogFile::open(const std::string& path, bool emptyFirst, std::string* why) {
    close();
    writeFailed = false;
    // A FIFO is never opened for writing while a reader waits on it: O_NONBLOCK makes the
    // open fail at once without one, and the check below closes it with one, before anything
    // was written or emptied (O_TRUNC does nothing to a FIFO or a device).
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (emptyFirst ? O_TRUNC : O_APPEND);
    int opened = ::open(path.c_str(), flags, 0666);
    if (opened < 0) {
        const int error = errno;
        struct stat st {};
        // A FIFO without a reader fails in open itself, so the path is examined here to name its
        // kind. stat can overwrite errno, hence the saved copy.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            setWhy(why, notRegularReason(path, st.st_mode));
        } else {
            setWhy(why, path + ": " + std::strerror(error));
        }
        errno = error;
        return false;
    }
    opened = keepRegular(opened, path, why);
    if (opened < 0) {
        return false;
    }
    // fd is set only after the check passed; after any failure the object stays closed.
    fd = opened;
    return true;
}

bool LogFile::write(std::string_view text) {
    if (fd < 0 || writeFailed) {
        return false;
    }
    // write may take only part of the text: if 4 of 10 bytes go out, the next round sends the
    // other 6. An interrupted call is repeated and does not count as a failure.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            writeFailed = true;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void LogFile::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

namespace {

std::string formatTime(const char* strftimeFormat, const struct tm& local) {
    char buf[256];
    const locale_t loc = timeLocale();
    std::size_t n = loc != static_cast<locale_t>(0)
                        ? ::strftime_l(buf, sizeof buf, strftimeFormat, &local, loc)
                        : ::strftime(buf, sizeof buf, strftimeFormat, &local);
    // strftime returns 0 when the result does not fit in buf, which gives an empty text.
    return std::string(buf, n);
}

struct tm localNow() {
    const auto clock = currentSeams()->now;
    const time_t now = clock != nullptr ? clock() : ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    return local;
}

}  // namespace

std::string formatLocalTime(const char* strftimeFormat) {
    return formatTime(strftimeFormat, localNow());
}

void localDateAndTime(std::string& date, std::string& timeOfDay) {
    const struct tm local = localNow();
    date = formatTime("%x", local);
    timeOfDay = formatTime("%H:%M:%S", local);
}

std::string localShortDate() {
    return formatLocalTime("%x");
}
std::string localTimeOfDay() {
    return formatLocalTime("%H:%M:%S");
}
std::string localMonthAbbrev() {
    return formatLocalTime("%b");
}

std::uint64_t residentSetBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return 0;
    }
    unsigned long long size = 0;
    unsigned long long resident = 0;
    // The first two fields are total and resident size, both in pages: 250 resident pages of 4096
    // bytes give 1024000.
    const int got = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (got != 2) {
        return 0;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

}  // namespace platform
