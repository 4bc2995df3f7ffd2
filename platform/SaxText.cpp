/*
 * Converts UTF-8 into reusable storage, reserving one unit per input byte because UTF-16 never
 * needs more.
 */
#include "platform/SaxText.h"

#include <algorithm>

namespace platform {

char16_t* Utf16Buffer::reserve(std::size_t units) {
    if (units + 1 > capacity) {
        // Growth drops the old text, since each assign rewrites everything. With capacity 10, a
        // request for 10 units needs 11 with the zero unit and allocates 20.
        const std::size_t grown = std::max(units + 1, capacity * 2);
        storage.reset(new char16_t[grown]);
        capacity = grown;
    }
    return storage.get();
}

void Utf16Buffer::trim(std::size_t maxUnits) {
    if (capacity <= maxUnits) {
        return;
    }
    storage.reset();
    capacity = 0;
    size_ = 0;
}

void Utf16Buffer::assignUtf8(std::string_view text) {
    char16_t* d = reserve(text.size());
    size_ = utf8ToUtf16(text, d);
    d[size_] = 0;
}

void Utf16Buffer::assignQualified(std::string_view prefix, std::string_view local) {
    char16_t* d = reserve(prefix.size() + 1 + local.size());
    std::size_t n = utf8ToUtf16(prefix, d);
    d[n++] = u':';
    n += utf8ToUtf16(local, d + n);
    size_ = n;
    d[n] = 0;
}

}  // namespace platform
