// Makes a chosen malloc, calloc or realloc fail. The library is a shared object, so these
// definitions in the test executable take the place of the C library's for every call in the
// process; while nothing is armed they hand each call to the real allocator. Include it in one
// source file per executable.
#pragma once

#include <cerrno>
#include <cstddef>

extern "C" {
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the allocator is the sanitizer's; these are its entries behind malloc.
void *__interceptor_malloc(size_t size);
void *__interceptor_calloc(size_t n, size_t size);
void *__interceptor_realloc(void *p, size_t size);
#define VEXA_TEST_REAL_MALLOC __interceptor_malloc
#define VEXA_TEST_REAL_CALLOC __interceptor_calloc
#define VEXA_TEST_REAL_REALLOC __interceptor_realloc
#else
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
#define VEXA_TEST_REAL_MALLOC __libc_malloc
#define VEXA_TEST_REAL_CALLOC __libc_calloc
#define VEXA_TEST_REAL_REALLOC __libc_realloc
#endif
}

namespace vexa_test {

// Plain words and atomic built-ins: under AddressSanitizer the loader calls malloc before the
// sanitizer's shadow memory exists, so nothing on this path may be instrumented.
struct AllocFault {
    int pass = -1;  // calls still to let through before the failing one; -1: disarmed
    size_t lastSize = 0;
};

inline AllocFault gMallocFault;
inline AllocFault gCallocFault;  // lastSize: the element size
inline AllocFault gReallocFault;

__attribute__((no_sanitize("address"))) inline bool FailThisCall(AllocFault &fault, size_t size) {
    __atomic_store_n(&fault.lastSize, size, __ATOMIC_RELAXED);
    int n = __atomic_load_n(&fault.pass, __ATOMIC_RELAXED);
    while (n >= 0 && !__atomic_compare_exchange_n(&fault.pass, &n, n - 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return 0 == n;
}

// Fails the one call that comes after `pass` more successful ones; disarmed when the scope ends.
class FailAlloc {
public:
    explicit FailAlloc(AllocFault &fault, int pass = 0) : fault_(fault) {
        __atomic_store_n(&fault_.pass, pass, __ATOMIC_RELAXED);
    }
    ~FailAlloc() { __atomic_store_n(&fault_.pass, -1, __ATOMIC_RELAXED); }
    FailAlloc(const FailAlloc &) = delete;
    FailAlloc &operator=(const FailAlloc &) = delete;

private:
    AllocFault &fault_;
};

}  // namespace vexa_test

extern "C" __attribute__((no_sanitize("address"))) void *malloc(size_t size) noexcept {
    if (vexa_test::FailThisCall(vexa_test::gMallocFault, size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return VEXA_TEST_REAL_MALLOC(size);
}

extern "C" __attribute__((no_sanitize("address"))) void *calloc(size_t n, size_t size) noexcept {
    if (vexa_test::FailThisCall(vexa_test::gCallocFault, size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return VEXA_TEST_REAL_CALLOC(n, size);
}

extern "C" __attribute__((no_sanitize("address"))) void *realloc(void *p, size_t size) noexcept {
    if (vexa_test::FailThisCall(vexa_test::gReallocFault, size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return VEXA_TEST_REAL_REALLOC(p, size);
}
