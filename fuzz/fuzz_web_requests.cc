// The web daemon's answers on arbitrary HTTP requests: the method, the
// target (path and query) and the headers, as libevent's server hands them
// over, against a share in a private directory and an index that knows a
// few of its files, a link out of it and a file beside it.
//
// Input: the first byte picks the method and whether a token is asked for;
// the rest is lines, the target first, then "name: value" headers.
//
// Checks, for every request:
//   - a response, never a crash, a hang or an exception;
//   - every response says "nosniff";
//   - a file is served only if it is one of the share's or the page's, in
//     a range inside it; the file beside the share, which the index names
//     and a link in the share points to, never;
//   - with a token asked for, nothing is served (2xx) to a request that
//     does not carry it;
//   - only GET and HEAD are answered with anything but 405.
//
// The files live in one directory under $TMPDIR (or /tmp), removed at exit.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <json/json.h>

#include "fuzz_report.h"
#include "table_index.h"
#include "web_api.h"

namespace {

constexpr char kTarget[] = "fuzz_web_requests";
constexpr char kToken[] = "s3cret";

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Site {
  std::string dir;
  quvaidx::test::TableIndex index;
  std::unique_ptr<webd::WebApi> open, guarded;  // without and with a token
  std::set<ino_t> servable;
  ino_t secret = 0;
};

Site* g_site = nullptr;

void Remove() {
  std::error_code ignored;
  if (g_site != nullptr) std::filesystem::remove_all(g_site->dir, ignored);
}

Site& Get() {
  if (g_site != nullptr) return *g_site;
  g_site = new Site;
  const char* tmp = getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr ? tmp : "/tmp") + "/quvaidx-fuzz-web.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) FuzzFail(kTarget, "mkdtemp", "");
  atexit(Remove);
  Site& site = *g_site;
  site.dir = templ;
  const std::string share = templ + "/share";
  site.index.share = share;
  Write(templ + "/page/index.html", "<!doctype html>");
  Write(templ + "/page/app.js", "\"use strict\";");
  Write(templ + "/page/style.css", "body {}");
  Write(share + "/a.mp3", std::string(1000, 'a'));
  Write(share + "/p.jpg", "photo");
  Write(share + "/.quvameta/p.jpg/QUVAPHOTO_THUMB_S.jpg", "thumbnail");
  Write(share + "/v.avi", "video");
  Write(share + "/.quvameta/v.avi/QUVAPHOTO:FILM_H264.mp4", "copy");
  Write(templ + "/secret", "not in a share");
  std::filesystem::create_symlink(templ + "/secret", share + "/link.mp3");
  site.secret = InodeOf(templ + "/secret");
  for (const char* file :
       {"/page/index.html", "/page/app.js", "/page/style.css", "/share/a.mp3",
        "/share/p.jpg", "/share/v.avi",
        "/share/.quvameta/p.jpg/QUVAPHOTO_THUMB_S.jpg",
        "/share/.quvameta/v.avi/QUVAPHOTO:FILM_H264.mp4"}) {
    site.servable.insert(InodeOf(templ + file));
  }
  const auto item = [&](const std::string& path, ino_t ino) {
    return std::make_pair(path, ino);
  };
  site.index.items = {
      {1, item(share + "/a.mp3", InodeOf(share + "/a.mp3"))},
      {2, item(share + "/p.jpg", InodeOf(share + "/p.jpg"))},
      {3, item(share + "/link.mp3", site.secret)},
      {4, item(templ + "/secret", site.secret)},
      {5, item(share + "/../secret", site.secret)},
      {6, item(share + "/v.avi", InodeOf(share + "/v.avi"))},
  };
  webd::WebConfig config;
  config.static_dir = templ + "/page";
  site.open = std::make_unique<webd::WebApi>(config, &site.index);
  config.token = kToken;
  site.guarded = std::make_unique<webd::WebApi>(config, &site.index);
  return site;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Site& site = Get();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "OTHER"};
  webd::HttpRequest request;
  request.method = kMethods[data[0] & 3];
  const bool guarded = (data[0] & 4) != 0;
  std::string_view rest = input.substr(1);
  bool first = true;
  while (!rest.empty() || first) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    if (first) {
      request.target = std::string(line);
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(tolower(c));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers[name] = std::string(value);
  }

  webd::HttpResponse response;
  try {
    (guarded ? site.guarded : site.open)->Handle(request, &response);
  } catch (...) {
    FuzzFail(kTarget, "an exception left Handle", input);
  }
  if (response.status < 200 || response.status > 599)
    FuzzFail(kTarget, "a status out of range", input);
  if (response.Header("X-Content-Type-Options") != "nosniff")
    FuzzFail(kTarget, "a response without nosniff", input);
  if (request.method != "GET" && request.method != "HEAD" &&
      response.status != 405) {
    FuzzFail(kTarget, "a method other than GET or HEAD was answered", input);
  }
  if (guarded && response.status < 300 &&
      input.find(kToken) == std::string_view::npos) {
    FuzzFail(kTarget, "served without the token", input);
  }
  if (response.fd >= 0) {
    struct stat st;
    if (fstat(response.fd, &st) != 0 || !S_ISREG(st.st_mode))
      FuzzFail(kTarget, "served what is not a regular file", input);
    if (st.st_ino == site.secret)
      FuzzFail(kTarget, "served the file beside the share", input);
    if (site.servable.count(st.st_ino) == 0)
      FuzzFail(kTarget, "served a file that is not the site's", input);
    if (response.offset < 0 || response.length < 0 ||
        response.offset + response.length > st.st_size) {
      FuzzFail(kTarget, "a range outside the file", input);
    }
  }
  return 0;
}
