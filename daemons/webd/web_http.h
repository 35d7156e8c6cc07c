// The web daemon's HTTP side: libevent's own server (evhttp) on the
// daemon's event base, each request handed to a WebApi.
//
// Bounds: request headers of at most kMaxHeaderBytes, no request body,
// GET and HEAD only, and a connection that neither sends nor takes for
// its timeout (kTimeoutS seconds unless told) is closed. The number of
// connections is bounded by the process's descriptor limit, which the daemon
// sets (kMaxConnections): each costs at most its headers and libevent's own
// state, so memory stays bounded however many clients come. Past the limit,
// each new client is taken and closed at once (a spare descriptor is kept for
// that), and the others are served as before.
#ifndef QUVAIDX_DAEMONS_WEBD_WEB_HTTP_H_
#define QUVAIDX_DAEMONS_WEBD_WEB_HTTP_H_

#include <string>

#include "web_api.h"

struct event_base;
struct evhttp;

namespace webd {

constexpr int kMaxHeaderBytes = 8192;
constexpr int kTimeoutS = 30;
constexpr int kMaxConnections = 1024;

// "ADDRESS:PORT" ("127.0.0.1:8080", "[::1]:8080") into its parts; false
// when it is not one.
bool ParseListen(const std::string& text, std::string* address, int* port);

// Whether `address` (as ParseListen gives it) is a loopback address.
bool IsLoopback(const std::string& address);

class HttpServer {
 public:
  explicit HttpServer(WebApi* api, int timeout_s = kTimeoutS)
      : api_(api), timeout_s_(timeout_s) {}
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `address`:`port` on `base`. False, with *why in the
  // system's words, when it cannot.
  bool Listen(struct event_base* base, const std::string& address, int port,
              std::string* why);

 private:
  WebApi* api_;
  int timeout_s_;
  struct evhttp* http_ = nullptr;
};

}  // namespace webd

#endif  // QUVAIDX_DAEMONS_WEBD_WEB_HTTP_H_
