# plx_add_library(<folder> [DEPS ...])
# Builds the static library plx_<folder> from every .cpp file of the folder. Headers are
# included from the project root ("transport/SocketIo.h") or, for the public ones, from
# include/plxclient ("transport/URL.h" is include/plxclient/transport/URL.h).
function(plx_add_library folder)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(plx_${folder} STATIC ${sources})
    target_include_directories(plx_${folder} PUBLIC ${PROJECT_SOURCE_DIR}
                                                    ${PLX_PUBLIC_INCLUDE_DIR}/plxclient
                                                    ${PLX_PUBLIC_INCLUDE_DIR})
    if(ARG_DEPS)
        target_link_libraries(plx_${folder} PUBLIC ${ARG_DEPS})
    endif()
endfunction()

# plx_add_tests(LIBS ... [TIMEOUT seconds])
# One GoogleTest executable per *Test.cpp file of the folder, named after the file
# (URLTest.cpp -> URLTest). Each test case becomes its own CTest test, so ctest -j runs them
# in parallel.
function(plx_add_tests)
    cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
    foreach(src IN LISTS tests)
        get_filename_component(name ${src} NAME_WE)
        add_executable(${name} ${src})
        target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock
                                              GTest::gtest_main Threads::Threads)
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    endforeach()
endfunction()
