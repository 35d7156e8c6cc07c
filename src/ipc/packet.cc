// Blocking framing primitives on a connected stream socket.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/packet_codec.h"
#include "quvaidx/ipc.h"
#include "quvaidx/log.h"
#include "util/hooks.h"

namespace {

constexpr char kModule[] = "quvaidx_ipc_core";

// Maps a Readn/Writen result that is not the full count to the packet
// result: -2 passes through, anything else is a plain failure.
int PacketFailure(int transfer_result) {
  return transfer_result == -2 ? -2 : -1;
}

// Moves `n` bytes at `p` by calls of `transfer(p, count)` (one send or
// read of the rest, with its result), retrying on EINTR and EAGAIN. Returns
// the count moved, short when the stream ends (a call moves nothing); -2
// when a call fails with `peer_gone` (the peer closed or reset the
// connection); -1 after logging any other failure under the caller's
// `line`, so that the log says which direction failed.
template <typename Byte, typename Transfer>
int TransferAll(Byte* p, size_t n, int peer_gone, int line, Transfer transfer) {
  if (n == 0) return 0;
  size_t remaining = n;
  while (remaining > 0) {
    ssize_t moved = transfer(p, remaining);
    if (moved > 0) {
      p += moved;
      remaining -= static_cast<size_t>(moved);
    } else if (moved == 0) {
      break;  // end of stream
    } else if (errno == EINTR || errno == EAGAIN) {
      quvaidx::SleepSeconds(0);  // Retry
    } else if (errno == peer_gone) {
      return -2;
    } else {
      int err = errno;
      AppLogError(3, "%s:%d [Error] %d, %s", kModule, line, err, strerror(err));
      return -1;
    }
  }
  return static_cast<int>(n - remaining);
}

}  // namespace

int Writen(int fd, const void* buf, size_t n) {
  return TransferAll(static_cast<const char*>(buf), n, EPIPE, __LINE__,
                     [fd](const char* p, size_t size) {
                       return send(fd, p, size, MSG_NOSIGNAL);
                     });
}

int Readn(int fd, void* buf, size_t n) {
  return TransferAll(static_cast<char*>(buf), n, ECONNRESET, __LINE__,
                     [fd](char* p, size_t size) { return read(fd, p, size); });
}

int SendPacket(int fd, Json::Value& value) {
  char packet[kPacketBufferSize];
  size_t size = 0;
  if (quvaidx::EncodePacketOrLog(value, packet, &size, kModule) !=
      quvaidx::EncodeStatus::kOk) {
    return -1;
  }
  int written = Writen(fd, packet, size);
  if (written == static_cast<int>(size)) return 0;
  return PacketFailure(written);
}

int RecvPacket(int fd, Json::Value& value) {
  unsigned char header[kPacketHeaderSize];
  int got = Readn(fd, header, sizeof(header));
  if (got != static_cast<int>(sizeof(header))) return PacketFailure(got);
  quvaidx::PacketPeek peek = quvaidx::PeekPacket(header, sizeof(header));
  if (peek.status == quvaidx::PeekStatus::kTooLarge) {
    AppLogError(3, "%s:%d [Error] packet too large: %zu bytes, limit %zu",
                kModule, __LINE__, peek.body_length, kMaxRecvBody);
    return -1;
  }
  char body[kPacketBufferSize];
  got = Readn(fd, body, peek.body_length);
  if (got != static_cast<int>(peek.body_length)) return PacketFailure(got);
  // A reply the reader rejects is still received: the caller judges it by
  // its keys (a missing "success" reads as false).
  quvaidx::ParsePacketBody(body, peek.body_length, value);
  return 0;
}
