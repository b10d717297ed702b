#include "door/numbers.h"

#include <cfenv>
#include <cmath>

#include "pc/errors.h"
#include "pc/pc.h"

namespace door {

double leadingNumber(const std::string& s) { return pc::val(s); }

double roundHalfEven(double v) {
  // nearbyint rounds in the current mode, which is round-to-nearest-even.
  return std::nearbyint(v);
}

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
  long double r = std::nearbyintl(v);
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
  long double v = std::ldexp((long double)mantissa, exponent - 129 - 55);
  return negative ? -v : v;
}

}  // namespace door
