// The fields of a line of a price file: split as strtok(..., ",") splits
// them, and their numbers converted exactly as strtof or strtod converts
// them, but about four times faster for the plain decimals the files hold.
#pragma once

#include <charconv>
#include <cstdlib>
#include <system_error>

// The next field as strtok(..., ",") would give it: a run of commas is
// skipped, the field ends at the next comma (overwritten with a NUL) or at
// the line's NUL, and `*p` moves past it. No field left gives nullptr.
inline char *next_field(char **p, char **field_end) {
    char *s = *p;
    while (*s == ',') s++;
    if (*s == '\0') return nullptr;
    char *start = s;
    while (*s != ',' && *s != '\0') s++;
    *field_end = s;
    if (*s == ',') *s++ = '\0';
    *p = s;
    return start;
}

namespace decimal_detail {
inline float strto(const char *s, char **end, float) { return strtof(s, end); }
inline double strto(const char *s, char **end, double) { return strtod(s, end); }
}  // namespace decimal_detail

// Converts the number at the start of `field` exactly as strtof(field, end)
// (T = float) or strtod(field, end) (T = double) does: the same value, bit
// for bit, the same end, and no conversion (*end == field) wherever they
// make none. `field_end` is the field's end, a NUL or a comma, at or after
// the place where the conversion stops.
//
// from_chars takes the plain decimals: an optional '-', then a digit or a
// point. It knows no '+', no leading white space and no hex, and for "inf"
// and "nan" the C library's own rules (and its spellings) stay in force, so
// everything else goes to strtof or strtod. So does a decimal that they
// would read on as hex ("0x1p3": from_chars stops at the 'x') and one out
// of range, where from_chars gives no value and the C library its infinity,
// zero or subnormal. Both round correctly to nearest, so a field taken by
// from_chars gets the C library's bits and its end.
template <class T>
T decimal_field(const char *field, const char *field_end, char **end) {
    const char *digits = field[0] == '-' ? field + 1 : field;
    if ((*digits >= '0' && *digits <= '9') || *digits == '.') {
        T value;
        const std::from_chars_result got = std::from_chars(field, field_end, value);
        if (got.ec == std::errc() && *got.ptr != 'x' && *got.ptr != 'X') {
            *end = const_cast<char *>(got.ptr);
            return value;
        }
    }
    return decimal_detail::strto(field, end, T{});
}
