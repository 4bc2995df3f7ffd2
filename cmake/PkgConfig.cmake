# Writes plxclient.pc for the prefix of this installation and installs it; included by the
# install script (cmake/Install.cmake) with PLX_PC_TEMPLATE, PLX_PC_OUTPUT_DIR, PLX_PC_LIBDIR,
# PLX_PC_INCLUDEDIR (as GNUInstallDirs gave them: relative to the prefix, or absolute) and
# PLX_PC_VERSION. Directories below the prefix are written as ${prefix}/..., so that
# pkg-config --define-variable=prefix=... moves them all.
set(PLX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" PLX_PC_PREFIX "${PLX_PC_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${PLX_PC_${kind}}")
        set(PLX_PC_${kind}_FULL "${PLX_PC_${kind}}")
        set(PLX_PC_${kind}_VALUE "${PLX_PC_${kind}}")
    else()
        set(PLX_PC_${kind}_FULL "${PLX_PC_PREFIX}/${PLX_PC_${kind}}")
        set(PLX_PC_${kind}_VALUE "\${prefix}/${PLX_PC_${kind}}")
    endif()
endforeach()
# One folder per destination, so that installations of one build to different places (a test
# stages several at once) do not write the same file.
string(MD5 destination "$ENV{DESTDIR}|${PLX_PC_PREFIX}|${PLX_PC_LIBDIR_FULL}")
set(output ${PLX_PC_OUTPUT_DIR}/${destination}/plxclient.pc)
configure_file(${PLX_PC_TEMPLATE} ${output} @ONLY)
file(INSTALL DESTINATION "${PLX_PC_LIBDIR_FULL}/pkgconfig" TYPE FILE FILES ${output})
file(REMOVE_RECURSE ${PLX_PC_OUTPUT_DIR}/${destination})
