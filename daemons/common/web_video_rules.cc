/*
 * Decides which conversion a video needs for browsers from codec, profile, container and extension
 * names. The names are compared without regard to case. ChooseWebConversion checks the video
 * first, then the sound, then the container, and returns the first rung that fails.
 */
#include "web_video_rules.h"

#include <string.h>
#include <strings.h>

#include <initializer_list>

namespace quvaidx_daemons {
namespace {

bool EqualsAny(const std::string& text,
               std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (strcasecmp(text.c_str(), name) == 0) return true;
  }
  return false;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// FFmpeg's H.264 profiles that browsers decode: Baseline (66, and 578 for
// Constrained Baseline), Main (77), Extended (88) and High (100).
bool PlayableVideo(const std::string& codec, int profile) {
  // A profile of 0 or less is unknown and accepted: "h264" with the default -99 passes.
  if (!EqualsAny(codec, {"h264", "avc", "avc1"})) return false;
  return profile <= 0 || profile == 66 || profile == 578 || profile == 77 ||
         profile == 88 || profile == 100;
}

bool PlayableAudio(const std::string& codec) {
  // "aac_lc" matches the "aac" prefix; no audio codec means no sound, which plays.
  return codec.empty() || StartsWith(codec, "aac") ||
         EqualsAny(codec, {"mp4a", "mp3"});
}

// An MP4 file: the ISO container (or no container name at all) under an
// MP4 extension.
bool PlayableContainer(const VideoStreams& streams) {
  const std::string& container = streams.container;
  // FFmpeg's "mov,mp4,m4a,3gp,3g2,mj2" contains "mp4", so a .MOV in it fails only on its extension
  // and is remuxed.
  const bool iso = container.empty() ||
                   container.find("mp4") != std::string::npos ||
                   EqualsAny(container, {"m4v"});
  return iso && EqualsAny(streams.extension, {"mp4", "m4v"});
}

}  // namespace

const char* WebConversionName(WebConversion conversion) {
  switch (conversion) {
    case WebConversion::kNone:
      return "none";
    case WebConversion::kRemux:
      return "remux";
    case WebConversion::kAudio:
      return "audio";
    case WebConversion::kTranscode:
      // Falls through to the return after the switch, so a value outside the enum also reads
      // "transcode".
      break;
  }
  return "transcode";
}

WebConversion ChooseWebConversion(const VideoStreams& streams) {
  if (!PlayableVideo(streams.video_codec, streams.video_profile)) {
    // Video first: HEVC with AC-3 sound is transcoded, never just given AAC.
    return WebConversion::kTranscode;
  }
  if (!PlayableAudio(streams.audio_codec)) return WebConversion::kAudio;
  if (!PlayableContainer(streams)) return WebConversion::kRemux;
  return WebConversion::kNone;
}

}  // namespace quvaidx_daemons
