#include "tools/common/CommandLine.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <utility>

namespace tools {

void usageError(const std::string& program, const std::string& message) {
    std::cerr << program << ": " << message << "\n"
              << "Try '" << program << " --help' for more information.\n";
    std::exit(2);
}

OptionReader::OptionReader(std::string program, int argc, char** argv)
    : program(std::move(program)), argc(argc), argv(argv) {}

bool OptionReader::next() {
    if (index + 1 >= argc) {
        return false;
    }
    whole = argv[++index];
    optionName = whole;
    inlineValue.clear();
    hasInlineValue = false;
    const std::size_t eq = whole.find('=');
    if (whole.rfind("--", 0) == 0 && eq != std::string::npos) {
        inlineValue = whole.substr(eq + 1);
        optionName = whole.substr(0, eq);
        hasInlineValue = true;
    }
    return true;
}

std::string OptionReader::value() {
    if (hasInlineValue) {
        return inlineValue;
    }
    if (index + 1 >= argc) {
        fail("option " + optionName + " needs a value");
    }
    return argv[++index];
}

void OptionReader::noValue() const {
    if (hasInlineValue) {
        fail("option " + optionName + " takes no value");
    }
}

bool readFirstLine(const std::string& path, std::string& line) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    line.clear();
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

}  // namespace tools
