#include "web_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

namespace webd {
namespace {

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
      response.fd = -1;
    }
  } else {
    evbuffer_add(body, response.body.data(), response.body.size());
  }
  evhttp_send_reply(req, response.status, nullptr, body);
  evbuffer_free(body);
}

}  // namespace

bool ParseListen(const std::string& text, std::string* address, int* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
      text.size() - colon - 1 > 5) {
    return false;
  }
  std::string host = text.substr(0, colon);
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
  if (http_ != nullptr) evhttp_free(http_);
}

bool HttpServer::Listen(struct event_base* base, const std::string& address,
                        int port, std::string* why) {
  http_ = evhttp_new(base);
  if (http_ == nullptr) {
    *why = "cannot make the HTTP server";
    return false;
  }
  evhttp_set_max_headers_size(http_, kMaxHeaderBytes);
  evhttp_set_max_body_size(http_, 0);
  evhttp_set_timeout(http_, kTimeoutS);
  evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD);
  evhttp_set_gencb(http_, OnRequest, api_);
  errno = 0;
  if (evhttp_bind_socket_with_handle(
          http_, address.c_str(), static_cast<ev_uint16_t>(port)) == nullptr) {
    *why = std::string("cannot listen on ") + address + ":" +
           std::to_string(port) + ": " +
           (errno != 0 ? strerror(errno) : "refused");
    return false;
  }
  return true;
}

}  // namespace webd
