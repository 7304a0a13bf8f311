#pragma once
// What the parts of RZTrack share (RZTrack*.cpp), and nothing outside them:
//   RZTrack.cpp          the shared tracker, its start, and the building of records from reports
//   RZTrackJournal.cpp   the open batch's journal, its sealing into a batch file, and the
//                        journals a killed process left behind
//   RZTrackBatches.cpp   the kept batch files: uploads, acknowledgements, back-off and the cap
//   RZTrackSession.cpp   sessions, and the application's activity
//   RZTrackReports.cpp   the typed reports, each one record
#include <cstdint>
#include <string>
#include <vector>

namespace ads::track {

// Whole seconds since 1970, 64-bit: 32-bit values end in 2038.
int64_t nowSeconds();
// Batch names begin with the second they opened in, then the process and a counter: numeric
// order is age order.
std::vector<int64_t> ageKey(const std::string& name);

} // namespace ads::track
