// Fuzz target: escapeXml. The escaped text must be safe inside a double- or single-quoted
// attribute value: no markup character, no raw tab, line feed or carriage return, no control
// byte XML refuses, and every "&" opening a reference. For ASCII input, an XML reader (expat)
// must accept the text as an attribute value and give back the input without its control
// bytes, tab, line feed and carriage return included as they were.

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "text/XmlText.h"

namespace {

const std::string_view kReferences[] = {"&amp;",  "&lt;",  "&gt;",  "&apos;",
                                        "&quot;", "&#x9;", "&#xA;", "&#xD;"};
const std::string_view kNamed[] = {"&amp;", "&lt;", "&gt;", "&apos;", "&quot;"};
const char kNamedChar[] = {'&', '<', '>', '\'', '"'};

bool isDropped(unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

struct AttributeValue {
    std::string value;
    bool found = false;
};

void XMLCALL onStart(void* userData, const XML_Char*, const XML_Char** attributes) {
    auto* out = static_cast<AttributeValue*>(userData);
    if (attributes[0] != nullptr && attributes[1] != nullptr) {
        out->value = attributes[1];
        out->found = true;
    }
}

// What a reader gives for the escaped text: control bytes gone, the named references that
// were already present read as their characters; tab, CR and LF arrive as they are (through
// their references, which attribute-value normalisation leaves alone).
std::string expectedValue(const std::string& input) {
    std::string out;
    for (std::size_t i = 0; i < input.size();) {
        const unsigned char c = static_cast<unsigned char>(input[i]);
        if (isDropped(c)) {
            ++i;
            continue;
        }
        if (c == '&') {
            bool named = false;
            for (std::size_t k = 0; k < 5; ++k) {
                if (std::string_view(input).substr(i, kNamed[k].size()) == kNamed[k]) {
                    out += kNamedChar[k];
                    i += kNamed[k].size();
                    named = true;
                    break;
                }
            }
            if (named) {
                continue;
            }
        }
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string out = escapeXml(input);

    FUZZ_CHECK(out.size() <= 6 * input.size());
    std::size_t highIn = 0;
    std::size_t highOut = 0;
    for (unsigned char c : input) {
        highIn += c >= 0x80;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        highOut += c >= 0x80;
        FUZZ_CHECK(!isDropped(c));
        FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'' && c != '\n' && c != '\t' &&
                   c != '\r');
        if (c == '&') {
            bool reference = false;
            for (std::string_view ref : kReferences) {
                reference = reference || std::string_view(out).substr(i, ref.size()) == ref;
            }
            FUZZ_CHECK(reference);
        }
    }
    FUZZ_CHECK(highIn == highOut);

    // Escaping escaped text changes nothing unless a numeric reference is in it (only the
    // five named references are left alone).
    if (out.find("&#x") == std::string::npos) {
        FUZZ_CHECK(escapeXml(out) == out);
    }

    if (highIn == 0) {
        const std::string document = "<a v=\"" + out + "\" w='" + out + "'/>";
        AttributeValue value;
        XML_Parser parser = XML_ParserCreate("UTF-8");
        FUZZ_CHECK(parser != nullptr);
        XML_SetUserData(parser, &value);
        XML_SetStartElementHandler(parser, onStart);
        const XML_Status status =
            XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE);
        XML_ParserFree(parser);
        FUZZ_CHECK(status == XML_STATUS_OK);
        FUZZ_CHECK(value.found);
        FUZZ_CHECK(value.value == expectedValue(input));
    }
    return 0;
}
