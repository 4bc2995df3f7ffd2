# Fails when an example file is not shown, whole, as a fenced block in the page that shows it:
# the example hosts and the Python example in README.md, the hosts' CMake project in
# docs/library.md. (InstalledPackageTest builds and runs the hosts, the Python tests run the
# Python example.)
cmake_minimum_required(VERSION 3.24)
foreach(entry "README.md:examples/host/main.cpp=cpp" "README.md:examples/host/main.c=c"
              "README.md:examples/python/example.py=python"
              "docs/library.md:examples/host/CMakeLists.txt=cmake")
    string(REGEX MATCH "^([^:]+):([^=]+)=(.+)$" _ "${entry}")
    set(page ${CMAKE_MATCH_1})
    set(file ${CMAKE_MATCH_2})
    set(language ${CMAKE_MATCH_3})
    file(READ ${PLX_SOURCE_DIR}/${page} text)
    file(READ ${PLX_SOURCE_DIR}/${file} example)
    string(FIND "${text}" "```${language}\n${example}```" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${page} does not show ${file} as it is")
    endif()
endforeach()
