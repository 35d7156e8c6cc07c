// What /proc tells of a process (its open descriptors, its threads' signal
// masks, its memory) and temporary directories.
#ifndef QUVAIDX_TESTS_SUPPORT_FD_CHECK_H_
#define QUVAIDX_TESTS_SUPPORT_FD_CHECK_H_

#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quvaidx::test {

// Number of descriptors open in this process.
int OpenDescriptorCount();

// How many threads of process `pid`, its first thread apart, block
// `signal`; *others is how many there are. -1 when /proc cannot tell.
int ThreadsBlocking(int pid, int signal, int* others);

// AddressSanitizer's shadow memory makes resident sizes meaningless.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryMeasured = false;
#else
inline constexpr bool kMemoryMeasured = true;
#endif

// The KiB of line `key` ("VmRSS", "VmHWM") of /proc/`pid`/status, where
// `pid` may be "self"; -1 when /proc cannot tell.
long StatusKib(const std::string& pid, const std::string& key);

// Records the count at construction; NoLeak() compares it with the count now.
class FdLeakCheck {
 public:
  FdLeakCheck() : before_(OpenDescriptorCount()) {}
  bool NoLeak() const { return OpenDescriptorCount() == before_; }

 private:
  int before_;
};

// A fresh temporary directory, removed with its contents by the destructor.
// Header-only, so the host tests can use it without the library.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/quvaidx-test-XXXXXX";
    path_ = mkdtemp(templ) != nullptr ? templ : "/tmp";
  }
  ~TempDir() {
    std::error_code ignored;
    if (path_ == "/tmp") return;
    std::filesystem::remove_all(path_, ignored);
    // A test that mounted a filesystem on it (in a mount namespace of its
    // own) cannot remove the mount point: what is beneath is removed once
    // the mount is detached.
    if (std::filesystem::exists(path_, ignored) &&
        umount2(path_.c_str(), MNT_DETACH) == 0) {
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for tests: the file's bytes ("" when it cannot be
// read), and replacing a file's contents.
inline std::string ReadFile(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace quvaidx::test

#endif  // QUVAIDX_TESTS_SUPPORT_FD_CHECK_H_
