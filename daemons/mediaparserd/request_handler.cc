/*
 * Turns a request object into a reply. HandleRequest reads the command and answers HANDSHAKE at
 * once. It refuses unknown commands and those without a string path; otherwise the parser fills a
 * ParsedMedia and the part the command asks for is copied into the reply. TakesParsing uses the
 * same command test, so the two agree on which requests parse a file.
 */
#include "request_handler.h"

#include <memory>
#include <string>

#include <quvaidx/daemon.h>

namespace mediaparserd {
namespace {

// kMusic and any value outside the enum fall through to "music".
const char* KindName(MediaKind kind) {
  switch (kind) {
    case MediaKind::kVideo:
      return "video";
    case MediaKind::kPhoto:
      return "photo";
    case MediaKind::kMusic:
      break;
  }
  return "music";
}

bool IsParseCommand(const std::string& command) {
  return command == "GET_MEDIA_INFO" || command == "GET_MEDIA_RESOLUTION" ||
         command == "GET_VIDEO_METADATA";
}

}  // namespace

bool TakesParsing(const Json::Value& request) {
  return request.isObject() && request["command"].isString() &&
         IsParseCommand(request["command"].asString());
}

void HandleRequest(MediaParser* parser, const Json::Value& request,
                   Json::Value* reply, const PeerIdentity* peer) {
  std::string command;
  if (request.isObject() && request["command"].isString()) {
    command = request["command"].asString();
  }
  if (command == "HANDSHAKE") {
    *reply = MakeResponse(true, nullptr);
    return;
  }
  // An absent or non-string command leaves command empty, so such a request lands here.
  if (!IsParseCommand(command)) {
    *reply = MakeResponse(false, "unknown command");
    return;
  }
  if (!request["path"].isString()) {
    *reply = MakeResponse(false, "missing \"path\"");
    return;
  }
  // About 13 KB: kept off the stack.
  auto media = std::make_unique<ParsedMedia>();
  std::string reason;
  if (!parser->Parse(request["path"].asString(), media.get(), &reason, peer)) {
    *reply = MakeResponse(false, reason.c_str());
    return;
  }
  // The file is parsed before its kind is checked, so a photo or song asked for video metadata
  // still costs a full parse.
  if (command == "GET_VIDEO_METADATA" && media->kind != MediaKind::kVideo) {
    *reply = MakeResponse(false, "not a video");
    return;
  }
  *reply = MakeResponse(true, nullptr);
  if (command == "GET_MEDIA_INFO") {
    MediaInfoObject2Json(media->record, (*reply)["media"]);
    (*reply)["media_type"] = KindName(media->kind);
  } else if (command == "GET_MEDIA_RESOLUTION") {
    (*reply)["width"] = media->record.resolutionX;
    (*reply)["height"] = media->record.resolutionY;
  } else {
    VideoMetadataObject2Json(media->video, (*reply)["metadata"]);
  }
}

}  // namespace mediaparserd
