/*
 * Fetches message texts by number, fills their placeholders and passes message boxes on to the
 * message-text library. A number goes through the fetch and then the formatter, which scans the
 * text itself, so a text with unexpected conversions cannot make it read arguments that were not
 * given.
 */
#include "text/MessageText.h"

#include <memory>

#include "zebtext/zebtext.h"

std::string getTextMsg(std::int32_t number) {
    // The library's copy is freed also when copying it runs out of memory.
    const std::unique_ptr<char, void (*)(char*)> raw(_getTextMsg(number), &_freeTextMsg);
    // A string cannot be built from a null pointer, so null becomes an empty text.
    if (raw == nullptr) {
        return std::string();
    }
    return std::string(raw.get());
}

std::string formatMessage(std::string_view format, std::initializer_list<std::string_view> args) {
    // Enough for the longest result, since each argument goes in at most once and the rest of the
    // format does not grow.
    std::size_t total = format.size();
    for (std::string_view a : args) {
        total += a.size();
    }
    std::string out;
    out.reserve(total);
    auto next = args.begin();
    const std::size_t n = format.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t pct = format.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(format.data() + i, n - i);
            break;
        }
        out.append(format.data() + i, pct - i);
        if (pct + 1 < n && format[pct + 1] == 's') {
            if (next != args.end()) {
                out.append(next->data(), next->size());
                ++next;
            }
            i = pct + 2;
        } else if (pct + 1 < n && format[pct + 1] == '%') {
            out.push_back('%');
            i = pct + 2;
        } else {
            // Any other conversion, or a "%" at the end, stays as written.
            out.push_back('%');
            i = pct + 1;
        }
    }
    return out;
}

std::string messageText(std::int32_t number, std::initializer_list<std::string_view> args) {
    return formatMessage(getTextMsg(number), args);
}

void showMessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t style,
                    std::int32_t flag) {
    // A view need not end in a zero character, which the library's pointers require; the copies
    // add it.
    const std::u16string textZ(text);
    const std::u16string captionZ(caption);
    _KMessageBoxW(textZ.c_str(), captionZ.c_str(), style, flag);
}
