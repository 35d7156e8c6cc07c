// Typed queries and administration requests of the index daemon (module
// quvaidx_ipc): each builds its request, runs one bounded exchange and
// reads the reply with guarded reads, so that no reply can make a call
// throw or hand back half a result.
#include <errno.h>
#include <stdint.h>

#include <new>
#include <utility>

#include "quvaidx/index_queries.h"
#include "requests/index_exchange.h"
#include "util/json_read.h"

namespace {

using quvaidx::MemberOf;

// Every request starts as an object holding only "command"; each caller adds its own members
// before the exchange.
Json::Value Request(const char* command) {
  Json::Value request(Json::objectValue);
  request["command"] = command;
  return request;
}

// Arguments refused before anything is sent. Returns -1.
int Invalid(IndexQueryError* error, const char* reason) {
  // A null error is allowed and leaves only the -1. Otherwise the whole record is reset first, so
  // no field from an earlier failure survives next to EINVAL.
  if (error != nullptr) {
    *error = IndexQueryError();
    error->sys_errno = EINVAL;
    error->reason = reason;
  }
  return -1;
}

// A reply that says success but lacks what the request promises. Returns
// -1.
int BadReply(IndexQueryError* error, const char* what) {
  // Unlike Invalid, this does not reset the record. It overwrites only the errno and the reason,
  // after Ask has already reset the record and judged the reply a success.
  if (error != nullptr) {
    error->sys_errno = EPROTO;
    error->reason = std::string("the reply lacks ") + what;
  }
  return -1;
}

// A string member's text, or "" for anything else.
std::string TextOf(const Json::Value& object, const char* key) {
  // A non-string member, such as a number under "error", gives "" instead of a conversion that
  // could throw.
  const Json::Value& value = MemberOf(object, key);
  return value.isString() ? value.asString() : std::string();
}

// Runs the exchange and judges the reply: 0 with the reply in `value` when
// it is an object whose "success" is true.
int Ask(const IndexQueryOptions& options, Json::Value& value,
        IndexQueryError* error) {
  IndexQueryError local;
  // When the caller passes no error record, `local` stands in, so the code below can write fields
  // without checking for null.
  IndexQueryError* e = error != nullptr ? error : &local;
  *e = IndexQueryError();
  // The exchange works on a copy, so on any failure the caller's `value` still holds its request.
  Json::Value reply = value;
  if (quvaidx::BoundedExchange(options, reply, e) != 0) return -1;
  if (!reply.isObject()) {
    e->sys_errno = EPROTO;
    e->reason = "the reply is not a JSON object";
    return -1;
  }
  // A reply whose "success" ReadBool does not read as true is the daemon's refusal. The daemon's
  // own "error" and "reason" texts are kept, or "" when they are not strings.
  if (!quvaidx::ReadBool(MemberOf(reply, "success"))) {
    e->refused = true;
    e->code = TextOf(reply, "error");
    e->reason = TextOf(reply, "reason");
    return -1;
  }
  // The reply is handed over only here, so the caller's value changes only when the reply is an
  // accepted success.
  value.swap(reply);
  return 0;
}

// Adds the page's keys to a listing request; false for a limit out of
// range.
bool AddPage(const IndexPageRequest& page, Json::Value& request,
             IndexQueryError* error) {
  // A limit of 0 is allowed and sends no "limit" key, so the daemon chooses the page size.
  if (page.limit < 0 || page.limit > kIndexMaxPageLimit) {
    Invalid(error, "the page limit is out of range");
    return false;
  }
  if (page.limit > 0) request["limit"] = page.limit;
  // A cursor wins over an offset, and a negative offset sends neither. For example, cursor "" with
  // offset 40 sends "offset":40.
  if (!page.cursor.empty()) {
    request["cursor"] = page.cursor;
  } else if (page.offset >= 0) {
    request["offset"] = static_cast<Json::Int64>(page.offset);
  }
  return true;
}

// Reads a listing's reply into *out, which changes only when the reply has
// what every page has: "items" (an array) and "total" (a number).
bool ReadPage(Json::Value& reply, IndexPage* out, IndexQueryError* error) {
  const Json::Value& items = MemberOf(reply, "items");
  const Json::Value& total = MemberOf(reply, "total");
  if (!items.isArray() || !total.isNumeric()) {
    BadReply(error, "\"items\" or \"total\"");
    return false;
  }
  const Json::Value& next = MemberOf(reply, "next");
  const Json::Value& exact = MemberOf(reply, "total_exact");
  IndexPage page;
  page.items = items;
  // Any numeric "total" passes the check above, but only an integral value in int64 range is kept.
  // A total of 12.5 becomes 0.
  page.total = total.isInt64() ? total.asInt64() : 0;
  // A reply without a boolean "total_exact" counts as exact.
  page.total_exact = exact.isBool() ? exact.asBool() : true;
  page.next = next.isString() ? next.asString() : std::string();
  // The page is built aside and swapped in whole, so *out stays as it was on any failure. The
  // reply is moved into the page, which leaves the caller's `reply` null.
  page.reply.swap(reply);
  std::swap(*out, page);
  return true;
}

// Asks for one page of the listing `request`.
int Page(const IndexQueryOptions& options, Json::Value& request,
         const IndexPageRequest& page, IndexPage* out, IndexQueryError* error) {
  // The page keys must be added before Ask, because a successful Ask replaces `request` with the
  // daemon's reply.
  if (!AddPage(page, request, error)) return -1;
  if (Ask(options, request, error) != 0) return -1;
  return ReadPage(request, out, error) ? 0 : -1;
}

// A share's name as a request carries it: not null, not empty.
bool AddShare(const char* share, Json::Value& request, IndexQueryError* error) {
  // Both a null pointer and "" are refused before anything is sent.
  if (share == nullptr || *share == '\0') {
    Invalid(error, "no share name given");
    return false;
  }
  request["share"] = share;
  return true;
}

int OutOfMemory(IndexQueryError* error) {
  if (error != nullptr) {
    // `refused` is cleared because this failure happened locally, even if a reply had already been
    // judged a refusal.
    error->refused = false;
    error->sys_errno = ENOMEM;
    error->reason = "out of memory";
  }
  return -1;
}

// Runs `body`, one exported call, and returns its result. What jsoncpp or
// std::string may still throw (running out of memory) is reported as a
// failure in *error: no exception leaves the library.
template <typename Body>
int Guarded(IndexQueryError* error, Body body) {
  // Any exception from the body becomes -1 with ENOMEM, whatever threw it.
  try {
    return body();
  } catch (...) {
    return OutOfMemory(error);
  }
}

}  // namespace

int QUVAIDX_IndexExchange(const IndexQueryOptions& options,
                          Json::Value& request, IndexQueryError* error) {
  return Guarded(error, [&]() -> int {
    // Only the shape of the request is checked here; the command's text goes to the daemon as
    // given.
    if (!request.isObject() || !MemberOf(request, "command").isString()) {
      return Invalid(error, "the request is not an object with a \"command\"");
    }
    return Ask(options, request, error);
  });
}

int QUVAIDX_IndexStatus(const IndexQueryOptions& options, Json::Value* status,
                        IndexQueryError* error) {
  return Guarded(error, [&]() -> int {
    Json::Value value = Request("STATUS");
    if (Ask(options, value, error) != 0) return -1;
    // A successful STATUS reply still fails unless it carries a boolean "idle"; *status changes
    // only when it does.
    if (!MemberOf(value, "idle").isBool()) return BadReply(error, "\"idle\"");
    status->swap(value);
    return 0;
  });
}

int QUVAIDX_IndexListShares(const IndexQueryOptions& options,
                            const IndexPageRequest& page, IndexPage* out,
                            IndexQueryError* error) {
  return Guarded(error, [&]() -> int {
    Json::Value request = Request("LIST_SHARES");
    return Page(options, request, page, out, error);
  });
}

int QUVAIDX_IndexSearch(const IndexQueryOptions& options,
                        const std::vector<std::string>& words,
                        const char* table, const IndexPageRequest& page,
                        IndexPage* out, IndexQueryError* error) {
  return Guarded(error, [&]() -> int {
    Json::Value request = Request("SEARCH");
    Json::Value& list = request["words"] = Json::Value(Json::arrayValue);
    if (words.empty()) return Invalid(error, "no words given");
    for (const std::string& word : words) {
      // A word with a zero byte is refused even when it is valid UTF-8; "a\0b" fails here.
      if (!quvaidx::IsValidUtf8(word) || word.find('\0') != std::string::npos) {
        return Invalid(error, "a word is not UTF-8 text");
      }
      list.append(word);
    }
    if (table != nullptr && *table != '\0') request["table"] = table;
    return Page(options, request, page, out, error);
  });
}

int QUVAIDX_IndexListFolder(const IndexQueryOptions& options,
                            const IndexFolderRef& folder,
                            const IndexPageRequest& page, IndexPage* out,
                            IndexQueryError* error) {
  return Guarded(error, [&]() -> int {
    Json::Value request = Request("LIST_FOLDER");
    // Only one way of naming the folder is sent: a non-negative id first, then the path, then the
    // share. An id of -1 with path "/a" sends the path.
    if (folder.id >= 0) {
      request["folder"] = static_cast<Json::Int64>(folder.id);
    } else if (!folder.path.empty()) {
      if (folder.path.find('\0') != std::string::npos) {
        return Invalid(error, "the path holds a zero byte");
      }
      QUVAIDX_IndexPutBytes(request, "path", folder.path);
    } else if (!folder.share.empty()) {
      request["share"] = folder.share;
    } else {
      return Invalid(error, "no folder given");
    }
    return Page(options, request, page, out, error);
  });
}

int QUVAIDX_IndexListTable(const IndexQueryOptions& options, const char* table,
                           const char* sort, bool descending,
                           const IndexPageRequest& page, IndexPage* out,
                           IndexQueryError* error) {
  return Guarded(error, [&]() -> int {
    Json::Value request = Request("LIST_TABLE");
    if (table == nullptr || *table == '\0') {
      return Invalid(error, "no table given");
    }
    request["table"] = table;
    if (sort != nullptr && *sort != '\0') request["sort"] = sort;
    // "descending" is sent only when true; without it, the order is left to the daemon.
    if (descending) request["descending"] = true;
    return Page(options, request, page, out, error);
  });
}

int QUVAIDX_IndexGetItem(const IndexQueryOptions& options, long long id,
                         Json::Value* item, IndexQueryError* error) {
  return Guarded(error, [&]() -> int {
    // An id of 0 is accepted; only negative ids are refused.
    if (id < 0) return Invalid(error, "an item id is 0 or more");
    Json::Value value = Request("GET_ITEM");
    value["id"] = static_cast<Json::Int64>(id);
    if (Ask(options, value, error) != 0) return -1;
    if (!MemberOf(value, "item").isObject()) {
      return BadReply(error, "\"item\"");
    }
    // Only the "item" member is swapped out to the caller; the rest of the reply is discarded.
    item->swap(value["item"]);
    return 0;
  });
}

int QUVAIDX_IndexShare(const IndexQueryOptions& options, const char* share,
                       Json::Value* share_status, IndexQueryError* error) {
  return Guarded(error, [&]() -> int {
    Json::Value value = Request("INDEX_SHARE");
    if (!AddShare(share, value, error)) return -1;
    if (Ask(options, value, error) != 0) return -1;
    // The "share" member is copied whatever its type, and only when the caller wants it; success
    // does not depend on it.
    if (share_status != nullptr) {
      Json::Value status = MemberOf(value, "share");
      share_status->swap(status);
    }
    return 0;
  });
}

int QUVAIDX_UnindexShare(const IndexQueryOptions& options, const char* share,
                         IndexQueryError* error) {
  return Guarded(error, [&]() -> int {
    Json::Value value = Request("UNINDEX_SHARE");
    if (!AddShare(share, value, error)) return -1;
    // Success is all this call needs: no member of the reply is read.
    return Ask(options, value, error);
  });
}

int QUVAIDX_IndexRescan(const IndexQueryOptions& options, const char* share,
                        Json::Value* shares, IndexQueryError* error) {
  return Guarded(error, [&]() -> int {
    Json::Value value = Request("RESCAN");
    // With a null or empty share, RESCAN goes without "share".
    if (share != nullptr && *share != '\0') value["share"] = share;
    if (Ask(options, value, error) != 0) return -1;
    if (shares != nullptr) {
      Json::Value names = MemberOf(value, "shares");
      // A missing or non-array "shares" becomes an empty array, so a successful call always hands
      // back an array.
      if (!names.isArray()) names = Json::Value(Json::arrayValue);
      shares->swap(names);
    }
    return 0;
  });
}

int QUVAIDX_IndexFollowPages(const IndexPageFetcher& fetch, long long max_items,
                             const IndexPageVisitor& visit,
                             IndexQueryError* error) {
  return Guarded(error, [&]() -> int {
    IndexPageRequest request;
    long long handed = 0;
    for (;;) {
      // A max_items of 0 or less means no cap. With a cap of 250 and 200 items already handed out,
      // this page asks for 50 if kIndexMaxPageLimit is above 50.
      long long want = kIndexMaxPageLimit;
      if (max_items > 0 && max_items - handed < want) want = max_items - handed;
      request.limit = static_cast<int>(want);
      IndexPage page;
      if (fetch(request, &page, error) != 0) return -1;
      // The count is taken before trimming, so the progress check below sees what the daemon
      // actually sent.
      const long long count = page.items.size();
      // A daemon that returns more items than were asked for is trimmed to the cap.
      if (max_items > 0 && count > max_items - handed) {
        page.items.resize(static_cast<Json::ArrayIndex>(max_items - handed));
      }
      handed += page.items.size();
      // A visitor that returns false ends the walk as a success.
      if (!visit(page)) return 0;
      if (page.next.empty() || (max_items > 0 && handed >= max_items)) return 0;
      // A cursor that does not move on would make this loop forever.
      if (count == 0 || page.next == request.cursor) {
        if (error != nullptr) {
          *error = IndexQueryError();
          error->sys_errno = EPROTO;
          error->reason = "the daemon's listing does not move on";
        }
        return -1;
      }
      // Only the cursor carries over between pages; the offset keeps its default from the first
      // request.
      request.cursor = page.next;
    }
  });
}
