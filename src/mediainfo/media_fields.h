// The media record's 47 fields as data, in declared order: the one
// description that the JSON conversions and both dumps walk. Not exported.
#ifndef QUVAIDX_MEDIAINFO_MEDIA_FIELDS_H_
#define QUVAIDX_MEDIAINFO_MEDIA_FIELDS_H_

#include <stddef.h>
#include <string.h>

#include "quvaidx/mediainfo.h"

namespace quvaidx {

enum class FieldKind {
  kText,    // char[capacity], zero-terminated
  kInt32,   // int32_t: JSON integer, dumped with %d
  kUInt32,  // uint32_t: JSON unsigned integer, dumped with %u
  kId,      // uint32_t ID: as kUInt32, dumped with %lu
  kUInt64,  // uint64_t fileSize: JSON unsigned 64-bit integer
  kFloat,   // float duration: JSON real, dumped with %f
};

struct MediaField {
  const char* name;  // field name, which is also its JSON key
  FieldKind kind;    // type of the field
  size_t offset;     // offsetof in __tag_QUVA_MEDIA_INFO
  size_t capacity;   // bytes of a text field, terminator included; else 0
};

constexpr size_t kMediaFieldCount = 47;
extern const MediaField kMediaFields[kMediaFieldCount];

// The field's storage inside `record`.
inline char* FieldAddress(__tag_QUVA_MEDIA_INFO& record,
                          const MediaField& field) {
  return reinterpret_cast<char*>(&record) + field.offset;
}

// The value of a numeric field in `record`, and storing one there. T is the
// type the field's kind stands for (int32_t, uint32_t, uint64_t or float);
// the bytes are copied, as a record may be any caller's buffer.
template <typename T>
T FieldValue(__tag_QUVA_MEDIA_INFO& record, const MediaField& field) {
  T value;
  memcpy(&value, FieldAddress(record, field), sizeof value);
  return value;
}

template <typename T>
void SetFieldValue(__tag_QUVA_MEDIA_INFO& record, const MediaField& field,
                   T value) {
  memcpy(FieldAddress(record, field), &value, sizeof value);
}

}  // namespace quvaidx

#endif  // QUVAIDX_MEDIAINFO_MEDIA_FIELDS_H_
