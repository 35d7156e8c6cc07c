// The worker's parse job against a scripted media parser: a file that
// changes while it is read is read again as it is now, and failed only
// when it keeps changing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

struct Outcome {
  Json::Value record;
  int reads = 0;
};

// Parses dir/share/a.mp3 with a media parser that changes the file's
// status (a chmod) during each of its first `changing` reads.
Outcome ParseWhileChanging(int changing) {
  TempDir dir;
  const std::string share = dir.File("share"), file = share + "/a.mp3";
  mkdir(share.c_str(), 0755);
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
  Outcome outcome;
  ScriptedPeer parser(dir.File("mp.sock"), [&](int& fd, int) {
    Json::Value request;
    while (RecvPacket(fd, request) == 0) {
      if (++outcome.reads <= changing)
        chmod(file.c_str(), outcome.reads % 2 != 0 ? 0600 : 0644);
      Json::Value reply;
      reply["success"] = true;
      reply["media"]["szTitle"] = "Title " + std::to_string(outcome.reads);
      reply["media_type"] = "music";
      SendPacket(fd, reply);
    }
  });
  workerd::ParseSettings settings;
  settings.media_parser_socket = dir.File("mp.sock");
  settings.plugin_socket = dir.File("no-plugind.sock");
  workerd::PreviewQueues previews(
      {dir.File("thumb.queue"), dir.File("no-thumb.pid"), dir.File("web.queue"),
       dir.File("no-web.pid")});
  std::atomic<bool> stop{false}, waiting{false};
  {
    workerd::ParseJob job(settings, &previews, &stop, &waiting);
    Json::Value task;
    task["id"] = 7;
    task["seq"] = 1;
    task["path"] = file;
    task["share_path"] = share;
    EXPECT_EQ(job.Run(task, &outcome.record), workerd::ParseJob::kRecord);
  }
  struct stat st;
  stat(file.c_str(), &st);
  quvaindex::Stamp now = quvaindex::StampOf(st), kept;
  EXPECT_TRUE(quvaindex::GetStamp(outcome.record, "stamp", &kept));
  EXPECT_TRUE(kept == now) << "the record keeps the file's last stamp";
  return outcome;
}

TEST(ParseJobTest, AFileChangedWhileReadIsReadAgainThenFailed) {
  Outcome once = ParseWhileChanging(1);
  EXPECT_EQ(once.reads, 2);
  EXPECT_FALSE(once.record.isMember("failed")) << once.record;
  EXPECT_EQ(once.record["media"]["szTitle"], "Title 2");

  Outcome always = ParseWhileChanging(100);
  EXPECT_EQ(always.reads, 3);
  EXPECT_EQ(always.record["failed"], "changed while the media parser read it");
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
