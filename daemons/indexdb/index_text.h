// Texts of the index: file names as bytes and as UTF-8, base64 for bytes
// that JSON cannot carry, and the text the search index sees.
//
// Search. The search index (SQLite FTS5, unicode61 tokenizer with
// remove_diacritics 2) splits text into words at anything that is not a
// letter or digit, folds case and accents, and matches a query word as the
// prefix of an indexed word. Chinese and Japanese text has no word breaks,
// so a whole line of it would be one "word" that only its first characters
// could find. Both the indexed text and the query therefore go through
// SearchText, which makes each such character a word of its own; a query
// word of such characters becomes a phrase of consecutive one-character
// words, which matches it anywhere inside the text. This costs one index
// entry per character, only for text that holds them, instead of a second
// (trigram) index over everything.
//
// All functions are pure: no state, no logging, any thread.
#ifndef QUVAIDX_DAEMONS_INDEXDB_INDEX_TEXT_H_
#define QUVAIDX_DAEMONS_INDEXDB_INDEX_TEXT_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quvaindex {

// True when `bytes` is valid UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF. Zero bytes count
// as valid.
// Length of the whole UTF-8 character (a shortest form, neither a
// surrogate nor above U+10FFFF) at the start of `bytes`; 0 when there is
// none there.
size_t Utf8CharLength(std::string_view bytes);
bool IsUtf8(std::string_view bytes);

// `bytes` as UTF-8 text: each byte that is not part of valid UTF-8 becomes
// U+FFFD; valid text comes back unchanged.
std::string LossyUtf8(std::string_view bytes);

// Base64 of RFC 4648, with padding.
std::string Base64Encode(std::string_view bytes);
// Decodes `text` (padding required, no white space) into *bytes. False,
// with *bytes untouched, on anything else.
bool Base64Decode(std::string_view text, std::string* bytes);

// The text the search index stores for `utf8` (valid UTF-8): the same text
// with a space on each side of every Chinese or Japanese character (CJK
// ideographs, kana, CJK radicals and strokes, Bopomofo). Deterministic, so
// that a row's entry can be deleted by recomputing it.
std::string SearchText(std::string_view utf8);

// Given a word's text as the search index stores it (SearchText), fills
// *texts with the texts of the whole words it is a prefix of and returns
// true; or returns false to have it matched as a prefix, as it must when
// it is the prefix of more than `at_most` words.
using WholeWordsOf = std::function<bool(const std::string& text, size_t at_most,
                                        std::vector<std::string>* texts)>;

// Builds the FTS5 query that matches every one of `words` (each valid
// UTF-8) as SEARCH documents it: each word is quoted (a '"' in it
// doubled), so no character is ever read as query syntax, and is matched
// as a prefix, or as any one of the whole words `whole_words` (when set)
// gives for it (at most 4 for a word alone, 64 beside others); the words are
// joined by AND, and matched in every column of the search index but its kind.
// Words holding no letter or digit (no ASCII alphanumeric and no byte above
// 0x7F) are left out. Returns false when no word is left, or a word is the
// prefix of no whole word: nothing can match.
bool BuildMatchQuery(const std::vector<std::string>& words, std::string* query,
                     const WholeWordsOf& whole_words = nullptr);

// Splits `text` at ASCII white space into words (empty ones dropped).
std::vector<std::string> SplitWords(std::string_view text);

}  // namespace quvaindex

#endif  // QUVAIDX_DAEMONS_INDEXDB_INDEX_TEXT_H_
