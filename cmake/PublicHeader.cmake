# cmake -DPLX_SOURCE_DIR=... -DPLX_HEADER=<header> -DPLX_HEADER_MAP=<file> \
#       -DPLX_OUTPUT_ROOT=<build>/include/plxclient -P PublicHeader.cmake
# Copies one public header to its place below PLX_OUTPUT_ROOT, with each include of another
# project header turned into a path relative to the copy. Fails when the included header is
# not public itself (see PLX_PUBLIC_HEADERS in the top CMakeLists.txt).
cmake_minimum_required(VERSION 3.24)
file(STRINGS ${PLX_HEADER_MAP} entries)
foreach(entry IN LISTS entries)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 header)
    list(GET pair 1 destination)
    set(destination_of_${header} ${destination})
endforeach()

set(own ${destination_of_${PLX_HEADER}})
get_filename_component(own_dir ${PLX_OUTPUT_ROOT}/${own} DIRECTORY)
file(READ ${PLX_SOURCE_DIR}/${PLX_HEADER} text)
string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
list(REMOVE_DUPLICATES includes)
foreach(line IN LISTS includes)
    string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" included "${line}")
    if(NOT EXISTS ${PLX_SOURCE_DIR}/${included})
        continue()  # not a project header
    endif()
    if(NOT DEFINED destination_of_${included})
        message(FATAL_ERROR "The public header ${PLX_HEADER} includes ${included}, which is "
                            "not public: add it to PLX_PUBLIC_HEADERS in the top CMakeLists.txt")
    endif()
    file(RELATIVE_PATH relative ${own_dir} ${PLX_OUTPUT_ROOT}/${destination_of_${included}})
    string(REPLACE "${line}" "#include \"${relative}\"" text "${text}")
endforeach()
file(WRITE ${PLX_OUTPUT_ROOT}/${own} "${text}")
