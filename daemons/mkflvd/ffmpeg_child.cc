/*
 * Builds ffmpeg's argument lists for a conversion or a poster, and runs each in a child process
 * that FfmpegChild watches. Start forks a child that puts the video and output on descriptors 3
 * and 4, changes to the given user, sets its limits and execs ffmpeg; the parent keeps
 * non-blocking read ends of its standard output and error. The caller then calls Poll again and
 * again: each call drains both pipes, kills the child at its deadline or when kept output grows
 * too large, and reaps it once it ends, setting succeeded() and failure(). Start and the
 * destructor call Kill, so one object runs at most one child at a time.
 */
#include "ffmpeg_child.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace mkflvd {
namespace {

// Descriptors are moved above this before the child puts them in place, so
// that no dup2 overwrites one still to be moved.
constexpr int kHighFd = 10;
// Where descriptors are closed one by one when close_range is missing.
constexpr int kMaxInheritedFd = 4096;
// The end of standard error kept for the reason of a failure.
constexpr size_t kErrorTail = 2048;
// I/O priority: best effort (2), lowest level (7).
constexpr int kIoprioWhoProcess = 1;
// ioprio_set takes the class in the bits from 13 up and the level below them, so this is 16391.
constexpr int kIoprioBestEffortLowest = (2 << 13) | 7;

// Largest thumbnail: the poster's frame needs no more.
constexpr char kPosterScale[] =
    "scale=iw*sar:ih,scale='min(1280,iw)':'min(1280,ih)'"
    ":force_original_aspect_ratio=decrease";
// At most 1920 x 1080 (1080 x 1920 upright), never upscaled, even sizes
// (4:2:0 needs them).
constexpr char kTranscodeScale[] =
    "scale=w='if(gte(iw,ih),min(1920,iw),min(1080,iw))'"
    ":h='if(gte(iw,ih),min(1080,ih),min(1920,ih))'"
    ":force_original_aspect_ratio=decrease:force_divisible_by=2";

// Each list starts with the program itself, which becomes argv[0] and the path execve runs.
std::vector<std::string> Common(const ConvertSettings& settings) {
  return {settings.ffmpeg, "-hide_banner", "-nostdin", "-nostats",
          "-loglevel",     "error",        "-y"};
}

}  // namespace

// The negated comparison also catches NaN. With the defaults, 100 s of video gives 60 + 8 × 100 =
// 860 s; an unknown duration, or one above 1e7 s, gives max(60, 3600) = 3600 s. The product is
// capped at 1e8 before the cast to int.
int TimeLimitSeconds(double duration, const ConvertSettings& settings) {
  if (!(duration > 0) || !isfinite(duration) || duration > 1e7) {
    return std::max(settings.min_seconds, settings.unknown_duration_s);
  }
  const double limit =
      settings.min_seconds + settings.seconds_per_second * duration;
  return static_cast<int>(std::min(limit, 1e8));
}

// Example: 50 s of video gives 5 s and 300 s gives 10 s; NaN fails the comparison and gives 0.
double PosterSeconds(double duration) {
  if (!(duration > 0) || !isfinite(duration)) return 0;
  return std::min(duration / 10, 10.0);
}

std::vector<std::string> ConversionArguments(WebConversion conversion,
                                             const ConvertSettings& settings) {
  std::vector<std::string> a = Common(settings);
  // The "?" lets a video without sound map no audio instead of failing; -sn and -dn drop subtitle
  // and data streams.
  a.insert(a.end(), {"-fflags", "+genpts", "-i", "file:/proc/self/fd/3", "-map",
                     "0:v:0", "-map", "0:a:0?", "-sn", "-dn"});
  const std::vector<std::string> aac = {
      "-c:a", "aac", "-b:a", std::to_string(settings.audio_kbps) + "k",
      "-ac",  "2"};
  switch (conversion) {
    case WebConversion::kNone:
    // kNone takes the same stream copy as kRemux.
    case WebConversion::kRemux:
      a.insert(a.end(), {"-c", "copy", "-tag:v", "avc1"});
      break;
    case WebConversion::kAudio:
      a.insert(a.end(), {"-c:v", "copy", "-tag:v", "avc1"});
      a.insert(a.end(), aac.begin(), aac.end());
      break;
    case WebConversion::kTranscode:
      a.insert(a.end(), {"-vf", kTranscodeScale, "-c:v", "libx264", "-preset",
                         settings.preset, "-crf", std::to_string(settings.crf),
                         "-pix_fmt", "yuv420p", "-profile:v", "high",
                         "-x264-params", "sliced-threads=1"});
      a.insert(a.end(), aac.begin(), aac.end());
      break;
  }
  // -progress pipe:1 writes the key=value reports that Drain parses when Start is given
  // keep_output 0.
  a.insert(a.end(), {"-movflags", "+faststart", "-f", "mp4", "-progress",
                     "pipe:1", "file:/proc/self/fd/4"});
  return a;
}

std::vector<std::string> PosterArguments(double at, bool seek_input,
                                         const ConvertSettings& settings) {
  std::vector<std::string> a = Common(settings);
  char seconds[32];
  // Three decimals: 5 becomes "5.000".
  snprintf(seconds, sizeof(seconds), "%.3f", at);
  // Before -i, -ss seeks the input; after it, ffmpeg decodes from the start and drops frames until
  // `at`.
  if (seek_input) a.insert(a.end(), {"-ss", seconds});
  a.insert(a.end(), {"-i", "file:/proc/self/fd/3"});
  if (!seek_input) a.insert(a.end(), {"-ss", seconds});
  a.insert(a.end(),
           {"-map", "0:v:0", "-frames:v", "1", "-vf", kPosterScale, "-f",
            "image2pipe", "-c:v", "mjpeg", "-q:v", "2", "pipe:1"});
  return a;
}

FfmpegChild::~FfmpegChild() { Kill(); }

bool FfmpegChild::Start(const std::vector<std::string>& arguments, int input,
                        int output, bool as_user,
                        const quvaidx_daemons::FsUser& user,
                        const ConvertSettings& settings, int time_limit_s,
                        size_t keep_output, std::string* why) {
  // Reaps any earlier child, then clears every result so that nothing of it carries over.
  Kill();
  output_.clear();
  progress_line_.clear();
  errors_.clear();
  failure_.clear();
  succeeded_ = killed_for_time_ = killed_for_size_ = false;
  done_seconds_ = 0;
  frames_ = 0;
  keep_output_ = keep_output;
  time_limit_s_ = time_limit_s;

  // Everything the child needs is made before the fork: after it, the
  // child makes system calls only.
  std::vector<char*> argv;
  // The pointers point into `arguments`, which must stay alive until the child has called execve.
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  char path_env[] = "PATH=/usr/bin:/bin";
  char locale_env[] = "LC_ALL=C";
  char* envp[] = {path_env, locale_env, nullptr};
  // Example: the default 2048 MiB gives 2^31 bytes.
  const rlim_t memory = static_cast<rlim_t>(settings.memory_mib) << 20;
  const struct rlimit address_space = {memory, memory};
  const struct rlimit no_core = {0, 0};
  const std::vector<gid_t>& groups = user.groups;

  int out[2];
  int err[2];
  // O_CLOEXEC keeps the daemon's pipe ends out of any other child it forks; the child's copies on
  // 1 and 2 lose the flag through dup2.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("cannot make a pipe: ") + strerror(errno);
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    *why = std::string("cannot make a pipe: ") + strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  // If /dev/null cannot be opened, ok starts false, no descriptor is moved and no fork happens.
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  // In the child, each goes to its place: 0, 1, 2, 3 and 4.
  int from[5] = {null_fd, out[1], err[1], input,
                 output >= 0 ? output : null_fd};
  int moved[5];
  bool ok = null_fd >= 0;
  for (int i = 0; i < 5; ++i) {
    // Copies at 10 or above cannot be overwritten by the dup2 calls onto 0 to 4. F_DUPFD_CLOEXEC
    // closes them at execve, while dup2's targets stay open. After the first failure the rest stay
    // at -1.
    moved[i] = ok ? fcntl(from[i], F_DUPFD_CLOEXEC, kHighFd) : -1;
    ok = ok && moved[i] >= 0;
  }
  const pid_t parent = getpid();
  pid_t pid = ok ? fork() : -1;
  if (pid == 0) {
    // A process group of its own lets Kill and Poll signal ffmpeg together with any process it
    // starts.
    setpgid(0, 0);
    for (int i = 0; i < 5; ++i) {
      // Exit status 126 marks any failed setup step; Reap reports it as "cannot set the ffmpeg
      // child up".
      if (dup2(moved[i], i) != i) _exit(126);
    }
    // Nothing of the daemon's but these five: descriptors a library made
    // without O_CLOEXEC stay behind.
    if (syscall(SYS_close_range, 5u, ~0u, 0u) != 0) {
      // Fallback for kernels without close_range.
      for (int fd = 5; fd < kMaxInheritedFd; ++fd) close(fd);
    }
    // Groups go before the group id, and both before the user id, because dropping the user id
    // first would take away the right to change them.
    if (as_user &&
        (syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
         syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
         syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0)) {
      _exit(126);
    }
    // Set after the change of user, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl would never send the death signal; the child then has a new
    // parent and gives up.
    if (getppid() != parent) _exit(126);
    setrlimit(RLIMIT_AS, &address_space);
    setrlimit(RLIMIT_CORE, &no_core);
    setpriority(PRIO_PROCESS, 0, settings.nice);
    syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioBestEffortLowest);
    // Status 127 marks an execve that failed, reported as "cannot run ffmpeg".
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  // Saved at once, before the close calls below can change errno.
  const int fork_errno = errno;
  for (int i = 0; i < 5; ++i) {
    if (moved[i] >= 0) close(moved[i]);
  }
  if (null_fd >= 0) close(null_fd);
  // The parent keeps only the read ends, so each pipe reports end of file once the child and its
  // descendants have closed theirs.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    *why = std::string("cannot start ffmpeg: ") + strerror(fork_errno);
    return false;
  }
  // Called in both processes so the group exists before the parent can signal it.
  setpgid(pid, pid);  // whichever of the two comes first
  pid_ = pid;
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Non-blocking, so Drain stops at EAGAIN instead of waiting on the child.
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  // The deadline counts from the fork in steady time, so clock changes do not move it.
  deadline_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_s);
  return true;
}

// Reads until the pipe is empty for now or closed; at end of file it closes *fd and sets it to -1.
void FfmpegChild::Drain(int* fd, bool errors) {
  char buffer[65536];
  while (*fd >= 0) {
    const ssize_t got = read(*fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;  // EAGAIN: nothing more now
    if (got == 0) {
      close(*fd);
      *fd = -1;
      return;
    }
    const size_t n = static_cast<size_t>(got);
    if (errors) {
      errors_.append(buffer, n);
      // Only the last kErrorTail bytes stay; older text is dropped from the front.
      if (errors_.size() > kErrorTail) {
        errors_.erase(0, errors_.size() - kErrorTail);
      }
    } else if (keep_output_ > 0) {
      // Output past keep_output_ is not stored: the flag is set, and the rest stays in the pipe
      // until Poll kills the child.
      if (output_.size() + n > keep_output_) {
        killed_for_size_ = true;
        return;
      }
      output_.insert(output_.end(), buffer, buffer + n);
    } else {
      // Progress reports: "key=value" lines; out_time_us says how far.
      progress_line_.append(buffer, n);
      size_t end;
      while ((end = progress_line_.find('\n')) != std::string::npos) {
        const std::string line = progress_line_.substr(0, end);
        progress_line_.erase(0, end + 1);
        long long value = 0;
        if (sscanf(line.c_str(), "out_time_us=%lld", &value) == 1 &&
            value >= 0) {
          done_seconds_ = static_cast<double>(value) / 1e6;
        } else if (sscanf(line.c_str(), "frame=%lld", &value) == 1 &&
                   value >= 0) {
          frames_ = value;
        }
      }
      // A line over 4096 bytes without a newline is dropped, so a child writing no newlines cannot
      // grow the buffer without bound.
      if (progress_line_.size() > 4096) progress_line_.clear();
    }
  }
}

void FfmpegChild::CloseFds() {
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  out_fd_ = err_fd_ = -1;
}

// With block false it returns at once while the child runs. Once the child has ended, it collects
// the last output, closes the pipes and decides succeeded_ and failure_.
void FfmpegChild::Reap(bool block) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return;  // still running
  // Whatever the child left in the pipes is read before they close.
  Drain(&out_fd_, false);
  Drain(&err_fd_, true);
  CloseFds();
  pid_ = -1;
  // A kill decided by Poll counts as failure even when ffmpeg happened to exit with 0.
  succeeded_ = got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
               !killed_for_time_ && !killed_for_size_;
  if (succeeded_) return;
  if (killed_for_time_) {
    failure_ = "killed after its time limit of " +
               std::to_string(time_limit_s_) + " s";
  } else if (killed_for_size_) {
    failure_ = "killed: its output outgrew " +
               std::to_string(keep_output_ >> 20) + " MiB";
  } else if (got > 0 && WIFSIGNALED(status)) {
    failure_ =
        std::string("ffmpeg ended by signal ") + strsignal(WTERMSIG(status));
  } else if (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    failure_ = "cannot run ffmpeg";
  } else if (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 126) {
    failure_ = "cannot set the ffmpeg child up";
  } else {
    // The last line ffmpeg said.
    std::string text = errors_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    const size_t start = text.find_last_of('\n');
    text = start == std::string::npos ? text : text.substr(start + 1);
    failure_ = text.empty() ? "ffmpeg failed" : "ffmpeg: " + text;
  }
}

bool FfmpegChild::Poll() {
  if (pid_ <= 0) return true;
  Drain(&out_fd_, false);
  Drain(&err_fd_, true);
  // The size limit is checked first, so a child past both limits is reported as killed for size.
  if (killed_for_size_ || std::chrono::steady_clock::now() >= deadline_) {
    killed_for_time_ = !killed_for_size_;
    // Signals the whole group and the child itself, then waits for the child.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    Reap(true);
    return true;
  }
  Reap(false);
  return pid_ <= 0;
}

void FfmpegChild::Kill() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  // Reap sets its own failure text, which "stopped" replaces; succeeded_ is forced false even if
  // ffmpeg had already exited with 0.
  const std::string failure = "stopped";
  Reap(true);
  succeeded_ = false;
  failure_ = failure;
}

}  // namespace mkflvd
