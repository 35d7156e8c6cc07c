// quvaindexwebd: the index in a web browser. It serves the page (installed
// beside it) and a small JSON API over HTTP with libevent's own server, on
// 127.0.0.1:8080 unless told otherwise, and the indexed files by their item
// ids (web_api.h). It asks the running index daemon (quvaindexd) on its
// socket, so it serves whatever index that daemon holds, wherever it keeps
// its database. Its life (options, pid file, signals) is the common one of
// daemons/common; it has no socket of its own.

#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <quvaidx/log.h>
#include <quvaidx/paths.h>

#include "daemon_link.h"
#include "daemon_runner.h"
#include "web_api.h"
#include "web_http.h"

#ifndef QUVAIDX_WEB_DIR
#define QUVAIDX_WEB_DIR "/usr/share/quvaidx/web"
#endif

namespace {

constexpr char kProgram[] = "quvaindexwebd";
constexpr char kPidFile[] = "/var/run/quvaindexwebd.pid";
constexpr size_t kMinTokenBytes = 16;

// The index daemon on its socket, with time limits: a stalled index
// daemon costs a request a 503, never the web daemon.
class IndexLink : public webd::IndexAsker {
 public:
  explicit IndexLink(std::string socket)
      : link_(std::move(socket), 1000, 5000) {}
  bool Ask(const Json::Value& request, Json::Value* reply,
           std::string* why) override {
    return link_.Exchange(request, reply, why);
  }

 private:
  quvaindex::DaemonLink link_;
};

struct Daemon {
  std::string listen = "127.0.0.1:8080";
  std::string index_socket = QUVAIDX_CONTROLD_SOCKET;
  std::string static_dir = QUVAIDX_WEB_DIR;
  std::string token_file;
  int timeout_s = webd::kTimeoutS;
  std::unique_ptr<IndexLink> index;
  std::unique_ptr<webd::WebApi> api;
  std::unique_ptr<webd::HttpServer> server;
};

Daemon g_daemon;

int Refuse(const std::string& why) {
  fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
  AppLogError(3, "%s:%d %s", kProgram, __LINE__, why.c_str());
  return 1;
}

// The token in `path`: its first line, which must be long enough.
bool ReadToken(const std::string& path, std::string* token, std::string* why) {
  std::ifstream file(path);
  if (!file || !std::getline(file, *token)) {
    *why = "cannot read the token file " + path;
    return false;
  }
  while (!token->empty() && isspace(static_cast<unsigned char>(token->back())))
    token->pop_back();
  if (token->size() < kMinTokenBytes) {
    *why = "the token in " + path + " is shorter than " +
           std::to_string(kMinTokenBytes) + " characters";
    return false;
  }
  return true;
}

int Start(struct event_base* base, void*) {
  std::string address, why;
  int port = 0;
  if (!webd::ParseListen(g_daemon.listen, &address, &port))
    return Refuse("--listen " + g_daemon.listen + ": not ADDRESS:PORT");
  webd::WebConfig config;
  config.static_dir = g_daemon.static_dir;
  if (!g_daemon.token_file.empty() &&
      !ReadToken(g_daemon.token_file, &config.token, &why)) {
    return Refuse(why);
  }
  if (!webd::IsLoopback(address) && config.token.empty()) {
    return Refuse("refusing to serve the index on " + g_daemon.listen +
                  ", which is not a loopback address, without a credential: "
                  "give --token-file FILE");
  }
  // Each connection holds a descriptor: the limit bounds them.
  struct rlimit files = {webd::kMaxConnections + 64,
                         webd::kMaxConnections + 64};
  setrlimit(RLIMIT_NOFILE, &files);
  g_daemon.index = std::make_unique<IndexLink>(g_daemon.index_socket);
  g_daemon.api =
      std::make_unique<webd::WebApi>(std::move(config), g_daemon.index.get());
  g_daemon.server = std::make_unique<webd::HttpServer>(g_daemon.api.get(),
                                                       g_daemon.timeout_s);
  if (!g_daemon.server->Listen(base, address, port, &why)) return Refuse(why);
  AppLogError(6, "%s:%d serving the index on http://%s", kProgram, __LINE__,
              g_daemon.listen.c_str());
  return 0;
}

void Stop(void*) {
  g_daemon.server.reset();
  g_daemon.api.reset();
  g_daemon.index.reset();
}

}  // namespace

int main(int argc, char** argv) {
  quvaidx_daemons::DaemonSpec spec(kProgram, "the index in a web browser",
                                   nullptr, kPidFile);
  spec.description =
      R"(Serves the media index in a web browser: a page to browse each
indexed share by folder, music by artist and album, photos as a grid of
their thumbnails, a search as you type, and the media played in the
page. The page's files are installed with the daemon; no request goes
outside the appliance. The page and scripts use a small JSON API (see
the README). Files are served only by their item ids, reached from
their share's folder without following links, as their folder's owner.

It asks the index daemon (quvaindexd) on its socket for everything it
shows. On an address that is not loopback it refuses to start without a
token (--token-file): open the page once with /?token=TOKEN, or send
"Authorization: Bearer TOKEN".
)";
  spec.options = {
      quvaidx_tools::Text("listen", 0, "ADDRESS:PORT", &g_daemon.listen,
                          "where to serve HTTP (default 127.0.0.1:8080)"),
      quvaidx_daemons::PathOption(
          "index-socket", 'i', "PATH", &g_daemon.index_socket,
          "the index daemon's socket (default\n" QUVAIDX_CONTROLD_SOCKET ")"),
      quvaidx_daemons::PathOption("static-dir", 0, "DIR", &g_daemon.static_dir,
                                  "the page's files (default " QUVAIDX_WEB_DIR
                                  ")"),
      quvaidx_tools::Number("client-timeout", 0, "SECONDS", 1, 3600,
                            &g_daemon.timeout_s,
                            "close a connection quiet for SECONDS (default "
                            "30)"),
      quvaidx_daemons::PathOption(
          "token-file", 0, "FILE", &g_daemon.token_file,
          "require the token on the first line of FILE\n(at least 16 "
          "characters); needed off loopback"),
  };
  spec.start = Start;
  spec.stop = Stop;
  return quvaidx_daemons::RunDaemon(spec, argc, argv);
}
