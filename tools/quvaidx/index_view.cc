/*
 * Builds the pieces the index-daemon commands share: request options from a DaemonClient, one
 * stderr line and exit status for a failed query, raw name bytes shown as they are or in shell
 * $'...' quoting, reply members read without a throw, and aligned tables and streamed JSON
 * listings. Decode is the UTF-8 step under both ShowBytes and DisplayWidth, and DisplayWidth sizes
 * TablePrinter's columns. TablePrinter keeps its widths across flushes, so later batches line up
 * with earlier ones. JsonListing needs Finish after its last Add to close the object.
 */
#include "index_view.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <utility>

#include "cli.h"
#include "json_text.h"

namespace quvaidx_cli {
namespace {

// The length of the valid UTF-8 sequence at text[i] and its code point, or
// 0 when none starts there.
size_t Decode(const std::string& text, size_t i, uint32_t* code) {
  // No bounds check here: callers pass i below text.size(), and continuation bytes are read only
  // after the length test further down.
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) {
    *code = b;
    return 1;
  }
  size_t length;
  unsigned char low = 0x80, high = 0xBF;
  // Lead bytes 0xC0, 0xC1 and 0xF5 and up fall to the else branch, since they can start only
  // overlong or out-of-range sequences.
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    *code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    *code = b & 0x0F;
    // After E0 the second byte must be A0 or more, which rejects overlong forms; after ED it must
    // be 9F or less, which rejects the surrogates U+D800 to U+DFFF.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    *code = b & 0x07;
    // F0 needs 90 or more so the code is not overlong; F4 needs 8F or less so the code stays at or
    // below U+10FFFF.
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Only the second byte has the narrowed range; the loop checks the others against 80 to BF.
  // Example: E2 82 AC gives 2, then 0x82, then 0x20AC, with length 3.
  if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (k > 1 && (at(i + k) < 0x80 || at(i + k) > 0xBF)) return 0;
    *code = (*code << 6) | (at(i + k) & 0x3F);
  }
  return length;
}

// Each code point here counts as two screen columns in DisplayWidth.
bool IsWide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

// Each code point here adds no width in DisplayWidth.
bool IsCombining(uint32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) ||
         c == 0x200B || c == 0x200D;
}

// C0 controls, DEL and the C1 controls.
bool IsControl(uint32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// A cell wider than `width` gets no padding and is not cut.
std::string Padded(const std::string& cell, size_t width, bool right) {
  size_t used = DisplayWidth(cell);
  std::string pad(width > used ? width - used : 0, ' ');
  return right ? pad + cell : cell + pad;
}

}  // namespace

DaemonClient IndexClient() { return IndexDaemonClient("controld"); }

std::vector<quvaidx_tools::Option> IndexClientOptions(DaemonClient* client) {
  return DaemonOptions(
      client, "the index daemon's socket\n(default " + client->socket + ")");
}

IndexQueryOptions QueryOptions(const DaemonClient& client, double timeout) {
  IndexQueryOptions options;
  options.socket = client.socket.c_str();
  double seconds = timeout > 0 ? timeout : client.timeout;
  double ms = seconds * 1000;
  // Clamped to at least 1 ms and to what an int holds; 30 s becomes 30000.
  options.timeout_ms = ms < 1     ? 1
                       : ms > 2e9 ? 2000000000
                                  : static_cast<int>(ms);
  options.attempts = client.attempts;
  return options;
}

int ReportQueryError(const char* command, const DaemonClient& client,
                     const IndexQueryError& error) {
  const std::string daemon = client.daemon + " on " + client.socket;
  // A refusal is checked first, so it returns kExitFalse (1) whatever sys_errno holds; every other
  // case returns kExitError (2).
  if (error.refused) {
    std::string why = error.reason.empty() ? "no reason given" : error.reason;
    if (!error.code.empty()) why += " (" + error.code + ")";
    PrintError(command, client.daemon + " refused: " + why);
    return kExitFalse;
  }
  const int n = error.attempts;
  const std::string attempts =
      " (" + std::to_string(n) + (n == 1 ? " attempt)" : " attempts)");
  if (error.sys_errno == EINVAL || error.sys_errno == ENOMEM) {
    PrintError(command, error.reason);
  } else if (!error.sent && error.attempts > 0) {
    bool final = false;
    std::string why =
        error.sys_errno == ETIMEDOUT
            ? "the connection was not accepted within " +
                  SecondsText(client.timeout)
            : ConnectFailure(client, error.sys_errno, client.timeout, &final);
    PrintError(command, "cannot reach " + daemon + ": " + why + attempts);
  } else if (error.sys_errno == ETIMEDOUT) {
    PrintError(command, daemon + " sent no reply to the request within " +
                            SecondsText(client.timeout));
  } else if (error.sys_errno == ECONNRESET) {
    PrintError(
        command,
        daemon + " closed the connection before replying to the request");
  } else if (error.sys_errno == EPROTO) {
    PrintError(command, daemon + " gave an unusable reply: " + error.reason);
  } else {
    PrintError(command, daemon + ": " + error.reason);
  }
  return kExitError;
}

std::string ShowBytes(const std::string& bytes) {
  // A name already starting with $' is quoted too, so a shown name never reads as a quoted one.
  bool plain = bytes.compare(0, 2, "$'") != 0;
  for (size_t i = 0; plain && i < bytes.size();) {
    uint32_t code = 0;
    size_t length = Decode(bytes, i, &code);
    plain = length > 0 && !IsControl(code);
    i += length;
  }
  if (plain) return bytes;
  static const char kHex[] = "0123456789abcdef";
  std::string shown = "$'";
  for (size_t i = 0; i < bytes.size();) {
    uint32_t code = 0;
    size_t length = Decode(bytes, i, &code);
    // A valid non-control sequence of two or more bytes is copied whole; ASCII and invalid bytes
    // go through the switch one byte at a time.
    if (length > 1 && !IsControl(code)) {
      shown.append(bytes, i, length);
      i += length;
      continue;
    }
    // Advancing by one byte means each byte of an invalid or multi-byte control sequence is
    // escaped on its own: 0xFF becomes \xff.
    const unsigned char b = static_cast<unsigned char>(bytes[i++]);
    switch (b) {
      case '\n':
        shown += "\\n";
        break;
      case '\t':
        shown += "\\t";
        break;
      case '\\':
        shown += "\\\\";
        break;
      case '\'':
        shown += "\\'";
        break;
      default:
        if (length == 1 && !IsControl(b)) {
          shown += static_cast<char>(b);
        } else {
          // Also each byte of a control character above U+007F.
          shown += "\\x";
          shown += kHex[b >> 4];
          shown += kHex[b & 15];
        }
    }
  }
  return shown + "'";
}

std::string ShownName(const Json::Value& summary, const char* key) {
  std::string bytes;
  // A missing key is shown as "-", like an empty Cell.
  if (!QUVAIDX_IndexGetBytes(summary, key, &bytes)) return "-";
  return ShowBytes(bytes);
}

const Json::Value& At(const Json::Value& object, const char* key) {
  // The null singleton lives as long as the program, so returning it by reference cannot dangle.
  if (!object.isObject()) return Json::Value::nullSingleton();
  const Json::Value* member = object.find(key, key + strlen(key));
  return member != nullptr ? *member : Json::Value::nullSingleton();
}

bool IsTrue(const Json::Value& value) {
  return value.isBool() && value.asBool();
}

std::string ShownPath(const Json::Value& summary) {
  if (IsTrue(At(summary, "path_omitted"))) {
    return ".../" + ShownName(summary, "name");
  }
  return ShownName(summary, "path");
}

std::string Cell(const Json::Value& object, const char* key) {
  const Json::Value& value = At(object, key);
  if (value.isString()) {
    // An empty string prints as "-", the same as a missing member, so a table cell is never blank.
    return value.asString().empty() ? "-" : value.asString();
  }
  if (value.isInt64()) return std::to_string(value.asInt64());
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  if (value.isDouble()) return ShortestNumber(value.asDouble());
  if (value.isBool()) return value.asBool() ? "yes" : "no";
  return "-";
}

std::string SizeText(double bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  size_t unit = 0;
  // Divides by 1000 up to TB. Example: 4100000 becomes 4.1 MB, shown with one decimal since it is
  // below 10; 512 stays "512 B".
  while (bytes >= 1000 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof(text), unit == 0 || bytes >= 10 ? "%.0f %s" : "%.1f %s",
           bytes, kUnits[unit]);
  return text;
}

size_t DisplayWidth(const std::string& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    size_t length = Decode(text, i, &code);
    if (length == 0) {
      ++width;  // shown as one replacement character
      ++i;
      continue;
    }
    i += length;
    if (IsCombining(code)) continue;
    width += IsWide(code) ? 2 : 1;
  }
  return width;
}

TablePrinter::TablePrinter(std::vector<std::string> header,
                           std::vector<bool> right)
    : header_(std::move(header)), right_(std::move(right)) {
  // A shorter `right` leaves the remaining columns left-aligned.
  right_.resize(header_.size(), false);
  width_.resize(header_.size(), 0);
}

void TablePrinter::Add(std::vector<std::string> row) {
  // Short rows get empty cells and long rows are cut, so every row has one cell per header column.
  row.resize(header_.size());
  rows_.push_back(std::move(row));
}

void TablePrinter::Flush(FILE* out, bool all) {
  // Without `all`, rows wait until a full batch of kTableBatch has come.
  if (rows_.empty() || (!all && rows_.size() < kTableBatch)) return;
  const auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size(); ++i) {
      // Widths only grow and persist across flushes, so a column never narrows between pages.
      width_[i] = std::max(width_[i], DisplayWidth(row[i]));
    }
  };
  measure(header_);
  for (const auto& row : rows_) measure(row);
  const auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      const bool last = i + 1 == row.size();
      line +=
          last && !right_[i] ? row[i] : Padded(row[i], width_[i], right_[i]);
      if (!last) line += "  ";
    }
    fprintf(out, "%s\n", line.c_str());
  };
  if (!header_printed_) print(header_);
  header_printed_ = true;
  for (const auto& row : rows_) print(row);
  rows_.clear();
  fflush(out);
}

void JsonListing::Add(const Json::Value& head, const Json::Value& items) {
  if (!open_) {
    // The head is written only on the first Add; heads passed later are ignored. Each member ends
    // in a comma because "items" follows.
    std::string text = "{";
    for (const std::string& key : head.getMemberNames()) {
      text += "\n  " + FormatJson(Json::Value(key), true) + ": " +
              FormatJson(head[key], true) + ",";
    }
    printf("%s\n  \"items\": [", text.c_str());
    open_ = true;
  }
  for (const Json::Value& item : items) {
    // A comma goes before every item but the first.
    printf("%s\n    %s", any_item_ ? "," : "", FormatJson(item, true).c_str());
    any_item_ = true;
  }
  fflush(stdout);
}

void JsonListing::Finish() {
  // With nothing added, still prints an object whose items array is empty.
  if (!open_) Add(Json::Value(Json::objectValue), Json::Value());
  printf("%s]\n}\n", any_item_ ? "\n  " : "");
  fflush(stdout);
}

}  // namespace quvaidx_cli
