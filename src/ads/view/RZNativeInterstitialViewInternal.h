#pragma once
// What the parts of RZNativeInterstitialView share (RZNativeInterstitialView*.cpp), and nothing
// outside them: reading the ad's response values and running one view animation.
#include <functional>
#include <string>

#include "platform/Value.h"

namespace ads::native {

// Runs `changes` as one view animation; `done(finished)` runs when it stops.
void animate(double duration, const std::function<void()>& changes, std::function<void(bool)> done = nullptr);
// A response flag: true, a non-zero number, or "true", "1", "YES".
bool isTrue(const plat::Value& v);
std::string text(const plat::Value& v);                              // "" unless a string
const plat::Value& member(const plat::Value& dict, const char* key); // null when absent
bool has(const plat::Value& dict, const char* key);                  // present and not null
// A finite double of a response value; `fallback` for anything else.
double number(const plat::Value& v, double fallback = 0);
// Whole numbers for tracking and coordinates: never NaN or infinity into a report.
double finite(double v);

} // namespace ads::native
