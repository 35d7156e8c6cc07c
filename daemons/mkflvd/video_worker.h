// The web-video daemon's work on its queue, in small steps that never
// block on a conversion, so that the daemon's event loop runs throughout (a
// SIGTERM is handled at once) and tests can drive it without a loop.
//
// Entries. WriteThumbQueue puts a video itself on the queue, or a folder:
// an entry's work is that video, or every video for the web directly in
// that folder (BlQUVAIndexIsVideoOnWebFile on a regular file whose name
// EntryNameShouldIndex accepts; no subfolder, no link), in name order. A
// folder (the video's own, for a file entry) is served only inside a share
// (share_folder.h); anything else is logged and removed.
//
// Whose rights. As the thumbnail daemon does, a root daemon works with the
// folder owner's identity: the video is opened once as the owner (no link
// followed, checked with fstat to be a regular file), the EA directory is
// reached from the folder's descriptor (OpenEADir), and the ffmpeg child
// runs as the owner (ffmpeg_child.h).
//
// Each video, in turn:
//   1. it is described by the media parser (`describe`), whose codecs
//      choose the conversion (web_video_rules.h);
//   2. its poster: unless its thumbnails were made from the video as it is
//      (preview_source.h), a child writes one frame, a little into the
//      video (PosterSeconds; where the seek finds nothing, decoded up to
//      there, else the first frame), and the thumbnail daemon's code makes
//      the four thumbnails of a photo from it (thumbnailer.h), with their
//      names and sizes;
//   3. its web copy: unless the video plays as it is, or its copy
//      (QUVAPHOTO_FILM_H264.mp4, or the ':' form) was made from the video
//      as it is, a child converts it into a temporary file of the EA
//      directory ("QUVAPHOTO_FILM_H264.mp4.part-XXXXXX"). When the child
//      succeeds and the video is still the file that was opened, unchanged (the
//      same inode at its name, the same size, modification and change times),
//      the copy gets the video's owner, group and read bits and is renamed into
//      place; then the media parser describes the copy and both records are
//      registered with the plug-in daemon (`register_copy`,
//      INDEX_CONVERT_ADD). The media parser and the plug-in daemon are asked
//      on connections made with the owner's credentials, so that they read
//      and write as the owner: a name swapped meanwhile shows them nothing
//      the owner could not read.
//      A video changed meanwhile gets no copy: the temporary file is
//      removed and the entry goes to the back of the queue, for the new
//      content.
// A video that cannot be described, opened or converted (a child that
// fails, crashes or is killed at its time limit) is logged with its reason
// and skipped; the queue goes on.
//
// The queue. Entries are read a few at a time (ReadQueueHead) and each is
// removed (RemoveDoneQueueEntries) once every video of it is done, in queue
// order: a daemon killed in the middle finds the entry again when it
// restarts, removes the temporary files of the video it was on (any
// "QUVAPHOTO_FILM_H264.mp4.part-*" of the EA directory, when the video is
// next looked at) and makes its copy again, once. An entry started for the
// (kMaxAttempts + 1)th time has ended the daemon kMaxAttempts times: it is
// logged and removed without work.
//
// Several conversions at once (`jobs`): the videos of the entries at the
// head are started in queue order while fewer than `jobs` children run;
// entries still leave the queue in order.
#ifndef QUVAIDX_DAEMONS_MKFLVD_VIDEO_WORKER_H_
#define QUVAIDX_DAEMONS_MKFLVD_VIDEO_WORKER_H_

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "ffmpeg_child.h"
#include "fs_identity.h"

namespace mkflvd {

// The web copy's item name, and its ':' form.
constexpr char kCopyName[] = "QUVAPHOTO_FILM_H264.mp4";
constexpr char kCopySecondName[] = "QUVAPHOTO:FILM_H264.mp4";

struct WorkerOptions {
  std::string queue;
  ConvertSettings convert;
  int jobs = 1;  // children at once
  // Asks the media parser, as `owner` (the folder's owner), for the media
  // record (its JSON form) of `path`. Returns "" or why not.
  std::function<std::string(const quvaidx_daemons::FsUser& owner,
                            const std::string& path, Json::Value* media)>
      describe;
  // Registers `copy` as the web copy of `source` (media records, JSON
  // form) with the plug-in daemon, as `owner`, who then writes the record.
  // Returns "" or why not.
  std::function<std::string(const quvaidx_daemons::FsUser& owner,
                            const Json::Value& source, const Json::Value& copy,
                            const Json::Value& package)>
      register_copy;
};

// What a worker has done so far.
struct WorkerCounts {
  long entries_done = 0;
  long entries_requeued = 0;  // a video changed while it was worked on
  long entries_refused = 0;   // outside the shares, not a folder or video
  long entries_given_up = 0;  // ended the daemon too often
  long copies_made[4] = {0, 0, 0, 0};  // by WebConversion
  long playable = 0;                   // needed no copy
  long copies_up_to_date = 0;
  long posters_made = 0;
  long videos_failed = 0;  // no copy (or no poster) for a reason logged
};

class VideoWorker {
 public:
  static constexpr int kBatch = 8;
  static constexpr int kMaxAttempts = 3;
  // A poster frame larger than this (as JPEG) is refused.
  static constexpr size_t kMaxPosterBytes = 64u << 20;

  explicit VideoWorker(WorkerOptions options);
  ~VideoWorker();
  VideoWorker(const VideoWorker&) = delete;
  VideoWorker& operator=(const VideoWorker&) = delete;

  enum class Did {
    kNothing,  // the queue is empty: wait for a wake-up
    kWaiting,  // children run: step again in a while
    kWorked,   // did something: step again at once
  };
  // Does the next small piece of work; never waits for a child.
  Did Step();

  // Kills the running children and removes their temporary files; their
  // entries stay queued. For a daemon that stops.
  void Stop();

  const WorkerCounts& counts() const { return counts_; }
  // What is being done now: {"state": "idle" | "converting", "jobs":
  // [{"video", "step": "poster" | "copy", "conversion", "seconds_done",
  // "duration", "running_s"}], "counts": {...}}.
  Json::Value Status() const;

 private:
  struct Entry;
  struct Job;

  bool StartNextJob();
  void ListEntry(Entry* entry);
  void StartJob(Entry* entry, const std::string& name);
  bool StartPoster(Job* job);
  bool StartCopy(Job* job);
  void ChildEnded(Job* job);
  void FinishCopy(Job* job);
  void EndJob(Job* job, bool changed);
  bool RemoveFinishedEntries();
  bool ChangedSinceOpened(const Job& job) const;

  WorkerOptions options_;
  bool root_;
  std::vector<std::unique_ptr<Entry>> batch_;  // unremoved entries read
  std::vector<std::unique_ptr<Job>> jobs_;     // videos being worked on
  WorkerCounts counts_;
};

}  // namespace mkflvd

#endif  // QUVAIDX_DAEMONS_MKFLVD_VIDEO_WORKER_H_
