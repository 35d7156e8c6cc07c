// The worker daemon's threads against a scripted index daemon: records
// refused for now are sent again, records refused for good are dropped and
// counted, a slow index does not hold up the files, and a queue that
// disappears is asked for again.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <quvaidx/quvaidx.h>

#include "daemon_link.h"
#include "index_schema.h"
#include "index_wire.h"
#include "support/fd_check.h"
#include "support/scripted_peer.h"
#include "worker_service.h"

namespace {

using quvaidx::test::ScriptedPeer;
using quvaidx::test::TempDir;

// Plays quvaindexd: WORKER_HELLO makes a queue holding `tasks` (each parse
// task names a missing file, so that the record is "gone" without a media
// parser), and RECORDS are answered by `records` in turn.
class FakeIndex {
 public:
  FakeIndex(const std::string& socket, std::vector<Json::Value> tasks,
            std::function<Json::Value(int n, const Json::Value&)> records)
      : tasks_(std::move(tasks)),
        records_(std::move(records)),
        peer_(socket, [this](int& fd, int) {
          // Each connection served at once, as quvaindexd's loop does.
          std::lock_guard<std::mutex> lock(mutex_);
          servers_.emplace_back([this, fd] { Serve(fd); });
          fd = -1;
        }) {}
  ~FakeIndex() {  // after the worker stopped: no more connections
    std::vector<std::thread> servers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      servers.swap(servers_);
    }
    for (std::thread& server : servers) server.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (int queue : queues_) msgctl(queue, IPC_RMID, nullptr);
  }

  int hellos() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(queues_.size());
  }
  int records_asked() { return records_asked_.load(); }
  // Puts `tasks` on the newest queue.
  void Push(const std::vector<Json::Value>& tasks) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Json::Value& task : tasks)
      PushTaskToQueue(queues_.back(), task, quvaindex::kTaskTypeParse);
  }
  // Removes the newest queue, as a restarted quvaindexd would.
  void RemoveQueue() {
    std::lock_guard<std::mutex> lock(mutex_);
    msgctl(queues_.back(), IPC_RMID, nullptr);
  }

 private:
  void Serve(int fd) {
    Json::Value request;
    while (RecvPacket(fd, request) == 0) {
      Json::Value reply = quvaindex::Success();
      if (request["command"] == "WORKER_HELLO") {
        const int queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        for (const Json::Value& task : tasks_)
          PushTaskToQueue(queue, task, quvaindex::kTaskTypeParse);
        std::lock_guard<std::mutex> lock(mutex_);
        queues_.push_back(queue);
        reply["queue_id"] = queue;
      } else if (request["command"] == "RECORDS") {
        reply = records_(++records_asked_, request);
      }
      SendPacket(fd, reply);
    }
    close(fd);
  }

  std::vector<Json::Value> tasks_;
  std::function<Json::Value(int, const Json::Value&)> records_;
  std::mutex mutex_;
  std::vector<int> queues_;
  std::vector<std::thread> servers_;
  std::atomic<int> records_asked_{0};
  ScriptedPeer peer_;
};

Json::Value ParseTask(const TempDir& dir, int id) {
  Json::Value task;
  task["id"] = id;
  task["seq"] = 1;
  task["path"] = dir.File("share/missing" + std::to_string(id) + ".mp3");
  task["share_path"] = dir.File("share");
  return task;
}

workerd::WorkerConfig Config(const TempDir& dir) {
  workerd::WorkerConfig config;
  config.index_socket = dir.File("indexd.sock");
  config.parse.media_parser_socket = dir.File("mp.sock");
  config.parse.plugin_socket = dir.File("plugind.sock");
  config.previews = {dir.File("thumb.queue"), dir.File("thumb.pid"),
                     dir.File("web.queue"), dir.File("web.pid")};
  config.threads = 1;
  return config;
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

Json::Value Refusal(const char* error, const char* reason) {
  return quvaindex::Refusal(error, reason);
}

// A refusal to retry is waited out and the same records sent again; any
// other refusal drops them, counted; a task that is no parse task is
// dropped with a line in STATUS.
TEST(WorkerServiceTest, RecordsRefusedForNowAreSentAgainAndForGoodDropped) {
  TempDir dir;
  mkdir(dir.File("share").c_str(), 0755);
  Json::Value odd(Json::objectValue);
  odd["what"] = "not a parse task";
  std::vector<Json::Value> sent;
  std::mutex sent_mutex;
  FakeIndex index(dir.File("indexd.sock"), {ParseTask(dir, 1), odd},
                  [&](int n, const Json::Value& request) {
                    std::lock_guard<std::mutex> lock(sent_mutex);
                    sent.push_back(request["records"]);
                    return n == 1 ? Refusal("retry", "disk full")
                                  : quvaindex::Success();
                  });
  workerd::WorkerService worker(Config(dir));
  worker.Start();
  EXPECT_TRUE(WaitFor([&] { return index.records_asked() >= 2; }));
  Json::Value status = worker.Status();
  worker.Stop();
  {
    std::lock_guard<std::mutex> lock(sent_mutex);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]) << "the same records again";
    ASSERT_EQ(sent[0].size(), 1u);
    EXPECT_EQ(sent[0][0]["id"], 1);
    EXPECT_EQ(sent[0][0]["gone"], true);
  }
  EXPECT_EQ(status["gone"], 1);
  EXPECT_EQ(status["dropped"], 0);
  EXPECT_EQ(status["queue_id"].asInt() >= 0, true);

  TempDir other;
  mkdir(other.File("share").c_str(), 0755);
  FakeIndex refusing(other.File("indexd.sock"),
                     {ParseTask(other, 1), ParseTask(other, 2)},
                     [](int, const Json::Value&) {
                       return Refusal("bad_request", "no such records");
                     });
  workerd::WorkerService dropping(Config(other));
  dropping.Start();
  EXPECT_TRUE(WaitFor([&] { return dropping.Status()["dropped"] == 2; }))
      << dropping.Status();
  dropping.Stop();
  EXPECT_EQ(dropping.Status()["last_error"],
            "records not taken by quvaindexd: no such records");
}

// The files go on being done while the index writes the records before
// them; what was done meanwhile follows in one request, each file once.
TEST(WorkerServiceTest, FilesAreDoneWhileTheIndexWrites) {
  TempDir dir;
  mkdir(dir.File("share").c_str(), 0755);
  std::vector<Json::Value> more;
  for (int id = 2; id <= 10; ++id) more.push_back(ParseTask(dir, id));
  std::atomic<bool> written{false};
  std::vector<int> ids;
  std::vector<size_t> sizes;
  std::mutex sent_mutex;
  FakeIndex index(dir.File("indexd.sock"), {ParseTask(dir, 1)},
                  [&](int n, const Json::Value& request) {
                    // The first write brings more files, and lasts until the
                    // test ends it.
                    if (n == 1) index.Push(more);
                    for (int i = 0; n == 1 && !written && i < 1000; ++i)
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    std::lock_guard<std::mutex> lock(sent_mutex);
                    sizes.push_back(request["records"].size());
                    for (const Json::Value& record : request["records"])
                      ids.push_back(record["id"].asInt());
                    return quvaindex::Success();
                  });
  workerd::WorkerService worker(Config(dir));
  worker.Start();
  // The stop signals are the daemon loop's (this thread's here): the
  // worker's thread and its sender block them (as do threads they start),
  // or a pop they interrupt would read as a lost queue.
  int threads = 0;
  EXPECT_GE(quvaidx::test::ThreadsBlocking(getpid(), SIGTERM, &threads), 2);
  EXPECT_GE(quvaidx::test::ThreadsBlocking(getpid(), SIGINT, &threads), 2);
  EXPECT_TRUE(WaitFor([&] { return worker.Status()["gone"] == 10; }))
      << "files done while the index wrote: " << worker.Status()["gone"];
  written = true;
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(sent_mutex);
    return ids.size() >= 10;
  }));
  worker.Stop();
  std::lock_guard<std::mutex> lock(sent_mutex);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, std::vector<int>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(sizes, std::vector<size_t>({1, 9}));
}

// A queue removed under the worker (quvaindexd restarted) is asked for
// again, and its tasks done.
TEST(WorkerServiceTest, AQueueThatDisappearsIsAskedForAgain) {
  TempDir dir;
  mkdir(dir.File("share").c_str(), 0755);
  FakeIndex index(dir.File("indexd.sock"), {ParseTask(dir, 1)},
                  [](int, const Json::Value&) { return quvaindex::Success(); });
  workerd::WorkerService worker(Config(dir));
  worker.Start();
  EXPECT_TRUE(WaitFor([&] { return index.records_asked() == 1; }));
  index.RemoveQueue();
  EXPECT_TRUE(WaitFor([&] { return index.hellos() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return index.records_asked() == 2; }));
  worker.Stop();
  EXPECT_EQ(worker.Status()["gone"], 2);
}

}  // namespace

namespace {

// A reply that is not a JSON object is no answer: the exchange fails and
// the caller's reply is left as it was.
TEST(DaemonLinkTest, AReplyThatIsNoObjectFailsTheExchange) {
  TempDir dir;
  ScriptedPeer peer(dir.File("peer.sock"), [](int& fd, int) {
    Json::Value request, list(Json::arrayValue);
    if (RecvPacket(fd, request) == 0) SendPacket(fd, list);
  });
  quvaindex::DaemonLink link(dir.File("peer.sock"), 2000, 2000);
  Json::Value request(Json::objectValue), reply = "untouched";
  request["command"] = "HANDSHAKE";
  std::string why;
  EXPECT_FALSE(link.Exchange(request, &reply, &why));
  EXPECT_EQ(reply, "untouched");
  EXPECT_FALSE(why.empty());
}

}  // namespace
