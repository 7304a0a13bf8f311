# Unity build: a sanitizer compile spends most of its time on the headers and on generating their
# inline code, the same for every file of a target, so batches of a target's files compiled as one
# translation unit cost about half as much. On by default in the sanitizer build (scripts/test and
# CI), off elsewhere; -DPINGPONG_UNITY=ON/OFF chooses. The builds without it (build/rel,
# build/tsan, build/release) keep compiling each file alone, so a file that leans on another's
# includes or helpers still fails there. A "redefinition" error only in this build means two
# files of one batch define the same file-local name: rename one, or list it below.
option(PINGPONG_UNITY "Compile each target's sources in batches (unity build)" ${PINGPONG_SANITIZE})
if(NOT PINGPONG_UNITY)
    return()
endif()
set(CMAKE_UNITY_BUILD ON)
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
# Every batched file counts as included, so a file's own Impl holding its file-local types would
# read as a header's class doing so. The builds without batches keep the check.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# pingpong_compile_alone(<target> <sources...>): sources that cannot share a batch. A clash of
# file-local names (constants, helpers, fixtures) is better renamed than listed here: each file
# compiled alone pays for all its headers again.
function(pingpong_compile_alone target)
    if(TARGET ${target})
        set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
endfunction()
# Run at the end of the top folder, once every target exists.
macro(pingpong_unity_exclusions)
    # X11 declares a global Window, which the ui tests' using-declarations of plat::ui::Window
    # would meet in a shared batch.
    pingpong_compile_alone(ui_tests
        ${CMAKE_SOURCE_DIR}/tests/platform/ui/XEventPumpTest.cpp)
endmacro()
