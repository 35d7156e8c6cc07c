// A request object from a fuzz input, read as the daemons' servers read a
// packet's JSON: nesting deeper than 64 levels throws there, and is no
// request here; nor is anything but an object.
#ifndef QUVAIDX_FUZZ_FUZZ_REQUEST_H_
#define QUVAIDX_FUZZ_FUZZ_REQUEST_H_

#include <stddef.h>

#include <memory>
#include <string>

#include <json/json.h>

inline bool ReadFuzzRequest(const char* text, size_t size,
                            Json::Value* request) {
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  std::string errors;
  try {
    return reader->parse(text, text + size, request, &errors) &&
           request->isObject();
  } catch (const Json::Exception&) {
    return false;
  }
}

#endif  // QUVAIDX_FUZZ_FUZZ_REQUEST_H_
