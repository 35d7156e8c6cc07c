// The web daemon as a real process beside the family: it serves the index
// the running index daemon holds, files by their ids with byte ranges, and
// off loopback only with its token. Requests are sent as bytes on a TCP
// connection, so that hostile ones are exactly what a client could send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index_family.h"

namespace {

using namespace quvaidx::index_test;

struct Reply {
  int status = 0;
  std::string head;  // the status line and headers
  std::string body;
};

struct sockaddr_in Loopback(int port) {
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

class IndexWeb : public IndexFamily {
 protected:
  void TearDown() override {
    if (web_.Signal(SIGTERM)) {
      EXPECT_TRUE(web_.WaitExit(10)) << web_.Errors();
    }
    IndexFamily::TearDown();
  }

  // A loopback port nobody listens on now.
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = Loopback(0);
    socklen_t size = sizeof(address);
    bind(fd, reinterpret_cast<struct sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
  }

  bool StartWeb(const std::string& host, std::vector<std::string> more = {}) {
    port_ = FreePort();
    std::vector<std::string> args = {
        "--foreground",   "--stderr",
        "--pidfile",      dir_.File("webd.pid"),
        "--index-socket", Sock(),
        "--static-dir",   WEB_PAGE_DIR,
        "--listen",       host + ":" + std::to_string(port_)};
    args.insert(args.end(), more.begin(), more.end());
    return web_.Start(WEBD_PATH, args, dir_.path(), "webd", "running");
  }

  // Sends `request` as it is and reads the reply until the server closes.
  Reply Send(const std::string& request) {
    Reply reply;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const struct sockaddr_in address = Loopback(port_);
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&address),
                sizeof(address)) != 0) {
      close(fd);
      return reply;
    }
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buffer[65536];
    struct pollfd ready = {fd, POLLIN, 0};
    while (poll(&ready, 1, 5000) > 0) {
      const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      all.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    const size_t end = all.find("\r\n\r\n");
    if (all.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
      return reply;
    reply.status = std::stoi(all.substr(9, 3));
    reply.head = all.substr(0, end);
    reply.body = all.substr(end + 4);
    return reply;
  }
  Reply Get(const std::string& target, const std::string& headers = "") {
    return Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers +
                "Connection: close\r\n\r\n");
  }
  DaemonProcess web_;
  int port_ = 0;
};

// The page, the index daemon's answers, a file by its id in ranges; never a
// path, and no answer to a request too large.
TEST_F(IndexWeb, ServesTheRunningIndexAndItsFilesByIdOnly) {
  Shares({{"media", true}});
  const std::string share = Share("media");
  Copy(Fixture("song.flac"), share + "/Music/Café.flac");
  StartParser();
  StartIndex();
  WaitIdle();
  ASSERT_TRUE(StartWeb("127.0.0.1")) << web_.Errors();

  Reply reply = Get("/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.head.find("Content-Security-Policy: default-src 'none'"),
            std::string::npos)
      << reply.head;
  reply = Get("/api/search?q=cafe");
  Json::Value found;
  ASSERT_TRUE(Json::Reader().parse(reply.body, found)) << reply.body;
  ASSERT_EQ(found["items"][0]["name"], "Café.flac") << found;
  const int64_t song = found["items"][0]["id"].asInt64();
  const std::string bytes = ReadFile(share + "/Music/Café.flac");
  reply = Get("/media/" + std::to_string(song), "Range: bytes=10-19\r\n");
  EXPECT_EQ(reply.status, 206) << reply.head;
  EXPECT_EQ(reply.body, bytes.substr(10, 10));
  EXPECT_NE(reply.head.find("Content-Type: audio/flac"), std::string::npos);
  for (const char* target : {"/media/999999", "/..%2f..%2fetc%2fpasswd",
                             "/media/%2e%2e", "/thumb/1/../../etc/passwd"}) {
    EXPECT_EQ(Get(target).status, 404) << target;
  }
  // Headers past the bound get no answer but a refusal.
  reply = Get("/", "X-Big: " + std::string(10000, 'x') + "\r\n");
  EXPECT_NE(reply.status, 200);
  EXPECT_EQ(Get("/api/status").status, 200) << "the daemon lives on";
}

// More clients than the daemon has descriptors for: those past the bound are
// closed at once, the others served, and the daemon neither spins nor
// grows. A client that stops half-way is closed at its timeout.
TEST_F(IndexWeb, ThousandsOfConnectionsAreBounded) {
  Shares({{"media", true}});
  StartParser();
  StartIndex();
  ASSERT_TRUE(StartWeb("127.0.0.1", {"--client-timeout", "1"}))
      << web_.Errors();
  const std::string proc =
      "/proc/" + std::to_string(std::stoi(ReadFile(dir_.File("webd.pid"))));
  auto cpu_ticks = [&] {
    std::istringstream stat(
        ReadFile(proc + "/stat")
            .substr(ReadFile(proc + "/stat").rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && stat >> field; ++i) {
      if (i >= 14) ticks += std::stol(field);
    }
    return ticks;
  };
  std::vector<int> held;  // connecting without waiting: past the backlog
  for (int i = 0; i < 1500; ++i) {
    const int fd =
        socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const struct sockaddr_in address = Loopback(port_);
    connect(fd, reinterpret_cast<const struct sockaddr*>(&address),
            sizeof(address));
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpu_ticks() - before, sysconf(_SC_CLK_TCK) / 4) << "it spins";
  for (int fd : held) close(fd);
  EXPECT_EQ(Get("/api/status").status, 200);
  // A client that starts a request and stops is closed at the timeout.
  const int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const struct sockaddr_in address = Loopback(port_);
  ASSERT_EQ(connect(slow, reinterpret_cast<const struct sockaddr*>(&address),
                    sizeof(address)),
            0);
  ASSERT_EQ(send(slow, "GET / HT", 8, 0), 8);
  struct pollfd closed = {slow, POLLIN, 0};
  EXPECT_EQ(poll(&closed, 1, 5000), 1);
  char byte;
  EXPECT_LE(recv(slow, &byte, 1, 0), 0) << "closed, with nothing said";
  close(slow);
  EXPECT_TRUE(!kMemoryMeasured || PeakKib(dir_.File("webd.pid")) < 64 * 1024);
}

// Off loopback the daemon starts only with a token, and then asks for it.
TEST_F(IndexWeb, OffLoopbackItNeedsAToken) {
  Shares({{"media", true}});
  StartParser();
  StartIndex();
  EXPECT_FALSE(StartWeb("0.0.0.0"));
  EXPECT_TRUE(web_.WaitExit(5, false));
  EXPECT_NE(web_.Errors().find("not a loopback address, without a "
                               "credential: give --token-file FILE"),
            std::string::npos)
      << web_.Errors();
  WriteFile(dir_.File("token"), "0123456789abcdefXYZ\n");
  ASSERT_TRUE(StartWeb("0.0.0.0", {"--token-file", dir_.File("token")}))
      << web_.Errors();
  EXPECT_EQ(Get("/api/status").status, 401);
  EXPECT_EQ(Get("/api/status", "Authorization: Bearer 0123456789abcdefXYZ\r\n")
                .status,
            200);
}

}  // namespace
