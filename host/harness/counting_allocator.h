#pragma once
// Counts the heap allocations of the program that links it: every form of
// operator new and delete, and the C allocator (malloc, calloc, realloc,
// aligned_alloc, posix_memalign, memalign), are replaced in
// counting_allocator.cpp by versions that count and hand on to glibc's own
// allocator. Allocation counts are per thread and only while the thread has
// counting switched on; the bytes held are counted for the whole process.
//
// Sanitizer builds bring an allocator of their own: there operator new and
// delete hand on to the sanitizer's malloc and free and are still counted,
// the C allocator is left to the sanitizer and not counted
// (`counting::counts_c_allocator()` answers false), and no bytes are counted.

#include <cstddef>
#include <cstdint>

namespace counting {

// The C allocator is counted too (not under a sanitizer).
bool counts_c_allocator();

// Allocations made by this thread since it started counting.
struct Counts {
    std::uint64_t news = 0;    // operator new, every form
    std::uint64_t mallocs = 0; // malloc, calloc, realloc and the aligned forms, where counted
    std::uint64_t total() const { return news + mallocs; }
};

// Starts counting this thread's allocations from zero.
void start();
// Stops counting and answers what was counted.
Counts stop();

// Heap bytes held by the whole process right now (usable sizes); 0 under a
// sanitizer.
std::int64_t bytes_held();

// Counts the allocations made by this thread while `body` runs.
template <typename Body> Counts during(Body&& body) {
    start();
    body();
    return stop();
}

} // namespace counting
