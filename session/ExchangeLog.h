#pragma once

#include <string>
#include <string_view>

#include "platform/Process.h"

class SecretMask;

// A session's exchange log: a file that begins with "<ZEB_LOG>", holds one record per request
// and per response, and ends with "</ZEB_LOG>". Every record passes through the session's
// SecretMask; request records also show the value of every attribute and the content of every
// element named ...password (any case) as "********". Closing may rename the file with a time
// stamp.
class ExchangeLog {
  public:
    explicit ExchangeLog(const SecretMask& mask) : mask(mask) {}
    ExchangeLog(const ExchangeLog&) = delete;
    ExchangeLog& operator=(const ExchangeLog&) = delete;

    // Closes a log open before (as close does), then opens fileName (emptying it) and writes
    // its opening marker. False with *why when the file cannot serve (the log stays off).
    bool start(const std::string& fileName, bool renameOnClose, std::string& why);
    bool isOpen() const { return file.isOpen(); }
    // The request envelope (UTF-8) as a request record.
    void writeRequest(const std::string& envelope);
    void writeResponse(std::string_view text);
    // Writes the closing marker, closes, and renames when asked at start. Closing twice
    // neither writes a second marker nor renames again.
    void close();
    // True once a write failed since the log was opened.
    bool failed() const { return file.failed(); }

    // The request as the log shows it (passwords in attributes and elements masked).
    static std::string maskPasswords(std::string_view text);
    // name with the local time stamp before its extension: "a.log" -> "a.Dec-18-2011-14-05.log",
    // "-2", "-3", ... after the stamp while such a name is taken; false when no name served.
    static bool stampFileName(const std::string& name);

  private:
    // Writes one record of the pieces, text masked.
    void writeRecord(std::string_view head, std::string_view text, std::string_view tail);

    const SecretMask& mask;
    platform::LogFile file;
    std::string name;
    bool renameOnClose = false;
};
