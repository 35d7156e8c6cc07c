/*
 * Reads the process tables under /proc for tests that check resources. It gives how many
 * descriptors this process has open, a numeric field of a process's status file, and how many of a
 * process's other threads block a given signal. Each returns -1 when what it reads is missing.
 */
#include "support/fd_check.h"

#include <dirent.h>
#include <stdint.h>

#include <string>

namespace quvaidx::test {

int OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  // opendir holds a descriptor of its own while listing, so one entry is subtracted; "." and ".."
  // were skipped above.
  return count - 1;  // the directory stream's own descriptor
}

long StatusKib(const std::string& pid, const std::string& key) {
  const std::string status = ReadFile("/proc/" + pid + "/status");
  const size_t at = status.find("\n" + key + ":");
  return at == std::string::npos
             ? -1
             : strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

int ThreadsBlocking(int pid, int signal, int* others) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  *others = 0;
  int blocking = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    // The thread whose id equals the pid is left out.
    if (task.path().filename() == std::to_string(pid)) continue;
    const std::string status = ReadFile(task.path().string() + "/status");
    if (status.empty()) continue;  // the thread ended meanwhile
    const size_t at = status.find("SigBlk:");
    if (at == std::string::npos) return -1;
    const uint64_t blocked = strtoull(status.c_str() + at + 7, nullptr, 16);
    // SigBlk is a hex mask with signal n at bit n-1: for signal 10, that is bit 9 (0x200).
    blocking += (blocked >> (signal - 1)) & 1;
    ++*others;
  }
  return error ? -1 : blocking;
}

}  // namespace quvaidx::test
