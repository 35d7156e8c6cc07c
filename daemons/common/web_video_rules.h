// What a web browser plays, and the cheapest way to a copy that it plays:
// the one rule shared by the plug-in daemon (IS_VIDEO_NEED_CONVERT) and the
// web-video daemon (quvamkflvd), so that a video the one calls playable is
// never converted by the other, and one it converts is never called
// playable.
//
// What plays as it is: H.264 video of the Baseline, Main or High profile
// (8-bit 4:2:0, what browsers decode in software and hardware alike; High
// 10, 4:2:2 and 4:4:4 play in few of them), with no sound, AAC or MP3, in
// an MP4 file (the ISO container under the name mp4 or m4v). Only this
// combination plays in every current browser, Safari and the browsers of
// phones included. WebM (VP8, VP9, AV1) plays in most browsers but not all,
// and QuickTime (.mov) holds the same streams as MP4 but is not played by
// every browser: both are converted too; MOV, with playable streams, only
// remuxed.
//
// The ladder, cheapest first:
//   kNone       plays as it is;
//   kRemux      the streams play, the container does not: the streams are
//               copied into an MP4 (H.264 with AAC or MP3 in MKV, AVI, TS,
//               MOV, ...);
//   kAudio      the video plays, the sound does not (AC-3, DTS, PCM, WMA,
//               Vorbis, Opus, ...): the video is copied, the sound made AAC;
//   kTranscode  the video does not play (MPEG-2, MPEG-4 Part 2, HEVC, VP9,
//               H.264 High 10, or unknown): H.264 and AAC are made anew.
#ifndef QUVAIDX_DAEMONS_COMMON_WEB_VIDEO_RULES_H_
#define QUVAIDX_DAEMONS_COMMON_WEB_VIDEO_RULES_H_

#include <string>

namespace quvaidx_daemons {

// A video's streams as the media parser names them (the media record's
// szVideoCodec, szAudioCodec, szContainerType and videoProfile; FFmpeg's
// codec and format names, AAC as "aac_lc" and its kin), and the file's
// extension, which tells MP4 from MOV in the one ISO container name.
struct VideoStreams {
  std::string video_codec;  // "h264", "hevc", ...; "" when unknown
  std::string audio_codec;  // "" when there is no sound
  std::string container;    // "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm"
  std::string extension;    // "mp4", "MOV", ... without the dot
  int video_profile = -99;  // FFmpeg's profile number; <= 0: unknown
};

enum class WebConversion { kNone, kRemux, kAudio, kTranscode };

// "none", "remux", "audio" or "transcode", for logs and status.
const char* WebConversionName(WebConversion conversion);

// The cheapest conversion after which a browser plays the video.
WebConversion ChooseWebConversion(const VideoStreams& streams);

}  // namespace quvaidx_daemons

#endif  // QUVAIDX_DAEMONS_COMMON_WEB_VIDEO_RULES_H_
