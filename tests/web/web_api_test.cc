// The web daemon's answers, without sockets, over real files: what is
// served, what never is, byte ranges and validators, and the credential.
#include "web_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "preview_source.h"
#include "support/fd_check.h"
#include "table_index.h"
#include "web_http.h"

namespace {

namespace fs = std::filesystem;
using quvaidx::test::TableIndex;
using quvaidx::test::TempDir;

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  quvaidx::test::WriteFile(path, content);
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class WebApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_.share = dir_.File("share");
    WriteFile(dir_.File("page/index.html"), "<!doctype html>");
    WriteFile(dir_.File("page/app.js"), "\"use strict\";");
    WriteFile(dir_.File("share/a.mp3"), std::string(1000, 'a'));
    WriteFile(dir_.File("share/p.jpg"), "photo");
    WriteFile(dir_.File("share/.quvameta/p.jpg/QUVAPHOTO_THUMB_S.jpg"),
              "thumbnail");
    WriteFile(dir_.File("share/v.avi"), "video");
    WriteFile(dir_.File("share/.quvameta/v.avi/QUVAPHOTO:FILM_H264.mp4"),
              "copy");
    WriteFile(dir_.File("secret"), "not in a share");
    fs::create_symlink(dir_.File("secret"), dir_.File("share/link.mp3"));
    const std::string a = dir_.File("share/a.mp3");
    index_.items = {
        {1, {a, InodeOf(a)}},
        {2, {dir_.File("share/p.jpg"), InodeOf(dir_.File("share/p.jpg"))}},
        {3, {dir_.File("share/link.mp3"), InodeOf(dir_.File("secret"))}},
        {4, {dir_.File("secret"), InodeOf(dir_.File("secret"))}},
        {5, {a, InodeOf(a) + 1}},  // the file was replaced since
        {6, {dir_.File("share/v.avi"), InodeOf(dir_.File("share/v.avi"))}},
    };
  }

  // The response to GET `target` with `headers`; its body, also a file's.
  int Get(const std::string& target,
          std::map<std::string, std::string> headers = {},
          std::string method = "GET") {
    webd::HttpRequest request{std::move(method), target, std::move(headers)};
    response_ = std::make_unique<webd::HttpResponse>();
    webd::WebApi api(config_, &index_);
    api.Handle(request, response_.get());
    body_ = response_->body;
    if (response_->fd >= 0) {
      body_.assign(static_cast<size_t>(response_->length), '\0');
      EXPECT_EQ(
          pread(response_->fd, body_.data(), body_.size(), response_->offset),
          response_->length);
    }
    return response_->status;
  }

  TempDir dir_;
  TableIndex index_;
  webd::WebConfig config_{dir_.File("page"), ""};
  std::unique_ptr<webd::HttpResponse> response_;
  std::string body_;
};

// Only indexed files, by id, reached without links and still the file
// indexed; a request naming a path, "..", an encoded slash or an unknown
// id gets 400 or 404. Every response says nosniff; the page its policy.
TEST_F(WebApiTest, OnlyIndexedFilesAreServedAndNothingByPath) {
  quvaidx::test::FdLeakCheck leaks;
  const std::tuple<const char*, int, const char*> cases[] = {
      {"/", 200, "<!doctype html>"},
      {"/app.js", 200, "\"use strict\";"},
      {"/style.css", 404, nullptr},  // not installed
      {"/../secret", 404, nullptr},
      {"/media/1", 200, nullptr},
      {"/media/2", 200, "photo"},
      {"/media/3", 404, nullptr},  // a link planted at the indexed name
      {"/media/4", 404, nullptr},  // a path outside every share
      {"/media/5", 404, nullptr},  // not the file indexed
      {"/media/99", 404, nullptr},
      {"/media/1%2F..%2F..%2Fsecret", 404, nullptr},
      {"/media/..%2Fsecret", 404, nullptr},
      {"/media/-1", 404, nullptr},
      {"/thumb/2/S", 200, "thumbnail"},
      {"/thumb/2/M", 404, nullptr},  // not made yet
      {"/thumb/1/S", 404, nullptr},
      {"/thumb/3/S", 404, nullptr},
      {"/web/6", 200, "copy"},  // its second name
      {"/web/1", 404, nullptr},
      {"/api/item/2", 200, nullptr},
      {"/api/items", 404, nullptr},
      {"/api/folder", 400, nullptr},
      {"/api/folder?share=media&limit=501", 400, nullptr},
      {"/api/folder?share=other&path=x", 404, nullptr},
      {"/api/search?q=%zz", 400, nullptr},
      {"/api/search?q=a%00b", 400, nullptr},
      {"relative", 400, nullptr},
  };
  for (const auto& [target, status, body] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Get(target), status) << body_;
    if (body != nullptr) {
      EXPECT_EQ(body_, body);
    }
    EXPECT_EQ(response_->Header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(Get("/media/1"), 200);
  EXPECT_EQ(body_, std::string(1000, 'a'));
  EXPECT_EQ(response_->Header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(Get("/"), 200);
  EXPECT_NE(
      response_->Header("Content-Security-Policy").find("script-src 'self'"),
      std::string::npos);
  EXPECT_EQ(Get("/", {}, "POST"), 405);
  response_.reset();
  EXPECT_TRUE(leaks.NoLeak());
}

// The API's queries go to the index daemon as its own requests; its
// refusals and its silence have their statuses.
TEST_F(WebApiTest, QueriesAreTheIndexDaemonsOwn) {
  EXPECT_EQ(Get("/api/folder?share=media&path=a%20b/c&cursor=X&limit=7"), 200);
  EXPECT_EQ(index_.asked["command"], "LIST_FOLDER");
  EXPECT_EQ(index_.asked["path"], index_.share + "/a b/c");
  EXPECT_EQ(index_.asked["cursor"], "X");
  EXPECT_EQ(index_.asked["limit"], 7);
  EXPECT_EQ(Get("/api/search?q=caf%C3%A9+beat&table=music"), 200);
  EXPECT_EQ(index_.asked["words"], "café beat");
  EXPECT_EQ(index_.asked["table"], "music");
  EXPECT_EQ(response_->Header("Cache-Control"), "no-store");
  EXPECT_EQ(Get("/api/table?table=music&sort=artist&descending=1"), 200);
  EXPECT_EQ(index_.asked["sort"], "artist");
  EXPECT_TRUE(index_.asked["descending"].asBool());
  EXPECT_EQ(Get("/api/item/77"), 404);
  index_.answering = false;
  EXPECT_EQ(Get("/api/status"), 503);
}

// One byte range at a time, from either end; what cannot be satisfied is
// 416; an unchanged file is 304 to its validator; a versioned thumbnail
// may be kept for a year.
TEST_F(WebApiTest, RangesValidatorsAndCaching) {
  const std::tuple<const char*, int, int64_t, int64_t> cases[] = {
      {"bytes=0-99", 206, 0, 100},     {"bytes=990-", 206, 990, 10},
      {"bytes=-100", 206, 900, 100},   {"bytes=-5000", 206, 0, 1000},
      {"bytes=10-5000", 206, 10, 990}, {"bytes=999-999", 206, 999, 1},
      {"bytes=1000-", 416, 0, 0},      {"bytes=5-1", 416, 0, 0},
      {"bytes=5-0", 416, 0, 0},        {"bytes=0-0", 206, 0, 1},
      {"bytes=-0", 416, 0, 0},         {"bytes=0-1,5-6", 200, 0, 1000},
      {"lines=0-1", 200, 0, 1000},     {"bytes=x-1", 200, 0, 1000},
  };
  for (const auto& [range, status, offset, length] : cases) {
    SCOPED_TRACE(range);
    EXPECT_EQ(Get("/media/1", {{"range", range}}), status);
    if (status == 416) {
      EXPECT_EQ(response_->Header("Content-Range"), "bytes */1000");
      continue;
    }
    EXPECT_EQ(response_->offset, offset);
    EXPECT_EQ(response_->length, length);
    if (status == 206) {
      EXPECT_EQ(response_->Header("Content-Range"),
                "bytes " + std::to_string(offset) + "-" +
                    std::to_string(offset + length - 1) + "/1000");
    }
  }
  // A thumbnail is kept for a year under its photo's version only when it
  // was made from the photo as it is; one waiting to be made again, after
  // the photo was overwritten by an older one (`cp -p`), is not.
  const std::string photo = dir_.File("share/p.jpg");
  const std::string thumb =
      dir_.File("share/.quvameta/p.jpg/QUVAPHOTO_THUMB_S.jpg");
  struct stat made_from;
  ASSERT_EQ(stat(photo.c_str(), &made_from), 0);
  const int fd = open(thumb.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(quvaidx_daemons::RecordPreviewSource(fd, made_from));
  close(fd);
  EXPECT_EQ(Get("/thumb/2/S?v=1"), 200);
  EXPECT_EQ(response_->Header("Cache-Control"),
            "public, max-age=31536000, immutable");
  WriteFile(photo, "older photo");
  const struct timespec older[2] = {{made_from.st_mtim.tv_sec - 3600, 0},
                                    {made_from.st_mtim.tv_sec - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, photo.c_str(), older, 0), 0);
  EXPECT_EQ(Get("/thumb/2/S?v=2"), 200);
  EXPECT_EQ(response_->Header("Cache-Control"), "no-cache");
  const std::string etag = response_->Header("ETag");
  EXPECT_FALSE(etag.empty());
  EXPECT_FALSE(response_->Header("Last-Modified").empty());
  EXPECT_EQ(Get("/thumb/2/S", {{"if-none-match", etag}}), 304);
  EXPECT_EQ(response_->Header("Cache-Control"), "no-cache");
  EXPECT_EQ(response_->fd, -1);
  WriteFile(dir_.File("share/.quvameta/p.jpg/QUVAPHOTO_THUMB_S.jpg"), "new");
  EXPECT_EQ(Get("/thumb/2/S", {{"if-none-match", etag}}), 200);
}

// With a token, every request carries it, as a bearer or as the cookie
// that /?token= sets; nothing else passes.
TEST_F(WebApiTest, WithATokenEveryRequestCarriesIt) {
  config_.token = "0123456789abcdef";
  const std::tuple<std::string, std::map<std::string, std::string>, int>
      cases[] = {
          {"/", {}, 401},
          {"/api/status", {}, 401},
          {"/media/1", {{"authorization", "Bearer 0123456789abcdeX"}}, 401},
          {"/media/1", {{"authorization", "Bearer 0123456789abcde"}}, 401},
          {"/media/1", {{"authorization", "0123456789abcdef"}}, 401},
          {"/media/1", {{"cookie", "quvaidx_token=0123456789abcdeff"}}, 401},
          {"/?token=wrong", {}, 401},
          {"/media/1?token=0123456789abcdef", {}, 401},
          {"/media/1", {{"authorization", "Bearer 0123456789abcdef"}}, 200},
          {"/media/1",
           {{"cookie", "a=b; quvaidx_token=0123456789abcdef"}},
           200},
          {"/?token=0123456789abcdef", {}, 303},
      };
  for (const auto& [target, headers, status] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Get(target, headers), status) << body_;
  }
  EXPECT_EQ(response_->Header("Location"), "/");
  EXPECT_EQ(
      response_->Header("Set-Cookie"),
      "quvaidx_token=0123456789abcdef; Path=/; HttpOnly; SameSite=Strict");
}

TEST(WebListenTest, AddressesAndWhichAreLoopback) {
  const std::tuple<const char*, bool, const char*, int, bool> cases[] = {
      {"[::1]:80", true, "::1", 80, true},
      {"[::]:80", true, "::", 80, false},
      {"localhost:80", false, "", 0, false},
      {"1.2.3.4:65536", false, "", 0, false},
  };
  for (const auto& [text, ok, address, port, loopback] : cases) {
    SCOPED_TRACE(text);
    std::string got_address;
    int got_port = 0;
    EXPECT_EQ(webd::ParseListen(text, &got_address, &got_port), ok);
    if (!ok) continue;
    EXPECT_EQ(got_address, address);
    EXPECT_EQ(got_port, port);
    EXPECT_EQ(webd::IsLoopback(got_address), loopback);
  }
}

}  // namespace
