// The bits of a float or a double, for tests that hold two computations to
// the same result bit for bit (0 and -0 told apart, every NaN by its bits).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace testsupport {

template <class T>
using BitsOf = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

template <class T>
BitsOf<T> bits_of(T x) {
    static_assert(std::is_floating_point_v<T> && sizeof(T) == sizeof(BitsOf<T>));
    BitsOf<T> u;
    memcpy(&u, &x, sizeof u);
    return u;
}

}  // namespace testsupport
