#pragma once

// A reusable UTF-16 buffer for the SAX layer and the response parser, which convert every
// name and value they see (with the conversions of platform/Utf.h).

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/Utf.h"

namespace platform {

// A UTF-16 text buffer that keeps its storage from one text to the next and never fills
// it first; the text is followed by a zero unit. data() is valid until the next assign.
class Utf16Buffer {
  public:
    void assignUtf8(std::string_view text);
    // "prefix:local" from two UTF-8 texts.
    void assignQualified(std::string_view prefix, std::string_view local);

    // Frees the storage when it has room for more than maxUnits units, so that one large
    // text is not kept for the buffer's whole life; the buffer is then empty.
    void trim(std::size_t maxUnits);
    std::size_t capacityUnits() const { return capacity; }

    const char16_t* data() const { return size_ == 0 ? u"" : storage.get(); }
    std::size_t size() const { return size_; }
    std::u16string_view view() const { return std::u16string_view(data(), size_); }

  private:
    char16_t* reserve(std::size_t units);

    std::unique_ptr<char16_t[]> storage;
    std::size_t capacity = 0;
    std::size_t size_ = 0;
};

}  // namespace platform
