#include "index_text.h"

#include <stdint.h>

#include <algorithm>

#include "media_tables.h"

namespace quvaindex {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at the start of `bytes`, with its code
// point in *code; 0 when the bytes there are not valid UTF-8.
size_t DecodeOne(std::string_view bytes, uint32_t* code) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  if (n == 0) return 0;
  if (s[0] < 0x80) {
    *code = s[0];
    return 1;
  }
  size_t length;
  uint32_t value, min;
  if (s[0] >= 0xC2 && s[0] <= 0xDF) {
    length = 2, value = s[0] & 0x1F, min = 0x80;
  } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
    length = 3, value = s[0] & 0x0F, min = 0x800;
  } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
    length = 4, value = s[0] & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (s[i] & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  *code = value;
  return length;
}

// Calls visit(piece, valid, code) for each piece of `bytes`, in order: a
// valid UTF-8 sequence (valid true, its code point in `code`), or one byte
// that starts none (valid false, code 0).
template <typename Visit>
void ForEachPiece(std::string_view bytes, Visit visit) {
  while (!bytes.empty()) {
    uint32_t code = 0;
    const size_t length = DecodeOne(bytes, &code);
    const bool valid = length > 0;
    visit(bytes.substr(0, valid ? length : 1), valid, code);
    bytes.remove_prefix(valid ? length : 1);
  }
}

// Scripts written without spaces between words, whose characters become
// words of their own in the search index.
bool IsUnbrokenScript(uint32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) ||  // CJK radicals, Kangxi
         (c >= 0x3040 && c <= 0x31FF) ||  // kana, Bopomofo, strokes
         (c >= 0x3400 && c <= 0x4DBF) ||  // CJK extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||  // CJK unified ideographs
         (c >= 0xF900 && c <= 0xFAFF) ||  // CJK compatibility
         (c >= 0xFF66 && c <= 0xFF9F) ||  // halfwidth katakana
         (c >= 0x20000 && c <= 0x3134F);  // CJK extensions B to G
}

constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

bool HasWordCharacter(const std::string& word) {
  for (unsigned char c : word) {
    if (c >= 0x80 || IsAsciiAlnum(c)) return true;
  }
  return false;
}

// Whether `text`, a word as the search index stores it, can match the one
// word of the kind column (a table's name): as a prefix, or as a whole
// word when `whole`. Text with a byte above 0x7F may fold to such a name
// and is taken to. ASCII text is cut as the index cuts it, at every
// character but a letter or a digit; a phrase of two words or more never
// matches within a column of one word.
bool MayMatchKind(std::string_view text, bool whole) {
  std::string word;
  int words = 0;
  bool inside = false;
  for (unsigned char c : text) {
    if (c >= 0x80) return true;
    const bool letter = IsAsciiAlnum(c);
    if (letter && !inside) ++words;
    inside = letter;
    if (letter) word += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (words != 1) return false;
  for (int table = 0; table < quvaidx_tables::kTableCount; ++table) {
    const std::string_view name = quvaidx_tables::TableName(table);
    if (whole ? name == word : name.substr(0, word.size()) == word) return true;
  }
  return false;
}

}  // namespace

size_t Utf8CharLength(std::string_view bytes) {
  uint32_t code;
  return DecodeOne(bytes, &code);
}

bool IsUtf8(std::string_view bytes) {
  uint32_t code;
  while (!bytes.empty()) {
    size_t length = DecodeOne(bytes, &code);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string LossyUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  ForEachPiece(bytes, [&out](std::string_view piece, bool valid, uint32_t) {
    if (valid) {
      out.append(piece);
    } else {
      out += kReplacement;
    }
  });
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = s[i] << 16;
    if (rest == 2) v |= s[i + 1] << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int value = Base64Value(c);
      if (value < 0 || pad > 0) return false;  // no data after padding
      v = (v << 6) | value;
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  *bytes = std::move(out);
  return true;
}

std::string SearchText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  // A byte that is not UTF-8 is passed on as it is.
  ForEachPiece(utf8, [&out](std::string_view piece, bool valid, uint32_t code) {
    const bool apart = valid && IsUnbrokenScript(code);
    if (apart) out += ' ';
    out.append(piece);
    if (apart) out += ' ';
  });
  return out;
}

bool BuildMatchQuery(const std::vector<std::string>& words, std::string* query,
                     const WholeWordsOf& whole_words) {
  auto quote = [](const std::string& text, std::string* out) {
    *out += '"';
    for (char c : text) {
      if (c == '"') *out += '"';
      *out += c;
    }
    *out += '"';
  };
  // A word alone is read through all its matches, to count them, and one
  // merged list of rows serves that better than a branch per whole word;
  // beside other words, its branches are read only where theirs lead.
  const size_t alone = static_cast<size_t>(
      std::count_if(words.begin(), words.end(), HasWordCharacter));
  const size_t at_most = alone > 1 ? 64 : 4;
  std::string out;
  std::vector<std::string> wholes;
  bool kind = false;
  for (const std::string& word : words) {
    if (!HasWordCharacter(word)) continue;
    if (!out.empty()) out += " AND ";
    const std::string text = SearchText(word);
    wholes.clear();
    if (whole_words && whole_words(text, at_most, &wholes)) {
      if (wholes.empty()) return false;
      out += '(';
      for (size_t i = 0; i < wholes.size(); ++i) {
        if (i > 0) out += " OR ";
        quote(wholes[i], &out);
        kind = kind || MayMatchKind(wholes[i], true);
      }
      out += ')';
    } else {
      quote(text, &out);
      out += '*';
      kind = kind || MayMatchKind(text, false);
    }
  }
  if (out.empty()) return false;
  // Every column but the media table's name. Leaving that column out
  // costs a look at every match's columns, so it is done only where a
  // word could match there.
  *query = (kind ? "- {kind} : (" : "(") + out + ")";
  return true;
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() &&
           (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
      ++i;
    size_t start = i;
    while (i < text.size() &&
           !(text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
      ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace quvaindex
