// One parse task of the worker daemon: the file checked on disk, described
// by the media parser, its previews queued, and the record for quvaindexd
// made (index_protocol.h, RECORDS).
//
// The file is reached from its share's folder one component at a time
// without following links, and examined with fstatat(AT_SYMLINK_NOFOLLOW)
// before and after the media parser reads it: a file that is not a regular
// file at its path any more is "gone"; one whose stamp changed while it
// was read (a write, but also a new hard link or a chmod) is read again,
// and "failed" with that reason only when it changed during each of three
// reads (a later scan finds it changed and asks again); otherwise the
// record carries the stamp of the read that stood, so quvaindexd keeps
// exactly the version that was described.
//
// The media parser is asked as the library's QUVAIDX_GetMediaInfo asks it
// (GET_MEDIA_INFO with the path), but on a socket that can be chosen, with
// a time limit, and keeping its refusal's reason, which the index stores.
// A media parser that cannot be reached is waited for (the file is not to
// blame); one that takes the request and breaks off twice fails the file,
// so a file that crashes the parser is not tried for ever.
//
// Threads: one ParseJob per worker thread; the PreviewQueues are shared.
#ifndef QUVAIDX_DAEMONS_WORKERD_PARSE_JOB_H_
#define QUVAIDX_DAEMONS_WORKERD_PARSE_JOB_H_

#include <atomic>
#include <string>

#include <json/json.h>

#include "daemon_link.h"
#include "preview_queues.h"

namespace workerd {

struct ParseSettings {
  std::string media_parser_socket;
  std::string plugin_socket;
  int parse_timeout_s = 60;   // the media parser's reply to one file
  int plugin_timeout_s = 10;  // the plug-in daemon's reply
};

class ParseJob {
 public:
  enum Outcome {
    kRecord,   // *record holds the result
    kInvalid,  // the task is not one of ours: dropped
    kStopped,  // the daemon stops (while waiting for the media parser)
  };

  // `previews` and `stop` outlive the job. `waiting` is set while the
  // media parser cannot be reached (for STATUS).
  ParseJob(const ParseSettings& settings, PreviewQueues* previews,
           const std::atomic<bool>* stop, std::atomic<bool>* waiting);

  // Does the task `task` and fills *record.
  Outcome Run(const Json::Value& task, Json::Value* record);

  // The result kinds of the last kRecord, for counting.
  bool last_parsed() const { return last_kind_ == 0; }
  bool last_failed() const { return last_kind_ == 1; }
  bool last_gone() const { return last_kind_ == 2; }

 private:
  // Asks the media parser about `path`: true with its reply; false with
  // *failure set when the file is to be failed; false with an empty
  // *failure when the daemon stops.
  bool AskMediaParser(const std::string& path, Json::Value* reply,
                      std::string* failure);
  // The web-copy state of a web video.
  int WebCopyOf(const std::string& path);

  ParseSettings settings_;
  PreviewQueues* previews_;
  const std::atomic<bool>* stop_;
  std::atomic<bool>* waiting_;
  quvaindex::DaemonLink parser_;
  quvaindex::DaemonLink plugin_;
  bool told_plugin_down_ = false;
  int last_kind_ = -1;
};

}  // namespace workerd

#endif  // QUVAIDX_DAEMONS_WORKERD_PARSE_JOB_H_
