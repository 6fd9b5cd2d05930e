// Allocation counting for tests: replaces the global operator new family and
// provides the __wrap_ entry points that the linker's --wrap option routes
// malloc-family calls to. The matching __real_ symbols are weak, so programs
// linked without --wrap still link; the wrappers are then simply unused.
#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

extern "C" {
// These are weak, so without --wrap they resolve to null instead of failing the link; with --wrap
// the linker binds each one to the real library function.
void* __real_malloc(size_t size) __attribute__((weak));
void* __real_calloc(size_t count, size_t size) __attribute__((weak));
void* __real_realloc(void* p, size_t size) __attribute__((weak));
void* __real_aligned_alloc(size_t align, size_t size) __attribute__((weak));
int __real_posix_memalign(void** out, size_t align, size_t size) __attribute__((weak));
void* __real_memalign(size_t align, size_t size) __attribute__((weak));
}

namespace {

// Number of live AllocCounter objects. Allocations are counted only while it is above zero, and
// nested counters simply raise it.
std::atomic<int> g_active{0};
// Process-wide running total that is never reset; each counter reports the difference from its own
// starting value.
std::atomic<std::size_t> g_count{0};

inline void note_allocation() {
  if (g_active.load(std::memory_order_relaxed) > 0) g_count.fetch_add(1, std::memory_order_relaxed);
}

// Non-null only when the program was linked with --wrap, since the weak reference is otherwise
// left unresolved.
bool wrapped() { return __real_malloc != nullptr; }

// The allocator underneath operator new, without counting a second time.
void* raw_malloc(size_t size) { return wrapped() ? __real_malloc(size) : std::malloc(size); }

void* raw_aligned(size_t align, size_t size) {
  // posix_memalign rejects alignments below sizeof(void*), so a request for 4 becomes 8 on a
  // 64-bit target; larger powers of two pass through unchanged.
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  // The __real_ path bypasses __wrap_posix_memalign, so one operator new is counted once. A
  // nonzero return code becomes nullptr.
  int rc = wrapped() ? __real_posix_memalign(&p, align, size) : posix_memalign(&p, align, size);
  return rc == 0 ? p : nullptr;
}

void* new_or_throw(size_t size) {
  note_allocation();
  // Zero bytes are requested as one, so a successful new always yields a non-null pointer.
  void* p = raw_malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* new_aligned_or_throw(size_t size, std::align_val_t align) {
  note_allocation();
  void* p = raw_aligned(static_cast<size_t>(align), size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

AllocCounter::AllocCounter() {
  // Counters share g_count: if an outer counter starts at a total of 5 and an inner one at 7, two
  // more allocations make the outer count 4 and the inner count 2.
  start_ = g_count.load();
  g_active.fetch_add(1);
}

// Counting stops when the last counter is destroyed, but g_count keeps its value for later
// counters.
AllocCounter::~AllocCounter() { g_active.fetch_sub(1); }

std::size_t AllocCounter::count() const { return g_count.load() - start_; }

bool AllocCounter::counts_malloc() { return wrapped(); }

extern "C" {

// Reached only when linked with --wrap=malloc, which is also what makes __real_malloc non-null.
// Each call is counted, including ones that then fail.
void* __wrap_malloc(size_t size) {
  note_allocation();
  return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
  note_allocation();
  return __real_calloc(count, size);
}

void* __wrap_realloc(void* p, size_t size) {
  note_allocation();
  // realloc is counted on every call, whether it grows, shrinks or starts from null.
  return __real_realloc(p, size);
}

void* __wrap_aligned_alloc(size_t align, size_t size) {
  note_allocation();
  return __real_aligned_alloc(align, size);
}

int __wrap_posix_memalign(void** out, size_t align, size_t size) {
  note_allocation();
  return __real_posix_memalign(out, align, size);
}

void* __wrap_memalign(size_t align, size_t size) {
  note_allocation();
  return __real_memalign(align, size);
}

}  // extern "C"

void* operator new(size_t size) { return new_or_throw(size); }
void* operator new[](size_t size) { return new_or_throw(size); }
// The nothrow forms return null from raw_malloc or raw_aligned instead of throwing.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  note_allocation();
  return raw_malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  note_allocation();
  return raw_malloc(size ? size : 1);
}
void* operator new(size_t size, std::align_val_t align) { return new_aligned_or_throw(size, align); }
void* operator new[](size_t size, std::align_val_t align) {
  return new_aligned_or_throw(size, align);
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  note_allocation();
  return raw_aligned(static_cast<size_t>(align), size ? size : 1);
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  note_allocation();
  return raw_aligned(static_cast<size_t>(align), size ? size : 1);
}

// Every new overload obtains memory from malloc or posix_memalign, so free releases all of them;
// the size and alignment arguments are ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
