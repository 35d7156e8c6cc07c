// The web-video daemon: its choice of conversion and its ffmpeg children
// without the daemon, then quvamkflvd as a real process beside the media
// parser and the plug-in daemon, on private sockets and queues, over clips
// made at test time with ffmpeg.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_link.h"
#include "daemon_process.h"
#include "ffmpeg_child.h"
#include "photo_fixtures.h"
#include "quvaidx/system.h"
#include "support/fd_check.h"
#include "web_video_rules.h"

namespace quvaidx::daemon_test {
namespace {

namespace fs = std::filesystem;
using mkflvd::ConvertSettings;
using mkflvd::FfmpegChild;
using quvaidx::test::ReadFile;
using quvaidx::test::TempDir;
using quvaidx::test::WriteFile;
using quvaidx_daemons::ChooseWebConversion;
using quvaidx_daemons::WebConversion;
using ::testing::IsSubstring;

TEST(WebVideoRules, CheapestConversionThatPlays) {
  const struct {
    quvaidx_daemons::VideoStreams streams;
    WebConversion expected;
  } cases[] = {
      {{"h264", "aac_lc", "mov,mp4,m4a,3gp,3g2,mj2", "mp4", 100},
       WebConversion::kNone},
      {{"H264", "", "", "M4V", -99}, WebConversion::kNone},
      {{"h264", "mp3", "mov,mp4,m4a,3gp,3g2,mj2", "mov", 77},
       WebConversion::kRemux},
      {{"h264", "aac_lc", "mpegts", "m2ts", 66}, WebConversion::kRemux},
      {{"h264", "mp3", "avi", "avi", 0}, WebConversion::kRemux},
      {{"h264", "ac3", "mov,mp4,m4a,3gp,3g2,mj2", "mp4", 100},
       WebConversion::kAudio},
      {{"h264", "pcm_s16le", "avi", "avi", 100}, WebConversion::kAudio},
      {{"h264", "aac_lc", "mov,mp4,m4a,3gp,3g2,mj2", "mp4", 110},
       WebConversion::kTranscode},  // High 10
      {{"h264", "aac_lc", "mov,mp4,m4a,3gp,3g2,mj2", "mp4", 244},
       WebConversion::kTranscode},  // 4:4:4
      {{"hevc", "aac_lc", "mov,mp4,m4a,3gp,3g2,mj2", "mp4", 1},
       WebConversion::kTranscode},
      {{"mpeg2video", "mp2", "mpeg", "mpg", 4}, WebConversion::kTranscode},
      {{"", "", "", "avi", -99}, WebConversion::kTranscode},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseWebConversion(c.streams), c.expected)
        << c.streams.video_codec << " " << c.streams.audio_codec << " "
        << c.streams.extension << " " << c.streams.video_profile;
  }
}

// The limits scale with the duration; an unknown one gets the fixed limit.
TEST(WebVideoRules, TimeLimitAndPosterFollowTheDuration) {
  ConvertSettings settings;
  EXPECT_EQ(mkflvd::TimeLimitSeconds(10, settings), 60 + 80);
  for (double unknown : {0.0, -1.0, 1.0 / 0.0, 3.4e38}) {
    EXPECT_EQ(mkflvd::TimeLimitSeconds(unknown, settings), 3600) << unknown;
  }
  EXPECT_DOUBLE_EQ(mkflvd::PosterSeconds(5), 0.5);
  EXPECT_DOUBLE_EQ(mkflvd::PosterSeconds(3600), 10);
  EXPECT_DOUBLE_EQ(mkflvd::PosterSeconds(0), 0);
}

// A child that hangs is killed at its time limit, one that floods its
// output at the cap, and a failing one reports its last line.
TEST(FfmpegChildTest, BoundsAndReasonsOfChildren) {
  ConvertSettings settings;
  quvaidx_daemons::FsUser nobody;
  const struct {
    std::vector<std::string> argv;
    int limit_s;
    size_t keep;
    const char* failure;
  } cases[] = {
      {{"/bin/sleep", "30"}, 1, 0, "killed after its time limit of 1 s"},
      {{"/bin/cat", "/dev/zero"}, 30, 1 << 20, "killed: its output outgrew 1"},
      {{"/bin/sh", "-c", "echo noise >&2; echo 'bad input' >&2; exit 3"},
       30,
       0,
       "ffmpeg: bad input"},
      {{"/nonexistent/ffmpeg"}, 30, 0, "cannot run ffmpeg"},
  };
  for (const auto& c : cases) {
    FfmpegChild child;
    std::string why;
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(child.Start(c.argv, input, -1, false, nobody, settings,
                            c.limit_s, c.keep, &why))
        << why;
    close(input);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil(10, [&] { return child.Poll(); })) << c.argv[0];
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(5));
    EXPECT_FALSE(child.succeeded());
    EXPECT_EQ(child.failure().rfind(c.failure, 0), 0u) << child.failure();
  }
  // Output is kept, progress reports read.
  FfmpegChild child;
  std::string why;
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(child.Start(
      {"/bin/sh", "-c", "echo out_time_us=2500000; echo progress=end"}, input,
      -1, false, nobody, settings, 10, 0, &why));
  close(input);
  EXPECT_TRUE(WaitUntil(10, [&] { return child.Poll(); }));
  EXPECT_TRUE(child.succeeded()) << child.failure();
  EXPECT_DOUBLE_EQ(child.done_seconds(), 2.5);
}

// ---------------------------------------------------------------------------
// The daemon as a real process

constexpr unsigned kOwner = 4321;  // the share's owner, when run as root

// Makes a clip with ffmpeg's test sources: `seconds` long, `size` pixels,
// then `codecs` (ffmpeg's output options).
bool MakeClip(const std::string& path, double seconds, const std::string& size,
              const std::string& codecs) {
  const std::string command =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + size +
      ":rate=25 -f lavfi -i sine=frequency=440 -t " + std::to_string(seconds) +
      " " + codecs + " '" + path + "' </dev/null";
  return system(command.c_str()) == 0;
}

constexpr char kH264[] = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";

// What ffprobe shows of a file's `entries`, its lines joined by commas: the
// codecs ("video,audio") of "stream=codec_name".
std::string Probe(const std::string& path,
                  const std::string& entries = "stream=codec_name") {
  FILE* pipe = popen(("ffprobe -v error -show_entries " + entries +
                      " -of csv=p=0 '" + path + "' 2>/dev/null | paste -sd, -")
                         .c_str(),
                     "r");
  char line[256] = "";
  if (pipe != nullptr) {
    if (fgets(line, sizeof(line), pipe) == nullptr) line[0] = '\0';
    pclose(pipe);
  }
  return std::string(line, strcspn(line, "\n"));
}

class WebVideoDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v ffmpeg >/dev/null && command -v ffprobe "
               ">/dev/null") != 0) {
      GTEST_SKIP() << "needs ffmpeg and ffprobe";
    }
    signal(SIGUSR1, SIG_IGN);
    umask(022);
    // The daemons are asked as the share's owner, who must reach their
    // sockets.
    chmod(dir_.path().c_str(), 0755);
    fs::create_directories(share_);
    WriteShares(dir_.path(), {{"share", share_}});
    if (geteuid() == 0) {
      ASSERT_TRUE(MakeOwnedDir(share_ + "/v", kOwner, kOwner));
    } else {
      fs::create_directories(share_ + "/v");
    }
    ASSERT_TRUE(
        parser_.Start(MEDIAPARSERD_PATH,
                      {"--foreground", "--socket", File("mp.sock"), "--pidfile",
                       File("mp.pid"), "--socket-mode", "0666"},
                      dir_.path(), "mediaparserd", "listening"))
        << parser_.Errors();
    ASSERT_TRUE(plugin_.Start(PLUGIND_PATH,
                              {"--foreground", "--socket", File("pl.sock"),
                               "--pidfile", File("pl.pid"), "--media-parser",
                               File("mp.sock"), "--socket-mode", "0666"},
                              dir_.path(), "plugind", "listening"))
        << plugin_.Errors();
  }

  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string Video(const std::string& name) const {
    return share_ + "/v/" + name;
  }
  std::string CopyOf(const std::string& name) const {
    return share_ + "/v/.quvameta/" + name + "/QUVAPHOTO_FILM_H264.mp4";
  }
  // A clip of the share, owned by the share's owner.
  void Clip(const std::string& name, double seconds, const std::string& codecs,
            const std::string& size = "160x120") {
    ASSERT_TRUE(MakeClip(Video(name), seconds, size, codecs)) << name;
    if (geteuid() == 0) {
      ASSERT_TRUE(Own(Video(name), kOwner, kOwner, 0640));
    }
  }

  bool Start(DaemonProcess& daemon, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--foreground",    "--stderr",
                                     "--loglevel",      "6",
                                     "--queue",         queue_,
                                     "--pidfile",       File("flv.pid"),
                                     "--media-parser",  File("mp.sock"),
                                     "--plugin-socket", File("pl.sock"),
                                     "--status-file",   File("flv.status")};
    args.insert(args.end(), more.begin(), more.end());
    return daemon.Start(MKFLVD_PATH, args, dir_.path(), "mkflvd", "running");
  }
  void Queue(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      ASSERT_EQ(WriteIndexQueue(entry.c_str(), queue_.c_str()), 0);
    }
  }
  bool Served(double seconds = 60) {
    return WaitUntil(seconds, [&] {
      std::string queue = ReadFile(queue_);
      return queue.find_first_not_of(std::string("\n\0", 2)) ==
             std::string::npos;
    });
  }
  bool PartsLeft() {
    for (const std::string& name : NamesUnder(share_)) {
      if (name.find(".part-") != std::string::npos) return true;
    }
    return false;
  }
  // The plug-in daemon's IS_VIDEO_NEED_CONVERT "result" for `path`.
  int NeedsConvert(const std::string& path) {
    quvaindex::DaemonLink link(File("pl.sock"), 1000, 10000);
    Json::Value request;
    request["command"] = "IS_VIDEO_NEED_CONVERT";
    request["path"] = path;
    Json::Value reply;
    std::string why;
    if (!link.Exchange(request, &reply, &why)) return -1;
    return reply["result"].asInt();
  }
  // Waits until the daemon is converting (a temporary copy is being
  // written) and returns true.
  bool Converting() {
    return WaitUntil(30, [&] {
      return ReadFile(File("flv.status")).find("\"step\":\"copy\"") !=
                 std::string::npos &&
             PartsLeft();
    });
  }

  TempDir dir_;
  std::string share_ = dir_.File("share");
  std::string queue_ = dir_.File("flv_create.queue");
  DaemonProcess parser_;
  DaemonProcess plugin_;
};

// One folder entry with a clip for each rung of the ladder, three at once:
// the cheapest conversion is made, the copy plays (H.264 and AAC, its index
// first), every video gets a poster, the copy is registered and the plug-in
// daemon then says no conversion is needed; the copies are the owner's.
TEST_F(WebVideoDaemonTest, EachVideoGetsTheCheapestCopyThatPlaysAndAPoster) {
  const std::string h264 = kH264;
  Clip("plays.mp4", 2, h264 + " -c:a aac");
  Clip("remux.avi", 2, h264 + " -c:a libmp3lame");
  Clip("remux.mov", 2, h264 + " -c:a aac");
  Clip("audio.m2ts", 2, h264 + " -c:a ac3");
  Clip("transcode.mpg", 2, "-c:v mpeg2video -c:a mp2");
  Clip("odd.avi", 2, "-c:v mpeg4 -c:a pcm_s16le", "161x121");
  EXPECT_EQ(NeedsConvert(Video("remux.mov")), 1);
  DaemonProcess daemon;
  ASSERT_TRUE(Start(daemon, {"--jobs", "3"})) << daemon.Errors();
  Queue({share_ + "/v"});
  ASSERT_TRUE(daemon.Signal(SIGUSR1));
  ASSERT_TRUE(Served()) << daemon.Errors();

  EXPECT_FALSE(fs::exists(CopyOf("plays.mp4")));
  const std::string errors = daemon.Errors();
  for (const char* name :
       {"remux.avi", "remux.mov", "audio.m2ts", "transcode.mpg", "odd.avi"}) {
    const std::string copy = CopyOf(name);
    EXPECT_EQ(Probe(copy),
              name == std::string("remux.avi") ? "h264,mp3" : "h264,aac")
        << name << errors;
    const std::string bytes = ReadFile(copy);
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << name;
    struct stat record;
    ASSERT_EQ(stat((copy + ".json").c_str(), &record), 0) << name;
    EXPECT_EQ(NeedsConvert(Video(name)), 0) << name;
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
    if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid, kOwner) << name;
      EXPECT_EQ(record.st_uid, kOwner) << "registered as the owner " << name;
    }
  }
  for (const char* name : {"plays.mp4", "remux.avi", "transcode.mpg"}) {
    for (const char* label : {"XL", "B", "M", "S"}) {
      EXPECT_TRUE(fs::exists(ThumbItem(Video(name), label))) << name << label;
    }
  }
  EXPECT_PRED_FORMAT2(IsSubstring, "remux.avi (remux)", errors);
  EXPECT_PRED_FORMAT2(IsSubstring, "audio.m2ts (audio)", errors);
  EXPECT_PRED_FORMAT2(IsSubstring, "transcode.mpg (transcode)", errors);
  // A poster is never enlarged.
  EXPECT_EQ(ReadImage(ThumbItem(Video("odd.avi"), "XL")).width, 161);

  // Queued again, nothing is redone; a video put back from a backup, dated
  // an hour before its copy was made, gets a new one.
  struct stat copy;
  ASSERT_EQ(stat(CopyOf("remux.mov").c_str(), &copy), 0);
  const struct timespec older[2] = {{copy.st_mtim.tv_sec - 3600, 0},
                                    {copy.st_mtim.tv_sec - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Video("remux.mov").c_str(), older, 0), 0);
  Queue({Video("remux.avi"), Video("remux.mov")});
  ASSERT_TRUE(daemon.Signal(SIGUSR1));
  ASSERT_TRUE(Served());
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  ASSERT_TRUE(daemon.WaitExit(5));
  EXPECT_PRED_FORMAT2(IsSubstring, "copies made: 3 remux, 1 audio, 2 transcode",
                      daemon.Errors());
}

// Hundreds of damaged clips (cut short, bytes flipped; seeded) are each
// logged and skipped or converted, and the daemon lives through them.
TEST_F(WebVideoDaemonTest, DamagedVideosAreSkippedAndTheDaemonLives) {
  // MPEG-2 in MPEG-PS, read from any point; MPEG-4 Part 2 in MP4, whose
  // index is at the end.
  Clip("whole.mpg", 1, "-c:v mpeg2video -c:a mp2", "64x48");
  Clip("whole.mp4", 1, "-c:v mpeg4 -c:a aac", "64x48");
  const std::string wholes[] = {ReadFile(Video("whole.mpg")),
                                ReadFile(Video("whole.mp4"))};
  std::mt19937 random(20261207);
  constexpr int kVariants = 200;
  for (int i = 0; i < kVariants; ++i) {
    std::string bytes = wholes[i % 4 / 2];
    if (i % 2 == 0) {
      bytes.resize(random() % bytes.size());
    } else {
      for (int flips = 0; flips < 1 + i % 16; ++flips) {
        bytes[random() % bytes.size()] ^= static_cast<char>(1 << (i % 8));
      }
    }
    WriteFile(Video("bad" + std::to_string(i) + (i % 4 < 2 ? ".mpg" : ".mp4")),
              bytes);
  }
  DaemonProcess daemon;
  ASSERT_TRUE(Start(daemon)) << daemon.Errors();
  Queue({share_ + "/v"});
  ASSERT_TRUE(daemon.Signal(SIGUSR1));
  ASSERT_TRUE(Served(240)) << daemon.Errors();
  EXPECT_TRUE(daemon.Running());
  EXPECT_FALSE(PartsLeft());
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  ASSERT_TRUE(daemon.WaitExit(5));
  const std::string errors = daemon.Errors();
  auto count = [&errors](const char* mark) {
    int n = 0;
    for (size_t at = errors.find(mark); at != std::string::npos;
         at = errors.find(mark, at + 1)) {
      ++n;
    }
    return n;
  };
  const int made = count("made the web copy");
  const int skipped = count("no web copy of") + count("skipped /");
  EXPECT_EQ(made + skipped, kVariants + 2) << errors;
  EXPECT_GT(skipped, 0);
  // A copy made holds an H.264 picture track: ffmpeg ends well also when
  // it found nothing to convert.
  int copies = 0;
  for (const std::string& name : NamesUnder(share_)) {
    if (fs::path(name).filename() != "QUVAPHOTO_FILM_H264.mp4") continue;
    ++copies;
    EXPECT_PRED_FORMAT2(IsSubstring, "avc1", ReadFile(share_ + "/" + name))
        << name;
  }
  EXPECT_EQ(copies, made);
}

// SIGTERM in the middle of a conversion ends the daemon within a second,
// with no partial file and the entry still queued; SIGKILL leaves a
// temporary file and an entry that the next start completes, once.
TEST_F(WebVideoDaemonTest, StoppedOrKilledMidConversionIsRedoneOnce) {
  Clip("long.mpg", 30, "-c:v mpeg2video -c:a mp2", "640x360");
  Queue({Video("long.mpg")});
  {
    DaemonProcess daemon;
    ASSERT_TRUE(Start(daemon)) << daemon.Errors();
    ASSERT_TRUE(Converting()) << daemon.Errors();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    ASSERT_TRUE(daemon.WaitExit(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(1));
    EXPECT_FALSE(PartsLeft());
    EXPECT_PRED_FORMAT2(IsSubstring, Video("long.mpg"), ReadFile(queue_));
  }
  {
    DaemonProcess daemon;
    ASSERT_TRUE(Start(daemon)) << daemon.Errors();
    ASSERT_TRUE(Converting()) << daemon.Errors();
    ASSERT_TRUE(daemon.Signal(SIGKILL));
    ASSERT_TRUE(daemon.WaitExit(5, false));
    EXPECT_TRUE(PartsLeft());
  }
  DaemonProcess daemon;
  ASSERT_TRUE(Start(daemon)) << daemon.Errors();
  ASSERT_TRUE(Served(120)) << daemon.Errors();
  EXPECT_FALSE(PartsLeft());
  EXPECT_EQ(Probe(CopyOf("long.mpg")), "h264,aac");
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  ASSERT_TRUE(daemon.WaitExit(5));
  EXPECT_PRED_FORMAT2(IsSubstring, "copies made: 0 remux, 0 audio, 1 transcode",
                      daemon.Errors());
}

// A converter that ends well having converted no picture (as ffmpeg does
// when every frame is undecodable) gives no copy.
TEST_F(WebVideoDaemonTest, AConversionWithoutPicturesGivesNoCopy) {
  Clip("clip.mpg", 1, "-c:v mpeg2video -c:a mp2");
  const std::string fake = File("ffmpeg");
  WriteFile(fake, "#!/bin/sh\necho frame=0\necho progress=end\nexit 0\n");
  chmod(fake.c_str(), 0755);
  DaemonProcess daemon;
  ASSERT_TRUE(Start(daemon, {"--ffmpeg", fake})) << daemon.Errors();
  Queue({Video("clip.mpg")});
  ASSERT_TRUE(daemon.Signal(SIGUSR1));
  ASSERT_TRUE(Served()) << daemon.Errors();
  EXPECT_FALSE(fs::exists(CopyOf("clip.mpg")));
  EXPECT_FALSE(PartsLeft());
  EXPECT_PRED_FORMAT2(IsSubstring, "no picture of it could be converted",
                      daemon.Errors());
}

// A video replaced while it is converted gets no copy of its old content:
// the entry is queued again and the copy made of the new one.
TEST_F(WebVideoDaemonTest, VideoReplacedWhileConvertedGetsACopyOfTheNewOne) {
  Clip("swap.mpg", 30, "-c:v mpeg2video -c:a mp2", "640x360");
  Clip("short.mpg", 1, "-c:v mpeg2video -c:a mp2");
  DaemonProcess daemon;
  ASSERT_TRUE(Start(daemon)) << daemon.Errors();
  Queue({Video("swap.mpg")});
  ASSERT_TRUE(daemon.Signal(SIGUSR1));
  ASSERT_TRUE(Converting()) << daemon.Errors();
  ASSERT_EQ(rename(Video("short.mpg").c_str(), Video("swap.mpg").c_str()), 0);
  ASSERT_TRUE(Served(120)) << daemon.Errors();
  const std::string errors = daemon.Errors();
  EXPECT_PRED_FORMAT2(IsSubstring, "changed while it was converted", errors);
  EXPECT_EQ(atoi(Probe(CopyOf("swap.mpg"), "format=duration").c_str()), 1)
      << "the copy is not the new video's";
  EXPECT_FALSE(PartsLeft());
}

}  // namespace
}  // namespace quvaidx::daemon_test
