#pragma once
// What the upload child and the test that kills it agree on.
namespace uploadchild {

inline constexpr const char* kApiKey = "UPLOADKILLKEY";
inline constexpr const char* kAcknowledgedLine = "ReduvoDataSenderIndex: block ";
inline constexpr const char* kAcknowledgedSuffix = " acknowledged";

} // namespace uploadchild
