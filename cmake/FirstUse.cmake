# Libraries opened at their first use (plat::SharedLibrary) rather than linked: the program
# compiles against their headers but never names them to the linker, so a start that does not
# reach them neither maps nor relocates them.
#
# pingpong_first_use(<target> <PREFIX> <library> <pkg-config module>...): <target> gets the
# modules' include folders and flags, and the definition <PREFIX>_SONAME, the runtime name of
# lib<library> (what plat::SharedLibrary opens), read from the library pkg-config points to.
function(pingpong_first_use target prefix library)
    pkg_check_modules(${prefix} REQUIRED ${ARGN})
    find_library(lib NAMES ${library} HINTS ${${prefix}_LIBRARY_DIRS} NO_CACHE REQUIRED)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${lib} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
    string(REGEX MATCH "SONAME +([^ \n]+)" found "${dump}")
    if(failed OR NOT found)
        message(FATAL_ERROR "no runtime name (SONAME) in ${lib}")
    endif()
    target_include_directories(${target} SYSTEM PRIVATE ${${prefix}_INCLUDE_DIRS})
    target_compile_options(${target} PRIVATE ${${prefix}_CFLAGS_OTHER})
    target_compile_definitions(${target} PRIVATE ${prefix}_SONAME="${CMAKE_MATCH_1}")
endfunction()
