/*
 * Replaces the global operator new and delete with malloc and free, plus a failure that a test
 * arms for the calling thread. FailNextAllocation sets the thread-local state to asked. The next
 * operator new on that thread then throws std::bad_alloc and records that it happened, and
 * AllocationFailed reports this and disarms.
 */
#include "support/fail_alloc.h"

#include <stdlib.h>

#include <cstddef>
#include <new>

namespace {

enum class Failure { kNone, kAsked, kHappened };
thread_local Failure g_failure = Failure::kNone;

}  // namespace

namespace quvaidx::test {

void FailNextAllocation() { g_failure = Failure::kAsked; }

bool AllocationFailed() {
  const bool happened = g_failure == Failure::kHappened;
  g_failure = Failure::kNone;
  return happened;
}

}  // namespace quvaidx::test

void* operator new(std::size_t size) {
  if (g_failure == Failure::kAsked) {
    g_failure = Failure::kHappened;
    throw std::bad_alloc();
  }
  // A zero-byte request still asks malloc for one byte, so the result is never a null that would
  // read as failure.
  void* memory = malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, std::size_t) noexcept { free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { free(memory); }
