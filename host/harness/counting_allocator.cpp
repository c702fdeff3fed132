// The counting replacements of operator new and delete and of the C
// allocator. Without a sanitizer both hand on to glibc's own allocator
// through its __libc_ entry points, so nothing here allocates by itself and
// the counts see every allocation of the program, its libraries' included.
// Under a sanitizer operator new and delete hand on to its malloc and free.

#include "counting_allocator.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC reports a sanitizer build through these predefined macros, while Clang answers through
// __has_feature, so both ways are asked.
#define TONWICK_COUNTS_C_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define TONWICK_COUNTS_C_ALLOCATOR 0
#endif
#endif
#ifndef TONWICK_COUNTS_C_ALLOCATOR
// Reached when neither test found a sanitizer, which includes compilers that have no
// __has_feature.
#define TONWICK_COUNTS_C_ALLOCATOR 1
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

#if TONWICK_COUNTS_C_ALLOCATOR
extern "C" {
// glibc exports these entry points but declares them in no header. The replacements below must
// call them rather than malloc or free, which would lead back into the replacements without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}
#endif

namespace {

// Plain thread-locals of the executable need no allocation to reach.
thread_local bool counting_on = false;
// Each thread writes only its own pair, so plain integers do. An operator new goes through plain()
// or aligned() straight to the allocator below, past the malloc defined here, so it is never
// counted a second time as a malloc.
thread_local std::uint64_t new_count = 0;
thread_local std::uint64_t malloc_count = 0;

#if TONWICK_COUNTS_C_ALLOCATOR

// Atomic because a block may be freed by another thread than the one that took it. Relaxed order
// is enough, since the figure guards no other data. Its constant initialisation lets allocations
// made before main be counted.
std::atomic<std::int64_t> held{0};

// A failed allocation passes through as null and leaves every figure alone. Bytes are added
// whether or not the thread is counting, because a block taken before start() may be freed after
// it and the sum must still balance.
void* took(void* pointer, bool by_new) {
    if (pointer == nullptr) return nullptr;
    // The usable size may exceed the request: on 64-bit glibc malloc(1) adds 24. It is the one
    // size gave() can learn from a pointer, so both sides use it.
    held.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer)),
                   std::memory_order_relaxed);
    if (counting_on) ++(by_new ? new_count : malloc_count);
    return pointer;
}

void gave(void* pointer) {
    if (pointer == nullptr) return;
    // The size has to be read before the block is freed; afterwards the pointer may no longer be
    // asked about.
    held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)),
                   std::memory_order_relaxed);
    __libc_free(pointer);
}

void* plain(std::size_t size) {
    return __libc_malloc(size);
}

void* aligned(std::size_t alignment, std::size_t size) {
    return __libc_memalign(alignment, size);
}

#else // the sanitizer's allocator, with operator new counted

// In this branch the C replacements are compiled out, so only the operator new helpers come here
// and malloc_count stays 0.
void* took(void* pointer, bool by_new) {
    if (pointer != nullptr && counting_on && by_new) ++new_count;
    return pointer;
}

void gave(void* pointer) {
    std::free(pointer);
}

void* plain(std::size_t size) {
    return std::malloc(size);
}

void* aligned(std::size_t alignment, std::size_t size) {
    void* pointer = nullptr;
    // posix_memalign refuses alignments below the size of a pointer, so an alignment of 4 is
    // raised to 8 on a 64-bit machine.
    return posix_memalign(&pointer, std::max(alignment, sizeof(void*)), size) == 0 ? pointer
                                                                                   : nullptr;
}

#endif

void* new_or_null(std::size_t size) {
    // operator new must answer a non-null pointer even for size 0, so one byte is asked for.
    return took(plain(size == 0 ? 1 : size), true);
}

void* aligned_new_or_null(std::size_t size, std::align_val_t alignment) {
    return took(aligned(static_cast<std::size_t>(alignment), size == 0 ? 1 : size), true);
}

void* new_or_throw(std::size_t size) {
    if (void* p = new_or_null(size)) return p;
    throw std::bad_alloc();
}

void* aligned_new_or_throw(std::size_t size, std::align_val_t alignment) {
    if (void* p = aligned_new_or_null(size, alignment)) return p;
    throw std::bad_alloc();
}

} // namespace

namespace counting {
bool counts_c_allocator() {
    return TONWICK_COUNTS_C_ALLOCATOR;
}
// Calls do not nest on a thread: an inner start() zeroes what the outer one had counted, and its
// stop() switches counting off for both.
void start() {
    new_count = 0;
    malloc_count = 0;
    counting_on = true;
}
Counts stop() {
    counting_on = false;
    return Counts{new_count, malloc_count};
}
std::int64_t bytes_held() {
#if TONWICK_COUNTS_C_ALLOCATOR
    return held.load(std::memory_order_relaxed);
#else
    return 0;
#endif
}
} // namespace counting

#if TONWICK_COUNTS_C_ALLOCATOR

// ---- The C allocator ----------------------------------------------------------

extern "C" {

void* malloc(std::size_t size) {
    return took(__libc_malloc(size), false);
}

// glibc checks the product of count and size for overflow and answers null, which took() hands on
// uncounted.
void* calloc(std::size_t count, std::size_t size) {
    return took(__libc_calloc(count, size), false);
}

void* realloc(void* pointer, std::size_t size) {
    if (pointer == nullptr) return malloc(size);
    // Size 0 frees the block and answers null, so it lowers the bytes held and counts no
    // allocation.
    if (size == 0) {
        gave(pointer);
        return nullptr;
    }
    // Read before the call, since the old block may be gone once __libc_realloc returns.
    const auto before = static_cast<std::int64_t>(malloc_usable_size(pointer));
    void* moved = __libc_realloc(pointer, size);
    if (moved == nullptr) return nullptr; // the old block stays as it was
    // Taken off only after success, with took() adding the new size: growing from 24 usable bytes
    // to 40 changes the total by 16. A resize counts as one malloc even when the block stays where
    // it was.
    held.fetch_sub(before, std::memory_order_relaxed);
    return took(moved, false);
}

void free(void* pointer) {
    gave(pointer);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return took(aligned(alignment, size == 0 ? 1 : size), false);
}

void* memalign(std::size_t alignment, std::size_t size) {
    return took(aligned(alignment, size == 0 ? 1 : size), false);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    // A power of two shares no bit with the number below it: 32 & 31 is 0 and passes, 24 & 23 is
    // 16 and is refused. Alignment 0 falls to the first test. Failures are returned as codes and
    // leave *out untouched.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = took(aligned(alignment, size == 0 ? 1 : size), false);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"

#endif

// ---- operator new and delete, every form ----------------------------------------

void* operator new(std::size_t size) {
    return new_or_throw(size);
}
void* operator new[](std::size_t size) {
    return new_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return new_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return new_or_null(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return aligned_new_or_null(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return aligned_new_or_null(size, alignment);
}

// The forms below ignore the size and alignment they are given, because gave() needs the pointer
// alone, whichever form of new made it. Deleting null does nothing.
void operator delete(void* pointer) noexcept {
    gave(pointer);
}
void operator delete[](void* pointer) noexcept {
    gave(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    gave(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    gave(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
    gave(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
    gave(pointer);
}
void operator delete(void* pointer, std::align_val_t) noexcept {
    gave(pointer);
}
void operator delete[](void* pointer, std::align_val_t) noexcept {
    gave(pointer);
}
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept {
    gave(pointer);
}
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept {
    gave(pointer);
}
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
    gave(pointer);
}
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
    gave(pointer);
}
