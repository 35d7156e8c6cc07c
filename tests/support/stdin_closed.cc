// Every unit test binary runs with its standard input closed, so that the
// first descriptor it opens is 0. Daemons are started that way too, and code
// that takes descriptor 0 for "none" fails here instead of in the field.
#include <unistd.h>

namespace {
[[maybe_unused]] const int kStandardInputClosed = close(STDIN_FILENO);
}  // namespace
