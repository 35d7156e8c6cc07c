// The web daemon's answers, without sockets: an HTTP request in, a
// response out. The routes (all GET or HEAD):
//
//   /, /app.js, /style.css   the page, from the static folder, by these
//                            names only
//   /api/shares              LIST_SHARES: the indexed shares
//   /api/status              STATUS
//   /api/folder?share=NAME[&path=P] | ?id=N   [&cursor=C][&limit=N]
//                            LIST_FOLDER: a share's folder, one inside it
//                            (P: its path inside the share), or by id
//   /api/search?q=WORDS[&table=music|video|photo][&cursor][&limit]  SEARCH
//   /api/table?table=T[&sort=title|artist|album|date][&cursor][&limit]
//                            LIST_TABLE
//   /api/item/N              GET_ITEM
//   /media/N                 the file of item N, with byte ranges (206)
//   /thumb/N/SIZE[?v=MTIME]  the thumbnail SIZE (S, M, B, XL) of photo N,
//                            or the poster of video N; kept for a year
//                            when versioned (the page passes the item's
//                            mtime), else validated each time
//   /web/N                   the copy of video N made for the web
//                            (QUVAPHOTO_FILM_H264.mp4), with byte ranges
//
// The API's replies are the index daemon's own (index_protocol.h), asked
// of it on its socket: one code path for every reader of the index, its
// checks and its limits included. A refusal of the index daemon maps to
// 400 (bad_request), 404 (not_found) or 503 (anything else).
//
// What is served. A file only by its item id, never by a path from the
// request: the index daemon names the item's share and path, the file is
// reached from the share's folder without following a link at any step,
// checked on its descriptor to be a regular file, and served only while it
// is the file the index holds (same inode). A thumbnail or web copy is
// reached through the item's EA folder the same way (OpenEADir). The root
// daemon opens both as the owner of the file's folder, so that the kernel
// decides what may be read. Anything else is 404; a request the routes cannot
// read is 400.
//
// Credentials. With a token (the daemon requires one when it listens on a
// non-loopback address), every request must carry it: the header
// "Authorization: Bearer TOKEN", or the cookie "quvaidx_token", which
// "/?token=TOKEN" sets (HttpOnly, SameSite=Strict) before sending the
// browser on to "/". Anything else is 401.
//
// Every response says "X-Content-Type-Options: nosniff"; the page also
// carries a Content-Security-Policy that allows only its own scripts,
// styles and media, so that a tag text can never run as markup.
#ifndef QUVAIDX_DAEMONS_WEBD_WEB_API_H_
#define QUVAIDX_DAEMONS_WEBD_WEB_API_H_

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

namespace webd {

struct HttpRequest {
  std::string method;                          // "GET", "HEAD", ...
  std::string target;                          // the path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
};

struct HttpResponse {
  HttpResponse() = default;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A file's bytes instead of `body`: `length` bytes from `offset` of the
  // descriptor, which the response owns.
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;

  std::string Header(const std::string& name) const;
};

// The index daemon, asked a request of its protocol.
class IndexAsker {
 public:
  virtual ~IndexAsker() = default;
  // False, with *why, when no reply came.
  virtual bool Ask(const Json::Value& request, Json::Value* reply,
                   std::string* why) = 0;
};

struct WebConfig {
  std::string static_dir;  // the page's files
  std::string token;       // empty: none asked for
};

class WebApi {
 public:
  WebApi(WebConfig config, IndexAsker* index);

  void Handle(const HttpRequest& request, HttpResponse* response);

 private:
  void Static(const std::string& name, HttpResponse* response);
  void Api(const std::string& route,
           const std::map<std::string, std::string>& query,
           HttpResponse* response);
  void Media(int64_t id, const HttpRequest& request, HttpResponse* response);
  void Thumb(int64_t id, const std::string& size, bool versioned,
             const HttpRequest& request, HttpResponse* response);
  // The first of `names` in the EA folder of item `id`, which must still
  // be the file indexed.
  void EaItem(int64_t id, const std::vector<const char*>& names,
              const char* cache, const HttpRequest& request,
              HttpResponse* response);
  // Asks the index daemon; on a refusal or no reply, fills *response and
  // returns false.
  bool AskIndex(const Json::Value& request, Json::Value* reply,
                HttpResponse* response);
  // The share path, folder inside it and name of item `id`, from GET_ITEM;
  // false with *response filled when there is none.
  bool ItemFile(int64_t id, std::string* share_path, std::string* folder,
                std::string* name, int64_t* ino, HttpResponse* response);
  // The folder of the indexed share `share`; false with *response filled
  // when there is none.
  bool SharePath(const std::string& share, std::string* path,
                 HttpResponse* response);
  bool Authorized(const HttpRequest& request, const std::string& path,
                  const std::map<std::string, std::string>& query,
                  HttpResponse* response) const;

  WebConfig config_;
  IndexAsker* index_;
  Json::Value shares_;  // LIST_SHARES, as asked at shares_at_
  time_t shares_at_ = 0;
};

// Sets *response to a short error page with `status`.
void ErrorResponse(int status, const std::string& why, HttpResponse* response);

// Splits "a=1&b=%2F" into decoded keys and values; false when an escape is
// malformed or a value holds a zero byte.
bool ParseQuery(const std::string& text,
                std::map<std::string, std::string>* query);

// The one byte range of a "Range" header for a file of `size` bytes:
// 1 with *first/*last set, 0 when the header asks no range that can be
// served as one (absent, several ranges, or not bytes: the whole file),
// -1 when it cannot be satisfied (416).
int ParseRange(const std::string& header, int64_t size, int64_t* first,
               int64_t* last);

}  // namespace webd

#endif  // QUVAIDX_DAEMONS_WEBD_WEB_API_H_
