// A bound on the heap that C++ code takes on one thread while a budget is
// armed there.
//
// What a C++ media library builds from a file can be many times the bytes
// it read, and a byte budget on the reads cannot see that: exiv2's XMP
// toolkit makes a tree of some 35 bytes a byte, so a photo of 7 MB cost
// 246 MB. While a HeapBudget lives, operator new on its thread refuses
// (std::bad_alloc, or null for the nothrow forms) any block that would take
// the thread's blocks given out and not yet taken back past the budget. The
// library must unwind cleanly from that, as exiv2 does (TagLib does not: it
// leaks what it had built, so its costs are bounded before it starts).
//
// The process's operator new and operator delete are replaced for this;
// with no budget armed they cost one thread-local test more than malloc and
// free. Blocks are counted at their usable size, so the count is a little
// above what was asked. Blocks given out before the budget and taken back
// under it lower the count: the bound is on the growth, not the total.
//
// One budget at a time per thread.
#ifndef MEDIAPARSERD_HEAP_BUDGET_H_
#define MEDIAPARSERD_HEAP_BUDGET_H_

#include <stdint.h>

namespace mediaparserd {

// The heap exiv2 may take for one photo, besides the whole-file copy that
// photo_exif.h bounds for all threads together: a photo's metadata cost it
// a few megabytes at most, unless its XMP runs to megabytes.
constexpr int64_t kLibraryHeapBytes = 64 << 20;

class HeapBudget {
 public:
  // Arms a budget of `bytes` on this thread, until destruction.
  explicit HeapBudget(int64_t bytes);
  ~HeapBudget();
  HeapBudget(const HeapBudget&) = delete;
  HeapBudget& operator=(const HeapBudget&) = delete;

  // True once a block was refused under this budget.
  bool exceeded() const;
};

}  // namespace mediaparserd

#endif  // MEDIAPARSERD_HEAP_BUDGET_H_
