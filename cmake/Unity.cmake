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

# pingpong_compile_alone(<target> <sources...>): sources whose file-local names (constants,
# helpers, fixtures) are also defined in a file that would share their batch. They compile alone
# until one of the two is renamed.
function(pingpong_compile_alone target)
    if(TARGET ${target})
        set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
endfunction()
# Run at the end of the top folder, once every target exists.
macro(pingpong_unity_exclusions)
    pingpong_compile_alone(ads_client
        ${CMAKE_SOURCE_DIR}/src/ads/client/RZMoreApps.cpp
        ${CMAKE_SOURCE_DIR}/src/ads/client/RZRewarded.cpp
        ${CMAKE_SOURCE_DIR}/src/ads/client/RZTrack.cpp
        ${CMAKE_SOURCE_DIR}/src/ads/client/Roriziviva.cpp)
    pingpong_compile_alone(ads_client_tests
        ${CMAKE_SOURCE_DIR}/tests/ads/client/AppCallTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/ads/client/ClickTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/ads/client/ImpressionTest.cpp)
    pingpong_compile_alone(ads_net
        ${CMAKE_SOURCE_DIR}/src/ads/net/RZPersistenceStore.cpp)
    pingpong_compile_alone(ads_tests
        ${CMAKE_SOURCE_DIR}/tests/ads/view/RZNativeMoreAppsViewTest.cpp)
    pingpong_compile_alone(ads_view
        ${CMAKE_SOURCE_DIR}/src/ads/view/RZTemplateSource.cpp)
    pingpong_compile_alone(analytics
        ${CMAKE_SOURCE_DIR}/src/analytics/ReduvoGlobalPersistentManager.cpp
        ${CMAKE_SOURCE_DIR}/src/analytics/ReduvoGlobalVariableStorage.cpp
        ${CMAKE_SOURCE_DIR}/src/analytics/ReduvoHeartBeater.cpp
        ${CMAKE_SOURCE_DIR}/src/analytics/ReduvoPulseCallbackAttemptInfo.cpp
        ${CMAKE_SOURCE_DIR}/src/analytics/ReduvoPulseCallbackReportManager.cpp
        ${CMAKE_SOURCE_DIR}/src/analytics/ReduvoPulseEventController.cpp
        ${CMAKE_SOURCE_DIR}/src/analytics/ReduvoPulseResponse.cpp
        ${CMAKE_SOURCE_DIR}/src/analytics/ReduvoPulseSettings.cpp)
    pingpong_compile_alone(analytics_tests
        ${CMAKE_SOURCE_DIR}/tests/analytics/PulseCallbackTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/analytics/PulseRecordsTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/analytics/ReduvoDataSenderTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/analytics/ReduvoErrorTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/analytics/ReduvoEventTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/analytics/ReduvoFacadeCallsTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/analytics/ReduvoFacadeTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/analytics/ReduvoGlobalVariableStorageTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/analytics/ReduvoPageViewTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/analytics/ReduvoiOSUtilTest.cpp)
    pingpong_compile_alone(app_tests
        ${CMAKE_SOURCE_DIR}/tests/app/AnalyticsUploadSessionTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/app/LadderSessionTest.cpp)
    pingpong_compile_alone(artgen
        ${CMAKE_SOURCE_DIR}/tools/artgen/Balls.cpp
        ${CMAKE_SOURCE_DIR}/tools/artgen/StoreArt.cpp)
    pingpong_compile_alone(audio
        ${CMAKE_SOURCE_DIR}/src/audio/ALChannelSource.cpp
        ${CMAKE_SOURCE_DIR}/src/audio/ALContext.cpp
        ${CMAKE_SOURCE_DIR}/src/audio/ALSource.cpp
        ${CMAKE_SOURCE_DIR}/src/audio/SNDAudioTracks.cpp)
    pingpong_compile_alone(audio_tests
        ${CMAKE_SOURCE_DIR}/tests/audio/ALChannelSourceTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/audio/ALSoundSourcePoolTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/audio/ALSourceTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/audio/ALWrapperTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/audio/AudioTreeTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/audio/DeviceIdlerTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/audio/LockOrderTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/audio/OpenALManagerTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/audio/SNDAudioFileTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/audio/SNDAudioSessionTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/audio/SNDAudioTrackTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/audio/SNDSimpleAudioTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/audio/SNDSuspendHandlerTest.cpp)
    pingpong_compile_alone(crash
        ${CMAKE_SOURCE_DIR}/src/crash/CompactUnwind.cpp
        ${CMAKE_SOURCE_DIR}/src/crash/ObjcMetadata.cpp
        ${CMAKE_SOURCE_DIR}/src/crash/ReduvoCrashReporter.cpp
        ${CMAKE_SOURCE_DIR}/src/crash/ReduvoCrashSignalHandler.cpp)
    pingpong_compile_alone(crash_tests
        ${CMAKE_SOURCE_DIR}/tests/crash/CrashHandlerTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/crash/ObjcMetadataTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/crash/ReduvoCrashReportTextFormatterTest.cpp)
    pingpong_compile_alone(menus
        ${CMAKE_SOURCE_DIR}/src/menus/GKManager.cpp
        ${CMAKE_SOURCE_DIR}/src/menus/MenuLadder.cpp
        ${CMAKE_SOURCE_DIR}/src/menus/MenuRecords.cpp
        ${CMAKE_SOURCE_DIR}/src/menus/MenuSelection.cpp
        ${CMAKE_SOURCE_DIR}/src/menus/MenuUnlocks.cpp
        ${CMAKE_SOURCE_DIR}/src/menus/MenuUpgrades.cpp
        ${CMAKE_SOURCE_DIR}/src/menus/MenuViewController.cpp)
    pingpong_compile_alone(menus_tests
        ${CMAKE_SOURCE_DIR}/tests/menus/GKManagerTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/menus/MenuGameOverTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/menus/MenuRecordsTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/menus/MenuSelectionTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/menus/MenuSoundTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/menus/MenuViewControllerTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/menus/MoreGamesTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/menus/SiblingGameTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/menus/UpgradesTest.cpp)
    pingpong_compile_alone(platform_audio
        ${CMAKE_SOURCE_DIR}/src/platform/audio/AudioSession.cpp)
    pingpong_compile_alone(platform_tests
        ${CMAKE_SOURCE_DIR}/tests/platform/GameServiceTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/platform/PathsTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/platform/PlistTest.cpp)
    pingpong_compile_alone(soundgen
        ${CMAKE_SOURCE_DIR}/tools/soundgen/Music.cpp)
    pingpong_compile_alone(ui_tests
        ${CMAKE_SOURCE_DIR}/tests/platform/ui/StoreProductViewControllerTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/platform/ui/ViewAnimationTest.cpp)
endmacro()
