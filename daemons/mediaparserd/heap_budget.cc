#include "heap_budget.h"

#include <malloc.h>
#include <stdlib.h>

#include <new>

namespace mediaparserd {
namespace {

// Constant-initialised, so that operator new may read it at any time in a
// thread's life, static initialisation and thread exit included; in the
// executable's own TLS block, so that reading it calls nothing.
struct ThreadHeap {
  bool armed;
  bool refused;
  int64_t limit;
  int64_t held;  // growth since arming; below 0 when older blocks went back
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadHeap heap = {
    false, false, 0, 0};

// malloc, or null when an armed budget has no room for `size` bytes.
void* Take(size_t size) {
  if (size == 0) size = 1;
  if (!heap.armed) return malloc(size);
  if (heap.held + static_cast<int64_t>(size) > heap.limit) {
    heap.refused = true;
    return nullptr;
  }
  void* block = malloc(size);
  if (block == nullptr) return nullptr;
  heap.held += static_cast<int64_t>(malloc_usable_size(block));
  if (heap.held > heap.limit) {
    // The usable size passed the budget where the size asked did not.
    heap.held -= static_cast<int64_t>(malloc_usable_size(block));
    free(block);
    heap.refused = true;
    return nullptr;
  }
  return block;
}

void Give(void* block) {
  if (block == nullptr) return;
  if (heap.armed) heap.held -= static_cast<int64_t>(malloc_usable_size(block));
  free(block);
}

void* TakeOrThrow(size_t size) {
  void* block = Take(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

HeapBudget::HeapBudget(int64_t bytes) { heap = {true, false, bytes, 0}; }

HeapBudget::~HeapBudget() { heap.armed = false; }

bool HeapBudget::exceeded() const { return heap.refused; }

}  // namespace mediaparserd

// The process's replacements. Aligned forms are left to the runtime, which
// pairs its own aligned_alloc and free.
void* operator new(size_t size) { return mediaparserd::TakeOrThrow(size); }
void* operator new[](size_t size) { return mediaparserd::TakeOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return mediaparserd::Take(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return mediaparserd::Take(size);
}
void operator delete(void* block) noexcept { mediaparserd::Give(block); }
void operator delete[](void* block) noexcept { mediaparserd::Give(block); }
void operator delete(void* block, size_t) noexcept {
  mediaparserd::Give(block);
}
void operator delete[](void* block, size_t) noexcept {
  mediaparserd::Give(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  mediaparserd::Give(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  mediaparserd::Give(block);
}
