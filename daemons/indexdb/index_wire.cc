/*
 * Moves request and reply data between jsoncpp values and the index's own types: guarded member
 * reads, byte strings sent as "key" and/or "key_b64", file stamps, reply objects and JSON sizes.
 * Every reader goes through Member and fills its output only after all checks pass, so a failed
 * read leaves the caller's value as it was. Byte strings are written by PutBytes or
 * PutBytesCompact and read back by GetBytes, which prefers the base64 form and so recovers the
 * exact bytes. JsonSizeBound walks a value through BoundOf and QuotedBound to bound its compact
 * text without writing it, while JsonSize writes it out.
 */
#include "index_wire.h"

#include <string.h>

#include <limits>

#include "index_text.h"

namespace quvaindex {

Stamp StampOf(const struct stat& st) {
  Stamp stamp;
  stamp.size = st.st_size;
  // The seconds are widened to 64 bits before the multiplication, so it cannot overflow in a
  // narrower time_t; tv_sec 2 and tv_nsec 5 give 2000000005.
  stamp.mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ctime_ns =
      static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  stamp.ino = static_cast<int64_t>(st.st_ino);
  return stamp;
}

const Json::Value* Member(const Json::Value& object, const char* key) {
  // Checked first, so that an array or scalar passed as `object` yields null instead of reaching
  // find, which takes only objects.
  if (!object.isObject()) return nullptr;
  return object.find(key, key + strlen(key));
}

bool GetInt(const Json::Value& object, const char* key, int64_t min,
            int64_t max, int64_t* out) {
  const Json::Value* value = Member(object, key);
  // isInt64 also holds for a real number without fraction: refused, as a
  // number written with a point is not an integer of this protocol.
  if (value == nullptr || value->type() == Json::realValue ||
      !value->isInt64()) {
    return false;
  }
  int64_t number = value->asInt64();
  // The range is inclusive at both ends: with min 0, a size of -1 is refused and 0 is accepted.
  if (number < min || number > max) return false;
  *out = number;
  return true;
}

bool GetBool(const Json::Value& object, const char* key, bool* out) {
  const Json::Value* value = Member(object, key);
  if (value == nullptr || !value->isBool()) return false;
  *out = value->asBool();
  return true;
}

bool GetString(const Json::Value& object, const char* key, std::string* out) {
  const Json::Value* value = Member(object, key);
  if (value == nullptr || !value->isString()) return false;
  *out = value->asString();
  return true;
}

bool GetBytes(const Json::Value& object, const char* key, std::string* out) {
  std::string bytes;
  const std::string b64_key = std::string(key) + "_b64";
  // When "key_b64" is present, the plain "key" is never looked at, so a malformed "key_b64" fails
  // the read even beside a valid "key".
  if (const Json::Value* b64 = Member(object, b64_key.c_str())) {
    if (!b64->isString() || !Base64Decode(b64->asString(), &bytes)) {
      return false;
    }
  } else if (!GetString(object, key, &bytes)) {
    return false;
  }
  // A zero byte is refused whichever form carried it; `bytes` is local, so *out changes only on
  // success.
  if (bytes.find('\0') != std::string::npos) return false;
  *out = std::move(bytes);
  return true;
}

bool HasBytes(const Json::Value& object, const char* key) {
  const std::string b64_key = std::string(key) + "_b64";
  // Only presence is tested, so GetBytes may still fail on a member that is here.
  return Member(object, key) != nullptr ||
         Member(object, b64_key.c_str()) != nullptr;
}

void PutBytes(Json::Value& object, const char* key, std::string_view bytes) {
  if (IsUtf8(bytes)) {
    object[Json::StaticString(key)] = std::string(bytes);
    return;
  }
  // The lossy text is for readers; the base64 next to it carries the exact bytes, and GetBytes
  // reads that one first.
  object[Json::StaticString(key)] = LossyUtf8(bytes);
  object[std::string(key) + "_b64"] = Base64Encode(bytes);
}

void PutBytesCompact(Json::Value& object, const char* key,
                     std::string_view bytes) {
  if (IsUtf8(bytes)) {
    object[Json::StaticString(key)] = std::string(bytes);
  } else {
    // No lossy "key" is written, yet GetBytes still finds the bytes through "key_b64".
    object[std::string(key) + "_b64"] = Base64Encode(bytes);
  }
}

Json::Value StampJson(const Stamp& stamp) {
  Json::Value json(Json::objectValue);
  json["size"] = static_cast<Json::Int64>(stamp.size);
  json["mtime_ns"] = static_cast<Json::Int64>(stamp.mtime_ns);
  json["ctime_ns"] = static_cast<Json::Int64>(stamp.ctime_ns);
  json["ino"] = static_cast<Json::Int64>(stamp.ino);
  return json;
}

bool GetStamp(const Json::Value& object, const char* key, Stamp* out) {
  const Json::Value* json = Member(object, key);
  if (json == nullptr) return false;
  // The times may be negative; size and ino must be at least 0.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  Stamp stamp;
  if (!GetInt(*json, "size", 0, kMax, &stamp.size) ||
      !GetInt(*json, "mtime_ns", kMin, kMax, &stamp.mtime_ns) ||
      !GetInt(*json, "ctime_ns", kMin, kMax, &stamp.ctime_ns) ||
      !GetInt(*json, "ino", 0, kMax, &stamp.ino)) {
    // `stamp` is local, so a member that fails half way leaves *out as it was.
    return false;
  }
  *out = stamp;
  return true;
}

Json::Value Refusal(const char* error, const std::string& reason) {
  Json::Value reply(Json::objectValue);
  reply["success"] = false;
  reply["error"] = error;
  reply["reason"] = reason;
  return reply;
}

Json::Value Success() {
  Json::Value reply(Json::objectValue);
  reply["success"] = true;
  return reply;
}

size_t JsonSize(const Json::Value& value) {
  Json::FastWriter writer;
  // FastWriter ends its text with a line feed, which a packet carries too.
  return writer.write(value).size();
}

namespace {

// The quoted text of `bytes`, at its longest. A whole character (a shortest
// form, neither a surrogate nor above U+10FFFF) is one six-byte escape, or
// a pair of them above U+FFFF. Any other byte may start a character that
// swallows the bytes after it, so it is counted as a pair of escapes, and
// the bytes after it again on their own.
size_t QuotedBound(const char* bytes, size_t length) {
  // Starts at 2 for the two quotes: for a"b this gives 2 + 1 + 2 + 1 = 6, which is the length of
  // "a\"b".
  size_t size = 2;
  for (size_t i = 0; i < length;) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F) {
      size += c == '"' || c == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    const size_t n = Utf8CharLength(std::string_view(bytes + i, length - i));
    if (n > 1) {
      // A four-byte character needs a surrogate pair, two escapes of six bytes; a two- or
      // three-byte one needs a single escape.
      size += n == 4 ? 12 : 6;
      i += n;
    } else {
      // Here n is at most 1: a byte below 0x80 is a control character or DEL, and a byte from 0x80
      // up starts no whole character.
      size += c < 0x80 ? 6 : 12;  // a control character: one escape
      ++i;
    }
  }
  return size;
}

size_t Digits(uint64_t value) {
  // Decimal digits of `value`: 0 gives 1, 10 gives 2, 999 gives 3.
  size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

size_t BoundOf(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return 4;
    case Json::booleanValue:
      return value.asBool() ? 4 : 5;
    case Json::intValue: {
      const Json::Int64 v = value.asInt64();
      // The magnitude is taken in unsigned arithmetic so that the lowest int64 has one:
      // -9223372036854775808 gives 1 + 19 = 20.
      return v < 0 ? 1 + Digits(0 - static_cast<uint64_t>(v))
                   : Digits(static_cast<uint64_t>(v));
    }
    case Json::uintValue:
      return Digits(value.asUInt64());
    case Json::realValue:
      // A fixed allowance for any real number, as the header states.
      return 32;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      return QuotedBound(begin, static_cast<size_t>(end - begin));
    }
    case Json::arrayValue: {
      // Two brackets and a comma between elements: [1,22] gives 2 + 1 + 1 + 2 = 6.
      size_t size = 2;
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        size += (i > 0 ? 1 : 0) + BoundOf(value[i]);
      }
      return size;
    }
    case Json::objectValue: {
      size_t size = 2;
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        const char* key_end = nullptr;
        const char* key = it.memberName(&key_end);
        // Each member adds its quoted key, a colon and its value, plus a comma before every member
        // but the first: {"a":1} gives 2 + 3 + 1 + 1 = 7.
        size += (first ? 0 : 1) +
                QuotedBound(key, static_cast<size_t>(key_end - key)) + 1 +
                BoundOf(*it);
        first = false;
      }
      return size;
    }
  }
  // Reached only for a type that no case above names.
  return 0;
}

}  // namespace

size_t JsonSizeBound(const Json::Value& value) {
  // FastWriter ends its text with a line feed, which the bound must cover.
  return BoundOf(value) + 1;  // and the line feed
}

}  // namespace quvaindex
