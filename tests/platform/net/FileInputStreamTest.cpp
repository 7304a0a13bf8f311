// A file sent as a request's body is read through a stream: only a regular file is read, and
// whatever else stands at the path fails the stream at once instead of holding the transfer (a
// FIFO waits for a writer, a device never ends).
#include "platform/net/InputStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/Paths.h"
#include "support/OddThings.h"

namespace {

using plat::net::FileInputStream;

constexpr double kBound = 5; // seconds; a stream that waits on a FIFO never ends on its own

TEST(FileInputStreamTest, OnlyARegularFileIsStreamedAndAnythingElseFailsWithoutWaiting) {
    const std::string path = plat::Paths::tmp() + "/body";
    ASSERT_TRUE(plat::Paths::writeFileAtomically(path, "body bytes"));
    {
        FileInputStream stream(path);
        uint8_t buffer[64];
        std::string read;
        stream.open();
        for (long n; stream.hasBytesAvailable() && (n = stream.read(buffer, sizeof buffer)) > 0;)
            read.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        EXPECT_EQ(read, "body bytes");
        EXPECT_FALSE(stream.streamError());
        EXPECT_EQ(stream.length(), 10);
    }
    for (const auto& thing : testsupport::oddThings()) {
        SCOPED_TRACE(thing.name);
        thing.put(path);
        FileInputStream stream(path);
        long n = 0;
        EXPECT_TRUE(testsupport::endsWithin(kBound, path, [&] {
            stream.open();
            uint8_t buffer[64];
            n = stream.read(buffer, sizeof buffer);
        }));
        EXPECT_EQ(n, -1);
        EXPECT_FALSE(stream.hasBytesAvailable());
        ASSERT_TRUE(stream.streamError());
        EXPECT_NE(stream.streamError()->localizedDescription().find(path), std::string::npos)
            << stream.streamError()->localizedDescription();
    }
}

} // namespace
