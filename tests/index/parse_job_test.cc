// The worker's parse job against a scripted media parser: a file that
// changes while it is read is read again as it is now, and failed only
// when it keeps changing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>
#include <quvaidx/quvaidx.h>

#include "index_schema.h"
#include "index_wire.h"
#include "parse_job.h"
#include "preview_queues.h"
#include "support/fd_check.h"
#include "support/scripted_peer.h"

namespace {

using quvaidx::test::ScriptedPeer;
using quvaidx::test::TempDir;

// What the worker makes of dir/share/NAME: `answer` plays the media parser
// for each request (false: it hangs up without a reply), `plugin` is the
// plug-in daemon's "result" for a video (-1: not running), and `prepare`
// may change the task and the share first.
struct OneFile {
  int outcome;
  Json::Value record;
  int asked = 0;         // requests the media parser received
  quvaindex::Stamp now;  // the file's own after the job
  std::string thumb_queue, web_queue;
};
using Answer = std::function<bool(const std::string& file, Json::Value*)>;

Answer Describes(const char* title) {
  return [title](const std::string&, Json::Value* reply) {
    (*reply)["success"] = true;
    Json::Value& media = (*reply)["media"];
    media["szTitle"] = title;
    media["szPath"] = "/not/kept";
    media["szAlbum"] = "";
    media["year"] = 0;
    media["duration"] = 0.0;
    media["fileSize"] = Json::UInt64(1) << 40;
    media["iso"] = -1;
    return true;
  };
}

OneFile ParseOne(
    const std::string& name, const Answer& answer, int plugin = -1,
    const std::function<void(TempDir&, Json::Value*)>& prepare = nullptr) {
  TempDir dir;
  const std::string share = dir.File("share"), file = share + "/" + name;
  mkdir(share.c_str(), 0755);
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
  OneFile one;
  ScriptedPeer parser(dir.File("mp.sock"), [&](int& fd, int) {
    Json::Value request;
    while (RecvPacket(fd, request) == 0) {
      ++one.asked;
      Json::Value reply;
      if (!answer(file, &reply)) return;
      SendPacket(fd, reply);
    }
  });
  ScriptedPeer plugind(
      plugin < 0 ? dir.File("no/plugind.sock") : dir.File("plugind.sock"),
      [&](int& fd, int) {
        Json::Value request, reply;
        if (RecvPacket(fd, request) != 0) return;
        reply["success"] = true;
        reply["result"] = plugin;
        SendPacket(fd, reply);
      });
  const std::string alive = dir.File("alive.pid");
  quvaidx::test::WriteFile(alive, std::to_string(getpid()));
  workerd::ParseSettings settings;
  settings.media_parser_socket = dir.File("mp.sock");
  settings.plugin_socket = dir.File("plugind.sock");
  workerd::PreviewQueues previews(
      {dir.File("thumb.queue"), alive, dir.File("web.queue"), alive});
  std::atomic<bool> stop{false}, waiting{false};
  Json::Value task;
  task["id"] = 7;
  task["seq"] = 1;
  task["path"] = file;
  task["share_path"] = share;
  if (prepare) prepare(dir, &task);
  {
    workerd::ParseJob job(settings, &previews, &stop, &waiting);
    one.outcome = job.Run(task, &one.record);
  }
  struct stat st;
  if (stat(file.c_str(), &st) == 0) one.now = quvaindex::StampOf(st);
  one.thumb_queue = quvaidx::test::ReadFile(dir.File("thumb.queue"));
  one.web_queue = quvaidx::test::ReadFile(dir.File("web.queue"));
  return one;
}

// A file whose status changes (a chmod) during each of the media parser's
// first `changing` reads: read again as it is now, and failed only when it
// keeps changing; the record keeps the file's last stamp.
OneFile ParseWhileChanging(int changing) {
  const OneFile one =
      ParseOne("a.mp3", [changing, reads = 0](const std::string& file,
                                              Json::Value* reply) mutable {
        if (++reads <= changing) chmod(file.c_str(), reads % 2 ? 0600 : 0644);
        (*reply)["success"] = true;
        (*reply)["media"]["szTitle"] = "Title " + std::to_string(reads);
        (*reply)["media_type"] = "music";
        return true;
      });
  quvaindex::Stamp kept;
  EXPECT_TRUE(quvaindex::GetStamp(one.record, "stamp", &kept));
  EXPECT_TRUE(kept == one.now) << "the record keeps the file's last stamp";
  return one;
}

TEST(ParseJobTest, AFileChangedWhileReadIsReadAgainThenFailed) {
  const OneFile once = ParseWhileChanging(1);
  EXPECT_EQ(once.asked, 2);
  EXPECT_FALSE(once.record.isMember("failed")) << once.record;
  EXPECT_EQ(once.record["media"]["szTitle"], "Title 2");

  const OneFile always = ParseWhileChanging(100);
  EXPECT_EQ(always.asked, 3);
  EXPECT_EQ(always.record["failed"], "changed while the media parser read it");
}

// Each answer of the media parser, and each state of the file, ends in the
// record the index expects; files gone are told as gone, never as failed.
TEST(ParseJobTest, EveryAnswerAndEveryFileStateEndsInItsRecord) {
  const auto refuses = [](const char* reason) -> Answer {
    return [reason](const std::string&, Json::Value* reply) {
      (*reply)["success"] = false;
      if (reason != nullptr) (*reply)["reason"] = reason;
      return true;
    };
  };
  EXPECT_EQ(ParseOne("a.mp3", refuses("unsupported")).record["failed"],
            "unsupported");
  EXPECT_EQ(ParseOne("a.mp3", refuses(nullptr)).record["failed"],
            "the media parser refused it");
  EXPECT_EQ(ParseOne("a.mp3",
                     [](const std::string&, Json::Value* reply) {
                       (*reply)["success"] = true;
                       return true;
                     })
                .record["failed"],
            "the media parser sent no record");
  const OneFile silent =
      ParseOne("a.mp3", [](const std::string&, Json::Value*) { return false; });
  EXPECT_EQ(silent.record["failed"].asString().rfind(
                "the media parser gave no answer", 0),
            0u)
      << silent.record;
  EXPECT_GT(silent.asked, 1) << "a broken exchange is tried again";

  const OneFile removed =
      ParseOne("a.mp3", [](const std::string& file, Json::Value* reply) {
        unlink(file.c_str());
        return Describes("x")(file, reply);
      });
  const auto gone = [](const OneFile& one) {
    return one.outcome == workerd::ParseJob::kRecord &&
           one.record["gone"] == true && !one.record.isMember("failed") &&
           !one.record.isMember("media");
  };
  EXPECT_TRUE(gone(removed)) << removed.record;
  const struct {
    const char* what;
    std::function<void(TempDir&, Json::Value*)> prepare;
  } vanished[] = {
      {"file",
       [](TempDir& d, Json::Value*) { unlink(d.File("share/a.mp3").c_str()); }},
      {"folder",
       [](TempDir& d, Json::Value* task) {
         (*task)["path"] = d.File("share/sub/a.mp3");
       }},
      {"folder now a link",
       [](TempDir& d, Json::Value* task) {
         symlink(".", d.File("share/link").c_str());
         (*task)["path"] = d.File("share/link/a.mp3");
       }},
      {"folder now a file",
       [](TempDir& d, Json::Value* task) {
         (*task)["path"] = d.File("share/a.mp3/a.mp3");
       }},
      {"not a file",
       [](TempDir& d, Json::Value*) {
         unlink(d.File("share/a.mp3").c_str());
         mkdir(d.File("share/a.mp3").c_str(), 0755);
       }},
  };
  for (const auto& v : vanished) {
    const OneFile one = ParseOne("a.mp3", Describes("x"), -1, v.prepare);
    EXPECT_TRUE(gone(one)) << v.what << ": " << one.record;
    EXPECT_EQ(one.asked, 0) << v.what;
  }
  // A file that cannot be examined is failed with the stamp the scan saw:
  // tried again once that changes, not at every scan.
  const quvaindex::Stamp seen{5, 7, 8, 9};
  const OneFile unexamined =
      ParseOne("a.mp3", Describes("x"), -1, [&](TempDir& d, Json::Value* task) {
        (*task)["path"] = d.File("share/" + std::string(256, 'n'));
        (*task)["stamp"] = quvaindex::StampJson(seen);
      });
  EXPECT_EQ(unexamined.record["failed"], strerror(ENAMETOOLONG));
  EXPECT_EQ(unexamined.record["stamp"], quvaindex::StampJson(seen));
  // A task without a path, or with one beside its share ("share2"), is none.
  for (const auto& spoil :
       std::vector<std::function<void(TempDir&, Json::Value*)>>{
           [](TempDir&, Json::Value*task) { task->removeMember("path"); },
           [](TempDir&d, Json::Value*task) {
             (*task)["path"] = d.File("share2/a.mp3");
           }}) {
    EXPECT_EQ(ParseOne("a.mp3", Describes("x"), -1, spoil).outcome,
              workerd::ParseJob::kInvalid);
  }
}

// A described file's record keeps what the index stores; a photo queues its
// folder for thumbnails and a video that needs converting is queued for its
// web copy, as the plug-in daemon answers.
TEST(ParseJobTest, ARecordKeepsWhatTheIndexStoresAndQueuesPreviews) {
  const OneFile song = ParseOne("a.mp3", Describes("Song"));
  // Only what the index keeps: fields that are empty or zero read back the
  // same when they are left out.
  EXPECT_EQ(song.record["media"].getMemberNames(),
            (std::vector<std::string>{"fileSize", "iso", "szTitle"}))
      << song.record;
  EXPECT_EQ(song.record["media"]["fileSize"].asUInt64(), 1ull << 40);
  EXPECT_EQ(song.record["media"]["iso"], -1);
  EXPECT_EQ(song.record["thumbnails"], "none");
  EXPECT_EQ(song.record["web_copy"], "none");

  const OneFile wordy =
      ParseOne("a.mp3", [](const std::string& file, Json::Value* reply) {
        Describes("Wordy")(file, reply);
        (*reply)["media"]["szDesc"] = std::string(13000, 'd');
        (*reply)["media"]["szComment"] = "c";
        return true;
      });
  EXPECT_EQ(wordy.record["media"]["szTitle"], "Wordy");
  EXPECT_FALSE(wordy.record["media"].isMember("szDesc") ||
               wordy.record["media"].isMember("szComment"))
      << "texts the index does not keep leave a record over its budget";

  const OneFile photo = ParseOne("a.jpg", Describes("Photo"));
  EXPECT_EQ(photo.record["thumbnails"],
            quvaindex::ThumbStateName(quvaindex::kThumbQueued));
  EXPECT_NE(photo.thumb_queue.find("/share\n"), std::string::npos)
      << photo.thumb_queue;

  const struct {
    int plugin;
    int state;
  } videos[] = {{1, quvaindex::kWebQueued},
                {0, quvaindex::kWebNotNeeded},
                {-1, quvaindex::kWebUnknown}};
  for (const auto& v : videos) {
    const OneFile video = ParseOne("a.mp4", Describes("Film"), v.plugin);
    EXPECT_EQ(video.record["web_copy"], quvaindex::WebStateName(v.state))
        << v.plugin;
    // Queued for its poster, whether or not it needs a copy.
    EXPECT_NE(video.web_queue.find("/share/a.mp4\n"), std::string::npos)
        << v.plugin << ": " << video.web_queue;
  }
}

// A photo folder is queued only when the thumbnail daemon runs and its
// queue takes the line; each case says which state the file keeps.
TEST(PreviewQueuesTest,
     AFolderIsQueuedOnlyWhereTheDaemonRunsAndTheQueueTakesIt) {
  quvaidx::test::TempDir dir;
  const std::string alive = dir.File("alive.pid");
  quvaidx::test::WriteFile(alive, std::to_string(getpid()));
  const struct {
    const char* what;
    std::string queue, pid_file, folder;
    int state;
  } cases[] = {
      {"daemon running", dir.File("thumb.queue"), alive, "/srv/a",
       quvaindex::kThumbQueued},
      {"daemon down", dir.File("thumb.queue"), dir.File("none.pid"), "/srv/b",
       quvaindex::kThumbNotQueued},
      {"queue unwritable", dir.File("no/such/folder/thumb.queue"), alive,
       "/srv/c", quvaindex::kThumbNotQueued},
      {"a line feed", dir.File("thumb.queue"), alive, "/srv/d\ne",
       quvaindex::kThumbRefused},
  };
  for (const auto& c : cases) {
    workerd::PreviewQueues previews({c.queue, c.pid_file, "", ""});
    EXPECT_EQ(previews.QueueThumbFolder(c.folder), c.state) << c.what;
  }
  EXPECT_EQ(quvaidx::test::ReadFile(dir.File("thumb.queue")), "/srv/a\n");
}

}  // namespace
