#include "platform/SharedLibrary.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"

namespace {

TEST(SharedLibraryTest, FindsAFunctionOfTheLibraryAtItsFirstUse) {
    plat::SharedLibrary zlib("libz.so.1", "compression");
    auto* version = zlib.function<decltype(zlibVersion)>("zlibVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_TRUE(zlib.available());
    EXPECT_EQ(std::string(version()), zlibVersion());
    EXPECT_EQ(zlib.symbol("no_such_function_in_zlib"), nullptr);
}

TEST(SharedLibraryTest, AMissingLibraryGivesNoFunctionsAndOneLogLine) {
    plat::LogCapture log;
    plat::SharedLibrary missing("libpingpong-missing.so.9", "the missing feature");
    EXPECT_EQ(log.text(), ""); // nothing is opened before the first use
    EXPECT_FALSE(missing.available());
    EXPECT_EQ(missing.symbol("anything"), nullptr);
    EXPECT_EQ(missing.function<int()>("anything"), nullptr);
    const std::string text = log.text();
    EXPECT_NE(text.find("the missing feature: cannot load libpingpong-missing.so.9"), std::string::npos)
        << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line, however often asked: " << text;
}

TEST(SharedLibraryTest, ThreadsAskingAtOnceGetTheSameFunction) {
    plat::SharedLibrary zlib("libz.so.1", "compression");
    std::vector<void*> found(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < found.size(); ++i)
        threads.emplace_back([&, i] { found[i] = zlib.symbol("crc32"); });
    for (std::thread& t : threads)
        t.join();
    ASSERT_NE(found[0], nullptr);
    for (void* f : found)
        EXPECT_EQ(f, found[0]);
}

} // namespace
