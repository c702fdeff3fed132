// The counting replacements of operator new and of the C allocator. Both hand
// on to glibc's own allocator through its __libc_ entry points, so nothing
// here allocates by itself and the counts see every allocation of the
// program, its libraries' included.

#include "counting_allocator.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros and Clang answers through __has_feature, hence
// the two tests. The second is nested because a compiler without __has_feature could not parse the
// call.
#define TONWICK_COUNTING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define TONWICK_COUNTING 0
#endif
#endif
#ifndef TONWICK_COUNTING
#define TONWICK_COUNTING 1
#endif

#if TONWICK_COUNTING

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// Plain thread-locals of the executable need no allocation to reach.
thread_local bool counting_on = false;
// The two counts and the switch belong to one thread, so other threads never disturb a
// measurement. The byte total is shared and atomic, because a block may be freed by a different
// thread than the one that allocated it.
thread_local std::uint64_t new_count = 0;
thread_local std::uint64_t malloc_count = 0;
std::atomic<std::int64_t> held{0};

// Adds the block's usable size, not the size asked for, because gave() can read that same figure
// back from the pointer alone. A 1-byte request that glibc rounds to 24 usable bytes adds 24 here
// and takes off 24 later. A failed allocation passes through uncounted.
void* took(void* pointer, bool by_new) {
    if (pointer == nullptr) return nullptr;
    held.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer)),
                   std::memory_order_relaxed);
    if (counting_on) ++(by_new ? new_count : malloc_count);
    return pointer;
}

void gave(void* pointer) {
    if (pointer == nullptr) return;
    // The size has to be read before the block is freed; afterwards the pointer may no longer be
    // inspected.
    held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)),
                   std::memory_order_relaxed);
    __libc_free(pointer);
}

void* aligned(std::size_t alignment, std::size_t size, bool by_new) {
    return took(__libc_memalign(alignment, size == 0 ? 1 : size), by_new);
}

// Goes straight to __libc_malloc, not through malloc below, so one new raises new_count only. Zero
// bytes become one because operator new must return a non-null pointer on success.
void* new_or_throw(std::size_t size) {
    if (void* p = took(__libc_malloc(size == 0 ? 1 : size), true)) return p;
    throw std::bad_alloc();
}

void* aligned_new_or_throw(std::size_t size, std::align_val_t alignment) {
    if (void* p = aligned(static_cast<std::size_t>(alignment), size, true)) return p;
    throw std::bad_alloc();
}

} // namespace

namespace counting {
bool available() {
    return true;
}
// Affects the calling thread only, so stop() must run on the same thread. The byte total keeps
// running and is not reset.
void start() {
    new_count = 0;
    malloc_count = 0;
    counting_on = true;
}
Counts stop() {
    counting_on = false;
    return Counts{new_count, malloc_count};
}
// The total covers all threads whether or not counting is on; compare two readings to see what a
// stretch of code kept.
std::int64_t bytes_held() {
    return held.load(std::memory_order_relaxed);
}
} // namespace counting

// ---- The C allocator ----------------------------------------------------------

extern "C" {

void* malloc(std::size_t size) {
    return took(__libc_malloc(size), false);
}

void* calloc(std::size_t count, std::size_t size) {
    return took(__libc_calloc(count, size), false);
}

void* realloc(void* pointer, std::size_t size) {
    if (pointer == nullptr) return malloc(size);
    // Size zero frees the block, returns null and counts no allocation.
    if (size == 0) {
        gave(pointer);
        return nullptr;
    }
    // Read now, since a successful __libc_realloc may already have released the old block.
    const auto before = static_cast<std::int64_t>(malloc_usable_size(pointer));
    void* moved = __libc_realloc(pointer, size);
    if (moved == nullptr) return nullptr; // the old block stays as it was
    // Swaps the old size for the new: growing from 24 to 40 usable bytes gives -24 + 40 = +16. It
    // counts as one malloc even if the block stayed in place.
    held.fetch_sub(before, std::memory_order_relaxed);
    return took(moved, false);
}

void free(void* pointer) {
    gave(pointer);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return aligned(alignment, size, false);
}

void* memalign(std::size_t alignment, std::size_t size) {
    return aligned(alignment, size, false);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    // A power of two shares no bit with the number below it: 16 & 15 is 0 and passes, 24 & 23 is
    // 16 and is refused.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = aligned(alignment, size, false);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"

// ---- operator new and delete, every form ----------------------------------------

void* operator new(std::size_t size) {
    return new_or_throw(size);
}
void* operator new[](std::size_t size) {
    return new_or_throw(size);
}
// Failure comes back as null here, without an exception.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return took(__libc_malloc(size == 0 ? 1 : size), true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return took(__libc_malloc(size == 0 ? 1 : size), true);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return aligned(static_cast<std::size_t>(alignment), size, true);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return aligned(static_cast<std::size_t>(alignment), size, true);
}

// Every delete form ends in gave(), as glibc frees plain and aligned blocks alike; the size and
// alignment arguments are not needed.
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

#else // a sanitizer's allocator is in place

namespace counting {
// Callers must check this before trusting a count, since the stubs below measure nothing.
bool available() {
    return false;
}
void start() {}
Counts stop() {
    return {};
}
std::int64_t bytes_held() {
    return 0;
}
} // namespace counting

#endif
