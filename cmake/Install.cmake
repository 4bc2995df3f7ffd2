# Install rules: the libraries, the public headers, plx and plx-mock-server, a CMake package
# (find_package(plxclient) gives plxclient::plxclient) and a pkg-config file (plxclient.pc).
include(CMakePackageConfigHelpers)

set(PLX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/plxclient)
set(PLX_INSTALL_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/plxclient)

# The installed library finds libzebtext beside itself; the programs find both in ../lib.
set_target_properties(plxclient PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(zebtext PROPERTIES INSTALL_RPATH "$ORIGIN")
target_include_directories(zebtext INTERFACE $<INSTALL_INTERFACE:${PLX_INSTALL_HEADERDIR}>)

install(TARGETS plxclient zebtext
        EXPORT plxclientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

foreach(program plx plx-mock-server)
    if(TARGET ${program})
        set_target_properties(${program} PROPERTIES INSTALL_RPATH
                                                    "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    endif()
endforeach()

# Public headers: the C API, the message-text library, and every header that declares a
# class or function exported to hosts (PLX_API), with the project headers they include.
# Folders are kept, so hosts include them as in the sources ("session/HTTPSession.h").
set(plx_public_headers capi/plxclient.h zebtext/zebtext.h platform/Export.h)
foreach(dir IN LISTS PLX_SUBSYSTEMS)
    file(GLOB candidates RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${dir}/*.h)
    foreach(header IN LISTS candidates)
        file(STRINGS ${PROJECT_SOURCE_DIR}/${header} marks REGEX "PLX_API")
        if(marks)
            list(APPEND plx_public_headers ${header})
        endif()
    endforeach()
endforeach()
set(pending ${plx_public_headers})
while(pending)
    list(POP_FRONT pending header)
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
        if(EXISTS ${PROJECT_SOURCE_DIR}/${included} AND NOT included IN_LIST plx_public_headers)
            list(APPEND plx_public_headers ${included})
            list(APPEND pending ${included})
        endif()
    endforeach()
endwhile()
list(REMOVE_DUPLICATES plx_public_headers)
foreach(header IN LISTS plx_public_headers)
    get_filename_component(subdir ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${PLX_INSTALL_HEADERDIR}/${subdir}
            COMPONENT development)
endforeach()

install(EXPORT plxclientTargets NAMESPACE plxclient:: DESTINATION ${PLX_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/plxclientConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/plxclientConfig.cmake
                              INSTALL_DESTINATION ${PLX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/plxclientConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/plxclientConfig.cmake
              ${PROJECT_BINARY_DIR}/plxclientConfigVersion.cmake
        DESTINATION ${PLX_INSTALL_CMAKEDIR} COMPONENT development)

configure_file(${CMAKE_CURRENT_LIST_DIR}/plxclient.pc.in ${PROJECT_BINARY_DIR}/plxclient.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/plxclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)
