#include "parse_job.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <quvaidx/log.h>
#include <quvaidx/media_type.h>

#include "index_schema.h"
#include "index_store.h"
#include "index_wire.h"
#include "share_fs.h"

namespace workerd {
namespace {

constexpr int kConnectTimeoutMs = 2000;
constexpr int kLongestWaitS = 10;
// Broken exchanges (request sent, no reply) before a file is failed.
constexpr int kBrokenTries = 2;
// Reads of a file that changes while the media parser reads it.
constexpr int kChangedReads = 3;
// Record JSON above this leaves out what the index does not keep.
constexpr size_t kRecordBudget = 12000;

// The record as the index needs it: without what the index takes from the
// row itself (ID, szPath, szName), and without the fields that are empty or
// zero, which the index reads back as empty or zero anyway. About half of a
// typical record goes, so that a batch carries twice the records and the
// index commits half as often.
Json::Value CompactMedia(const Json::Value& media) {
  Json::Value out(Json::objectValue);
  for (auto it = media.begin(); it != media.end(); ++it) {
    const char* end = nullptr;
    const char* key = it.memberName(&end);
    const std::string name(key, static_cast<size_t>(end - key));
    if (name == "ID" || name == "szPath" || name == "szName") continue;
    const Json::Value& value = *it;
    const bool blank = value.isNull() ||
                       (value.isString() && value.asString().empty()) ||
                       (value.isNumeric() && value.asDouble() == 0);
    if (!blank) out[name] = value;
  }
  return out;
}

// What is at `name` in `folder_fd` now: 1 a regular file (stamp in
// *stamp), 0 nothing or something else, -1 when it cannot be told (errno).
int Look(int folder_fd, const std::string& name, quvaindex::Stamp* stamp) {
  struct stat st;
  if (fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : -1;
  if (!S_ISREG(st.st_mode)) return 0;
  *stamp = quvaindex::StampOf(st);
  return 1;
}

}  // namespace

ParseJob::ParseJob(const ParseSettings& settings, PreviewQueues* previews,
                   const std::atomic<bool>* stop, std::atomic<bool>* waiting)
    : settings_(settings),
      previews_(previews),
      stop_(stop),
      waiting_(waiting),
      parser_(settings.media_parser_socket, kConnectTimeoutMs,
              settings.parse_timeout_s * 1000),
      plugin_(settings.plugin_socket, kConnectTimeoutMs,
              settings.plugin_timeout_s * 1000) {}

ParseJob::Outcome ParseJob::Run(const Json::Value& task, Json::Value* record) {
  int64_t id, seq;
  std::string path, share_path, folder, name;
  if (!quvaindex::GetInt(task, "id", 1, INT64_MAX, &id) ||
      !quvaindex::GetInt(task, "seq", 0, INT64_MAX, &seq) ||
      !quvaindex::GetString(task, "path", &path) ||
      !quvaindex::GetString(task, "share_path", &share_path) ||
      !quvaindex::SplitSharePath(share_path, path, &folder, &name)) {
    return kInvalid;
  }
  *record = Json::Value(Json::objectValue);
  (*record)["id"] = static_cast<Json::Int64>(id);
  (*record)["seq"] = static_cast<Json::Int64>(seq);
  quvaindex::Stamp seen;
  quvaindex::GetStamp(task, "stamp", &seen);
  auto finish = [&](int kind) {
    (*record)["stamp"] = quvaindex::StampJson(seen);
    last_kind_ = kind;
    return kRecord;
  };
  auto fail = [&](const std::string& reason) {
    (*record)["failed"] = reason;
    return finish(1);
  };

  const int folder_fd = quvaindex::OpenShareFolder(share_path, folder);
  if (folder_fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) {
      (*record)["gone"] = true;
      return finish(2);
    }
    return fail(strerror(error));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{folder_fd};
  int found = Look(folder_fd, name, &seen);
  if (found <= 0) {
    if (found == 0) {
      (*record)["gone"] = true;
      return finish(2);
    }
    return fail(strerror(errno));
  }

  Json::Value reply;
  for (int read = 1;; ++read) {
    std::string failure;
    if (!AskMediaParser(path, &reply, &failure)) {
      if (failure.empty()) return kStopped;
      return fail(failure);
    }
    quvaindex::Stamp after;
    found = Look(folder_fd, name, &after);
    if (found == 0) {
      (*record)["gone"] = true;
      return finish(2);
    }
    if (found < 0) return fail(strerror(errno));
    if (after == seen) break;
    // Changed meanwhile, if only by a new link or a chmod: described again
    // as it is now, a few times, before the file is failed for now.
    seen = after;
    if (read == kChangedReads) {
      return fail("changed while the media parser read it");
    }
  }
  bool success = false;
  if (!quvaindex::GetBool(reply, "success", &success) || !success) {
    std::string reason = "the media parser refused it";
    quvaindex::GetString(reply, "reason", &reason);
    return fail(reason);
  }
  const Json::Value* described = quvaindex::Member(reply, "media");
  if (described == nullptr || !described->isObject()) {
    return fail("the media parser sent no record");
  }
  Json::Value record_media = CompactMedia(*described);
  // The bound is cheap and mostly settles it; the exact size only when not.
  if (quvaindex::JsonSizeBound(record_media) > kRecordBudget &&
      quvaindex::JsonSize(record_media) > kRecordBudget) {
    record_media.removeMember("szDesc");
    record_media.removeMember("szComment");
  }
  (*record)["media"] = std::move(record_media);
  std::string media_type;
  quvaindex::GetString(reply, "media_type", &media_type);
  (*record)["media_type"] = media_type;

  int thumb = quvaindex::kThumbNone, web = quvaindex::kWebNone;
  if (BlQUVAIndexIsPhotoOnWebFile(name.c_str())) {
    thumb = previews_->QueueThumbFolder(
        quvaindex::JoinPath(share_path, folder, ""));
  } else if (BlQUVAIndexIsVideoOnWebFile(name.c_str())) {
    web = WebCopyOf(path);
  }
  (*record)["thumbnails"] = quvaindex::ThumbStateName(thumb);
  (*record)["web_copy"] = quvaindex::WebStateName(web);
  return finish(0);
}

bool ParseJob::AskMediaParser(const std::string& path, Json::Value* reply,
                              std::string* failure) {
  Json::Value request(Json::objectValue);
  request["command"] = "GET_MEDIA_INFO";
  request["path"] = path;
  int broken = 0;
  int wait_s = 1;
  bool told = false;
  while (!stop_->load()) {
    std::string why;
    if (parser_.Exchange(request, reply, &why)) {
      if (told) {
        AppLogError(3, "quvaindexworkerd:%d the media parser answers again",
                    __LINE__);
      }
      waiting_->store(false);
      return true;
    }
    if (!parser_.unreachable()) {
      if (++broken >= kBrokenTries) {
        *failure = "the media parser gave no answer (" + why + ")";
        return false;
      }
      continue;
    }
    // Not running (or not yet): the file is not to blame. Waited for,
    // with the daemon's stop looked at every second.
    if (!told) {
      AppLogError(3, "quvaindexworkerd:%d %s; waiting for the media parser",
                  __LINE__, why.c_str());
      told = true;
    }
    waiting_->store(true);
    for (int s = 0; s < wait_s && !stop_->load(); ++s)
      std::this_thread::sleep_for(std::chrono::seconds(1));
    wait_s = std::min(wait_s * 2, kLongestWaitS);
  }
  failure->clear();
  return false;
}

int ParseJob::WebCopyOf(const std::string& path) {
  Json::Value request(Json::objectValue);
  request["command"] = "IS_VIDEO_NEED_CONVERT";
  request["path"] = path;
  Json::Value reply;
  std::string why;
  bool success = false;
  int64_t result = 0;
  if (!plugin_.Exchange(request, &reply, &why) ||
      !quvaindex::GetBool(reply, "success", &success) || !success) {
    if (!told_plugin_down_) {
      AppLogError(3,
                  "quvaindexworkerd:%d the plug-in daemon does not say whether "
                  "videos need a web copy (%s); indexing goes on",
                  __LINE__, why.empty() ? "it refused" : why.c_str());
      told_plugin_down_ = true;
    }
    // The web-video daemon decides by the same rule.
    previews_->QueueWebVideo(path);
    return quvaindex::kWebUnknown;
  }
  told_plugin_down_ = false;
  quvaindex::GetInt(reply, "result", INT64_MIN, INT64_MAX, &result);
  // Every web video is queued, for its poster; its state says whether it
  // needs a copy too.
  const int queued = previews_->QueueWebVideo(path);
  return result == 1 ? queued : quvaindex::kWebNotNeeded;
}

}  // namespace workerd
