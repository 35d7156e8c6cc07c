// The index daemon as a table, for the web daemon's tests and its fuzz
// target: GET_ITEM by id (of the one share "media"), LIST_SHARES, and any
// other request answered with success and an empty list. The last request
// is kept.
#ifndef QUVAIDX_TESTS_WEB_TABLE_INDEX_H_
#define QUVAIDX_TESTS_WEB_TABLE_INDEX_H_

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>

#include <json/json.h>

#include "web_api.h"

namespace quvaidx::test {

class TableIndex : public webd::IndexAsker {
 public:
  bool Ask(const Json::Value& request, Json::Value* reply,
           std::string* why) override {
    if (!answering) {
      *why = "no reply within 5 s";
      return false;
    }
    asked = request;
    *reply = Json::Value(Json::objectValue);
    (*reply)["success"] = true;
    if (request["command"] == "LIST_SHARES") {
      (*reply)["items"][0]["name"] = "media";
      (*reply)["items"][0]["path"] = share;
      (*reply)["items"][0]["indexed"] = true;
    } else if (request["command"] == "GET_ITEM") {
      auto found = items.find(request["id"].asInt64());
      if (found == items.end()) {
        (*reply)["success"] = false;
        (*reply)["error"] = "not_found";
        (*reply)["reason"] = "no such item";
        return true;
      }
      Json::Value& item = (*reply)["item"];
      item["share"] = "media";
      item["path"] = found->second.first;
      item["stamp"]["ino"] = static_cast<Json::Int64>(found->second.second);
    } else {
      (*reply)["items"] = Json::Value(Json::arrayValue);
      (*reply)["total"] = 0;
    }
    return true;
  }

  std::string share;                                       // the share's folder
  std::map<int64_t, std::pair<std::string, ino_t>> items;  // id: path, ino
  Json::Value asked;
  bool answering = true;
};

}  // namespace quvaidx::test

#endif  // QUVAIDX_TESTS_WEB_TABLE_INDEX_H_
