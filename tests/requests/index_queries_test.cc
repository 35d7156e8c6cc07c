// The index daemon's typed queries against scripted daemons: the keys each
// request carries, pages and their cursors, refusals, and every way an
// answer fails to come (no daemon, a stranger, a mute daemon, a broken
// reply), each within its time limit.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quvaidx/index_queries.h"
#include "quvaidx/ipc.h"
#include "requests/index_requests_internal.h"
#include "support/fail_alloc.h"
#include "support/fake_sleep.h"
#include "support/fd_check.h"
#include "support/log_capture.h"
#include "support/scripted_peer.h"

namespace {

using quvaidx::test::FakeSleep;
using quvaidx::test::FdLeakCheck;
using quvaidx::test::LogCapture;
using quvaidx::test::ScriptedPeer;
using quvaidx::test::TempDir;

Json::Value Parse(const char* text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

double NowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A call of the library, filling the error it is given; it keeps copies of
// the arguments it was made with.
using Call = std::function<int(IndexQueryError*)>;
#define CALL(...) [=](IndexQueryError* e) mutable { return __VA_ARGS__; }

// A daemon on the index socket (installed through the seam) whose answer
// to each request is made by `answer_`; it records every request.
class IndexQueriesTest : public ::testing::Test {
 protected:
  using Answer = std::function<Json::Value(const Json::Value& request)>;

  IndexQueriesTest() : previous_(quvaidx::SetIndexDaemonSocket(path_.c_str())) {
    options_.timeout_ms = 5000;
  }
  ~IndexQueriesTest() override {
    peer_.reset();
    quvaidx::SetIndexDaemonSocket(previous_);
    EXPECT_TRUE(leaks_.NoLeak());
  }

  void Serve(Answer answer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answer_ = std::move(answer);
    }
    if (peer_) return;
    peer_.reset(new ScriptedPeer(path_, [this](int& fd, int) {
      Json::Value request;
      if (RecvPacket(fd, request) != 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(request);
      Json::Value reply = answer_(request);
      SendPacket(fd, reply);
    }));
  }
  void Serve(const char* reply) {
    Json::Value value = Parse(reply);
    Serve([value](const Json::Value&) { return value; });
  }
  // A daemon that runs `script` on the connection instead.
  void ServeRaw(ScriptedPeer::Script script) {
    peer_.reset(new ScriptedPeer(path_, std::move(script)));
  }
  Json::Value Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  // Every call of the library, its arguments using each key its request
  // may carry; EachCallSendsItsRequestKeys lists what they send.
  std::vector<Call> EveryCall() {
    const std::vector<std::string> words = {"caf\xC3\xA9", "\"AND*"}, x = {"x"};
    IndexPageRequest first, next, skip;
    first.limit = 20;
    next.cursor = "c1";
    next.offset = skip.offset = 40;  // a cursor wins
    IndexFolderRef by_id, by_path, by_share;
    by_id.id = 7;
    by_path.path = "/srv/M/Caf\xE9";  // windows-1252 bytes, not UTF-8
    by_share.share = "M";
    return {
        CALL(QUVAIDX_IndexExchange(options_, exchanged_, e)),
        CALL(QUVAIDX_IndexStatus(options_, &out_, e)),
        CALL(QUVAIDX_IndexListShares(options_, first, &page_, e)),
        CALL(QUVAIDX_IndexSearch(options_, words, "music", next, &page_, e)),
        CALL(QUVAIDX_IndexSearch(options_, x, nullptr, skip, &page_, e)),
        CALL(QUVAIDX_IndexListFolder(options_, by_id, first, &page_, e)),
        CALL(QUVAIDX_IndexListFolder(options_, by_path, first, &page_, e)),
        CALL(QUVAIDX_IndexListFolder(options_, by_share, first, &page_, e)),
        CALL(QUVAIDX_IndexListTable(options_, "photo", "date", true, first,
                                    &page_, e)),
        CALL(QUVAIDX_IndexListTable(options_, "music", nullptr, false, first,
                                    &page_, e)),
        CALL(QUVAIDX_IndexGetItem(options_, 4, &out_, e)),
        CALL(QUVAIDX_IndexShare(options_, "M", &out_, e)),
        CALL(QUVAIDX_UnindexShare(options_, "M", e)),
        CALL(QUVAIDX_IndexRescan(options_, "M", &out_, e)),
        CALL(QUVAIDX_IndexRescan(options_, nullptr, &out_, e))};
  }
  IndexPage page_;
  Json::Value out_, exchanged_ = Parse(R"({"command": "HANDSHAKE"})");

  FdLeakCheck leaks_;
  TempDir dir_;
  std::string path_ = dir_.File("index.sock");
  const char* previous_;
  IndexQueryOptions options_;
  std::mutex mutex_;
  Answer answer_;
  Json::Value received_{Json::arrayValue};
  std::unique_ptr<ScriptedPeer> peer_;
};

TEST_F(IndexQueriesTest, EachCallSendsItsRequestKeys) {
  Serve(R"({"success": true, "idle": true, "items": [], "total": 0,
            "item": {"id": 4}, "share": {"name": "M"}, "shares": ["M"]})");
  for (const Call& call : EveryCall()) EXPECT_EQ(call(nullptr), 0);
  EXPECT_EQ(Received(), Parse(R"([
      {"command": "HANDSHAKE"},
      {"command": "STATUS"},
      {"command": "LIST_SHARES", "limit": 20},
      {"command": "SEARCH", "words": ["café", "\"AND*"], "table": "music",
       "cursor": "c1"},
      {"command": "SEARCH", "words": ["x"], "offset": 40},
      {"command": "LIST_FOLDER", "folder": 7, "limit": 20},
      {"command": "LIST_FOLDER", "path": "/srv/M/Caf\ufffd",
       "path_b64": "L3Nydi9NL0NhZuk=", "limit": 20},
      {"command": "LIST_FOLDER", "share": "M", "limit": 20},
      {"command": "LIST_TABLE", "table": "photo", "sort": "date",
       "descending": true, "limit": 20},
      {"command": "LIST_TABLE", "table": "music", "limit": 20},
      {"command": "GET_ITEM", "id": 4},
      {"command": "INDEX_SHARE", "share": "M"},
      {"command": "UNINDEX_SHARE", "share": "M"},
      {"command": "RESCAN", "share": "M"},
      {"command": "RESCAN"}])"));
}

// Arguments the protocol would refuse are refused here, before anything is
// sent, so a caller learns of its own mistake without a daemon.
TEST_F(IndexQueriesTest, BadArgumentsAreRefusedBeforeSending) {
  Serve(R"({"success": true})");
  IndexPageRequest too_many;
  too_many.limit = kIndexMaxPageLimit + 1;
  IndexFolderRef none, zero;
  zero.path = std::string("/a\0b", 4);
  Json::Value no_command(Json::objectValue);
  const Call calls[] = {
      CALL(QUVAIDX_IndexSearch(options_, {}, nullptr, {}, &page_, e)),
      CALL(QUVAIDX_IndexSearch(options_, {"\xFF"}, nullptr, {}, &page_, e)),
      CALL(QUVAIDX_IndexListShares(options_, too_many, &page_, e)),
      CALL(QUVAIDX_IndexListFolder(options_, none, {}, &page_, e)),
      CALL(QUVAIDX_IndexListFolder(options_, zero, {}, &page_, e)),
      CALL(QUVAIDX_IndexListTable(options_, "", "", false, {}, &page_, e)),
      CALL(QUVAIDX_IndexGetItem(options_, -1, nullptr, e)),
      CALL(QUVAIDX_UnindexShare(options_, "", e)),
      CALL(QUVAIDX_IndexExchange(options_, no_command, e))};
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    IndexQueryError error;
    EXPECT_EQ(calls[i](&error), -1);
    EXPECT_EQ(error.sys_errno, EINVAL);
    EXPECT_FALSE(error.sent);
  }
  EXPECT_TRUE(Received().empty());
}

// A refusal hands back the daemon's code and reason; a reply that says
// success without what the request promises is a protocol error. Either
// way the caller's outputs stay as they were.
TEST_F(IndexQueriesTest, RefusalsAndIncompleteRepliesLeaveOutputs) {
  struct Case {
    const char* reply;
    bool refused;
    int sys_errno;
    const char* code;
  };
  const Case cases[] = {
      {R"({"success": false, "error": "not_found", "reason": "no such share"})",
       true, 0, "not_found"},
      {R"({"success": false, "error": 5})", true, 0, ""},
      {R"({"items": [], "total": 0, "idle": true, "item": {}})", true, 0, ""},
      {R"({"success": true, "items": {}, "total": 0})", false, EPROTO, ""},
      {R"({"success": true, "items": [], "total": "3"})", false, EPROTO, ""},
      {R"([true])", false, EPROTO, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Serve(c.reply);
    IndexPage page;
    page.total = 99;
    IndexQueryError error;
    EXPECT_EQ(QUVAIDX_IndexListShares(options_, {}, &page, &error), -1);
    EXPECT_EQ(page.total, 99);
    EXPECT_EQ(error.refused, c.refused);
    EXPECT_EQ(error.sys_errno, c.sys_errno);
    EXPECT_EQ(error.code, c.code);
    EXPECT_TRUE(error.sent);
  }
  Serve(
      R"({"success": false, "error": "not_found", "reason": "no such share"})");
  IndexQueryError error;
  Json::Value status = "untouched";
  EXPECT_EQ(QUVAIDX_IndexShare(options_, "Nope", &status, &error), -1);
  EXPECT_EQ(status, "untouched");
  EXPECT_EQ(error.reason, "no such share");
  // A status without "idle", an item reply without "item".
  Serve(R"({"success": true, "item": 3})");
  EXPECT_EQ(QUVAIDX_IndexStatus(options_, &status, &error), -1);
  EXPECT_EQ(error.reason, "the reply lacks \"idle\"");
  EXPECT_EQ(QUVAIDX_IndexGetItem(options_, 3, &status, &error), -1);
  EXPECT_EQ(error.sys_errno, EPROTO);
  EXPECT_EQ(status, "untouched");
}

// The helper follows the cursors, asks for no more than it will hand over,
// and stops at the limit, at the end, or when the visitor has enough.
TEST_F(IndexQueriesTest, FollowPagesWalksCursorsUpToTheLimit) {
  // 7 items, 3 per page at most whatever the limit asked.
  Serve([](const Json::Value& request) {
    int start = request.isMember("cursor")
                    ? std::stoi(request["cursor"].asString())
                    : 0;
    int limit = request.get("limit", 100).asInt();
    Json::Value reply = Parse(R"({"success": true, "total": 7, "items": []})");
    int end = std::min({7, start + limit, start + 3});
    for (int i = start; i < end; ++i) reply["items"].append(i);
    if (end < 7) reply["next"] = std::to_string(end);
    return reply;
  });
  auto fetch = [this](const IndexPageRequest& p, IndexPage* out,
                      IndexQueryError* e) {
    return QUVAIDX_IndexListTable(options_, "music", nullptr, false, p, out, e);
  };
  struct Case {
    long long max_items;
    int stop_after_pages;  // the visitor says stop after this many
    std::vector<int> seen;
    std::vector<int> limits_asked;
  };
  const Case cases[] = {
      {0, 0, {0, 1, 2, 3, 4, 5, 6}, {500, 500, 500}},
      {5, 0, {0, 1, 2, 3, 4}, {5, 2}},
      {3, 0, {0, 1, 2}, {3}},
      {0, 1, {0, 1, 2}, {500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_items);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_ = Json::Value(Json::arrayValue);
    }
    std::vector<int> seen;
    int pages = 0;
    IndexQueryError error;
    ASSERT_EQ(QUVAIDX_IndexFollowPages(
                  fetch, c.max_items,
                  [&](const IndexPage& page) {
                    EXPECT_EQ(page.total, 7);
                    for (const Json::Value& item : page.items)
                      seen.push_back(item.asInt());
                    return ++pages != c.stop_after_pages;
                  },
                  &error),
              0)
        << error.reason;
    EXPECT_EQ(seen, c.seen);
    std::vector<int> limits;
    for (const Json::Value& request : Received())
      limits.push_back(request["limit"].asInt());
    EXPECT_EQ(limits, c.limits_asked);
  }
}

// A daemon whose cursor never moves on must not keep a caller forever.
TEST_F(IndexQueriesTest, CursorThatDoesNotMoveEndsTheWalk) {
  for (const char* reply :
       {R"({"success": true, "total": 9, "items": [1], "next": "same"})",
        R"({"success": true, "total": 9, "items": [], "next": "x"})"}) {
    SCOPED_TRACE(reply);
    Serve(reply);
    int pages = 0;
    IndexQueryError error;
    EXPECT_EQ(QUVAIDX_IndexFollowPages(
                  [this](const IndexPageRequest& p, IndexPage* out,
                         IndexQueryError* e) {
                    return QUVAIDX_IndexListShares(options_, p, out, e);
                  },
                  0, [&](const IndexPage&) { return ++pages < 10; }, &error),
              -1);
    EXPECT_EQ(error.sys_errno, EPROTO);
    EXPECT_LE(pages, 2);
  }
}

// Each way of getting no answer, with its errno, whether the request went
// out, and the time it may cost: never much more than the limit.
TEST_F(IndexQueriesTest, NoAnswerFailsWithinTheTimeLimit) {
  struct Case {
    const char* name;
    ScriptedPeer::Script script;  // null: nobody listens
    int sys_errno;
    bool sent;
  };
  // A daemon that reads the request, sends `bytes` and holds on `hold_ms`.
  const auto sends = [](std::string bytes,
                        int hold_ms) -> ScriptedPeer::Script {
    return [bytes, hold_ms](int& fd, int) {
      Json::Value request;
      RecvPacket(fd, request);
      (void)!write(fd, bytes.data(), bytes.size());
      usleep(hold_ms * 1000);
    };
  };
  const Case cases[] = {
      {"no daemon", nullptr, ENOENT, false},
      {"a dead socket", [](int&, int) {}, ECONNREFUSED, false},
      {"mute", sends("", 800), ETIMEDOUT, true},
      {"closes", sends("", 0), ECONNRESET, true},
      {"half a reply", sends(std::string("\x15\xBE\x00\x40{", 5), 0),
       ECONNRESET, true},
      {"announces too much", sends("\x15\xBE\xFF\xFF", 800), EPROTO, true},
      {"not JSON", sends(std::string("\x15\xBE\x00\x03{\"x", 7), 0), EPROTO,
       true},
  };
  options_.timeout_ms = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.reset();
    if (c.sys_errno == ECONNREFUSED) {
      // Bound, then closed: the file stays and nobody listens there.
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      const struct sockaddr_un address = quvaidx::test::UnixAddress(path_);
      ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address),
                     sizeof(address)),
                0);
      close(fd);
    } else if (c.script) {
      ServeRaw(c.script);
    }
    IndexQueryError error;
    Json::Value status = "untouched";
    const double start = NowSeconds();
    EXPECT_EQ(QUVAIDX_IndexStatus(options_, &status, &error), -1);
    EXPECT_LT(NowSeconds() - start, 0.7);
    EXPECT_EQ(error.sys_errno, c.sys_errno) << error.reason;
    EXPECT_FALSE(error.reason.empty());
    EXPECT_EQ(error.sent, c.sent);
    EXPECT_FALSE(error.refused);
    EXPECT_EQ(status, "untouched");
    unlink(path_.c_str());
  }
  // A request larger than a packet is never sent.
  IndexQueryError error;
  EXPECT_EQ(
      QUVAIDX_UnindexShare(options_, std::string(20000, 's').c_str(), &error),
      -1);
  EXPECT_EQ(error.sys_errno, EINVAL) << error.reason;
  EXPECT_FALSE(error.sent);
}

// Attempts are a second apart while the daemon is not there; a socket
// taken by another user is given up at once and sent nothing.
TEST_F(IndexQueriesTest, AttemptsOnlyWhereWaitingMayHelp) {
  FakeSleep sleep;
  IndexQueryError error;
  options_.attempts = 4;
  EXPECT_EQ(QUVAIDX_UnindexShare(options_, "M", &error), -1);
  EXPECT_EQ(error.sys_errno, ENOENT);
  EXPECT_EQ(error.attempts, 4);
  EXPECT_EQ(sleep.calls(), 3);

  int squatter = quvaidx::test::ListenUnixAs(path_, 4, 65534);
  ASSERT_GE(squatter, 0);
  LogCapture log;
  error = IndexQueryError();
  EXPECT_EQ(QUVAIDX_UnindexShare(options_, "M", &error), -1);
  EXPECT_EQ(error.sys_errno, EPERM);
  EXPECT_EQ(error.attempts, 1);
  EXPECT_FALSE(error.sent);
  EXPECT_EQ(sleep.calls(), 3);
  int fd = accept(squatter, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 0);  // closed with nothing sent
  close(fd);
  close(squatter);
  unlink(path_.c_str());
}

// Names travel as text with U+FFFD and, only when that is not exact, as
// base64 beside it; reading takes the exact bytes back.
TEST(IndexBytesTest, NamesRoundTripAndBadBase64IsRefused) {
  const struct {
    std::string bytes;
    const char* text;
    const char* b64;  // null: no _b64 key
  } cases[] = {
      {"", "", nullptr},
      {"plain.mp3", "plain.mp3", nullptr},
      {"Caf\xC3\xA9\nline", "Caf\xC3\xA9\nline", nullptr},
      {"\xE4\xB8\xAD\xF0\x9F\x8E\xB5", "\xE4\xB8\xAD\xF0\x9F\x8E\xB5", nullptr},
      {"Caf\xE9", "Caf\xEF\xBF\xBD", "Q2Fm6Q=="},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "wK8="},  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "7aCA"},  // surrogate
      {"\xF4\x90\x80\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx",
       "9JCAgHg="},                                      // above U+10FFFF
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD", "5Lg="},  // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json::Value object(Json::objectValue);
    object["name_b64"] = "stale";
    ASSERT_TRUE(QUVAIDX_IndexPutBytes(object, "name", c.bytes));
    EXPECT_EQ(object["name"].asString(), c.text);
    EXPECT_EQ(object.isMember("name_b64"), c.b64 != nullptr);
    if (c.b64 != nullptr) {
      EXPECT_EQ(object["name_b64"].asString(), c.b64);
    }
    std::string back = "old";
    ASSERT_TRUE(QUVAIDX_IndexGetBytes(object, "name", &back));
    EXPECT_EQ(back, c.bytes);
  }
  for (const char* bad : {"Q2Fm6Q=", "Q2Fm6R==", "Q2F=6Q==", "Q2Fm*Q==", "="}) {
    SCOPED_TRACE(bad);
    Json::Value object = Parse(R"({"name": "ok"})");
    object["name_b64"] = bad;
    std::string bytes = "old";
    EXPECT_FALSE(QUVAIDX_IndexGetBytes(object, "name", &bytes));
    EXPECT_EQ(bytes, "old");
  }
  std::string bytes;
  EXPECT_FALSE(QUVAIDX_IndexGetBytes(Parse("[1]"), "name", &bytes));
}

// Running out of memory in a call fails it with ENOMEM; nothing is thrown
// out of the library.
TEST_F(IndexQueriesTest, RunningOutOfMemoryFailsTheCallWithEnomem) {
  const std::vector<Call> calls = EveryCall();
  for (size_t i = 0; i < calls.size(); ++i) {
    IndexQueryError error;
    error.reason.reserve(64);  // the test's own allocation, done beforehand
    quvaidx::test::FailNextAllocation();
    const int result = calls[i](&error);
    ASSERT_TRUE(quvaidx::test::AllocationFailed()) << i;
    EXPECT_EQ(result, -1) << i;
    EXPECT_EQ(error.sys_errno, ENOMEM) << i;
    EXPECT_EQ(error.reason, "out of memory") << i;
    quvaidx::test::FailNextAllocation();
    EXPECT_EQ(calls[i](nullptr), -1) << i;  // and without an error to fill
    EXPECT_TRUE(quvaidx::test::AllocationFailed()) << i;
  }
}

}  // namespace
