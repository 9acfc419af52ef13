/*
 * Walks both texts with one index each, stepping over equal characters, a minus sign before "nan"
 * on one side, or a pair of final fraction digits, and fails at the first other difference. The
 * indexes drift apart because "-nan" is one character longer than "nan".
 */
#include "platform_output.h"

#include <cctype>

bool differs_only_in_last_digits_or_nan_signs(const std::string &a, const std::string &b) {
    const auto digit = [](const std::string &s, size_t k) {
        return k < s.size() && std::isdigit((unsigned char)s[k]) != 0;
    };
    // A digit at `k` ends the fractional part of a number.
    const auto last_fraction_digit = [&](const std::string &s, size_t k) {
        if (!digit(s, k) || digit(s, k + 1)) return false;
        size_t m = k;
        while (m > 0 && digit(s, m - 1)) m--;
        // For ".5" m is 1, so m - 2 wraps to a huge index, which the bounds check in digit() turns
        // into false.
        return m > 0 && s[m - 1] == '.' && digit(s, m - 2);
    };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) {
            i++;
            j++;
        } else if (a.compare(i, 4, "-nan") == 0 && b.compare(j, 3, "nan") == 0) {
            i += 4;
            j += 3;
        } else if (a.compare(i, 3, "nan") == 0 && b.compare(j, 4, "-nan") == 0) {
            i += 3;
            j += 4;
        } else if (last_fraction_digit(a, i) && last_fraction_digit(b, j)) {
            i++;
            j++;
        } else {
            return false;
        }
    }
    return i == a.size() && j == b.size();
}
