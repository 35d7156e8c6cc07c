/*
 * Takes the unicode61 tokenizer from a connection's own FTS5 interface, set up with
 * remove_diacritics 2, so that Words cuts and folds text as the search index does. Open must
 * succeed before Words yields anything; Words passes the caller's vector to AddWord, which
 * receives each token. The destructor frees the tokenizer through the method table that Open kept.
 * CharacterCount and PrefixEnd work on words in their stored UTF-8 form.
 */
#include "search_terms.h"

#include <sqlite3.h>

namespace quvaindex {
namespace {

// The FTS5 interface of `db`, or null when the library has none.
fts5_api* Fts5Of(const Db& db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &stmt, nullptr) ==
      SQLITE_OK) {
    // FTS5's fts5() function writes its API pointer through the pointer bound under the type
    // "fts5_api_ptr"; if the step fails, api stays null.
    sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  // Also called when prepare failed, as finalizing a null statement does nothing.
  sqlite3_finalize(stmt);
  return api;
}

int AddWord(void* context, int, const char* token, int length, int, int) {
  // `context` is the vector that Words passes; the ignored ints are the token flags and the
  // token's start and end offsets.
  static_cast<std::vector<std::string>*>(context)->emplace_back(token, length);
  return SQLITE_OK;
}

}  // namespace

SearchTokenizer::~SearchTokenizer() {
  if (tokenizer_ != nullptr) methods_->xDelete(tokenizer_);
}

int SearchTokenizer::Open(const Db& db) {
  // A second Open keeps the tokenizer it already has.
  if (tokenizer_ != nullptr) return SQLITE_OK;
  fts5_api* api = Fts5Of(db);
  if (api == nullptr) return SQLITE_ERROR;
  auto methods = std::make_unique<fts5_tokenizer>();
  void* context = nullptr;
  int result = api->xFindTokenizer(api, "unicode61", &context, methods.get());
  // On failure the method table is freed with `methods`, and ready() stays false.
  if (result != SQLITE_OK) return result;
  // The options of the search table's "tokenize".
  const char* options[] = {"remove_diacritics", "2"};
  result = methods->xCreate(context, options, 2, &tokenizer_);
  if (result != SQLITE_OK) {
    tokenizer_ = nullptr;
    return result;
  }
  // methods_ is kept only once a tokenizer exists, so the destructor never calls through an empty
  // table.
  methods_ = std::move(methods);
  return SQLITE_OK;
}

void SearchTokenizer::Words(std::string_view text,
                            std::vector<std::string>* words) const {
  if (tokenizer_ == nullptr || text.empty()) return;
  methods_->xTokenize(tokenizer_, words, FTS5_TOKENIZE_DOCUMENT, text.data(),
                      static_cast<int>(text.size()), AddWord);
}

size_t CharacterCount(std::string_view word) {
  size_t count = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx): "é" (C3 A9) counts 1, "ab"
  // counts 2.
  for (unsigned char c : word) count += (c & 0xC0) != 0x80;
  return count;
}

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  // For "ab" this gives "ab\xFF", which sorts after every valid UTF-8 string starting with "ab",
  // since no UTF-8 byte reaches 0xFF.
  end += '\xFF';
  return end;
}

}  // namespace quvaindex
