#include "daemon_link.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <utility>

#include <quvaidx/ipc.h>

namespace quvaindex {

DaemonLink::DaemonLink(std::string socket, int connect_timeout_ms,
                       int reply_timeout_ms)
    : socket_(std::move(socket)),
      connect_timeout_ms_(connect_timeout_ms),
      reply_timeout_ms_(reply_timeout_ms) {}

DaemonLink::~DaemonLink() { Close(); }

void DaemonLink::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool DaemonLink::Exchange(const Json::Value& request, Json::Value* reply,
                          std::string* why) {
  unreachable_ = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool kept = fd_ >= 0;
    if (!kept) {
      fd_ = ConnectDaemon(socket_.c_str(), connect_timeout_ms_);
      if (fd_ < 0) {
        unreachable_ = true;
        *why = "cannot reach " + socket_ + ": " + strerror(errno);
        return false;
      }
      // Reads and writes of a stalled daemon end after the time limit,
      // which makes the library's framing fail instead of waiting.
      timeval limit = {reply_timeout_ms_ / 1000,
                       (reply_timeout_ms_ % 1000) * 1000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    // SendPacket only reads the value (its parameter is not const for the
    // library's callers of old); a copy of a large request costs more than
    // its encoding.
    int result = SendPacket(fd_, const_cast<Json::Value&>(request));
    Json::Value answer;
    if (result == 0) result = RecvPacket(fd_, answer);
    if (result == 0 && answer.isObject()) {
      *reply = std::move(answer);
      return true;
    }
    Close();
    if (!kept || result == 0) {
      *why = result == 0 ? "a reply that is not a JSON object from " + socket_
                         : "no reply from " + socket_ + " within " +
                               std::to_string(reply_timeout_ms_ / 1000) +
                               " s, or the connection broke";
      return false;
    }
    // A kept connection the daemon closed meanwhile: once more, afresh.
  }
  *why = "the connection to " + socket_ + " broke";
  return false;
}

}  // namespace quvaindex
