#include "door/core/numbers.h"

#include <cmath>
#include <limits>

#include "pc/errors.h"
#include "pc/pc.h"

namespace door {

double leadingNumber(const std::string& s) { return pc::val(s); }

namespace {

// The nearest integer, ties to even, as the processor rounds. From `unit`
// (2 to the type's mantissa bits less one) on every value is whole; below it
// adding and taking away `unit` leaves the value rounded to a whole number.
// The sum is stored to drop any extra precision the processor keeps. Done
// here rather than with the maths library, which a node would otherwise map
// for these two calls alone.
template <typename F>
F nearestEven(F v) {
  F unit = 1;
  for (int i = 1; i < std::numeric_limits<F>::digits; ++i) unit *= 2;
  if (!(std::fabs(v) < unit)) return v;  // whole already, or not a number
  F big = std::copysign(unit, v);
  volatile F sum = v + big;
  return std::copysign(sum - big, v);
}

// v * 2^e, exact for the exponents a MBF double has.
long double timesPowerOfTwo(long double v, int e) {
  for (; e >= 32; e -= 32) v *= 4294967296.0L;
  for (; e <= -32; e += 32) v /= 4294967296.0L;
  return e >= 0 ? v * (long double)(uint64_t(1) << e) : v / (long double)(uint64_t(1) << -e);
}

}  // namespace

double roundHalfEven(double v) { return nearestEven(v); }

int16_t toInt16(double v) {
  double r = roundHalfEven(v);
  if (!(r >= -32768.0 && r <= 32767.0)) pc::fail(pc::err::kOverflow);
  return int16_t(r);
}

int32_t toInt32(double v) {
  double r = roundHalfEven(v);
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) pc::fail(pc::err::kOverflow);
  return int32_t(r);
}

int32_t toInt32(long double v) {
  long double r = nearestEven(v);
  if (!(r >= -2147483648.0L && r <= 2147483647.0L)) pc::fail(pc::err::kOverflow);
  return int32_t(r);
}

int16_t le16(const uint8_t* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }

long double mbfDouble(const uint8_t* p) {
  // Byte 7 is the exponent (bias 129 with the binary point before the
  // implied leading 1); bit 7 of byte 6 the sign; bytes 6..0 the mantissa.
  int exponent = p[7];
  if (exponent == 0) return 0.0L;
  bool negative = p[6] & 0x80;
  uint64_t mantissa = uint64_t((p[6] & 0x7F) | 0x80);
  for (int i = 5; i >= 0; --i) mantissa = (mantissa << 8) | p[i];
  // mantissa now holds 56 bits: 1.xxx scaled by 2^55
  long double v = timesPowerOfTwo((long double)mantissa, exponent - 129 - 55);
  return negative ? -v : v;
}

}  // namespace door
