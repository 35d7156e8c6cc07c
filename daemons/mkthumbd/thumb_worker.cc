/*
 * Works through the thumbnail queue one small step per call. Step reads up to kBatch entries from
 * the queue head, then opens the current entry's folder and lists its photos (StartEntry), then
 * makes one photo's thumbnails per call, then finishes the entry (FinishEntry). batch_, next_,
 * listed_, photos_, photo_ and stamps_ carry this position from one call to the next. As root, the
 * folder is opened, listed and stat'ed under the folder owner's identity, which each FsIdentity
 * holds for its scope. An entry leaves the queue only in FinishEntry, and is queued again when its
 * folder changed while it was worked on.
 */
#include "thumb_worker.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <quvahost/quvahost.h>
#include <quvaidx/log.h>
#include <quvaidx/media_type.h>
#include <quvaidx/path_rules.h>
#include <quvaidx/spool_consumer.h>

#include "share_folder.h"

namespace mkthumbd {
namespace {

constexpr char kModule[] = "quvamkthumbd";

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

ThumbWorker::ThumbWorker(std::string queue, MakeFunction make)
    : queue_(std::move(queue)),
      make_(std::move(make)),
      root_(geteuid() == 0),
      batch_(Json::arrayValue) {}

ThumbWorker::~ThumbWorker() { CloseFolder(); }

void ThumbWorker::CloseFolder() {
  if (folder_fd_ >= 0) close(folder_fd_);
  folder_fd_ = -1;
}

ThumbWorker::Did ThumbWorker::Step() {
  // A new batch is read only once every entry of the previous one is finished; a read error is
  // logged and treated as an empty queue.
  if (next_ >= batch_.size()) {
    Json::Value entries;
    int n = ReadQueueHead(queue_.c_str(), kBatch, entries);
    if (n <= 0) {
      if (n < 0) {
        AppLogError(3, "%s:%d cannot read the queue %s", kModule, __LINE__,
                    queue_.c_str());
      }
      return Did::kNothing;
    }
    batch_.swap(entries);
    next_ = 0;
    listed_ = false;
    return Did::kRead;
  }
  // Listing a folder is a step of its own, so a large folder does not delay a pending signal by a
  // whole step.
  if (!listed_) {
    StartEntry(batch_[next_].asString());
    listed_ = true;
    return Did::kListed;
  }
  if (photo_ >= photos_.size()) return FinishEntry();

  // photo_ advances before the work, so a photo whose making fails is not tried again in this
  // entry. For folder "/" and name "a.jpg", the path is "/a.jpg", not "//a.jpg".
  const std::string& name = photos_[photo_++];
  const std::string photo = (folder_ == "/" ? "" : folder_) + "/" + name;
  std::optional<quvaidx_daemons::FsIdentity> as_owner;
  if (root_) as_owner.emplace(owner_);
  PhotoResult result;
  if (as_owner && !as_owner->taken()) {
    // This stamp is pushed even though nothing is made, so that stamps_[i] stays paired with
    // photos_[i]. Its size of -1 matches no file, so if the photo still exists at FinishEntry, the
    // entry is queued again.
    stamps_.push_back({{0, 0}, -1});
    result.reason = "cannot work as user " + std::to_string(owner_.uid);
  } else {
    struct stat st;
    Stamp stamp = {{0, 0}, -1};  // a photo that is gone cannot change
    // The stamp is taken before the making, so a write to the photo during the making counts as a
    // change in ChangedMeanwhile.
    if (fstatat(folder_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      stamp = {st.st_mtim, st.st_size};
    }
    stamps_.push_back(stamp);
    result = make_(folder_fd_, folder_, name);
  }
  switch (result.outcome) {
    case PhotoOutcome::kMade:
      ++counts_.photos_made;
      AppLogError(6, "%s:%d made thumbnails 0x%x of %s", kModule, __LINE__,
                  result.made, photo.c_str());
      if (!result.reason.empty()) {
        AppLogError(3, "%s:%d %s: %s", kModule, __LINE__, photo.c_str(),
                    result.reason.c_str());
      }
      break;
    case PhotoOutcome::kUpToDate:
      ++counts_.photos_up_to_date;
      break;
    case PhotoOutcome::kSkipped:
      ++counts_.photos_skipped;
      AppLogError(3, "%s:%d skipped %s: %s", kModule, __LINE__, photo.c_str(),
                  result.reason.c_str());
      break;
  }
  return Did::kPhoto;
}

std::string ThumbWorker::OpenFolder(const std::string& entry) {
  if (entry.empty() || entry[0] != '/') return "not an absolute path";
  int at = -1;
  struct stat st;
  const std::string problem =
      quvaidx_daemons::OpenFolderInShare(entry, &at, &st);
  if (!problem.empty()) return problem;
  owner_ = quvaidx_daemons::FileOwner(st);
  std::optional<quvaidx_daemons::FsIdentity> as_owner;
  if (root_) {
    as_owner.emplace(owner_);
    if (!as_owner->taken()) {
      close(at);
      return "cannot work as its owner, user " + std::to_string(st.st_uid);
    }
  }
  // Reopening "." while the owner's identity is held makes the open and the listing depend on the
  // owner's access to the folder, not root's.
  folder_fd_ = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int err = errno;
  close(at);
  if (folder_fd_ < 0) return strerror(err);
  photos_ =
      quvaidx_daemons::ListFolderFiles(folder_fd_, BlQUVAIndexIsPhotoOnWebFile);
  return "";
}

void ThumbWorker::StartEntry(const std::string& entry) {
  CloseFolder();
  folder_.clear();
  photos_.clear();
  stamps_.clear();
  photo_ = 0;
  refused_ = true;
  // The queue's durable count of the attempts at its head entry, this one
  // included. A count that cannot be kept (logged by the library) costs
  // the protection, not the entry.
  const int attempt = CountQueueAttempt(queue_.c_str(), entry.c_str());
  // With kMaxAttempts at 3, the fourth start of the same entry gives it up. photos_ stays empty
  // and refused_ stays true, so the next Step removes the entry without queueing it again.
  if (attempt > kMaxAttempts) {
    ++counts_.entries_given_up;
    AppLogError(3,
                "%s:%d gave up queue entry '%s': %d attempts at it ended the "
                "daemon",
                kModule, __LINE__, entry.c_str(), kMaxAttempts);
    return;
  }
  const std::string problem = OpenFolder(entry);
  if (!problem.empty()) {
    CloseFolder();
    ++counts_.entries_refused;
    AppLogError(3, "%s:%d skipped queue entry '%s': %s", kModule, __LINE__,
                entry.c_str(), problem.c_str());
    return;
  }
  folder_ = entry;
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  refused_ = false;
}

bool ThumbWorker::ChangedMeanwhile() const {
  if (refused_) return false;
  std::optional<quvaidx_daemons::FsIdentity> as_owner;
  if (root_) as_owner.emplace(owner_);
  const std::vector<std::string> now =
      quvaidx_daemons::ListFolderFiles(folder_fd_, BlQUVAIndexIsPhotoOnWebFile);
  for (const std::string& name : now) {
    // std::binary_search needs photos_ sorted. A name added since the listing is a change, but a
    // removed photo is not.
    if (!std::binary_search(photos_.begin(), photos_.end(), name)) return true;
  }
  // Only photos already tried have stamps. A photo that can no longer be stat'ed counts as
  // unchanged.
  for (size_t i = 0; i < stamps_.size(); ++i) {
    struct stat st;
    if (fstatat(folder_fd_, photos_[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
            0 &&
        (!SameTime(st.st_mtim, stamps_[i].mtime) ||
         st.st_size != stamps_[i].size)) {
      return true;
    }
  }
  return false;
}

ThumbWorker::Did ThumbWorker::FinishEntry() {
  const Json::Value& entry = batch_[next_];
  const bool changed = ChangedMeanwhile();
  CloseFolder();
  Json::Value done(Json::arrayValue);
  done.append(entry);
  Json::Value again(Json::arrayValue);
  if (changed) again.append(entry);
  if (RemoveDoneQueueEntries(queue_.c_str(), done, again) < 0) {
    // The entry stays at the head: leave the rest of the batch until the
    // next wake-up rather than redo it at once, forever.
    AppLogError(3, "%s:%d cannot remove '%s' from the queue %s", kModule,
                __LINE__, entry.asCString(), queue_.c_str());
    batch_ = Json::Value(Json::arrayValue);
    next_ = 0;
    listed_ = false;
    return Did::kNothing;
  }
  // A refused or given-up entry counts as done as well.
  ++counts_.entries_done;
  if (changed) {
    ++counts_.entries_requeued;
    AppLogError(6, "%s:%d %s changed meanwhile: queued again", kModule,
                __LINE__, entry.asCString());
  }
  ++next_;
  listed_ = false;
  return Did::kEntry;
}

}  // namespace mkthumbd
