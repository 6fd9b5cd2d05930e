// Counts heap allocations made while a counter is alive, so tests can show
// that a code path allocates nothing:
//
//   AllocCounter allocations;
//   agc_push_samples(...);
//   EXPECT_EQ(allocations.count(), 0u);
//
// Counted: every global operator new / new[] (all overloads), and malloc,
// calloc, realloc, aligned_alloc, posix_memalign and memalign called from
// code linked into the test program (the test programs link with
// --wrap for those; library code loaded as a shared object, e.g. the C++
// runtime's own internals, is not seen). Programs linked without the wrap
// options (the benchmarks) still count operator new.
//
// Counting is process-wide while at least one counter is alive; counters may
// nest, each reporting the allocations since its own construction.
#ifndef EARSHOT_TESTS_SUPPORT_ALLOC_COUNTER_H
#define EARSHOT_TESTS_SUPPORT_ALLOC_COUNTER_H

#include <cstddef>

class AllocCounter {
 public:
  AllocCounter();
  ~AllocCounter();
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;

  // Allocations since this counter was constructed.
  std::size_t count() const;

  // True when malloc-family calls are counted too (the program was linked
  // with the wrap options), not only operator new.
  static bool counts_malloc();

 private:
  std::size_t start_;
};

#endif
