/*
 * Computes elementary functions by reducing the argument to a small range, summing a fixed number
 * of series terms there and undoing the reduction. sin and cos both go through sinCycles, tanh
 * through exp, and pow through log and then exp, so a change to one of these shows in its callers.
 */
#include "DetMath.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace soundgen::dm {
namespace {

// ln 2 in two parts: the high part ends in zero bits, so k * kLn2Hi in exp() is exact and the low
// part restores the rest.
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kLn2 = 0.69314718055994530942;

// 1/n, folded by the compiler: a multiply per term instead of a divide.
constexpr double kInv[] = {0,        1.0 / 1,  1.0 / 2,  1.0 / 3,  1.0 / 4,  1.0 / 5,  1.0 / 6,
                           1.0 / 7,  1.0 / 8,  1.0 / 9,  1.0 / 10, 1.0 / 11, 1.0 / 12, 1.0 / 13,
                           1.0 / 14, 1.0 / 15, 1.0 / 16, 1.0 / 17, 1.0 / 18, 1.0 / 19, 1.0 / 20,
                           1.0 / 21, 1.0 / 22, 1.0 / 23, 1.0 / 24, 1.0 / 25, 1.0 / 26, 1.0 / 27};

// Taylor series on |r| <= pi/4, where 17 terms are below the double's precision.
double sinPoly(double r) {
    const double r2 = r * r;
    double term = r, sum = r;
    for (int k = 1; k <= 9; ++k) {
        // k = 1 turns r into -r^3/6; k = 9 reaches r^19/19!.
        term *= -r2 * kInv[2 * k] * kInv[2 * k + 1];
        sum += term;
    }
    return sum;
}

double cosPoly(double r) {
    const double r2 = r * r;
    double term = 1, sum = 1;
    for (int k = 1; k <= 9; ++k) {
        term *= -r2 * kInv[2 * k - 1] * kInv[2 * k];
        sum += term;
    }
    return sum;
}

} // namespace

double sinCycles(double cycles) {
    const double c = cycles - std::floor(cycles); // [0, 1)
    const double q = c * 4;                       // quarter turns
    const double k = std::floor(q + 0.5);         // nearest quadrant
    const double r = (q - k) * (kPi / 2);         // [-pi/4, pi/4]
    // For 0.3 cycles q is 1.2, k is 1 and r is 0.314, giving cos(0.314) = 0.951. From 0.875 cycles
    // on k is 4, which the mask folds back to quadrant 0 with r negative or zero.
    switch (static_cast<int>(k) & 3) {
    case 0:
        return sinPoly(r);
    case 1:
        return cosPoly(r);
    case 2:
        return -sinPoly(r);
    default:
        return -cosPoly(r);
    }
}

double sin(double x) {
    return sinCycles(x / (2 * kPi));
}

double cos(double x) {
    return sinCycles(x / (2 * kPi) + 0.25);
}

double exp(double x) {
    if (x < -745)
        return 0.0;
    // Up to this limit k is at most 1023, the largest exponent the bit pattern below can hold for
    // a finite number.
    if (x > 709)
        return HUGE_VAL;
    const double k = std::floor(x / kLn2 + 0.5);
    const double r = (x - k * kLn2Hi) - k * kLn2Lo; // |r| <= ln2 / 2
    double term = 1, sum = 1;
    for (int n = 1; n <= 13; ++n) {
        term *= r * kInv[n];
        sum += term;
    }
    // Scale by 2^k exactly; results below the normal range are rare enough for ldexp.
    const int ik = static_cast<int>(k);
    if (ik < -1020)
        return std::ldexp(sum, ik);
    return sum * std::bit_cast<double>(static_cast<uint64_t>(ik + 1023) << 52);
}

double log(double x) {
    int e = 0;
    double m = std::frexp(x, &e); // [0.5, 1)
    // Centres m around 1 to keep f small: 5 splits into 0.625 and e = 3, which becomes 1.25 and e
    // = 2, so f is 0.111.
    if (m < 0.70710678118654752440) {
        m *= 2;
        --e;
    }
    // log(m) = 2 atanh(f) with |f| <= 0.172
    const double f = (m - 1) / (m + 1);
    const double f2 = f * f;
    double power = f, sum = 0;
    // Odd powers only, up to 27, the last index of kInv.
    for (int n = 1; n <= 27; n += 2) {
        sum += power * kInv[n];
        power *= f2;
    }
    return e * kLn2 + 2 * sum;
}

// A zero base gives 0 for any exponent, 0 included, and never reaches log().
double pow(double base, double e) {
    return base == 0.0 ? 0.0 : exp(e * log(base));
}

// Past 20 the result rounds to 1 anyway, and the early return keeps exp(2 * x) from overflowing
// into infinity over infinity.
double tanh(double x) {
    if (x > 20)
        return 1.0;
    if (x < -20)
        return -1.0;
    const double e2 = exp(2 * x);
    return (e2 - 1) / (e2 + 1);
}

} // namespace soundgen::dm
