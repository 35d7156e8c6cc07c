/*
 * Turns a jsoncpp value into JSON text. FormatJson starts Append at depth 0; Append writes scalars
 * itself and passes arrays and objects to AppendContainer, which calls Append one level deeper for
 * each element. Strings are quoted by AppendString and escaped through AppendEscaped, and reals
 * are written by ShortestNumber. Only NewLine differs between compact and indented output.
 */
#include "json_text.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

namespace quvaidx_cli {
namespace {

// The characters JSON escapes by a letter, and their escapes.
constexpr CharEscape kShortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
    {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};

// The length comes from the two pointers, not from a terminator, so a string with embedded NULs
// keeps every byte.
void AppendString(const char* begin, const char* end, std::string* out) {
  out->push_back('"');
  AppendEscaped(std::string_view(begin, static_cast<size_t>(end - begin)),
                kShortEscapes, "\\u%04x", out);
  out->push_back('"');
}

void Append(const Json::Value& value, bool compact, int depth,
            std::string* out);

// Indented output gets a line break and then two spaces per level, so depth 2 gives four spaces.
void NewLine(bool compact, int depth, std::string* out) {
  if (compact) return;
  out->push_back('\n');
  out->append(static_cast<size_t>(depth) * 2, ' ');
}

void AppendContainer(const Json::Value& value, bool compact, int depth,
                     std::string* out) {
  bool is_object = value.isObject();
  out->push_back(is_object ? '{' : '[');
  // An empty container closes at once, so it prints as [] or {} with no line break inside.
  if (value.empty()) {
    out->push_back(is_object ? '}' : ']');
    return;
  }
  bool first = true;
  if (is_object) {
    for (Json::ValueConstIterator it = value.begin(); it != value.end(); ++it) {
      // The comma comes before the next element's line break, so it ends the previous line:
      // {"a":1,"b":2} indents as "{\n  \"a\": 1,\n  \"b\": 2\n}".
      if (!first) out->push_back(',');
      first = false;
      NewLine(compact, depth + 1, out);
      const char* end = nullptr;
      const char* begin = it.memberName(&end);
      AppendString(begin, end, out);
      out->append(compact ? ":" : ": ");
      Append(*it, compact, depth + 1, out);
    }
  } else {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      if (!first) out->push_back(',');
      first = false;
      NewLine(compact, depth + 1, out);
      Append(value[i], compact, depth + 1, out);
    }
  }
  // The closing bracket goes on its own line at the container's depth, one level left of its
  // elements.
  NewLine(compact, depth, out);
  out->push_back(is_object ? '}' : ']');
}

void Append(const Json::Value& value, bool compact, int depth,
            std::string* out) {
  switch (value.type()) {
    case Json::nullValue:
      out->append("null");
      break;
    case Json::booleanValue:
      out->append(value.asBool() ? "true" : "false");
      break;
    case Json::intValue:
      out->append(std::to_string(value.asLargestInt()));
      break;
    case Json::uintValue:
      out->append(std::to_string(value.asLargestUInt()));
      break;
    case Json::realValue:
      out->append(ShortestNumber(value.asDouble()));
      break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (value.getString(&begin, &end)) {
        AppendString(begin, end, out);
      } else {
        // When getString yields false, the value is written as an empty string.
        out->append("\"\"");
      }
      break;
    }
    case Json::arrayValue:
    case Json::objectValue:
      AppendContainer(value, compact, depth, out);
      break;
  }
}

}  // namespace

void AppendEscaped(std::string_view text, const CharEscape* escapes,
                   size_t count, const char* control_format, std::string* out) {
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const char* escape = nullptr;
    // The search stops at the first entry for the byte, so an earlier entry wins over a duplicate.
    for (size_t i = 0; i < count && escape == nullptr; ++i) {
      if (escapes[i].c == ch) escape = escapes[i].escape;
    }
    if (escape != nullptr) {
      out->append(escape);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), control_format, c);
      out->append(escaped);
    } else {
      out->push_back(ch);
    }
  }
}

std::string ShortestNumber(double number) {
  if (!isfinite(number)) return "null";
  char text[32];
  // The loop tries 1, 2, … significant digits and stops at the first text that parses back equal,
  // so 0.1 stops at "0.1". If no precision below 17 matches, the 17-digit text is kept.
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(text, sizeof(text), "%.*g", precision, number);
    if (strtod(text, nullptr) == number) break;
  }
  std::string result = text;
  // A whole number keeps a mark of being a real, as jsoncpp writes it, so
  // that it reads back as one.
  if (result.find_first_of(".eE") == std::string::npos) result += ".0";
  return result;
}

std::string FormatJson(const Json::Value& value, bool compact) {
  std::string out;
  Append(value, compact, 0, &out);
  return out;
}

}  // namespace quvaidx_cli
