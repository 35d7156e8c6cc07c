// The plug-in daemon's requests on arbitrary JSON, as a peer of the box
// would send them, against a private folder of photos and videos with
// their metadata directories.
//
// The input is a JSON object; "@/" in it stands for the private folder
// (so that the fuzzer can name its files). The peer is the unprivileged
// user 65534 when the target runs as root, so that nothing outside that
// folder can be written, and no device opened, that such a user could not.
//
// Checks: every object is answered with "success" true or false, a refusal
// with its "reason", never a crash, a hang or an exception; a size map
// holds only the four size bits, and a "result" is 0 or 1.
//
// The folder, and the pid files and media-parser socket that the daemon
// finds absent, live in one directory under $TMPDIR (or /tmp), removed at
// exit.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <json/json.h>

#include "fuzz_report.h"
#include "fuzz_request.h"
#include "plugin_requests.h"

namespace {

constexpr char kTarget[] = "fuzz_plugin_requests";
constexpr uid_t kNobody = 65534;

struct Site {
  std::string dir;
  plugind::PluginConfig config;
  quvaidx_daemons::FsUser peer;
};

Site* g_site = nullptr;

void Remove() {
  std::error_code ignored;
  if (g_site != nullptr) std::filesystem::remove_all(g_site->dir, ignored);
}

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

Site& Get() {
  if (g_site != nullptr) return *g_site;
  g_site = new Site;
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") +
                      "/quvaidx-fuzz-plugin.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) FuzzFail(kTarget, "mkdtemp", "");
  atexit(Remove);
  Site& site = *g_site;
  site.dir = templ;
  Write(templ + "/photos/p.jpg", "photo");
  Write(templ + "/photos/q.png", "photo");
  Write(templ + "/photos/.quvameta/p.jpg/QUVAPHOTO_THUMB_S.jpg", "small");
  Write(templ + "/photos/.quvameta/p.jpg/QUVAPHOTO:THUMB_M.jpg", "medium");
  Write(templ + "/videos/v.avi", "video");
  Write(templ + "/videos/.quvameta/v.avi/QUVAPHOTO_FILM_H264.mp4", "copy");
  Write(templ + "/videos/w.mkv", "video without a copy");
  std::filesystem::create_directories(templ + "/empty");
  site.config.media_parser_socket = templ + "/no-parser.sock";
  site.config.media_parser_timeout_s = 1;
  site.config.plugins = {{"photo_thumbnail", templ + "/no-thumbd.pid"},
                         {"web_video", templ + "/no-mkflvd.pid"}};
  site.peer.uid = geteuid();
  site.peer.gid = getegid();
  if (geteuid() == 0) {
    site.peer.uid = kNobody;
    site.peer.gid = kNobody;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(templ)) {
      if (lchown(entry.path().c_str(), kNobody, kNobody) != 0)
        FuzzFail(kTarget, "lchown", "");
    }
    if (chown(templ.c_str(), kNobody, kNobody) != 0)
      FuzzFail(kTarget, "chown", "");
  }
  return site;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Site& site = Get();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string text;
  for (size_t at = 0; at < input.size();) {
    const size_t mark = input.find("@/", at);
    text.append(input, at, mark == std::string::npos ? mark : mark - at);
    if (mark == std::string::npos) break;
    text += site.dir + "/";
    at = mark + 2;
  }
  Json::Value request;
  if (!ReadFuzzRequest(text.data(), text.size(), &request)) return 0;
  Json::Value reply;
  try {
    plugind::AnsweredAtOnce(request);
    plugind::HandlePluginRequest(site.config, site.peer, request, &reply);
  } catch (...) {
    FuzzFail(kTarget, "an exception left the handler", input);
  }
  if (!reply.isObject() || !reply["success"].isBool())
    FuzzFail(kTarget, "a reply without \"success\"", input);
  if (!reply["success"].asBool() && !reply["reason"].isString())
    FuzzFail(kTarget, "a refusal without its reason", input);
  if (reply.isMember("size_map") &&
      (!reply["size_map"].isInt() || (reply["size_map"].asInt() & ~0xf) != 0)) {
    FuzzFail(kTarget, "a size map beyond the four sizes", input);
  }
  if (reply.isMember("result") &&
      (!reply["result"].isInt() || reply["result"].asInt() < 0 ||
       reply["result"].asInt() > 1)) {
    FuzzFail(kTarget, "a result other than 0 or 1", input);
  }
  return 0;
}
