// The JSON side of the index protocol (index_protocol.h): guarded reads of
// request members, byte strings as "key" / "key_b64", stamps, and replies.
//
// Reads never throw, whatever the JSON holds: a member that is missing or
// of the wrong type is reported as such and its output left untouched.
#ifndef QUVAIDX_DAEMONS_INDEXDB_INDEX_WIRE_H_
#define QUVAIDX_DAEMONS_INDEXDB_INDEX_WIRE_H_

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include <json/json.h>

#include "index_protocol.h"

namespace quvaindex {

// What the index compares to tell whether a file changed.
struct Stamp {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  int64_t ino = 0;

  bool operator==(const Stamp& other) const {
    return size == other.size && mtime_ns == other.mtime_ns &&
           ctime_ns == other.ctime_ns && ino == other.ino;
  }
  bool operator!=(const Stamp& other) const { return !(*this == other); }
};

// The stamp of a file's status.
Stamp StampOf(const struct stat& st);

// The member `key` of `object`, or null when `object` is not an object or
// has no such member.
const Json::Value* Member(const Json::Value& object, const char* key);

// Stores the member `key` in *out when it is an integer within [min, max].
// Returns false (leaving *out) when it is missing, not an integer or out of
// range.
bool GetInt(const Json::Value& object, const char* key, int64_t min,
            int64_t max, int64_t* out);
// Stores the member `key` in *out when it is a boolean.
bool GetBool(const Json::Value& object, const char* key, bool* out);
// Stores the member `key` in *out when it is a string.
bool GetString(const Json::Value& object, const char* key, std::string* out);

// Reads a byte string sent as "key" and/or "key_b64" (the latter wins).
// Returns false when both are missing, either is not a string, the base64
// does not decode, or the bytes hold a zero byte.
bool GetBytes(const Json::Value& object, const char* key, std::string* out);
// True when `object` has "key" or "key_b64".
bool HasBytes(const Json::Value& object, const char* key);
// Sets "key" to the bytes as text (invalid bytes as U+FFFD) and, when that
// changed anything, "key_b64" to their base64. `key` is a literal: the
// object keeps the pointer rather than a copy.
void PutBytes(Json::Value& object, const char* key, std::string_view bytes);

// As PutBytes, for the family's own requests, which no person reads: only
// "key" when the bytes are UTF-8, only "key_b64" when not (half the size).
void PutBytesCompact(Json::Value& object, const char* key,
                     std::string_view bytes);

Json::Value StampJson(const Stamp& stamp);
// Reads {"size", "mtime_ns", "ctime_ns", "ino"} (each a non-negative
// integer but the times, which may be negative).
bool GetStamp(const Json::Value& object, const char* key, Stamp* out);

// {"success": false, "error": error, "reason": reason}.
Json::Value Refusal(const char* error, const std::string& reason);
// {"success": true}.
Json::Value Success();

// The answer of a daemon that only says it lives and how it does: Success()
// to HANDSHAKE, status() to STATUS, a refusal naming `program` otherwise.
template <typename StatusFn>
Json::Value HandshakeOrStatus(const Json::Value& request, const char* program,
                              StatusFn status) {
  std::string command;
  GetString(request, "command", &command);
  if (command == kCmdHandshake) return Success();
  if (command == kCmdStatus) return status();
  return Refusal("unknown_command",
                 std::string(program) + " answers HANDSHAKE and STATUS");
}

// The byte length of `value` as a packet would carry it (compact JSON).
size_t JsonSize(const Json::Value& value);
// At least JsonSize(value), and equal to it for text that is printable
// ASCII and for whole numbers; found without writing the text, for the
// loops that fill a reply up to its budget. Every escape is counted at its
// longest (six bytes for a character of the Basic Multilingual Plane,
// twelve above it or for a byte of no character) and a real number at 32.
size_t JsonSizeBound(const Json::Value& value);

}  // namespace quvaindex

#endif  // QUVAIDX_DAEMONS_INDEXDB_INDEX_WIRE_H_
