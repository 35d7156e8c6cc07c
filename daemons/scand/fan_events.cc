/*
 * Splits one read's worth of fanotify events into FanEvent values. ParseFanEvents steps over each
 * event's fixed metadata, then over its variable info records, and hands each
 * folder-handle-with-name record to ReadEntry, which fills the event's at, from or to entry. Every
 * field is read through CopyAt, a memcpy into a local value, so no struct is read in place at a
 * possibly misaligned address. A record that ReadEntry rejects leaves its entry empty, which
 * FanEntry::ok reports as false.
 */
#include "fan_events.h"

#include <fcntl.h>
#include <string.h>
#include <sys/fanotify.h>

namespace scand {
namespace {

template <typename T>
T CopyAt(const char* at) {
  T value;
  memcpy(&value, at, sizeof(value));
  return value;
}

// Reads the record of `length` bytes at `record` (its header included)
// into *entry; false when it is not a folder handle and a name.
bool ReadEntry(const char* record, size_t length, FanEntry* entry) {
  const size_t fsid_at = sizeof(struct fanotify_event_info_header);
  const size_t handle_at = fsid_at + sizeof(__kernel_fsid_t);
  // The fixed fields of struct file_handle must lie inside the record before handle_bytes can be
  // read from it.
  if (length < handle_at + sizeof(struct file_handle)) return false;
  const auto handle = CopyAt<struct file_handle>(record + handle_at);
  const size_t name_at =
      handle_at + sizeof(struct file_handle) + handle.handle_bytes;
  // The name must begin inside the record, so at least one byte, its ending zero, is left for it.
  if (handle.handle_bytes > MAX_HANDLE_SZ || name_at >= length) return false;
  const char* name = record + name_at;
  const size_t name_length = strnlen(name, length - name_at);
  if (name_length == length - name_at) return false;  // no ending zero
  entry->fsid.assign(record + fsid_at, sizeof(__kernel_fsid_t));
  // The handle is kept with its fixed fields and its f_handle bytes together: name_at - handle_at
  // bytes.
  entry->handle.assign(record + handle_at, name_at - handle_at);
  entry->name.assign(name, name_length);
  return true;
}

}  // namespace

std::vector<FanEvent> ParseFanEvents(const char* data, size_t size) {
  std::vector<FanEvent> events;
  constexpr size_t kMetaSize = sizeof(struct fanotify_event_metadata);
  constexpr size_t kHeaderSize = sizeof(struct fanotify_event_info_header);
  // `at` never passes `size`, as each event is checked to fit, so `size - at` cannot wrap below
  // zero.
  for (size_t at = 0; size - at >= kMetaSize;) {
    const auto meta = CopyAt<struct fanotify_event_metadata>(data + at);
    // An event_len of at least kMetaSize makes `at` advance every round, so the loop always ends.
    if (meta.event_len < kMetaSize || meta.event_len > size - at ||
        meta.metadata_len < kMetaSize || meta.metadata_len > meta.event_len) {
      break;  // not an event: nothing after it can be trusted
    }
    const char* const event = data + at;
    at += meta.event_len;
    // `at` has already moved past the event, so an event of another version is skipped whole.
    if (meta.vers != FANOTIFY_METADATA_VERSION) continue;
    FanEvent parsed;
    parsed.mask = meta.mask;
    for (size_t record = meta.metadata_len;
         meta.event_len - record >= kHeaderSize;) {
      const auto header =
          CopyAt<struct fanotify_event_info_header>(event + record);
      // A record that does not fit ends this event's records; the event is still kept with the
      // entries read so far.
      if (header.len < kHeaderSize || header.len > meta.event_len - record)
        break;
      FanEntry* entry =
          header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME       ? &parsed.at
          : header.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ? &parsed.from
          : header.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME ? &parsed.to
                                                                  : nullptr;
      // A rejected record clears its entry rather than leaving it half filled; a second record of
      // the same type overwrites the first.
      if (entry != nullptr && !ReadEntry(event + record, header.len, entry))
        *entry = FanEntry();
      record += header.len;
    }
    events.push_back(std::move(parsed));
  }
  return events;
}

}  // namespace scand
