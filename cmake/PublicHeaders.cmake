# The public headers as hosts see them: each header of PLX_PUBLIC_HEADERS (top CMakeLists.txt)
# is copied to ${PLX_PUBLIC_HEADER_ROOT}/plxclient/, capi/plxclient.h as plxclient.h, and its
# includes of other project headers ("transport/URL.h") become paths relative to the copy, so
# the copies need no include path of their own. cmake/Install.cmake installs these copies.
#
# Sets PLX_PUBLIC_HEADER_FILES (the copies) and the target plx_public_headers that makes them.

# Where a public header goes, below include/plxclient/.
function(plx_public_header_destination header out)
    if(header STREQUAL "capi/plxclient.h")
        set(${out} plxclient.h PARENT_SCOPE)
    else()
        set(${out} ${header} PARENT_SCOPE)
    endif()
endfunction()

set(plx_header_map "")
foreach(header IN LISTS PLX_PUBLIC_HEADERS)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
        message(FATAL_ERROR "PLX_PUBLIC_HEADERS names ${header}, which does not exist")
    endif()
    plx_public_header_destination(${header} destination)
    list(APPEND plx_header_map "${header}=${destination}")
endforeach()
# The script reads the whole map from a file (a list does not pass well through a command).
set(plx_header_map_file ${PROJECT_BINARY_DIR}/plx_public_headers.txt)
string(REPLACE ";" "\n" plx_header_map_text "${plx_header_map}")
file(CONFIGURE OUTPUT ${plx_header_map_file} CONTENT "${plx_header_map_text}\n")

set(PLX_PUBLIC_HEADER_FILES "")
foreach(entry IN LISTS plx_header_map)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 header)
    list(GET pair 1 destination)
    set(copy ${PLX_PUBLIC_HEADER_ROOT}/plxclient/${destination})
    add_custom_command(
        OUTPUT ${copy}
        COMMAND ${CMAKE_COMMAND} -DPLX_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DPLX_HEADER=${header}
                -DPLX_HEADER_MAP=${plx_header_map_file} -DPLX_OUTPUT_ROOT=${PLX_PUBLIC_HEADER_ROOT}/plxclient
                -P ${CMAKE_CURRENT_LIST_DIR}/PublicHeader.cmake
        DEPENDS ${PROJECT_SOURCE_DIR}/${header} ${plx_header_map_file}
                ${CMAKE_CURRENT_LIST_DIR}/PublicHeader.cmake
        COMMENT "Public header plxclient/${destination}"
        VERBATIM)
    list(APPEND PLX_PUBLIC_HEADER_FILES ${copy})
endforeach()

# Hosts written for the earlier layout include "capi/plxclient.h".
set(copy ${PLX_PUBLIC_HEADER_ROOT}/plxclient/capi/plxclient.h)
file(CONFIGURE OUTPUT ${copy}
     CONTENT "/* Earlier name of <plxclient/plxclient.h>, kept for existing hosts. */\n#include \"../plxclient.h\"\n")
list(APPEND PLX_PUBLIC_HEADER_FILES ${copy})

# <plxclient/version.h>: the version as numbers, for hosts that test it when compiling.
set(copy ${PLX_PUBLIC_HEADER_ROOT}/plxclient/version.h)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${copy} @ONLY)
list(APPEND PLX_PUBLIC_HEADER_FILES ${copy})

add_custom_target(plx_public_headers DEPENDS ${PLX_PUBLIC_HEADER_FILES})
