// Defines UNDER_ASAN when AddressSanitizer is compiled in (Clang or GCC).
// Tests that cap the address space skip themselves then: ASan reserves far
// more address space than such caps allow.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#endif
