// The events a fanotify descriptor reports with FAN_REPORT_DFID_NAME, read
// into plain values: each event's mask and, for each folder it names, the
// filesystem id, the folder's file handle and the entry's name.
//
// The kernel's records are packed at 4-byte boundaries, so that an event's
// 64-bit mask may lie misaligned: every field is copied out, never read in
// place. Records that do not fit their event, or their buffer, end the
// event (or the buffer); unknown record types are skipped.
#ifndef QUVAIDX_DAEMONS_SCAND_FAN_EVENTS_H_
#define QUVAIDX_DAEMONS_SCAND_FAN_EVENTS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace scand {

// A folder and an entry in it, as one record names them.
struct FanEntry {
  std::string fsid;    // __kernel_fsid_t, as bytes
  std::string handle;  // a whole struct file_handle, as bytes
  std::string name;    // "." for the folder itself
  bool ok() const { return !handle.empty(); }
};

struct FanEvent {
  uint64_t mask = 0;
  FanEntry at;        // FAN_EVENT_INFO_TYPE_DFID_NAME
  FanEntry from, to;  // the OLD_ and NEW_DFID_NAME of a rename
};

// The events in `data[size]`, one read's worth. Events of another metadata
// version are skipped.
std::vector<FanEvent> ParseFanEvents(const char* data, size_t size);

}  // namespace scand

#endif  // QUVAIDX_DAEMONS_SCAND_FAN_EVENTS_H_
