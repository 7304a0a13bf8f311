#pragma once
// Avro bytes judged by python's own Avro reader (Debian's python3-avro), not by our idea of the
// encoding: tests/analytics/avro_read.py decodes each (schema, bytes) pair.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "AnalyticsTestSupport.h"
#include "platform/Value.h"

namespace analytics::test {

// Runs python's Avro reader over every (schema, bytes) pair at once.
inline std::vector<plat::Value> decodeWithPython(const std::vector<std::pair<std::string, std::string>>& encoded) {
    plat::Value cases = plat::Value::array();
    for (const auto& [schema, bytes] : encoded) {
        std::string hex = hexText(bytes);
        std::erase(hex, ' ');
        cases.push_back({{"schema", plat::Value::parse(schema)}, {"hex", hex}});
    }
    const auto path =
        std::filesystem::temp_directory_path() / ("avro-cases-" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << cases.dump();
    const std::string command =
        std::string(ANALYTICS_PYTHON) + " " + ANALYTICS_AVRO_READER + " " + path.string();
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> chunk{};
        size_t n = 0;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
            out.append(chunk.data(), n);
        }
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    const plat::Value results = plat::Value::parse(out, nullptr, false);
    if (!results.is_array()) {
        ADD_FAILURE() << "python's Avro reader printed: " << out;
        return {};
    }
    return std::vector<plat::Value>(results.begin(), results.end());
}

} // namespace analytics::test
