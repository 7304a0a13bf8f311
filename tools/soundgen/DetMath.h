#pragma once
// Elementary functions built from +, -, *, / and exact library steps only (floor, ldexp, frexp), so
// the generator's output does not depend on which code path the C library picks for this CPU.
// Accurate to a few units in the last place over the ranges a synthesizer uses.
namespace soundgen::dm {

constexpr double kPi = 3.14159265358979323846;

double sinCycles(double cycles); // sin(2 pi cycles)
double sin(double x);
double cos(double x);
double exp(double x);
double log(double x);              // x > 0
double pow(double base, double e); // base >= 0, e > 0 when base is 0
double tanh(double x);

} // namespace soundgen::dm
