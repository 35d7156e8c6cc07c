// One request and one reply with the index daemon, within a time limit.
//
// The specified exchanges (AutoSendRecvPacket) block without a limit once
// connected; a question from a command line or a web page must not. So the
// packet is written and read here with poll() against one deadline, through
// the library's one encoder and decoder (ipc/packet_codec.h). No signal is
// involved, so a library caller's own handlers and timers are left alone.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "ipc/packet_codec.h"
#include "quvaidx/ipc.h"
#include "requests/index_exchange.h"
#include "requests/index_requests_internal.h"
#include "util/hooks.h"

namespace quvaidx {
namespace {

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Fail(IndexQueryError* error, int err, const std::string& reason) {
  if (error == nullptr) return;
  error->refused = false;
  error->sys_errno = err;
  error->reason = reason;
}

// A failure an exchange explains in its own words.
struct KnownFailure {
  int err;
  const char* reason;
};

// Fails *error with `err` and its reason in `known`, or the system's text
// for an errno not there. Returns -1.
template <size_t N>
int FailWith(IndexQueryError* error, int err, const KnownFailure (&known)[N]) {
  for (const KnownFailure& failure : known) {
    if (failure.err == err) {
      Fail(error, err, failure.reason);
      return -1;
    }
  }
  Fail(error, err, strerror(err));
  return -1;
}

// Waits until `fd` is ready for `events` or the deadline passes. Returns
// false on the deadline (errno ETIMEDOUT) or a failed poll.
bool WaitReady(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    struct pollfd p = {fd, events, 0};
    int ready = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Connects with up to options.attempts attempts one second apart, as long
// as another attempt can start before the deadline and the failure is one
// that waiting may cure (the daemon not yet there, or busy).
int Connect(const char* path, const IndexQueryOptions& options,
            int64_t deadline, IndexQueryError* error) {
  const int attempts = options.attempts > 0 ? options.attempts : 1;
  int err = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      if (NowMs() + 1000 >= deadline) break;
      SleepSeconds(1);
    }
    int64_t left = deadline - NowMs();
    int fd = ConnectDaemon(path, static_cast<int>(left > 1 ? left : 1));
    err = errno;
    if (error != nullptr) ++error->attempts;
    if (fd >= 0) return fd;
    if (err != ENOENT && err != ECONNREFUSED && err != ETIMEDOUT) break;
  }
  static constexpr KnownFailure kConnectFailures[] = {
      {ENOENT, "no such socket"},
      {ECONNREFUSED, "connection refused (nobody listens there)"},
      {ETIMEDOUT, "the connection was not accepted in time"},
      {EPERM, "answered by neither root nor this user"},
  };
  return FailWith(error, err, kConnectFailures);
}

bool SendAll(int fd, const char* data, size_t size, int64_t deadline) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitReady(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads one packet. Returns 0, or an errno value: ETIMEDOUT, ECONNRESET
// (closed before a whole reply), EPROTO (announced more than a packet
// holds), or what recv reported.
int ReceivePacket(int fd, int64_t deadline, Json::Value* reply) {
  static_assert(kPacketBufferSize >= kPacketHeaderSize, "packet buffer");
  char buffer[kPacketBufferSize];
  size_t have = 0;
  for (;;) {
    PacketPeek peek =
        PeekPacket(reinterpret_cast<unsigned char*>(buffer), have);
    if (peek.status == PeekStatus::kTooLarge) return EPROTO;
    if (peek.status == PeekStatus::kComplete) {
      // A body the reader rejects is no reply: null, which no caller takes.
      if (!ParsePacketBody(buffer + kPacketHeaderSize, peek.body_length,
                           *reply)) {
        *reply = Json::Value();
      }
      return 0;
    }
    // Never more than the packet: what follows it is not ours to take.
    ssize_t n = recv(fd, buffer + have, peek.total - have, MSG_DONTWAIT);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n == 0) {
      return ECONNRESET;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!WaitReady(fd, POLLIN, deadline)) return errno;
    } else {
      return errno == EPIPE ? ECONNRESET : errno;
    }
  }
}

}  // namespace

int BoundedExchange(const IndexQueryOptions& options, Json::Value& value,
                    IndexQueryError* error) {
  const char* path =
      options.socket != nullptr ? options.socket : IndexDaemonSocket();
  const int64_t deadline =
      NowMs() +
      (options.timeout_ms > 0 ? options.timeout_ms : kIndexQueryTimeoutMs);
  char packet[kPacketBufferSize];
  size_t size = 0;
  switch (EncodePacket(value, packet, &size)) {
    case EncodeStatus::kOk:
      break;
    case EncodeStatus::kTooLarge:
      Fail(error, EINVAL, "the request is larger than a packet carries");
      return -1;
    case EncodeStatus::kFailed:
      Fail(error, ENOMEM, "the request could not be written as JSON");
      return -1;
  }
  int fd = Connect(path, options, deadline, error);
  if (fd < 0) return -1;
  int err = 0;
  if (!SendAll(fd, packet, size, deadline)) {
    err = errno == EPIPE ? ECONNRESET : errno;
  } else {
    if (error != nullptr) error->sent = true;
    Json::Value reply;
    err = ReceivePacket(fd, deadline, &reply);
    if (err == 0) value.swap(reply);
  }
  close(fd);  // nothing useful to do if this fails
  if (err == 0) return 0;
  static constexpr KnownFailure kExchangeFailures[] = {
      {ETIMEDOUT, "no reply within the time limit"},
      {ECONNRESET, "the daemon closed the connection before replying"},
      {EPROTO, "the reply is larger than a packet may be"},
  };
  return FailWith(error, err, kExchangeFailures);
}

}  // namespace quvaidx
