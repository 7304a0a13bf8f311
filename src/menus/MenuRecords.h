#pragma once
// The layout of the "Countries" record and its one reader, shared by the code that saves the
// records and the boards that show them. Every value is stored as an unsigned 32-bit number and
// read back as a signed one; sums are taken wide and wrapped explicitly.
#include <array>
#include <cstdint>

#include "platform/ValueFwd.h"

namespace menus::records {

inline constexpr const char* kCountriesKey = "Countries";
inline constexpr int kCountryRows = 41;

// The 37 keys of a row, in the order they are written.
inline constexpr std::array<const char*, 37> kRowKeys = {
    "countryIndex", "isLocked",    "star0win",  "star1win",  "star2win",  "star3win", "star4win",
    "star0loss",    "star1loss",   "star2loss", "star3loss", "star4loss", "star0PF",  "star1PF",
    "star2PF",      "star3PF",     "star4PF",   "star0PA",   "star1PA",   "star2PA",  "star3PA",
    "star4PA",      "careerScore", "tournwin",  "r1win",     "r2win",     "r3win",    "r1loss",
    "r2loss",       "r3loss",      "r1PF",      "r2PF",      "r3PF",      "r1PA",     "r2PA",
    "r3PA",         "tournScore"};
// Where each group of keys starts: five star slots, three rounds.
inline constexpr int kIsLocked = 1, kStarWin = 2, kStarLoss = 7, kStarPF = 12, kStarPA = 17,
                     kCareerScore = 22, kTournWin = 23, kRoundWin = 24, kRoundLoss = 27, kRoundPF = 30,
                     kRoundPA = 33, kTournScore = 36;

using Row = std::array<int32_t, 37>;

inline int32_t wrap32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
// A stored number as the signed 32-bit value it stands for; anything else reads as 0.
int32_t readInt32(const plat::Value& v);
// "Countries" as stored (an empty array when absent or not an array).
plat::Value storedCountries();
// Row `index` of `rows`; missing keys, a missing row or one that is not a dictionary read as 0.
Row rowFrom(const plat::Value& rows, int index);
// The sum of `count` values of a row from `first`, wrapped to 32 bits.
int32_t sumOf(const Row& row, int first, int count);

} // namespace menus::records
