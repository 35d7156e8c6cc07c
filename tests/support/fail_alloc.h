// Running out of memory on demand, for the paths that a failed allocation
// takes. A test binary that links fail_alloc.cc has its global operator new
// and delete replaced (by malloc and free); FailNextAllocation() makes the
// calling thread's next allocation throw std::bad_alloc, once.
#ifndef QUVAIDX_TESTS_SUPPORT_FAIL_ALLOC_H_
#define QUVAIDX_TESTS_SUPPORT_FAIL_ALLOC_H_

namespace quvaidx::test {

void FailNextAllocation();
// Whether the failure asked for has happened (the code did allocate); no
// failure is pending afterwards either way.
bool AllocationFailed();

}  // namespace quvaidx::test

#endif  // QUVAIDX_TESTS_SUPPORT_FAIL_ALLOC_H_
