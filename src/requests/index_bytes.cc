// The index protocol's byte strings: names and paths are bytes, JSON text is
// UTF-8, so a name travels as text with U+FFFD for the bytes that are not
// UTF-8 and, only then, as base64 beside it.
#include <stdint.h>

#include "quvaidx/index_queries.h"
#include "requests/index_exchange.h"
#include "util/json_read.h"

namespace quvaidx {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The length of the valid UTF-8 sequence at bytes[i], or 0 when the byte
// there starts none. The ranges are those of RFC 3629's grammar.
size_t SequenceLength(const std::string& bytes, size_t i) {
  const auto at = [&](size_t k) {
    return static_cast<unsigned char>(bytes[k]);
  };
  const unsigned char b = at(i);
  if (b < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;   // no overlong forms
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool IsValidUtf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t length = SequenceLength(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string ReplaceInvalidUtf8(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t length = SequenceLength(bytes, i);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++i;
    } else {
      text.append(bytes, i, length);
      i += length;
    }
  }
  return text;
}

std::string EncodeBase64(const std::string& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    size_t n = bytes.size() - i;
    if (n > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    text += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return text;
}

bool DecodeBase64(const std::string& text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int value = k >= 4 - static_cast<size_t>(pad) ? 0 : Sextet(text[i + k]);
      if (value < 0) return false;
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    // Bits beyond the last byte must be zero, so one text means one value.
    if ((pad == 2 && (group & 0xFFFF) != 0) || (pad == 1 && (group & 0xFF))) {
      return false;
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  bytes->swap(out);
  return true;
}

}  // namespace quvaidx

bool QUVAIDX_IndexGetBytes(const Json::Value& object, const char* key,
                           std::string* bytes) {
  try {
    const Json::Value& encoded =
        quvaidx::MemberOf(object, (std::string(key) + "_b64").c_str());
    if (encoded.isString()) {
      return quvaidx::DecodeBase64(encoded.asString(), bytes);
    }
    const Json::Value& text = quvaidx::MemberOf(object, key);
    if (!text.isString()) return false;
    *bytes = text.asString();
    return true;
  } catch (...) {
    return false;
  }
}

bool QUVAIDX_IndexPutBytes(Json::Value& object, const char* key,
                           const std::string& bytes) {
  try {
    std::string text = quvaidx::ReplaceInvalidUtf8(bytes);
    const bool exact = text == bytes;
    object[key] = text;
    const std::string encoded_key = std::string(key) + "_b64";
    if (exact) {
      object.removeMember(encoded_key);
    } else {
      object[encoded_key] = quvaidx::EncodeBase64(bytes);
    }
    return true;
  } catch (...) {
    return false;
  }
}
