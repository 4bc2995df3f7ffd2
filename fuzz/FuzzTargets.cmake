# The fuzz targets and the libraries each target function needs. Included by fuzz/ (the
# clang fuzz build) and by tests/fuzzreplay/ (the ordinary build), which both build a replay
# runner per target and register it as a CTest test over the target's seed corpus.

set(PLX_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(PLX_FUZZ_TARGETS UrlFuzzer ParseResponseFuzzer EscapeXmlFuzzer ComposeServiceAddressFuzzer
                     ParseXmlResponseFuzzer)
set(PLX_FUZZ_LIBS_UrlFuzzer plx_transport)
set(PLX_FUZZ_LIBS_ParseResponseFuzzer plx_transport)
set(PLX_FUZZ_LIBS_EscapeXmlFuzzer plx_text EXPAT::EXPAT)
set(PLX_FUZZ_LIBS_ComposeServiceAddressFuzzer plx_session plx_protocol plx_response plx_text
                                              plx_transport plx_platform)
set(PLX_FUZZ_LIBS_ParseXmlResponseFuzzer plx_response plx_text plx_platform)

# plx_add_fuzz_replays(<executable-suffix>): for each target, the executable
# <target><suffix> (target function + replay main) and the CTest test FuzzReplay.<target>
# that replays fuzz/corpus/<target>/.
function(plx_add_fuzz_replays suffix)
    foreach(target IN LISTS PLX_FUZZ_TARGETS)
        set(exe ${target}${suffix})
        add_executable(${exe} ${PLX_FUZZ_DIR}/${target}.cpp ${PLX_FUZZ_DIR}/FuzzReplayMain.cpp)
        target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${exe} PRIVATE ${PLX_FUZZ_LIBS_${target}} Threads::Threads)
        add_test(NAME FuzzReplay.${target} COMMAND ${exe} ${PLX_FUZZ_DIR}/corpus/${target})
        set_tests_properties(FuzzReplay.${target} PROPERTIES TIMEOUT 120)
    endforeach()
endfunction()
