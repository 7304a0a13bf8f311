# The native interstitial and video ad: its own program, with the clips made at build time;
# headless GL, no display needed.
file(GLOB ADS_NATIVE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/Native*Test.cpp)
if(ADS_NATIVE_TEST_SOURCES AND TARGET ads_view AND TARGET test_clips)
    pingpong_add_tests(ads_native_tests ${ADS_NATIVE_TEST_SOURCES} LIBS ads_view)
    target_include_directories(ads_native_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
    target_compile_definitions(ads_native_tests PRIVATE PINGPONG_TEST_CLIPS="${CMAKE_BINARY_DIR}/clips")
    add_dependencies(ads_native_tests test_clips)
endif()
