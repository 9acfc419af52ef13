// What may differ between the outputs of one run on two processors: glibc's
// float functions (tanhf) round differently on aarch64 for a few arguments,
// and a NaN made by arithmetic there has the other sign. Such an expected
// output is committed once per processor; a test checks that the two differ
// in these ways only, so no other difference can hide in the second file.
#pragma once

#include <string>

// Whether `a` and `b` are the same text but for the last printed digit of
// numbers with a fractional part ("1.2345" / "1.2346") and the sign of NaNs
// ("nan" / "-nan").
bool differs_only_in_last_digits_or_nan_signs(const std::string &a, const std::string &b);
