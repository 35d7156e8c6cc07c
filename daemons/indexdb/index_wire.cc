#include "index_wire.h"

#include <string.h>

#include <limits>

#include "index_text.h"

namespace quvaindex {

Stamp StampOf(const struct stat& st) {
  Stamp stamp;
  stamp.size = st.st_size;
  stamp.mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ctime_ns =
      static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  stamp.ino = static_cast<int64_t>(st.st_ino);
  return stamp;
}

const Json::Value* Member(const Json::Value& object, const char* key) {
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
  if (const Json::Value* b64 = Member(object, b64_key.c_str())) {
    if (!b64->isString() || !Base64Decode(b64->asString(), &bytes)) {
      return false;
    }
  } else if (!GetString(object, key, &bytes)) {
    return false;
  }
  if (bytes.find('\0') != std::string::npos) return false;
  *out = std::move(bytes);
  return true;
}

bool HasBytes(const Json::Value& object, const char* key) {
  const std::string b64_key = std::string(key) + "_b64";
  return Member(object, key) != nullptr ||
         Member(object, b64_key.c_str()) != nullptr;
}

void PutBytes(Json::Value& object, const char* key, std::string_view bytes) {
  if (IsUtf8(bytes)) {
    object[Json::StaticString(key)] = std::string(bytes);
    return;
  }
  object[Json::StaticString(key)] = LossyUtf8(bytes);
  object[std::string(key) + "_b64"] = Base64Encode(bytes);
}

void PutBytesCompact(Json::Value& object, const char* key,
                     std::string_view bytes) {
  if (IsUtf8(bytes)) {
    object[Json::StaticString(key)] = std::string(bytes);
  } else {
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
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  Stamp stamp;
  if (!GetInt(*json, "size", 0, kMax, &stamp.size) ||
      !GetInt(*json, "mtime_ns", kMin, kMax, &stamp.mtime_ns) ||
      !GetInt(*json, "ctime_ns", kMin, kMax, &stamp.ctime_ns) ||
      !GetInt(*json, "ino", 0, kMax, &stamp.ino)) {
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

}  // namespace quvaindex
