/*
 * Turns a parsed HTTP request into a response without touching sockets. Handle checks the method,
 * splits the path from the query, runs Authorized, then sends the request to the static page, the
 * JSON API or the file routes. API routes build a request for the index daemon and pass its reply
 * back through AskIndex and JsonResponse. File routes resolve an item id through ItemFile and
 * SharePath, open the file or its EA entry from the share's folder, compare the inode with the
 * indexed one, and hand the descriptor to FileResponse. The list of shares is the only state kept
 * between requests.
 */
#include "web_api.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include <quvaidx/ea_file.h>

#include "fs_identity.h"
#include "index_protocol.h"
#include "index_store.h"
#include "index_wire.h"
#include "preview_names.h"
#include "preview_source.h"
#include "share_fs.h"

namespace webd {
namespace {

// Only the page's own files, styles and media; no inline script or style,
// no plug-ins, no framing.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; media-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// The same name is used when Authorized reads the cookie and when it sets it in the 303 reply.
constexpr char kCookie[] = "quvaidx_token";
constexpr int kDefaultLimit = 100;
// Seconds, measured on the monotonic clock, that SharePath reuses its cached list of shares before
// asking again.
constexpr int kSharesKeptS = 2;
// The largest page size a client may ask for, and the number of rows SharePath asks for when it
// lists the shares.
constexpr int kMaxLimit = 500;

// Owns one descriptor and closes it when it goes out of scope, so every early return closes it.
// Release hands the descriptor on and leaves -1 behind, so nothing is closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int Release() {
    const int kept = fd;
    fd = -1;
    return kept;
  }
};

// Matches only the text after the last dot, ignoring case. For example, "Photo.JPG" gives ".jpg"
// and so image/jpeg, while "a.tar.gz" gives ".gz", which is not listed and so gets
// application/octet-stream.
const char* ContentType(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".mp3", "audio/mpeg"},
      {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
  };
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string extension = name.substr(dot);
    for (char& c : extension) c = static_cast<char>(tolower(c));
    for (const auto& [known, type] : kTypes) {
      if (extension == known) return type;
    }
  }
  return "application/octet-stream";
}

// A decimal id of 1 to 18 digits.
bool ParseId(const std::string& text, int64_t* id) {
  // Eighteen digits can be at most 10^18-1, which is below the int64 maximum, so the running value
  // below cannot overflow. A sign, a space or an empty text is refused.
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *id = value;
  return true;
}

// True only when both texts have the same length and the same bytes.
bool SameText(const std::string& a, const std::string& b) {
  // In time that does not tell how much of a token was right.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // The loop always runs over all of a, so the time depends on a's length and not on where the
  // first differing byte lies. When b is shorter, the index wraps modulo b.size()+1 and stays in
  // range, and the size check has already set diff.
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i % (b.size() + 1)]);
  return diff == 0;
}

// Formats a time as the fixed GMT form HTTP uses, for example 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string HttpDate(time_t when) {
  char text[64];
  struct tm tm;
  gmtime_r(&when, &tm);
  strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// Writes the reply on one line with UTF-8 left unescaped and adds a newline. API answers are
// marked no-store, so the browser always asks again.
void JsonResponse(const Json::Value& value, HttpResponse* response) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  response->status = 200;
  response->body = Json::writeString(builder, value) + "\n";
  response->headers.emplace_back("Content-Type",
                                 "application/json; charset=utf-8");
  response->headers.emplace_back("Cache-Control", "no-store");
}

// Serves the regular file open as `fd` (taken) with its validators and the
// range the request asks for.
void FileResponse(int fd, const std::string& name, const HttpRequest& request,
                  const char* cache, HttpResponse* response) {
  // Wrapping the descriptor at once means the 404, 304 and 416 returns below close it. Only the
  // Release at the end passes it to the response.
  Fd file{fd};
  struct stat st;
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return ErrorResponse(404, "no such file", response);
  // The tag changes when the inode, the size or the modification time in nanoseconds changes, so a
  // file replaced in place with the same size still gets a new tag.
  const std::string etag = "\"" + std::to_string(st.st_ino) + "-" +
                           std::to_string(st.st_size) + "-" +
                           std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + "\"";
  response->headers.emplace_back("ETag", etag);
  response->headers.emplace_back("Last-Modified", HttpDate(st.st_mtime));
  response->headers.emplace_back("Cache-Control", cache);
  response->headers.emplace_back("Accept-Ranges", "bytes");
  // Only an exact match of the whole header counts, so a list of tags or "*" falls through to a
  // full response. A 304 carries no type and no body.
  auto header = request.headers.find("if-none-match");
  if (header != request.headers.end() && header->second == etag) {
    response->status = 304;
    return;
  }
  response->headers.emplace_back("Content-Type", ContentType(name));
  // For a zero-byte file, last is -1 and the length becomes 0.
  int64_t first = 0, last = st.st_size - 1;
  header = request.headers.find("range");
  // Static passes an empty request, so its files never take this branch and are always sent whole.
  const int range = header == request.headers.end()
                        ? 0
                        : ParseRange(header->second, st.st_size, &first, &last);
  if (range < 0) {
    response->headers.emplace_back("Content-Range",
                                   "bytes */" + std::to_string(st.st_size));
    return ErrorResponse(416, "no such range", response);
  }
  if (range > 0) {
    response->status = 206;
    response->headers.emplace_back("Content-Range",
                                   "bytes " + std::to_string(first) + "-" +
                                       std::to_string(last) + "/" +
                                       std::to_string(st.st_size));
  } else {
    // Resets the bounds because ParseRange may have written them before returning 0.
    response->status = 200;
    first = 0;
    last = st.st_size - 1;
  }
  // The response now owns the descriptor and closes it in its destructor. For "bytes=100-" on 1000
  // bytes, offset is 100 and length is 900.
  response->fd = file.Release();
  response->offset = first;
  response->length = last - first + 1;
}

// Opens `name` in the folder `folder` of the share at `share_path` as the
// folder's owner, without following a link anywhere below the share's own
// folder. Also gives the folder's descriptor in *folder_fd when asked.
int OpenInShare(const std::string& share_path, const std::string& folder,
                const std::string& name, Fd* folder_fd) {
  Fd opened;
  // The folder descriptor comes from the quvaindex library. The file itself is then opened
  // relative to it, so only `name` is resolved at this step.
  opened.fd = quvaindex::OpenShareFolder(share_path, folder);
  struct stat st;
  if (opened.fd < 0 || fstat(opened.fd, &st) != 0) return -1;
  std::unique_ptr<quvaidx_daemons::FsIdentity> as_owner;
  // Only a root daemon takes on the owner's identity, and it refuses to open anything when that
  // fails. The identity object lives until this function returns, which covers the openat below.
  if (geteuid() == 0) {
    as_owner.reset(
        new quvaidx_daemons::FsIdentity(quvaidx_daemons::FileOwner(st)));
    if (!as_owner->taken()) return -1;
  }
  // O_NOFOLLOW refuses a link as the last step. O_NONBLOCK keeps a FIFO or device from blocking
  // the open, and the callers' S_ISREG check then turns it away.
  const int fd = openat(opened.fd, name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // The folder is handed over even when openat failed. When the caller does not ask for it,
  // `opened` closes it here.
  if (folder_fd != nullptr) folder_fd->fd = opened.Release();
  return fd;
}

}  // namespace

// Closes a descriptor that FileResponse handed over and that the server did not take back by
// resetting fd.
HttpResponse::~HttpResponse() {
  if (fd >= 0) close(fd);
}

// Compares names ignoring case and returns the first match, or an empty text when the header is
// absent.
std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

// Appends to the headers already present, so an Allow or Content-Range header set before the call
// stays in the error reply.
void ErrorResponse(int status, const std::string& why, HttpResponse* response) {
  response->status = status;
  response->body = std::to_string(status) + " " + why + "\n";
  response->headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response->headers.emplace_back("Cache-Control", "no-store");
}

bool ParseQuery(const std::string& text,
                std::map<std::string, std::string>* query) {
  // Decodes '+' as a space and "%XX" as one byte. A '%' without two hex digits after it makes the
  // whole query fail.
  auto decode = [](const std::string& in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        *out += ' ';
      } else if (in[i] != '%') {
        *out += in[i];
      } else {
        // The bound needs both hex digits to lie inside the text, so "%4" at the end is refused.
        if (i + 2 >= in.size() ||
            !isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !isxdigit(static_cast<unsigned char>(in[i + 2]))) {
          return false;
        }
        *out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        i += 2;
      }
    }
    // A decoded zero byte is refused, because the values later become C strings and JSON fields.
    return out->find('\0') == std::string::npos;
  };
  // Using <= lets the last pair, which ends without '&', be read too. An empty text yields no
  // pairs.
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('&', at), text.size());
    const std::string pair = text.substr(at, end - at);
    at = end + 1;
    // Skips the empty pairs in "a=1&&b=2" and after a trailing '&'.
    if (pair.empty()) continue;
    // A pair with no '=' is a key with an empty value. A repeated key keeps the last value.
    const size_t equals = pair.find('=');
    std::string key, value;
    if (!decode(pair.substr(0, equals), &key) ||
        !decode(equals == std::string::npos ? "" : pair.substr(equals + 1),
                &value)) {
      return false;
    }
    (*query)[key] = value;
  }
  return true;
}

int ParseRange(const std::string& header, int64_t size, int64_t* first,
               int64_t* last) {
  // A header for another unit, or with no "bytes=" at all, falls back to serving the whole file.
  if (header.compare(0, 6, "bytes=") != 0) return 0;
  const std::string spec = header.substr(6);
  const size_t dash = spec.find('-');
  // Several ranges are not served as a multipart body. The whole file is sent instead.
  if (dash == std::string::npos || spec.find(',') != std::string::npos)
    return 0;
  int64_t a = -1, b = -1;
  const std::string from = spec.substr(0, dash), to = spec.substr(dash + 1);
  if ((!from.empty() && !ParseId(from, &a)) ||
      (!to.empty() && !ParseId(to, &b)))
    return 0;
  if (from.empty()) {  // the last `to` bytes
    // "bytes=-500" on 1000 bytes gives 500 to 999, and "bytes=-5000" gives the whole file, 0 to
    // 999. A suffix of 0, or any suffix on an empty file, cannot be met.
    if (to.empty() || b == 0 || size == 0) return -1;
    *first = b >= size ? 0 : size - b;
    *last = size - 1;
    return 1;
  }
  // "bytes=2000-" on 1000 bytes, or "bytes=100-50", is 416. An end past the file is cut to the
  // last byte, so "bytes=0-5000" gives 0 to 999.
  if (a >= size || (b >= 0 && b < a)) return -1;
  *first = a;
  *last = b < 0 || b >= size ? size - 1 : b;
  return 1;
}

WebApi::WebApi(WebConfig config, IndexAsker* index)
    : config_(std::move(config)), index_(index) {}

void WebApi::Handle(const HttpRequest& request, HttpResponse* response) {
  // Replaces the headers rather than appending, so every response starts with exactly these two.
  response->headers = {{"X-Content-Type-Options", "nosniff"},
                       {"Referrer-Policy", "no-referrer"}};
  if (request.method != "GET" && request.method != "HEAD") {
    response->headers.emplace_back("Allow", "GET, HEAD");
    return ErrorResponse(405, "only GET and HEAD", response);
  }
  const size_t mark = request.target.find('?');
  const std::string path = request.target.substr(0, mark);
  std::map<std::string, std::string> query;
  // The route is chosen only from the text before '?'. A malformed query is refused even on a
  // route that ignores it.
  if (path.empty() || path[0] != '/' ||
      (mark != std::string::npos &&
       !ParseQuery(request.target.substr(mark + 1), &query))) {
    return ErrorResponse(400, "a request the routes cannot read", response);
  }
  // Authorized runs before every route, the page included. When it refuses, it has already filled
  // the 401 or the 303 redirect.
  if (!Authorized(request, path, query, response)) return;
  if (path == "/") return Static("index.html", response);
  if (path == "/app.js" || path == "/style.css")
    return Static(path.substr(1), response);
  if (path.compare(0, 5, "/api/") == 0)
    return Api(path.substr(5), query, response);
  int64_t id = 0;
  if (path.compare(0, 7, "/media/") == 0 && ParseId(path.substr(7), &id))
    return Media(id, request, response);
  if (path.compare(0, 5, "/web/") == 0 && ParseId(path.substr(5), &id)) {
    return EaItem(id, {"QUVAPHOTO_FILM_H264.mp4", "QUVAPHOTO:FILM_H264.mp4"},
                  "no-cache", request, response);
  }
  // For "/thumb/12/M" the slash is found at 9, so the id is "12" and the size is "M". Any value of
  // `v` marks the request as versioned.
  const size_t slash = path.find('/', 7);
  if (path.compare(0, 7, "/thumb/") == 0 && slash != std::string::npos &&
      ParseId(path.substr(7, slash - 7), &id)) {
    return Thumb(id, path.substr(slash + 1), query.count("v") != 0, request,
                 response);
  }
  ErrorResponse(404, "no such page", response);
}

bool WebApi::Authorized(const HttpRequest& request, const std::string& path,
                        const std::map<std::string, std::string>& query,
                        HttpResponse* response) const {
  // With no token configured, every request is let through.
  if (config_.token.empty()) return true;
  auto header = request.headers.find("authorization");
  if (header != request.headers.end() &&
      header->second.compare(0, 7, "Bearer ") == 0 &&
      SameText(header->second.substr(7), config_.token)) {
    return true;
  }
  header = request.headers.find("cookie");
  if (header != request.headers.end()) {
    const std::string& cookies = header->second;
    // Splits the cookie header on ';' and strips the leading spaces, so "a=1; quvaidx_token=T"
    // matches the second cookie.
    for (size_t at = 0; at < cookies.size();) {
      const size_t end = std::min(cookies.find(';', at), cookies.size());
      std::string cookie = cookies.substr(at, end - at);
      at = end + 1;
      cookie.erase(0, cookie.find_first_not_of(' '));
      const std::string name = std::string(kCookie) + "=";
      if (cookie.compare(0, name.size(), name) == 0 &&
          SameText(cookie.substr(name.size()), config_.token)) {
        return true;
      }
    }
  }
  auto given = query.find("token");
  // The token in the query is accepted only on "/". Moving it into a cookie and redirecting takes
  // it out of the address bar.
  if (path == "/" && given != query.end() &&
      SameText(given->second, config_.token)) {
    response->status = 303;
    response->headers.emplace_back("Location", "/");
    response->headers.emplace_back("Set-Cookie",
                                   std::string(kCookie) + "=" + config_.token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
    response->headers.emplace_back("Cache-Control", "no-store");
    return false;
  }
  ErrorResponse(401, "open the page with /?token=TOKEN", response);
  return false;
}

void WebApi::Static(const std::string& name, HttpResponse* response) {
  // Only the three names Handle passes reach this open, and O_NOFOLLOW refuses a link in the
  // static folder's place.
  const int fd = open((config_.static_dir + "/" + name).c_str(),
                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrorResponse(404, "the page is not installed", response);
  if (name == "index.html")
    response->headers.emplace_back("Content-Security-Policy", kPagePolicy);
  // The page is revalidated on each load, so a newly installed page is picked up at once.
  FileResponse(fd, name, HttpRequest(), "no-cache", response);
}

bool WebApi::AskIndex(const Json::Value& request, Json::Value* reply,
                      HttpResponse* response) {
  std::string why;
  // A transport failure is 503. Otherwise the reply's success flag decides, and its error string
  // picks the status.
  if (!index_->Ask(request, reply, &why)) {
    ErrorResponse(503, "the index daemon does not answer: " + why, response);
    return false;
  }
  if ((*reply)["success"].asBool()) return true;
  const std::string error = (*reply)["error"].asString();
  const int status = error == "bad_request" ? 400
                     : error == "not_found" ? 404
                                            : 503;
  ErrorResponse(status, error + ": " + (*reply)["reason"].asString(), response);
  return false;
}

// Maps each API route to one index command, and checks and copies only the query fields that route
// uses.
void WebApi::Api(const std::string& route,
                 const std::map<std::string, std::string>& query,
                 HttpResponse* response) {
  auto value = [&](const char* key) -> const std::string* {
    auto found = query.find(key);
    return found == query.end() ? nullptr : &found->second;
  };
  Json::Value request(Json::objectValue);
  int64_t number = 0;
  // The limit is checked before the route is known, so a bad limit is 400 even on a route that
  // drops it.
  if (const std::string* limit = value("limit")) {
    if (!ParseId(*limit, &number) || number < 1 || number > kMaxLimit)
      return ErrorResponse(400, "limit: 1 to 500", response);
    request["limit"] = static_cast<Json::Int64>(number);
  } else {
    request["limit"] = kDefaultLimit;
  }
  if (const std::string* cursor = value("cursor")) request["cursor"] = *cursor;
  if (route == "shares") {
    request["command"] = quvaindex::kCmdListShares;
  } else if (route == "status") {
    // STATUS and GET_ITEM start over from an empty object, which drops the limit and cursor set
    // above.
    request = Json::Value(Json::objectValue);
    request["command"] = quvaindex::kCmdStatus;
  } else if (route == "folder") {
    request["command"] = quvaindex::kCmdListFolder;
    // An id takes precedence over a share, and a share with no path or an empty path lists that
    // share's top folder.
    if (const std::string* id = value("id")) {
      if (!ParseId(*id, &number))
        return ErrorResponse(400, "id: a number", response);
      request["folder"] = static_cast<Json::Int64>(number);
    } else if (const std::string* share = value("share")) {
      const std::string* inside = value("path");
      std::string root;
      if (inside == nullptr || inside->empty()) {
        request["share"] = *share;
      } else if (!SharePath(*share, &root, response)) {
        return;
      } else {
        // Sends the full path in the filesystem, for example "/srv/music" plus "a/b" gives
        // "/srv/music/a/b", not the path inside the share.
        quvaindex::PutBytesCompact(request, "path", root + "/" + *inside);
      }
    } else {
      return ErrorResponse(400, "a folder by id or share", response);
    }
  } else if (route == "search") {
    request["command"] = quvaindex::kCmdSearch;
    const std::string* words = value("q");
    if (words == nullptr) return ErrorResponse(400, "q: the words", response);
    request["words"] = *words;
    if (const std::string* table = value("table")) request["table"] = *table;
  } else if (route == "table") {
    request["command"] = quvaindex::kCmdListTable;
    const std::string* table = value("table");
    if (table == nullptr) return ErrorResponse(400, "table: a name", response);
    request["table"] = *table;
    if (const std::string* sort = value("sort")) request["sort"] = *sort;
    if (value("descending") != nullptr) request["descending"] = true;
  } else if (route.compare(0, 5, "item/") == 0 &&
             ParseId(route.substr(5), &number)) {
    request = Json::Value(Json::objectValue);
    request["command"] = quvaindex::kCmdGetItem;
    request["id"] = static_cast<Json::Int64>(number);
  } else {
    return ErrorResponse(404, "no such request", response);
  }
  Json::Value reply;
  if (AskIndex(request, &reply, response)) JsonResponse(reply, response);
}

// Also gives the inode the index recorded, which the file routes compare with the file they open.
// A missing path, share or integral inode is 404.
bool WebApi::ItemFile(int64_t id, std::string* share_path, std::string* folder,
                      std::string* name, int64_t* ino, HttpResponse* response) {
  Json::Value request(Json::objectValue), reply;
  request["command"] = quvaindex::kCmdGetItem;
  request["id"] = static_cast<Json::Int64>(id);
  if (!AskIndex(request, &reply, response)) return false;
  const Json::Value& item = reply["item"];
  std::string path, share_name;
  if (!quvaindex::GetBytes(item, "path", &path) ||
      !quvaindex::GetString(item, "share", &share_name) ||
      !item["stamp"]["ino"].isIntegral()) {
    ErrorResponse(404, "the item has no path", response);
    return false;
  }
  *ino = item["stamp"]["ino"].asInt64();
  if (!SharePath(share_name, share_path, response)) return false;
  if (quvaindex::SplitSharePath(*share_path, path, folder, name)) return true;
  ErrorResponse(404, "the item lies in no share", response);
  return false;
}

bool WebApi::SharePath(const std::string& share, std::string* path,
                       HttpResponse* response) {
  // The shares change rarely: asked again after kSharesKeptS, so that a
  // page of a folder or a file costs the index daemon one request.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // A cache that is empty, or a failed refresh, is asked for again on the next call.
  if (shares_.isNull() || now.tv_sec - shares_at_ >= kSharesKeptS) {
    Json::Value list(Json::objectValue);
    list["command"] = quvaindex::kCmdListShares;
    list["limit"] = kMaxLimit;
    if (!AskIndex(list, &shares_, response)) {
      // Clears whatever the failed reply left, so the partial reply is never searched as a share
      // list.
      shares_ = Json::Value();
      return false;
    }
    shares_at_ = now.tv_sec;
  }
  for (const Json::Value& row : shares_["items"]) {
    // A share counts only when its name matches and the index reports it as indexed.
    if (row["name"] == share && row["indexed"].asBool() &&
        quvaindex::GetBytes(row, "path", path)) {
      return true;
    }
  }
  ErrorResponse(404, "no such share", response);
  return false;
}

void WebApi::Media(int64_t id, const HttpRequest& request,
                   HttpResponse* response) {
  std::string share_path, folder, name;
  int64_t ino = 0;
  if (!ItemFile(id, &share_path, &folder, &name, &ino, response)) return;
  Fd file;
  file.fd = OpenInShare(share_path, folder, name, nullptr);
  struct stat st;
  // A file replaced since indexing has a new inode and is refused rather than served under the old
  // id.
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<int64_t>(st.st_ino) != ino) {
    return ErrorResponse(404, "the file is not the one indexed", response);
  }
  FileResponse(file.Release(), name, request, "no-cache", response);
}

void WebApi::Thumb(int64_t id, const std::string& size, bool versioned,
                   const HttpRequest& request, HttpResponse* response) {
  // Looks the size label up in kThumbSizes and tries both names that row gives. A label not in the
  // table is 404.
  for (const auto& known : quvaidx_daemons::kThumbSizes) {
    if (size == known.label) {
      return EaItem(
          id, {known.name, known.second_name},
          versioned ? "public, max-age=31536000, immutable" : "no-cache",
          request, response);
    }
  }
  ErrorResponse(404, "no such size", response);
}

void WebApi::EaItem(int64_t id, const std::vector<const char*>& names,
                    const char* cache, const HttpRequest& request,
                    HttpResponse* response) {
  std::string share_path, folder, name;
  int64_t ino = 0;
  if (!ItemFile(id, &share_path, &folder, &name, &ino, response)) return;
  Fd folder_fd, file;
  file.fd = OpenInShare(share_path, folder, name, &folder_fd);
  struct stat source;
  if (file.fd < 0 || fstat(file.fd, &source) != 0 || !S_ISREG(source.st_mode) ||
      static_cast<int64_t>(source.st_ino) != ino) {
    return ErrorResponse(404, "the file is not the one indexed", response);
  }
  // Its EA folder, then the item, as the folder's owner.
  struct stat st;
  std::unique_ptr<quvaidx_daemons::FsIdentity> as_owner;
  // The owner's identity is taken only by a root daemon. The object lives until the response is
  // built, which covers the EA folder open and the item opens below.
  if (fstat(folder_fd.fd, &st) == 0 && geteuid() == 0) {
    as_owner.reset(
        new quvaidx_daemons::FsIdentity(quvaidx_daemons::FileOwner(st)));
  }
  const std::string path = quvaindex::JoinPath(share_path, folder, name);
  Fd ea;
  ea.fd = OpenEADir(path.c_str(), folder_fd.fd, 0);
  int fd = -1;
  // Tries the names in order and stops opening once one succeeds. If the EA folder could not be
  // opened, nothing is tried and the answer is 404.
  for (const char* item : names) {
    if (ea.fd >= 0 && fd < 0) {
      fd = openat(ea.fd, item, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
  }
  if (fd < 0) return ErrorResponse(404, "not made yet", response);
  // An item not made from the file as it is now (the file was replaced,
  // and its previews are still to be made again) is never cached for long:
  // the browser would keep it under the file's new version.
  if (strcmp(cache, "no-cache") != 0 &&
      !quvaidx_daemons::PreviewIsCurrent(fd, source)) {
    cache = "no-cache";
  }
  // The content type comes from the first name, even when it was the second one that opened.
  FileResponse(fd, names.front(), request, cache, response);
}

}  // namespace webd
