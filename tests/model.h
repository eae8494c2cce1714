// The plain digit-by-digit algorithms, kept as the oracle for the fast code.
// Each works directly on the digits, one byte or character at a time, with
// its carries exactly as written; all are quadratic, and deliberately so
// obvious that they can be checked by reading.

#ifndef ZOLT_TESTS_MODEL_H
#define ZOLT_TESTS_MODEL_H

#include <string_view>

#include "byte_number.h"

namespace model {

void decimal_to_number(std::string_view text, ByteNumber& out);
void number_to_decimal(const ByteNumber& number, DecimalText& out);
void number_add(ByteNumber& a, const ByteNumber& b);
bool number_subtract(ByteNumber& a, const ByteNumber& b);

}  // namespace model

#endif  // ZOLT_TESTS_MODEL_H
