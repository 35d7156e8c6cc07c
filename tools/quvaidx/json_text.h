// JSON text for people and pipes, as jq and the protocol tools write it:
// UTF-8 as is (only what JSON requires is escaped), numbers as the shortest
// text that reads back as the same value, members in the order jsoncpp keeps
// them (sorted by key). The escaping of texts is shared with the tool's
// other line formats.
#ifndef QUVAIDX_TOOLS_QUVAIDX_JSON_TEXT_H_
#define QUVAIDX_TOOLS_QUVAIDX_JSON_TEXT_H_

#include <stddef.h>

#include <string>
#include <string_view>

#include <json/json.h>

namespace quvaidx_cli {

// `value` as JSON text without a line end: on one line with no blanks when
// `compact`, else indented by two spaces per level ("key": value), with
// empty arrays and objects as [] and {}.
std::string FormatJson(const Json::Value& value, bool compact);

// The shortest decimal text (at most 17 significant digits) that strtod
// reads back as exactly `number`; "1e+300" style exponents where %g uses
// them. Not for NaN or infinities, which JSON cannot carry (they give
// "null").
std::string ShortestNumber(double number);

// A character that is written as an escape of its own: '\n' as "\\n".
struct CharEscape {
  char c;
  const char* escape;
};

// Appends `text` to *out with each character of escapes[0..count) written
// as its escape, and every other control character (below 0x20, and 0x7F)
// by `control_format`, a printf format of one unsigned int ("\\u%04x",
// "\\%03o"); other bytes as they are.
void AppendEscaped(std::string_view text, const CharEscape* escapes,
                   size_t count, const char* control_format, std::string* out);

template <size_t N>
void AppendEscaped(std::string_view text, const CharEscape (&escapes)[N],
                   const char* control_format, std::string* out) {
  AppendEscaped(text, escapes, N, control_format, out);
}

}  // namespace quvaidx_cli

#endif  // QUVAIDX_TOOLS_QUVAIDX_JSON_TEXT_H_
