// Numbers taken from the board's files: decimal text, rounding half to even,
// fixed-width fields, little-endian integers and the Microsoft Binary Format.
#pragma once
#include <cstdint>
#include <string>

namespace door {

// The value of the decimal number with which a text begins (blanks skipped;
// none gives 0).
double leadingNumber(const std::string& text);
// Rounded to the nearest integer, halves to the even neighbour; a value
// outside the field's range is a run-time failure (overflow).
int16_t toInt16(double value);
int32_t toInt32(double value);
int32_t toInt32(long double value);
double roundHalfEven(double value);
// Little-endian signed 16-bit integer at p.
int16_t le16(const uint8_t* p);
// An 8-byte real in the older Microsoft Binary Format, exactly.
long double mbfDouble(const uint8_t* p);

}  // namespace door
