/*
 * Serves HTTP with libevent's evhttp. Listen sets up the server with its limits and binds one
 * listener. Each request then goes to OnRequest, which builds an HttpRequest, passes it to the
 * WebApi and sends the HttpResponse back, either as a byte range of a descriptor or as the body
 * string. ParseListen and IsLoopback check listen addresses before Listen is called. When
 * descriptors run out, OnAcceptError uses the single process-wide spare descriptor to keep the
 * accept loop moving.
 */
#include "web_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/util.h>

namespace webd {
namespace {

// Listen allows only GET and HEAD, so other methods are normally rejected before they get here and
// "OTHER" is only a fallback.
const char* MethodName(enum evhttp_cmd_type command) {
  switch (command) {
    case EVHTTP_REQ_GET:
      return "GET";
    case EVHTTP_REQ_HEAD:
      return "HEAD";
    default:
      return "OTHER";
  }
}

void OnRequest(struct evhttp_request* req, void* arg) {
  WebApi* api = static_cast<WebApi*>(arg);
  HttpRequest request;
  request.method = MethodName(evhttp_request_get_command(req));
  request.target = evhttp_request_get_uri(req);
  struct evkeyvalq* headers = evhttp_request_get_input_headers(req);
  for (struct evkeyval* header = headers->tqh_first; header != nullptr;
       header = header->next.tqe_next) {
    std::string name = header->key;
    // Names are lower-cased so the WebApi looks headers up in one spelling; if a header is
    // repeated, its last value wins because the assignment overwrites.
    for (char& c : name) c = static_cast<char>(tolower(c));
    request.headers[name] = header->value;
  }
  HttpResponse response;
  api->Handle(request, &response);
  struct evkeyvalq* out = evhttp_request_get_output_headers(req);
  for (const auto& [name, value] : response.headers)
    evhttp_add_header(out, name.c_str(), value.c_str());
  struct evbuffer* body = evbuffer_new();
  if (body == nullptr) {
    evhttp_send_error(req, 500, nullptr);
    return;
  }
  if (response.fd >= 0) {
    // The buffer takes the descriptor and reads the range as it is sent.
    if (evbuffer_add_file(body, response.fd, response.offset,
                          response.length) == 0) {
      // Set to -1 only when the buffer accepted the descriptor, which belongs to the buffer from
      // here on.
      response.fd = -1;
    }
  } else {
    evbuffer_add(body, response.body.data(), response.body.size());
  }
  evhttp_send_reply(req, response.status, nullptr, body);
  // evhttp_send_reply moves the buffer's contents into the connection, so the buffer is freed here
  // whatever it held.
  evbuffer_free(body);
}

// Out of descriptors, a listener would find its pending connection again
// at once, for ever: the spare descriptor is given up to take that
// connection and close it, so that the client learns at once and the loop
// goes on serving the others. One spare for the process: descriptors run
// out for all its servers.
int g_spare_fd = -1;

void OnAcceptError(struct evconnlistener* listener, void*) {
  // Only descriptor exhaustion is handled; any other accept error is left as it is.
  if (errno != EMFILE && errno != ENFILE) return;
  // The spare is given up first so that the accept has a descriptor to use. It is then reopened,
  // and if reopening fails the next exhaustion tries the accept without one.
  if (g_spare_fd >= 0) close(g_spare_fd);
  const int fd =
      accept4(evconnlistener_get_fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) close(fd);
  g_spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

// For "[::1]:8080", rfind finds the colon before the port, the host "[::1]" becomes "::1" and the
// port is 8080. ":80", "a:" and "a:123456" are rejected before parsing. At most five digits cannot
// overflow an int, and the later check rejects 0 and values above 65535.
bool ParseListen(const std::string& text, std::string* address, int* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
      text.size() - colon - 1 > 5) {
    return false;
  }
  std::string host = text.substr(0, colon);
  // The host is not empty here because the colon is past position 0.
  if (host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int value = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  unsigned char bytes[16];
  if (value < 1 || value > 65535 ||
      (inet_pton(AF_INET, host.c_str(), bytes) != 1 &&
       inet_pton(AF_INET6, host.c_str(), bytes) != 1)) {
    return false;
  }
  *address = host;
  *port = value;
  return true;
}

bool IsLoopback(const std::string& address) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return bytes[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, address.c_str(), bytes) == 1 &&
         memcmp(bytes, kLoopback6, 16) == 0;
}

HttpServer::~HttpServer() {
  if (http_ != nullptr) evhttp_free(http_);  // and the listener
}

bool HttpServer::Listen(struct event_base* base, const std::string& address,
                        int port, std::string* why) {
  http_ = evhttp_new(base);
  if (http_ == nullptr) {
    *why = "cannot make the HTTP server";
    return false;
  }
  evhttp_set_max_headers_size(http_, kMaxHeaderBytes);
  // A limit of 0 means any request with a body is refused.
  evhttp_set_max_body_size(http_, 0);
  evhttp_set_timeout(http_, timeout_s_);
  evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD);
  evhttp_set_gencb(http_, OnRequest, api_);
  struct sockaddr_storage where = {};
  int size = sizeof(where);
  const std::string text =
      (address.find(':') != std::string::npos ? "[" + address + "]" : address) +
      ":" + std::to_string(port);
  struct evconnlistener* listener = nullptr;
  if (evutil_parse_sockaddr_port(text.c_str(),
                                 reinterpret_cast<struct sockaddr*>(&where),
                                 &size) == 0) {
    // LEV_OPT_CLOSE_ON_FREE makes freeing the listener also close its socket; a backlog of -1
    // leaves the size to libevent.
    listener = evconnlistener_new_bind(
        base, nullptr, nullptr,
        LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_REUSEABLE, -1,
        reinterpret_cast<struct sockaddr*>(&where), size);
  }
  if (listener == nullptr || evhttp_bind_listener(http_, listener) == nullptr) {
    *why = "cannot listen on " + text + ": " + strerror(errno);
    // The listener is freed here only on failure; once it is bound, http_ owns it.
    if (listener != nullptr) evconnlistener_free(listener);
    return false;
  }
  // Only the first successful Listen opens the spare; later servers share it.
  if (g_spare_fd < 0) g_spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  evconnlistener_set_error_cb(listener, OnAcceptError);
  return true;
}

}  // namespace webd
