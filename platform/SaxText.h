#pragma once

// Fast UTF-8 / UTF-16 conversion for the SAX layer and the response parser, which convert
// every document and every name and value they see. Results are exactly those of
// utf8ToUtf16 and utf16ToUtf8 (platform/Utf.h), including U+FFFD for every invalid sequence
// and lone surrogate.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Converts into `out`, which must have room for text.size() code units; returns how many
// were written.
std::size_t utf8ToUtf16(std::string_view text, char16_t* out);
// Overwrite `out` with the conversion, reusing its capacity.
void utf8ToUtf16Into(std::u16string& out, std::string_view text);
void utf16ToUtf8Into(std::string& out, std::u16string_view text);
// Number of UTF-8 bytes utf16ToUtf8 gives for `text`.
std::size_t utf8Length(std::u16string_view text);

// A UTF-16 text buffer that keeps its storage from one text to the next and never fills
// it first; the text is followed by a zero unit. data() is valid until the next assign.
class Utf16Buffer {
  public:
    void assignUtf8(std::string_view text);
    // "prefix:local" from two UTF-8 texts.
    void assignQualified(std::string_view prefix, std::string_view local);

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
