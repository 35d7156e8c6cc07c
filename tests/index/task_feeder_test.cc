// The index daemon's task queue: private to its index, found again after a
// restart through its id file, never another's.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <quvaidx/task_queue.h>

#include "support/fd_check.h"
#include "support/log_capture.h"
#include "task_feeder.h"

namespace {

using quvaidx::test::ReadFile;
using quvaidx::test::TempDir;
using quvaidx::test::WriteFile;

bool Exists(int id) {
  struct msqid_ds status;
  return msgctl(id, IPC_STAT, &status) == 0;
}

TEST(TaskFeederTest, EachIndexHasItsOwnQueueFoundAgainAfterARestart) {
  TempDir dir;
  quvaidx::test::LogCapture log;
  // Two indexes in one folder: a key made from the folder would be one.
  indexd::TaskFeeder first(dir.File("a.db.taskq"), 8);
  indexd::TaskFeeder second(dir.File("b.db.taskq"), 64);
  const int a = first.Reset(), b = second.Reset();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  struct msqid_ds status;  // sized as asked, not as the system would
  ASSERT_EQ(msgctl(a, IPC_STAT, &status), 0);
  EXPECT_EQ(status.msg_qbytes, 8u * 1024);
  EXPECT_EQ(ReadFile(dir.File("a.db.taskq")), std::to_string(a) + "\n");
  EXPECT_TRUE(log.Normalized().empty()) << log.Normalized()[0];
  // An id that cannot be kept is said, and the queue serves all the same.
  indexd::TaskFeeder unkept(dir.File("missing/c.db.taskq"), 64);
  const int c = unkept.Reset();
  EXPECT_GE(c, 0);
  ASSERT_EQ(log.Normalized().size(), 1u);
  EXPECT_NE(log.Normalized()[0].find("cannot keep the task queue's id in " +
                                     dir.File("missing/c.db.taskq")),
            std::string::npos);
  unkept.Remove();

  // A restarted daemon takes its queue again, emptied of parse tasks.
  ASSERT_EQ(PushTaskToQueue(a, Json::Value(Json::objectValue), 2), 0);
  indexd::TaskFeeder restarted(dir.File("a.db.taskq"), 64);
  EXPECT_EQ(restarted.Reset(), a);
  EXPECT_EQ(restarted.QueuedTasks(), 0);

  // An id file naming a queue that is not one of ours, or garbage, gets a
  // queue of its own.
  const int keyed = msgget(0x7a7a0001, IPC_CREAT | 0600);
  ASSERT_GE(keyed, 0);
  const std::vector<std::string> texts = {std::to_string(keyed) + "\n",
                                          std::to_string(b) + "x", "-1\n", ""};
  for (const std::string& text : texts) {
    WriteFile(dir.File("c.db.taskq"), text);
    indexd::TaskFeeder other(dir.File("c.db.taskq"), 64);
    const int c = other.Reset();
    EXPECT_TRUE(c >= 0 && c != keyed && c != b) << text;
    other.Remove();
    EXPECT_FALSE(Exists(c)) << text;
  }
  EXPECT_TRUE(Exists(keyed) && Exists(b)) << "others' queues are left alone";
  msgctl(keyed, IPC_RMID, nullptr);

  second.Remove();
  EXPECT_FALSE(Exists(b));
  EXPECT_NE(access(dir.File("b.db.taskq").c_str(), F_OK), 0);
  restarted.Remove();
  EXPECT_FALSE(Exists(a));
}

}  // namespace
