// The index family as real processes in a private tree, for tests: a
// share of media made at test time, the media parser, quvaindexd,
// quvaindexscand and quvaindexworkerd on private sockets, pid files and
// database, talked to as any client would.
#ifndef QUVAIDX_TESTS_INDEX_INDEX_FAMILY_H_
#define QUVAIDX_TESTS_INDEX_INDEX_FAMILY_H_

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon_link.h"
#include "daemon_process.h"
#include "index_text.h"
#include "index_wire.h"
#include "support/fd_check.h"

namespace quvaidx::index_test {

namespace fs = std::filesystem;
using quvaidx::daemon_test::DaemonProcess;
using quvaidx::daemon_test::WaitUntil;
using quvaidx::test::kMemoryMeasured;
using quvaidx::test::ReadFile;
using quvaidx::test::TempDir;
using quvaidx::test::WriteFile;

inline std::string Fixture(const std::string& name) {
  const char* dir = getenv("MEDIA_FIXTURES");
  return std::string(dir != nullptr ? dir : "") + "/" + name;
}

// The peak resident size, in KiB, of the daemon whose pid file is `pid_file`.
inline long PeakKib(const std::string& pid_file) {
  return quvaidx::test::StatusKib(std::to_string(std::stoi(ReadFile(pid_file))),
                                  "VmHWM");
}

inline void Copy(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Writes `bytes` to `name` in the folder `folders` (components under
// `root`, made as needed) one component at a time, so that paths longer
// than the system takes whole can be made.
inline bool WriteDeep(const std::string& root,
                      const std::vector<std::string>& folders,
                      const std::string& name, const std::string& bytes) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (const std::string& folder : folders) {
    mkdirat(fd, folder.c_str(), 0755);
    int next = openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  close(fd);
  bool written = file >= 0 && write(file, bytes.data(), bytes.size()) ==
                                  static_cast<ssize_t>(bytes.size());
  if (file >= 0) close(file);
  return written;
}

class IndexFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(Fixture("song_id3v1_cp1251.mp3")))
        << "MEDIA_FIXTURES is not set or the fixtures are missing";
    // SIGUSR1 wakes the stand-in thumbnail daemon, which is this process.
    signal(SIGUSR1, SIG_IGN);
    chmod(dir_.path().c_str(), 0755);  // nobody reaches the index's socket
    WriteFile(dir_.File("host.conf"), "[system]\ncode_page = windows-1251\n");
    WriteFile(dir_.File("thumb.pid"), std::to_string(getpid()) + "\n");
  }

  void TearDown() override {
    for (DaemonProcess* daemon : {&worker_, &scanner_, &index_}) {
      if (daemon->Signal(SIGTERM)) {
        EXPECT_TRUE(daemon->WaitExit(20))
            << daemon->State() << " 20 s after SIGTERM; its standard error:\n"
            << daemon->Errors();
      }
    }
  }

  // Declares the shares (name, folder, indexed) in the host's database.
  void Shares(const std::vector<std::pair<std::string, bool>>& shares) {
    std::string text;
    for (const auto& [name, indexed] : shares) {
      text += "[" + name + "]\npath = " + Share(name) +
              "\nstatus = " + (indexed ? "0x20" : "0") + "\n";
      fs::create_directories(Share(name));
    }
    WriteFile(dir_.File("shares.conf"), text);
  }
  std::string Share(const std::string& name) const {
    return dir_.File("shares/" + name);
  }

  void StartParser() {
    ASSERT_TRUE(parser_.Start(MEDIAPARSERD_PATH,
                              {"--foreground", "--socket", dir_.File("mp.sock"),
                               "--pidfile", dir_.File("mp.pid")},
                              dir_.path(), "mediaparserd", "listening"))
        << parser_.Errors();
  }

  // The three daemons of the index, by the name of their log files.
  enum Member { kIndexd, kScand, kWorkerd };
  static constexpr Member kMembers[] = {kIndexd, kScand, kWorkerd};
  DaemonProcess& Process(Member member) {
    return member == kIndexd ? index_ : member == kScand ? scanner_ : worker_;
  }
  static const char* NameOf(Member member) {
    return member == kIndexd  ? "indexd"
           : member == kScand ? "scand"
                              : "workerd";
  }

  // Starts one daemon of the index on the private paths and waits until it
  // listens.
  void Start(Member member) {
    std::vector<std::string> args = {"--foreground", "--stderr", "--loglevel",
                                     "6"};
    const std::string db = Database();
    const char* program = INDEXD_PATH;
    if (member == kIndexd) {
      args.insert(args.end(),
                  {"--socket", Sock(), "--socket-mode", "0666", "--pidfile",
                   dir_.File("indexd.pid"), "--database", db, "--scand-pidfile",
                   dir_.File("scand.pid"), "--workerd-pidfile",
                   dir_.File("workerd.pid")});
    } else if (member == kScand) {
      program = SCAND_PATH;
      args.insert(args.end(), {"--socket", dir_.File("scand.sock"), "--pidfile",
                               dir_.File("scand.pid"), "--database", db,
                               "--index-socket", Sock()});
      args.insert(args.end(), scand_options_.begin(), scand_options_.end());
    } else {
      program = WORKERD_PATH;
      args.insert(
          args.end(),
          {"--socket", dir_.File("workerd.sock"), "--pidfile",
           dir_.File("workerd.pid"), "--index-socket", Sock(), "--media-parser",
           dir_.File("mp.sock"), "--plugin-socket",
           dir_.File("no-plugind.sock"), "--thumb-queue",
           dir_.File("thumb.queue"), "--thumb-pidfile", dir_.File("thumb.pid"),
           "--web-queue", dir_.File("web.queue"), "--web-pidfile",
           dir_.File("no-web.pid")});
    }
    DaemonProcess& process = Process(member);
    ASSERT_TRUE(
        process.Start(program, args, dir_.path(), NameOf(member), "listening"))
        << NameOf(member) << ": " << process.Errors() << process.Output();
  }

  void StartIndex() {
    for (Member member : kMembers) {
      Start(member);
      if (HasFatalFailure()) return;
    }
  }

  std::string Database() const { return dir_.File("db/index.db"); }
  // More options for the scan daemon at its next start.
  std::vector<std::string> scand_options_;

  // Calls `row` for each row of `sql` on the database, read with a
  // connection of this process. -1 when the database cannot be opened, 0
  // when `sql` cannot be prepared, else 1.
  int EachRow(const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3* db = nullptr;
    int done = -1;
    if (sqlite3_open_v2(Database().c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
      sqlite3_stmt* query = nullptr;
      done = sqlite3_prepare_v2(db, sql, -1, &query, nullptr) == SQLITE_OK;
      while (done == 1 && sqlite3_step(query) == SQLITE_ROW) row(query);
      sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return done;
  }

  // The database's own verdict on itself: "ok" or what is wrong.
  std::string IntegrityCheck() {
    std::string verdict = "cannot check";
    const int done = EachRow("PRAGMA integrity_check", [&](sqlite3_stmt* s) {
      if (verdict == "cannot check")
        verdict = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    });
    return done < 0 ? "cannot open" : verdict;
  }

  // The first column of the first row of `sql` on the database, or -1.
  int64_t QueryInt(const char* sql) {
    int64_t value = -1;
    bool first = true;
    EachRow(sql, [&](sqlite3_stmt* s) {
      if (first) value = sqlite3_column_int64(s, 0);
      first = false;
    });
    return value;
  }

  // The reasons of the failed files, one a line, read from the database.
  std::string FailedReasons() {
    std::string reasons;
    EachRow("SELECT CAST(name AS TEXT), reason FROM items WHERE state = 2",
            [&](sqlite3_stmt* s) {
              for (int column : {0, 1}) {
                const unsigned char* text = sqlite3_column_text(s, column);
                reasons += text != nullptr ? reinterpret_cast<const char*>(text)
                                           : "(null)";
                reasons += column == 0 ? ": " : "\n";
              }
            });
    return reasons;
  }

  void StopIndex() {
    for (DaemonProcess* daemon : {&worker_, &scanner_, &index_}) {
      ASSERT_TRUE(daemon->Signal(SIGTERM)) << daemon->State();
      ASSERT_TRUE(daemon->WaitExit(20))
          << daemon->State() << " 20 s after SIGTERM; its standard error:\n"
          << daemon->Errors();
    }
  }

  std::string Sock() const { return dir_.File("indexd.sock"); }

  Json::Value AskAt(const std::string& socket, const Json::Value& request) {
    quvaindex::DaemonLink link(socket, 2000, 20000);
    Json::Value reply;
    std::string why;
    EXPECT_TRUE(link.Exchange(request, &reply, &why)) << why;
    return reply;
  }
  Json::Value Ask(const Json::Value& request) { return AskAt(Sock(), request); }
  Json::Value Ask(const char* json) {
    Json::Value request;
    Json::Reader().parse(json, request);
    return Ask(request);
  }
  Json::Value Ask(const std::string& json) { return Ask(json.c_str()); }
  // The index's GET_ITEM "item" of the file `id`.
  Json::Value Item(const Json::Value& id) {
    Json::Value request(Json::objectValue);
    request["command"] = "GET_ITEM";
    request["id"] = id;
    return Ask(request)["item"];
  }

  // Waits until the index says it is idle; the last STATUS.
  Json::Value WaitIdle() {
    Json::Value status;
    WaitUntil(40, [&] {
      // The daemon holds its answer until it is idle.
      status = Ask(R"({"command": "STATUS", "wait_ms": 1000})");
      return status["idle"].asBool();
    });
    EXPECT_TRUE(status["idle"].asBool())
        << status << index_.Errors() << worker_.Errors();
    return status;
  }

  // Every file the index holds directly in the folder `path`, by name.
  std::map<std::string, Json::Value> Listing(const std::string& path) {
    std::map<std::string, Json::Value> items;
    Json::Value request(Json::objectValue);
    request["command"] = "LIST_FOLDER";
    quvaindex::PutBytesCompact(request, "path", path);
    request["limit"] = 2;
    for (int pages = 0; pages < 100; ++pages) {
      Json::Value reply = Ask(request);
      EXPECT_TRUE(reply["success"].asBool()) << path << ": " << reply;
      for (const Json::Value& item : reply["items"]) {
        std::string name;
        EXPECT_TRUE(quvaindex::GetBytes(item, "name", &name));
        items[name] = item;
      }
      if (!reply.isMember("next")) break;
      request["cursor"] = reply["next"];
    }
    return items;
  }

  std::set<std::string> Search(const std::string& words) {
    Json::Value request(Json::objectValue);
    request["command"] = "SEARCH";
    request["words"] = words;
    std::set<std::string> names;
    const Json::Value reply = Ask(request);
    for (const Json::Value& item : reply["items"])
      names.insert(item["name"].asString());
    return names;
  }

  Json::Value WorkerStatus() { return StatusAt("workerd.sock"); }
  Json::Value ScanStatus() { return StatusAt("scand.sock"); }
  // The scan daemon's STATUS once it holds a "last_error" (null after 10 s).
  Json::Value ScanError() {
    Json::Value status;
    WaitUntil(10, [&] {
      status = ScanStatus();
      return status.isMember("last_error");
    });
    return status;
  }
  Json::Value StatusAt(const char* socket) {
    Json::Value request(Json::objectValue);
    request["command"] = "STATUS";
    return AskAt(dir_.File(socket), request);
  }

  TempDir dir_;
  DaemonProcess parser_, index_, scanner_, worker_;
};

}  // namespace quvaidx::index_test

#endif  // QUVAIDX_TESTS_INDEX_INDEX_FAMILY_H_
