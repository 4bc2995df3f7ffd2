# Install rules: the libraries (shared, and static with PLX_INSTALL_STATIC), the public headers
# (include/plxclient/), plx and plx-mock-server with their man pages, a CMake package
# (find_package(plxclient) gives plxclient::plxclient and plxclient::plxclient_static) and a
# pkg-config file (plxclient.pc).
include(CMakePackageConfigHelpers)

set(PLX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/plxclient)

# A library folder that the dynamic linker searches anyway (/usr/lib/x86_64-linux-gnu for the
# prefix /usr) needs no RUNPATH, and a distribution refuses one there. In another prefix the
# installed library finds libzebtext beside itself, and the programs find both in ../lib.
# (PLX_INSTALL_NEEDS_RPATH, top CMakeLists.txt.)
if(PLX_INSTALL_NEEDS_RPATH)
    set_target_properties(plxclient PROPERTIES INSTALL_RPATH "$ORIGIN")
    set_target_properties(zebtext PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

set(plx_installed_libraries plxclient zebtext)
if(PLX_INSTALL_STATIC)
    list(APPEND plx_installed_libraries plxclient_static zebtext_static)
endif()
install(TARGETS ${plx_installed_libraries}
        EXPORT plxclientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

if(PLX_BUILD_TOOLS)
    foreach(program plx plx-mock-server)
        if(PLX_INSTALL_NEEDS_RPATH)
            file(RELATIVE_PATH to_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
            set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
        endif()
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
        install(FILES ${PROJECT_BINARY_DIR}/man/${program}.1
                DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
    endforeach()
endif()

# The C API's man pages (capi/CMakeLists.txt).
install(FILES ${PLX_CAPI_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)

# The public headers as they are in include/plxclient/, and the generated version.h.
install(DIRECTORY ${PLX_PUBLIC_INCLUDE_DIR}/plxclient DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development FILES_MATCHING PATTERN "*.h")
install(FILES ${PLX_GENERATED_INCLUDE_DIR}/plxclient/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/plxclient COMPONENT development)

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

# plxclient.pc is written when installing, for the prefix given then (cmake --install
# --prefix may differ from the configured one); cmake/PkgConfig.cmake.
install(CODE "set(PLX_PC_TEMPLATE [[${CMAKE_CURRENT_LIST_DIR}/plxclient.pc.in]])
set(PLX_PC_OUTPUT_DIR [[${PROJECT_BINARY_DIR}/pkgconfig]])
set(PLX_PC_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
set(PLX_PC_INCLUDEDIR [[${CMAKE_INSTALL_INCLUDEDIR}]])
set(PLX_PC_VERSION [[${PROJECT_VERSION}]])
include([[${CMAKE_CURRENT_LIST_DIR}/PkgConfig.cmake]])"
        COMPONENT development)
