/*
 * Talks to one daemon over its Unix-domain socket. Exchange checks the socket path and connects
 * with up to client.attempts tries, one second apart, inside a single deadline. It then arms a
 * SIGALRM timer for the rest of that deadline, runs the optional handshake and one request-reply
 * exchange, disarms the timer and disconnects. The timer handler shares g_watched_fd and
 * g_timed_out with WatchExchange, and it shuts the socket down to end a blocked read or write.
 * Each failure becomes one error line naming the daemon, the socket and the stage reached, with
 * ConnectFailure putting connect errors into words and deciding whether another try is made.
 */
#include "daemon_client.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"
#include "quvaidx/daemon_info.h"
#include "quvaidx/ipc.h"

namespace quvaidx_cli {
namespace {

// The time limit of the exchange after connecting: when it runs out, the
// connection is shut down, which ends the library's blocking read or write
// with a failure.
volatile sig_atomic_t g_watched_fd = -1;
// Cleared by every WatchExchange call, so Exchange reads it before disarming.
volatile sig_atomic_t g_timed_out = 0;

// shutdown rather than close leaves the descriptor open for DisconnectPeer.
void OnTimeout(int) {
  if (g_watched_fd >= 0) shutdown(g_watched_fd, SHUT_RDWR);
  g_timed_out = 1;
}

// Arms the limit for `fd`, `seconds` from now (at least a microsecond), or
// disarms it when fd < 0.
void WatchExchange(int fd, double seconds) {
  // A zeroed timer passed to setitimer disarms it, which is how the fd < 0 case works.
  struct itimerval timer = {};
  g_timed_out = 0;
  if (fd >= 0) {
    struct sigaction action = {};
    action.sa_handler = OnTimeout;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    // For 2.5 seconds the timer gets tv_sec 2 and tv_usec 500000.
    if (seconds < 1e-6) seconds = 1e-6;
    timer.it_value.tv_sec = static_cast<time_t>(seconds);
    timer.it_value.tv_usec = static_cast<suseconds_t>(
        (seconds - static_cast<double>(timer.it_value.tv_sec)) * 1e6);
    // A zero it_value would disarm the timer instead of arming it; for 1e-6 the product can round
    // down to 0 microseconds, so 1 is forced.
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) {
      timer.it_value.tv_usec = 1;
    }
  }
  // Set before setitimer, so the handler sees the new descriptor when the timer fires; after
  // disarming it is -1 and the handler only sets the flag.
  g_watched_fd = fd;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

// Attempts(1) is "1 attempt", and Attempts(3) is "3 attempts".
std::string Attempts(int n) {
  return std::to_string(n) + (n == 1 ? " attempt" : " attempts");
}

// Connects within `deadline` (a Now() time). Returns the descriptor, or -1
// after printing why.
int Connect(const char* command, const DaemonClient& client, double start,
            double deadline) {
  std::string failure;
  int made = 0;
  for (int attempt = 0; attempt < client.attempts; ++attempt) {
    if (attempt > 0) {
      // A retry costs a one-second sleep; with 0.8 s left, no further try is made and the last
      // failure is reported.
      if (Now() + 1 >= deadline) break;  // no time for another attempt
      sleep(1);
    }
    double left = deadline - Now();
    // The remaining time in whole milliseconds plus one, so it is at least 1 while any time is
    // left; with 0.0004 s left it is 1.
    int fd =
        ConnectDaemon(client.socket.c_str(), static_cast<int>(left * 1000) + 1);
    // made counts the tries actually made, which can be fewer than client.attempts when the
    // deadline or a final error stops the loop.
    ++made;
    if (fd >= 0) return fd;
    bool final = false;
    failure = ConnectFailure(client, errno, Now() - start, &final);
    if (final) break;
  }
  PrintError(command, "cannot reach " + client.daemon + " on " + client.socket +
                          ": " + failure + " (" + Attempts(made) + ")");
  return -1;
}

}  // namespace

std::string SecondsText(double seconds) {
  char text[32];
  // %g gives "2.5 s" for 2.5 and "30 s" for 30.
  snprintf(text, sizeof(text), "%g s", seconds);
  return text;
}

namespace {

// Who answers on `path`, by name (or number): asked on a connection of its
// own on which nothing is sent. "another user" when it cannot be told.
std::string WhoAnswers(const std::string& path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // Exchange checks the length with CheckSocketPath before any connection is tried, and the zeroed
  // address leaves sun_path terminated when the path is shorter than it.
  memcpy(address.sun_path, path.data(), path.size());
  // Non-blocking, so connect does not wait on a listener that is slow to accept.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct ucred peer = {};
  socklen_t length = sizeof(peer);
  bool known = fd >= 0 &&
               connect(fd, reinterpret_cast<struct sockaddr*>(&address),
                       sizeof(address)) == 0 &&
               getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
  if (fd >= 0) close(fd);
  if (!known) return "another user";
  struct passwd* entry = getpwuid(peer.uid);
  return "user " + (entry != nullptr ? std::string(entry->pw_name)
                                     : std::to_string(peer.uid));
}

}  // namespace

std::string ConnectFailure(const DaemonClient& client, int error, double waited,
                           bool* final) {
  *final = true;
  // ENOENT, ECONNREFUSED and ETIMEDOUT leave *final false, so Connect tries again; every other
  // error ends the tries.
  switch (error) {
    case ENOENT:
      *final = false;
      return "no such socket";
    case ECONNREFUSED:
      *final = false;
      return "connection refused (nobody listens there)";
    case ETIMEDOUT:
      *final = false;
      return "the connection was not accepted within " + SecondsText(waited);
    case EACCES:
      return "permission denied";
    case ENOTSOCK:
      return "not a socket";
    case EPERM:
      return "answered by " + WhoAnswers(client.socket) +
             ", not root or you; nothing was sent";
    default:
      return strerror(error);
  }
}

DaemonClient IndexDaemonClient(const std::string& name) {
  DaemonInfo info;
  DaemonClient client;
  client.daemon = info.get(name, "bin");
  // For "/usr/bin/mediad" this keeps "mediad"; a name without '/' stays whole.
  client.daemon.erase(0, client.daemon.rfind('/') + 1);  // npos + 1 == 0
  client.socket = info.get(name, "sock");
  return client;
}

std::vector<quvaidx_tools::Option> DaemonOptions(DaemonClient* client,
                                                 std::string socket_help) {
  using namespace quvaidx_tools;
  // The default timeout is printed with %g, so 30 shows as "30" and 2.5 as "2.5".
  char timeout[16];
  snprintf(timeout, sizeof(timeout), "%g", kDefaultTimeoutSeconds);
  // Each option writes into *client, so the client must outlive the parsing of the command line.
  return {
      Text("socket", 's', "PATH", &client->socket, std::move(socket_help)),
      Number("attempts", 'a', "N", 1, kMaxAttempts, &client->attempts,
             "connection attempts, one second apart\n(default " +
                 std::to_string(kDefaultAttempts) + ")"),
      Seconds("timeout", 't', kMaxTimeoutSeconds, &client->timeout,
              std::string("give up on a request after SECONDS, the\n"
                          "connection attempts included (default ") +
                  timeout + ")"),
  };
}

int Exchange(const char* command, const DaemonClient& client,
             Json::Value* value) {
  if (!CheckSocketPath(command, client.socket)) return kExitError;
  const double start = Now();
  const double deadline = start + client.timeout;
  int fd = Connect(command, client, start, deadline);
  if (fd < 0) return kExitError;
  // The timer gets only what Connect left of the deadline, so client.timeout bounds connecting and
  // exchanging together.
  WatchExchange(fd, deadline - Now());
  // A failed handshake becomes -1, so the request is skipped and the message names the handshake
  // stage.
  int result = client.handshake && Handshake(fd) != 0 ? -1 : 0;
  const char* stage = "the handshake";
  if (result == 0) {
    stage = "the request";
    result = AutoSendRecvPacketByFd(fd, *value, 0);
  }
  // Read before WatchExchange(-1, 0) clears it; a timeout is reported ahead of the error code that
  // the shutdown caused.
  bool timed_out = g_timed_out != 0;
  WatchExchange(-1, 0);
  DisconnectPeer(fd);
  if (result == 0) return kExitOk;
  std::string why;
  if (timed_out) {
    why = " sent no reply to " + std::string(stage) + " within " +
          SecondsText(client.timeout);
  } else if (result == -2) {
    why = " closed the connection before replying to " + std::string(stage);
  } else {
    why = " gave no reply to " + std::string(stage) +
          " (the connection failed or ended early)";
  }
  PrintError(command, client.daemon + " on " + client.socket + why);
  return kExitError;
}

// {"success": true} and {"success": 1} count as success; {"success": 0}, {"success": "yes"} and a
// reply without the member do not.
bool Succeeded(const Json::Value& reply) {
  if (!reply.isObject() || !reply.isMember("success")) return false;
  const Json::Value& success = reply["success"];
  switch (success.type()) {
    case Json::booleanValue:
      return success.asBool();
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return success.asDouble() != 0.0;
    default:
      return false;
  }
}

}  // namespace quvaidx_cli
