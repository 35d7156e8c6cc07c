// A kept connection from one daemon of the family to another (the scan and
// worker daemons to quvaindexd, the worker daemon to the media parser and
// the plug-in daemon), with time limits, so that a daemon that stalls
// costs its peer one failed exchange, never a hang.
//
// The other end is checked as the library's ConnectDaemon does: it must be
// root or this process's user, since anyone may bind a path in /tmp while
// the daemon is down.
//
// Threads: one DaemonLink per thread.
#ifndef QUVAIDX_DAEMONS_INDEXDB_DAEMON_LINK_H_
#define QUVAIDX_DAEMONS_INDEXDB_DAEMON_LINK_H_

#include <string>

#include <json/json.h>

namespace quvaindex {

class DaemonLink {
 public:
  // `socket`: the daemon's path. A connection attempt waits at most
  // `connect_timeout_ms`; a request's sending and its reply at most
  // `reply_timeout_ms`.
  DaemonLink(std::string socket, int connect_timeout_ms, int reply_timeout_ms);
  ~DaemonLink();
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // Sends `request` and stores the reply in *reply. A kept connection that
  // the daemon closed meanwhile is replaced once, and the request sent
  // again: the requests of the family may be repeated without harm.
  // Returns true; false with *why ("cannot reach quvaindexd on PATH: No
  // such file or directory", "no reply within 60 s", ...) and the
  // connection closed.
  bool Exchange(const Json::Value& request, Json::Value* reply,
                std::string* why);
  // After a failed Exchange: true when the daemon could not be reached at
  // all (nothing was sent), false when the request went and no reply came.
  bool unreachable() const { return unreachable_; }
  void Close();
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  int connect_timeout_ms_;
  int reply_timeout_ms_;
  int fd_ = -1;
  bool unreachable_ = false;
};

}  // namespace quvaindex

#endif  // QUVAIDX_DAEMONS_INDEXDB_DAEMON_LINK_H_
