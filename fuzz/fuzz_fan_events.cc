// Feeds scand::ParseFanEvents (the scan daemon's reader of what a fanotify
// descriptor reports) arbitrary bytes, as one read's worth. The reader gets
// a heap copy of exactly the input's length, so that a read past the end is
// caught by AddressSanitizer, and misaligned records by UBSan.
//
// Checked: no more events than whole metadata blocks fit in the input;
// every entry read has a whole handle header, a handle no longer than the
// kernel's largest, the 4-byte filesystem id, and a name without a zero
// byte. A failed check aborts with a message.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/fanotify.h>

#include <memory>
#include <string_view>
#include <vector>

#include "fan_events.h"
#include "fuzz_report.h"

namespace {

constexpr char kTarget[] = "fuzz_fan_events";

void CheckEntry(const scand::FanEntry& entry, std::string_view input) {
  if (!entry.ok()) return;
  if (entry.fsid.size() != sizeof(__kernel_fsid_t))
    FuzzFail(kTarget, "an entry's filesystem id is not 8 bytes", input);
  if (entry.handle.size() < sizeof(struct file_handle) ||
      entry.handle.size() > sizeof(struct file_handle) + MAX_HANDLE_SZ)
    FuzzFail(kTarget, "an entry's handle has a wrong size", input);
  if (entry.name.find('\0') != std::string::npos)
    FuzzFail(kTarget, "an entry's name holds a zero byte", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size > 0) memcpy(copy.get(), data, size);
  const std::vector<scand::FanEvent> events =
      scand::ParseFanEvents(copy.get(), size);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (events.size() > size / sizeof(struct fanotify_event_metadata))
    FuzzFail(kTarget, "more events than the bytes hold", input);
  for (const scand::FanEvent& event : events) {
    CheckEntry(event.at, input);
    CheckEntry(event.from, input);
    CheckEntry(event.to, input);
  }
  return 0;
}
