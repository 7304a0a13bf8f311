#pragma once
// A whole test program runs in one PINGPONG_HOME. A fixture that reads stored files or preferences
// calls freshHome() first, so it finds them as a fresh process would: the application's folders
// empty and the shared preferences dropped (the next use reads the now missing file). Files that
// libraries keep in the home folder for themselves stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/Paths.h"
#include "platform/UserDefaults.h"

namespace testsupport {

inline void freshHome() {
    plat::UserDefaults::resetStandardUserDefaults();
    std::error_code ec;
    for (const std::string& folder : {plat::Paths::documents(), plat::Paths::caches(),
                                      plat::Paths::applicationSupport(), plat::Paths::preferences(),
                                      plat::Paths::keychain()})
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            std::filesystem::remove_all(entry.path(), ec);
}

// Registers freshHome() to run before every test of the program; for programs whose fixtures
// cannot tell where a test begins. Returns true, for use as a static initialiser.
inline bool freshHomeBeforeEachTest() {
    struct Listener : testing::EmptyTestEventListener {
        void OnTestStart(const testing::TestInfo&) override { freshHome(); }
    };
    testing::UnitTest::GetInstance()->listeners().Append(new Listener);
    return true;
}

} // namespace testsupport
