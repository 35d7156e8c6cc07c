// The web-video daemon's conversions, each in an ffmpeg child process.
//
// Why the ffmpeg program, not libavcodec in the daemon. A video that
// crashes or hangs a decoder must cost one log line, never the daemon and
// the queue behind it; a child process, killed at its time limit and held
// to its own address-space limit, gives that whatever the decoder does. The
// program, rather than the libraries in a forked child, because the
// daemon's own threads (libvips's) make a fork that goes on running the
// daemon's code unsafe, and because the program's muxing (stream copies
// across containers, bitstream filters, the second pass of "faststart")
// is exactly the well-tried behaviour wanted, at the same speed as running
// ffmpeg by hand.
//
// The child never resolves a path a user could have changed. The daemon
// opens the video once (no link followed, checked with fstat) and creates
// the temporary output itself; the child gets them as descriptors 3 and 4
// and ffmpeg reopens them as /proc/self/fd/3 and /proc/self/fd/4, which
// name those very files, whatever is renamed meanwhile. When the daemon
// is root, the child runs as the folder's owner (user, group and the
// groups it holds), so it can read and write no more than that user. It
// runs in a process group of its own, at a lower CPU and I/O priority,
// without core files, with an address-space limit, and dies with the
// daemon (PR_SET_PDEATHSIG): a daemon killed in the middle leaves no
// ffmpeg running.
//
// Settings. A full transcode is H.264 (libx264, preset veryfast, CRF 23,
// 8-bit 4:2:0, High profile at most, threads working on slices of each
// picture: frame threads would hold a picture each besides the lookahead's,
// 50 MB more at 1080p for 10 to 20% more speed) and AAC at 160 kb/s
// stereo, in an MP4
// whose index is at its front (faststart, so a browser starts playing
// before the whole file has come). The picture is made no larger than
// 1920 x 1080 (1080 x 1920 when upright) and never upscaled; it is turned
// upright as the video's rotation says. Only the first video stream and the
// first sound stream are kept.
#ifndef QUVAIDX_DAEMONS_MKFLVD_FFMPEG_CHILD_H_
#define QUVAIDX_DAEMONS_MKFLVD_FFMPEG_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "fs_identity.h"
#include "web_video_rules.h"

namespace mkflvd {

using quvaidx_daemons::WebConversion;

struct ConvertSettings {
  std::string ffmpeg = "/usr/bin/ffmpeg";
  std::string preset = "veryfast";
  int crf = 23;
  int audio_kbps = 160;
  // What bounds a child.
  int min_seconds = 60;           // time limit of any child, at least
  double seconds_per_second = 8;  // and this much more per second of video
  int unknown_duration_s = 3600;  // the limit when the duration is unknown
  long memory_mib = 2048;         // address space (RLIMIT_AS)
  int nice = 10;                  // CPU priority; I/O: best effort, lowest
};

// The time limit of a child working on a video of `duration` seconds
// (0, negative or not finite: unknown).
int TimeLimitSeconds(double duration, const ConvertSettings& settings);

// Where in the video its poster is taken: a tenth into it, at most 10 s,
// since the first frame is often black; 0 when the duration is unknown.
double PosterSeconds(double duration);

// ffmpeg's arguments (the program first) that make the web copy of the
// video on descriptor 3, by `conversion`, into descriptor 4, with progress
// reports on standard output. Not for kNone.
std::vector<std::string> ConversionArguments(WebConversion conversion,
                                             const ConvertSettings& settings);

// ffmpeg's arguments that write one frame of the video on descriptor 3,
// `at` seconds in, as a JPEG of the highest quality to standard output, no
// larger than the largest thumbnail and upright. With `seek_input` the
// input is sought (fast, but a stream without a key frame before `at`, as
// an MPEG-TS without an index may be, gives nothing); else decoded from the
// start up to `at`.
std::vector<std::string> PosterArguments(double at, bool seek_input,
                                         const ConvertSettings& settings);

// One ffmpeg child. Not copyable; the destructor kills a child still
// running.
class FfmpegChild {
 public:
  FfmpegChild() = default;
  ~FfmpegChild();
  FfmpegChild(const FfmpegChild&) = delete;
  FfmpegChild& operator=(const FfmpegChild&) = delete;

  // Starts `arguments` with `input` as descriptor 3 and `output` (or
  // nothing, for -1) as 4, as `user` when `as_user`, bounded by `settings`
  // and killed after `time_limit_s`. Standard output is kept (at most
  // `keep_output` bytes; 0: read as progress reports), the end of standard
  // error as the reason of a failure. False with *why when no child could
  // be started.
  bool Start(const std::vector<std::string>& arguments, int input, int output,
             bool as_user, const quvaidx_daemons::FsUser& user,
             const ConvertSettings& settings, int time_limit_s,
             size_t keep_output, std::string* why);

  // Reads what the child wrote and reaps it once it has ended; kills it
  // when its time is up or its output outgrew `keep_output`. Never blocks.
  // True once the child has ended (or none runs).
  bool Poll();
  // Kills a running child and reaps it.
  void Kill();

  bool running() const { return pid_ > 0; }
  // After the end: true when ffmpeg exited with status 0 and was not
  // killed.
  bool succeeded() const { return succeeded_; }
  // After the end: why it failed, in a few words ("killed after 60 s",
  // "ffmpeg: Invalid data found when processing input", ...).
  const std::string& failure() const { return failure_; }
  // The kept standard output.
  std::vector<unsigned char>& output() { return output_; }
  // Seconds of the video done, by the latest progress report.
  double done_seconds() const { return done_seconds_; }
  // Pictures written, by the latest progress report.
  long long frames() const { return frames_; }
  pid_t pid() const { return pid_; }

 private:
  void Drain(int* fd, bool keep);
  void Reap(bool block);
  void CloseFds();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  size_t keep_output_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  int time_limit_s_ = 0;
  bool killed_for_time_ = false;
  bool killed_for_size_ = false;
  bool succeeded_ = false;
  std::string failure_;
  std::vector<unsigned char> output_;
  std::string progress_line_;  // a progress line not yet ended
  std::string errors_;         // the end of standard error
  double done_seconds_ = 0;
  long long frames_ = 0;
};

}  // namespace mkflvd

#endif  // QUVAIDX_DAEMONS_MKFLVD_FFMPEG_CHILD_H_
