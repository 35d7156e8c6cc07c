/*
 * Serves the web-video queue in batches, turning each queued line into an Entry whose videos each
 * become a Job. A Job opens the video once, asks the media parser what it holds, then runs up to
 * two ffmpeg children in turn: first a poster frame made into thumbnails, then a web copy written
 * to a temporary file in the video's EA directory, renamed into place and registered. Step()
 * drives all of it: it polls running children, removes finished entries from the queue head in
 * order, starts new work up to options_.jobs, and reads more of the queue only when the batch is
 * empty. Jobs keep raw pointers into batch_, and every file-system access to a share goes through
 * AsUser so it is done as the folder's owner when the daemon is root.
 */
#include "video_worker.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <quvaidx/ea_file.h>
#include <quvaidx/log.h>
#include <quvaidx/media_type.h>
#include <quvaidx/path_rules.h>
#include <quvaidx/spool_consumer.h>

#include "preview_source.h"
#include "share_folder.h"
#include "thumbnailer.h"
#include "web_video_rules.h"

namespace mkflvd {
namespace {

using quvaidx_daemons::FsIdentity;
using quvaidx_daemons::FsUser;
using quvaidx_daemons::WebConversionName;
using Clock = std::chrono::steady_clock;

constexpr char kModule[] = "quvamkflvd";
// Progress of a conversion is logged this often.
constexpr int kProgressLogSeconds = 10;
// Videos looked at in one step when none needs a child.
constexpr int kStartsPerStep = 8;

// Compares nanoseconds too, so a rewrite within the same second still counts as a change.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Takes `user`'s file-system identity for the calling thread while it
// lives, when the daemon is root; `ok` tells whether it could.
class AsUser {
 public:
  // When the daemon is not root, nothing is taken and ok() is true: the files are accessed as the
  // daemon itself.
  AsUser(bool root, const FsUser& user) {
    if (root) identity_.emplace(user);
  }
  bool ok() const { return !identity_ || identity_->taken(); }

 private:
  std::optional<FsIdentity> identity_;
};

// True when the web copy in the EA directory open as `ea_fd` (the first of
// its names there) was made from the video as it is (preview_source.h).
// Called as the folder's owner: it opens the copy to read its record.
bool CopyUpToDate(int ea_fd, const struct stat& video) {
  // The first name that exists decides; a stale first copy returns false even when the second name
  // holds a current one.
  for (const char* name : {kCopyName, kCopySecondName}) {
    const quvaidx_daemons::PreviewState state =
        quvaidx_daemons::PreviewStateOf(ea_fd, name, video);
    if (state != quvaidx_daemons::PreviewState::kMissing)
      return state == quvaidx_daemons::PreviewState::kCurrent;
  }
  // Neither name exists, so a copy has to be made.
  return false;
}

// Creates "<kCopyName>.part-XXXXXX" in the EA directory open as `ea_fd`:
// O_EXCL and O_NOFOLLOW, mode 0600. Returns its descriptor, or -1.
int CreateTemporary(int ea_fd, std::string* name) {
  // Sixty-two characters, indexed by byte % 62; for example, a byte of 70 gives index 8, 'i'.
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Retries only on a name clash (EEXIST), and gives up after 100 clashes.
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char random[6];
    // On failure, errno is left from getrandom, and StartCopy reports it with strerror.
    if (getrandom(random, sizeof(random), 0) != sizeof(random)) return -1;
    *name = std::string(kCopyName) + ".part-";
    for (unsigned char byte : random) *name += kLetters[byte % 62];
    const int fd =
        openat(ea_fd, name->c_str(),
               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Any error other than a clash is returned at once, with errno set for the caller.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The path of what `fd` has open, by the kernel's account; "" when unknown.
std::string PathOf(int fd) {
  // "/proc/self/fd/" plus any int fits in 64 bytes.
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  // readlink does not terminate the path, so the length it returns builds the string; both 0 and
  // -1 give "".
  const ssize_t n = readlink(link, path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Uses the steady clock, so progress and running times do not jump when the wall clock is set.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

// One queued line. It is listed once, its names are started one by one through next, and it
// finishes when all are started and running is back to 0.
struct VideoWorker::Entry {
  ~Entry() {
    if (folder_fd >= 0) close(folder_fd);
  }
  // An entry refused while listing has no names, so it is finished as soon as it is listed and is
  // removed like a done one.
  bool finished() const {
    return listed && next >= names.size() && running == 0;
  }

  std::string line;  // as queued
  bool listed = false;
  bool changed = false;  // a video changed meanwhile: queue it again
  std::string folder;    // without a final '/'
  int folder_fd = -1;    // opened for reading, as the owner
  FsUser owner;
  std::vector<std::string> names;  // its videos
  size_t next = 0;                 // the next video to start
  int running = 0;                 // its videos being worked on
};

// One video in progress. It owns its three descriptors, which are closed when it is destroyed.
struct VideoWorker::Job {
  ~Job() {
    for (int fd : {video_fd, ea_fd, temp_fd}) {
      if (fd >= 0) close(fd);
    }
  }

  Entry* entry = nullptr;
  std::string name;
  std::string path;
  int video_fd = -1;  // the video, opened once
  struct stat st = {};
  int ea_fd = -1;
  Json::Value media;  // the video's record
  WebConversion conversion = WebConversion::kNone;
  bool need_copy = false;
  double duration = 0;
  enum class Step { kPoster, kCopy } step = Step::kPoster;
  double poster_at = 0;
  int poster_try = 0;  // 0: input sought; 1: decoded up to it; 2: the start
  std::string temp;    // the copy's temporary name
  int temp_fd = -1;
  FfmpegChild child;
  Clock::time_point started;
  Clock::time_point logged;
  bool failed = false;
  bool changed = false;
};

// Whether to switch identities is decided once, from the effective uid; a jobs count below 1 is
// raised to 1.
VideoWorker::VideoWorker(WorkerOptions options)
    : options_(std::move(options)), root_(geteuid() == 0) {
  options_.jobs = std::max(options_.jobs, 1);
}

VideoWorker::~VideoWorker() { Stop(); }

// The queue is not touched, so every entry being worked on stays queued. Clearing jobs_ destroys
// the Jobs and closes their descriptors.
void VideoWorker::Stop() {
  for (const auto& job : jobs_) {
    job->child.Kill();
    // Only a copy in progress has a temporary file; unlinking it as the owner keeps a half-written
    // copy from staying in the EA directory.
    if (job->temp_fd >= 0) {
      AsUser as_owner(root_, job->entry->owner);
      unlinkat(job->ea_fd, job->temp.c_str(), 0);
    }
    AppLogError(6, "%s:%d stopped working on %s; it stays queued", kModule,
                __LINE__, job->path.c_str());
  }
  jobs_.clear();
}

// Returns kWorked when something happened and the loop should call again at once, kWaiting when
// only children are running, and kNothing when it should sleep until the next wake-up.
VideoWorker::Did VideoWorker::Step() {
  bool worked = false;
  for (size_t i = 0; i < jobs_.size();) {
    Job* job = jobs_[i].get();
    // A true Poll is handled as the end of the job's current child.
    if (job->child.Poll()) {
      worked = true;
      ChildEnded(job);  // may start the next child of the job, or end it
      // ChildEnded may have started the next child (a poster retry, or the copy after the poster);
      // only a job with no child running is ended.
      if (!job->child.running()) {
        EndJob(job, job->changed);
        // i is not advanced, because the next job has moved into slot i.
        jobs_.erase(jobs_.begin() + static_cast<long>(i));
        continue;
      }
    } else if (job->step == Job::Step::kCopy &&
               Seconds(job->logged) >= kProgressLogSeconds) {
      job->logged = Clock::now();
      AppLogError(6, "%s:%d converting %s (%s): %.1f of %.1f s done", kModule,
                  __LINE__, job->path.c_str(),
                  WebConversionName(job->conversion), job->child.done_seconds(),
                  job->duration);
    }
    ++i;
  }
  // Removal from the queue failed: returning kNothing puts the daemon to sleep instead of retrying
  // at once.
  if (!RemoveFinishedEntries()) return Did::kNothing;
  // At most kStartsPerStep starts per call. Listing an entry counts as a start, and so does a
  // video that needs no child, so a folder of 20 playable videos with current posters takes 1 + 8,
  // then 8, then 4 starts over three steps.
  for (int starts = 0; starts < kStartsPerStep &&
                       static_cast<int>(jobs_.size()) < options_.jobs;
       ++starts) {
    if (!StartNextJob()) break;
    worked = true;
  }
  if (!jobs_.empty()) return worked ? Did::kWorked : Did::kWaiting;
  if (worked) return Did::kWorked;
  // The batch is read again only once it is empty, so lines already taken from the head are not
  // taken twice.
  if (!batch_.empty()) return Did::kWorked;  // finished: removed next step
  Json::Value lines;
  // Only reads up to kBatch lines; they stay in the queue until RemoveFinishedEntries removes
  // them.
  const int n = ReadQueueHead(options_.queue.c_str(), kBatch, lines);
  if (n <= 0) {
    if (n < 0) {
      AppLogError(3, "%s:%d cannot read the queue %s", kModule, __LINE__,
                  options_.queue.c_str());
    }
    return Did::kNothing;
  }
  for (const Json::Value& line : lines) {
    batch_.push_back(std::make_unique<Entry>());
    batch_.back()->line = line.asString();
  }
  return Did::kWorked;
}

// Lists one entry or starts one video per call, in queue order. Later entries may start while
// earlier ones still run; returns false once all are listed and fully started.
bool VideoWorker::StartNextJob() {
  for (const auto& entry : batch_) {
    if (!entry->listed) {
      ListEntry(entry.get());
      return true;
    }
    if (entry->next < entry->names.size()) {
      StartJob(entry.get(), entry->names[entry->next++]);
      return true;
    }
  }
  return false;
}

void VideoWorker::ListEntry(Entry* entry) {
  // Set first, so that each early return below still leaves an entry that finishes and is removed.
  entry->listed = true;
  const std::string& line = entry->line;
  std::string problem;
  // The queue's durable count of the attempts at its head entry, this one
  // included; a count that cannot be kept costs the protection only.
  if (entry == batch_.front().get() &&
      CountQueueAttempt(options_.queue.c_str(), line.c_str()) > kMaxAttempts) {
    ++counts_.entries_given_up;
    AppLogError(3,
                "%s:%d gave up queue entry '%s': %d attempts at it ended the "
                "daemon",
                kModule, __LINE__, line.c_str(), kMaxAttempts);
    return;
  }
  std::string path = line;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string only;  // the video of a file entry
  struct stat st;
  if (path.empty() || path[0] != '/') {
    problem = "not an absolute path";
  } else if (lstat(path.c_str(), &st) != 0) {
    problem = strerror(errno);
  } else if (S_ISREG(st.st_mode)) {
    const size_t slash = path.rfind('/');
    only = path.substr(slash + 1);
    path = slash == 0 ? "/" : path.substr(0, slash);
    if (!BlQUVAIndexIsVideoOnWebFile(only.c_str())) {
      problem = "not a video for the web";
    }
  } else if (!S_ISDIR(st.st_mode)) {
    problem = S_ISLNK(st.st_mode) ? "a symbolic link"
                                  : "neither a folder nor a video";
  }
  int at = -1;
  if (problem.empty()) {
    // st is replaced by the folder's own stat here, so the owner taken next is the folder's owner.
    problem = quvaidx_daemons::OpenFolderInShare(path, &at, &st);
  }
  if (problem.empty()) {
    entry->owner = quvaidx_daemons::FileOwner(st);
    AsUser as_owner(root_, entry->owner);
    if (!as_owner.ok()) {
      problem = "cannot work as its owner, user " + std::to_string(st.st_uid);
    } else {
      // Reopened as the owner, so that a folder its owner cannot read is refused; all later opens
      // go through this descriptor.
      entry->folder_fd = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (entry->folder_fd < 0) problem = strerror(errno);
    }
    // The descriptor from OpenFolderInShare is closed whether or not the reopen worked.
    close(at);
    if (problem.empty()) {
      entry->folder = path;
      if (only.empty()) {
        // A folder entry stands for the videos directly in it; what ListFolderFiles finds is
        // started later, one per StartNextJob.
        entry->names = quvaidx_daemons::ListFolderFiles(
            entry->folder_fd, BlQUVAIndexIsVideoOnWebFile);
      } else {
        entry->names = {only};
      }
    }
  }
  if (!problem.empty()) {
    ++counts_.entries_refused;
    AppLogError(3, "%s:%d skipped queue entry '%s': %s", kModule, __LINE__,
                line.c_str(), problem.c_str());
  }
}

void VideoWorker::StartJob(Entry* entry, const std::string& name) {
  auto job = std::make_unique<Job>();
  job->entry = entry;
  job->name = name;
  // Avoids a double slash for a video in "/".
  job->path = (entry->folder == "/" ? "" : entry->folder) + "/" + name;
  job->started = job->logged = Clock::now();
  std::string problem;
  bool poster_needed = false;
  bool copy_current = false;
  {
    AsUser as_owner(root_, entry->owner);
    if (!as_owner.ok()) {
      problem = "cannot work as its owner";
    } else {
      // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps the open from blocking
      // on a FIFO, which the S_ISREG check then refuses.
      job->video_fd =
          openat(entry->folder_fd, name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (job->video_fd < 0) {
        problem = errno == ELOOP ? "a symbolic link" : strerror(errno);
      } else if (fstat(job->video_fd, &job->st) != 0) {
        problem = strerror(errno);
      } else if (!S_ISREG(job->st.st_mode)) {
        problem = "not a regular file";
      } else {
        job->ea_fd = OpenEADir(job->path.c_str(), entry->folder_fd, 1);
        if (job->ea_fd < 0) {
          problem =
              std::string("cannot open its EA directory: ") + strerror(errno);
        } else {
          // Left by a daemon killed while converting this video.
          mkthumbd::RemoveLeftoverParts(job->ea_fd, kCopyName);
          poster_needed = !mkthumbd::ThumbnailsUpToDate(
              entry->folder_fd, entry->folder, name, job->st);
          copy_current = CopyUpToDate(job->ea_fd, job->st);
        }
      }
    }
  }
  if (problem.empty())
    problem = options_.describe(entry->owner, job->path, &job->media);
  if (!problem.empty()) {
    ++counts_.videos_failed;
    AppLogError(3, "%s:%d skipped %s: %s", kModule, __LINE__, job->path.c_str(),
                problem.c_str());
    return;
  }
  quvaidx_daemons::VideoStreams streams;
  // A field the parser left out reads as "", which the log below shows as unknown.
  streams.video_codec = job->media["szVideoCodec"].asString();
  streams.audio_codec = job->media["szAudioCodec"].asString();
  streams.container = job->media["szContainerType"].asString();
  const char* extension = QUVAIndexExtGet(name.c_str());
  if (extension != nullptr) streams.extension = extension;
  if (job->media["videoProfile"].isInt()) {
    streams.video_profile = job->media["videoProfile"].asInt();
  }
  if (job->media["duration"].isNumeric()) {
    job->duration = job->media["duration"].asDouble();
  }
  job->conversion = quvaidx_daemons::ChooseWebConversion(streams);
  // Exactly one of playable, up to date or need_copy applies to each described video.
  if (job->conversion == WebConversion::kNone) {
    ++counts_.playable;
  } else if (copy_current) {
    ++counts_.copies_up_to_date;
  } else {
    job->need_copy = true;
  }
  AppLogError(
      6, "%s:%d %s: %s video, %s sound, in %s: %s%s", kModule, __LINE__,
      job->path.c_str(),
      streams.video_codec.empty() ? "unknown" : streams.video_codec.c_str(),
      streams.audio_codec.empty() ? "no" : streams.audio_codec.c_str(),
      streams.container.empty() ? "an unknown container"
                                : streams.container.c_str(),
      job->need_copy ? WebConversionName(job->conversion)
      : job->conversion == WebConversion::kNone ? "plays as it is"
                                                : "its copy is made",
      poster_needed ? ", with a poster" : "");
  // The poster comes first. If its child cannot start, the copy is tried directly; if neither
  // starts, the Job is dropped here without being counted as running.
  bool started = false;
  if (poster_needed) started = StartPoster(job.get());
  if (!started && job->need_copy) started = StartCopy(job.get());
  if (!started) {
    if (job->failed) ++counts_.videos_failed;
    return;
  }
  // Keeps the entry unfinished until EndJob brings running back down.
  ++entry->running;
  jobs_.push_back(std::move(job));
}

bool VideoWorker::StartPoster(Job* job) {
  job->step = Job::Step::kPoster;
  // Tries 0 and 1 seek to PosterSeconds of the duration; try 2 takes the very start.
  const double at = job->poster_try < 2 ? PosterSeconds(job->duration) : 0;
  job->poster_at = at;
  std::string why;
  // The frame is captured from the child's output (no output descriptor, -1), up to
  // kMaxPosterBytes.
  if (job->child.Start(
          PosterArguments(at, job->poster_try == 0, options_.convert),
          job->video_fd, -1, root_, job->entry->owner, options_.convert,
          TimeLimitSeconds(at, options_.convert), kMaxPosterBytes, &why)) {
    return true;
  }
  job->failed = true;
  AppLogError(3, "%s:%d no poster for %s: %s", kModule, __LINE__,
              job->path.c_str(), why.c_str());
  return false;
}

bool VideoWorker::StartCopy(Job* job) {
  job->step = Job::Step::kCopy;
  std::string why;
  {
    AsUser as_owner(root_, job->entry->owner);
    // Created as the owner, so the temporary copy belongs to the owner with mode 0600 until
    // FinishCopy sets its access.
    job->temp_fd = as_owner.ok() ? CreateTemporary(job->ea_fd, &job->temp) : -1;
    if (job->temp_fd < 0) {
      why = std::string("cannot create its temporary file: ") + strerror(errno);
    }
  }
  if (job->temp_fd >= 0 &&
      job->child.Start(
          ConversionArguments(job->conversion, options_.convert), job->video_fd,
          job->temp_fd, root_, job->entry->owner, options_.convert,
          TimeLimitSeconds(job->duration, options_.convert), 0, &why)) {
    // Restarted so that the copy's time and running_s exclude the poster's child.
    job->started = job->logged = Clock::now();
    AppLogError(6, "%s:%d converting %s (%s)", kModule, __LINE__,
                job->path.c_str(), WebConversionName(job->conversion));
    return true;
  }
  // A created temporary file whose child did not start is removed, so nothing half-made is left in
  // the EA directory.
  if (job->temp_fd >= 0) {
    AsUser as_owner(root_, job->entry->owner);
    unlinkat(job->ea_fd, job->temp.c_str(), 0);
    close(job->temp_fd);
    job->temp_fd = -1;
  }
  job->failed = true;
  AppLogError(3, "%s:%d no web copy of %s: %s", kModule, __LINE__,
              job->path.c_str(), why.c_str());
  return false;
}

void VideoWorker::ChildEnded(Job* job) {
  if (job->step == Job::Step::kCopy) {
    FinishCopy(job);
    return;
  }
  std::vector<unsigned char>& frame = job->child.output();
  // Only a seek past zero is retried: try 0 goes to 1 (decode up to the time), try 1 goes to 2
  // (the start at 0 s).
  if (job->child.succeeded() && frame.empty() && job->poster_at > 0 &&
      job->poster_try < 2) {
    // No frame: a seek that found no key frame before it, then a duration
    // that said too much. Decoding up to it, then the start, will do.
    ++job->poster_try;
    // If the retry cannot start, control falls through to the copy below.
    if (StartPoster(job)) return;
  } else if (!job->child.succeeded() || frame.empty()) {
    job->failed = true;
    AppLogError(
        3, "%s:%d no poster for %s: %s", kModule, __LINE__, job->path.c_str(),
        job->child.succeeded() ? "no frame" : job->child.failure().c_str());
  } else {
    Entry* entry = job->entry;
    mkthumbd::PhotoResult result;
    {
      AsUser as_owner(root_, entry->owner);
      // The frame is handed over; the output buffer is not used again.
      result = mkthumbd::MakeThumbnailsFromPicture(entry->folder_fd,
                                                   entry->folder, job->name,
                                                   job->st, std::move(frame));
    }
    if (result.outcome == mkthumbd::PhotoOutcome::kMade) {
      ++counts_.posters_made;
      AppLogError(6, "%s:%d made the poster of %s", kModule, __LINE__,
                  job->path.c_str());
    } else if (result.outcome == mkthumbd::PhotoOutcome::kSkipped) {
      job->failed = true;
      AppLogError(3, "%s:%d no poster for %s: %s", kModule, __LINE__,
                  job->path.c_str(), result.reason.c_str());
    }
  }
  // The copy follows whatever became of the poster. If it fails to start, no child runs and Step
  // ends the job.
  if (job->need_copy) StartCopy(job);
}

// Two checks: the open descriptor's size, mtime and ctime against those taken at open, and whether
// the name still refers to the same inode, which catches a file replaced by rename.
bool VideoWorker::ChangedSinceOpened(const Job& job) const {
  struct stat now;
  if (fstat(job.video_fd, &now) != 0 || now.st_size != job.st.st_size ||
      !SameTime(now.st_mtim, job.st.st_mtim) ||
      !SameTime(now.st_ctim, job.st.st_ctim)) {
    return true;
  }
  AsUser as_owner(root_, job.entry->owner);
  struct stat named;
  return !as_owner.ok() ||
         fstatat(job.entry->folder_fd, job.name.c_str(), &named,
                 AT_SYMLINK_NOFOLLOW) != 0 ||
         named.st_dev != job.st.st_dev || named.st_ino != job.st.st_ino;
}

// Any problem below removes the temporary file. Only a copy that passed every check is recorded,
// given access and renamed over the final name.
void VideoWorker::FinishCopy(Job* job) {
  const double seconds = Seconds(job->started);
  std::string problem;
  if (!job->child.succeeded()) {
    problem = job->child.failure();
  } else if (job->child.frames() == 0) {
    // ffmpeg ends well when it found nothing to convert: a copy without
    // pictures plays nothing.
    problem = "no picture of it could be converted";
  } else if (ChangedSinceOpened(*job)) {
    job->changed = true;
    problem = "it changed while it was converted; queued again";
  } else {
    // Records which state of the video the copy was made from, so that CopyUpToDate can later
    // judge it current.
    quvaidx_daemons::RecordPreviewSource(job->temp_fd, job->st);
    problem = mkthumbd::GiveAccessOf(job->temp_fd, job->st);
  }
  {
    AsUser as_owner(root_, job->entry->owner);
    // renameat replaces any previous copy in one step, so readers see either the old copy or the
    // whole new one.
    if (problem.empty() &&
        renameat(job->ea_fd, job->temp.c_str(), job->ea_fd, kCopyName) != 0) {
      problem =
          std::string("cannot rename its copy into place: ") + strerror(errno);
    }
    if (!problem.empty()) unlinkat(job->ea_fd, job->temp.c_str(), 0);
  }
  close(job->temp_fd);
  job->temp_fd = -1;
  if (!problem.empty()) {
    // A changed video is not counted as a failure; its entry is queued again, and the problem is
    // logged at level 6 rather than 3.
    job->failed = !job->changed;
    AppLogError(job->changed ? 6 : 3, "%s:%d no web copy of %s: %s", kModule,
                __LINE__, job->path.c_str(), problem.c_str());
    return;
  }
  ++counts_.copies_made[static_cast<int>(job->conversion)];
  AppLogError(6, "%s:%d made the web copy of %s (%s) in %.2f s", kModule,
              __LINE__, job->path.c_str(), WebConversionName(job->conversion),
              seconds);
  // Registered with both records from the media parser, so that the index
  // and the plug-in daemon know the copy.
  const std::string copy = PathOf(job->ea_fd) + "/" + kCopyName;
  Json::Value copy_media;
  problem = options_.describe(job->entry->owner, copy, &copy_media);
  if (problem.empty()) {
    Json::Value package(Json::objectValue);
    package["conversion"] = WebConversionName(job->conversion);
    package["made_by"] = kModule;
    problem = options_.register_copy(job->entry->owner, job->media, copy_media,
                                     package);
  }
  // A copy that is not registered stays in place and does not mark the job failed.
  if (!problem.empty()) {
    AppLogError(3, "%s:%d the web copy of %s is made but not registered: %s",
                kModule, __LINE__, job->path.c_str(), problem.c_str());
  }
}

// changed is passed up so that the whole entry is queued again once it finishes.
void VideoWorker::EndJob(Job* job, bool changed) {
  --job->entry->running;
  if (changed) job->entry->changed = true;
  if (job->failed) ++counts_.videos_failed;
}

// Entries leave only from the front, in queue order, so a finished entry behind an unfinished one
// waits.
bool VideoWorker::RemoveFinishedEntries() {
  while (!batch_.empty() && batch_.front()->finished()) {
    const Entry& entry = *batch_.front();
    Json::Value done(Json::arrayValue);
    done.append(entry.line);
    Json::Value again(Json::arrayValue);
    // A changed entry is removed and passed back to be queued again in the same call.
    if (entry.changed) again.append(entry.line);
    if (RemoveDoneQueueEntries(options_.queue.c_str(), done, again) < 0) {
      // The entry stays at the head: left until the next wake-up rather
      // than redone at once, forever.
      AppLogError(3, "%s:%d cannot remove '%s' from the queue %s", kModule,
                  __LINE__, entry.line.c_str(), options_.queue.c_str());
      // Cleared only when no job runs, because jobs hold pointers into batch_. The next read then
      // takes the head again.
      if (jobs_.empty()) batch_.clear();
      return false;
    }
    ++counts_.entries_done;
    if (entry.changed) ++counts_.entries_requeued;
    batch_.erase(batch_.begin());
  }
  return true;
}

// Gives a snapshot for the status file: each running job and the running totals.
Json::Value VideoWorker::Status() const {
  Json::Value status(Json::objectValue);
  status["state"] = jobs_.empty() ? "idle" : "converting";
  Json::Value& jobs = status["jobs"] = Json::Value(Json::arrayValue);
  for (const auto& job : jobs_) {
    Json::Value item(Json::objectValue);
    item["video"] = job->path;
    item["step"] = job->step == Job::Step::kCopy ? "copy" : "poster";
    item["conversion"] = WebConversionName(job->conversion);
    item["seconds_done"] = job->child.done_seconds();
    item["duration"] = job->duration;
    item["running_s"] = static_cast<Json::Int64>(Seconds(job->started));
    jobs.append(item);
  }
  Json::Value& counts = status["counts"];
  counts["entries_done"] = static_cast<Json::Int64>(counts_.entries_done);
  counts["entries_requeued"] =
      static_cast<Json::Int64>(counts_.entries_requeued);
  counts["entries_refused"] = static_cast<Json::Int64>(counts_.entries_refused);
  counts["entries_given_up"] =
      static_cast<Json::Int64>(counts_.entries_given_up);
  // kNone makes no copy, so only these three conversions have a count.
  for (WebConversion c : {WebConversion::kRemux, WebConversion::kAudio,
                          WebConversion::kTranscode}) {
    counts[std::string("copies_") + WebConversionName(c)] =
        static_cast<Json::Int64>(counts_.copies_made[static_cast<int>(c)]);
  }
  counts["playable"] = static_cast<Json::Int64>(counts_.playable);
  counts["copies_up_to_date"] =
      static_cast<Json::Int64>(counts_.copies_up_to_date);
  counts["posters_made"] = static_cast<Json::Int64>(counts_.posters_made);
  counts["videos_failed"] = static_cast<Json::Int64>(counts_.videos_failed);
  return status;
}

}  // namespace mkflvd
