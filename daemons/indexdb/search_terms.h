// The words of the search index, as the index itself cuts and folds them.
//
// A search word is matched as a prefix. The search index keeps prefix
// indexes for the first two and three characters of every word; a longer
// prefix makes SQLite merge the whole list of rows of every word that
// starts with it before the first row comes back, which costs tens of
// milliseconds on a word found in many files. The index database therefore
// also keeps the list of its words (the "terms" table, written by the
// writer in the same transaction as the search index), so that a longer
// prefix becomes the few whole words it stands for, each read lazily.
#ifndef QUVAIDX_DAEMONS_INDEXDB_SEARCH_TERMS_H_
#define QUVAIDX_DAEMONS_INDEXDB_SEARCH_TERMS_H_

#include <stddef.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite_db.h"

struct Fts5Tokenizer;
struct fts5_tokenizer;

namespace quvaindex {

// The longest prefix, in characters, that the search index keeps an index
// of (its "prefix" option).
constexpr size_t kLongestIndexedPrefix = 3;

// The search index's own tokenizer (unicode61, diacritics removed), taken
// from the connection, so that the words listed here are exactly the words
// the index holds.
class SearchTokenizer {
 public:
  SearchTokenizer() = default;
  ~SearchTokenizer();
  SearchTokenizer(const SearchTokenizer&) = delete;
  SearchTokenizer& operator=(const SearchTokenizer&) = delete;

  // Makes the tokenizer from `db`'s FTS5 interface. Returns the SQLite
  // result code (SQLITE_ERROR when the library has no FTS5).
  int Open(const Db& db);
  bool ready() const { return tokenizer_ != nullptr; }

  // Appends the words of `text` (valid UTF-8), in order, folded as the
  // index folds them. Appends nothing when not ready.
  void Words(std::string_view text, std::vector<std::string>* words) const;

 private:
  Fts5Tokenizer* tokenizer_ = nullptr;
  std::unique_ptr<fts5_tokenizer> methods_;
};

// Number of characters in `word` (valid UTF-8), counted as the search
// index counts them for its prefix indexes.
size_t CharacterCount(std::string_view word);

// The smallest byte string greater than every string that starts with
// `prefix`, for a range search over an index of terms: `prefix` followed by
// byte 0xFF, which valid UTF-8 never holds.
std::string PrefixEnd(std::string_view prefix);

}  // namespace quvaindex

#endif  // QUVAIDX_DAEMONS_INDEXDB_SEARCH_TERMS_H_
