// The media parser on make_fixtures.sh's files against ffprobe, exiftool and
// blkid; legacy tags under the host's code pages; hostile files.
#include "media_parser.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "heap_budget.h"
#include "media_test_util.h"
#include "music_tags.h"
#include "photo_exif.h"
#include "record_fill.h"
#include "support/unprivileged.h"

namespace mediaparserd::test {
namespace {

using quvaidx::test::FdLeakCheck;
using quvaidx::test::ReadFile;
using quvaidx::test::StatusKib;
using quvaidx::test::TempDir;
using quvaidx::test::WriteFile;

class MediaParserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitMediaLibraries(kDefaultMaxAlloc); }

  // Parses `path`; on failure the reason is in reason_.
  bool Parse(const std::string& path, const ParserOptions& options = {}) {
    reason_.clear();
    return MediaParser(options).Parse(path, &media_, &reason_);
  }
  const __tag_QUVA_MEDIA_INFO& MustParse(const std::string& path) {
    EXPECT_TRUE(Parse(path)) << path << ": " << reason_;
    return media_.record;
  }

  ParsedMedia media_;
  std::string reason_;
};

// ffprobe's integer fields arrive as numbers or as decimal texts.
int64_t Number(const Json::Value& value) {
  if (value.isIntegral()) return value.asInt64();
  return value.isString() ? strtoll(value.asCString(), nullptr, 10) : 0;
}

// "25/1" as its terms.
std::pair<int64_t, int64_t> Ratio(const Json::Value& value, char separator) {
  std::string text = value.asString();
  size_t at = text.find(separator);
  if (at == std::string::npos) return {0, 0};
  return {strtoll(text.c_str(), nullptr, 10),
          strtoll(text.c_str() + at + 1, nullptr, 10)};
}

// The first stream of a kind in ffprobe's answer that is not a cover.
Json::Value ProbeStream(const Json::Value& probe, const char* kind) {
  for (const Json::Value& stream : probe["streams"]) {
    if (stream["codec_type"].asString() == kind &&
        Number(stream["disposition"]["attached_pic"]) == 0) {
      return stream;
    }
  }
  return Json::Value();
}

// ffprobe's profile names of the video fixtures, as numbers.
int64_t VideoProfile(const std::string& codec, const std::string& name) {
  if (codec == "hevc") return name == "Main" ? 1 : -1;
  if (name == "High") return 100;
  if (name == "Main") return 77;
  return name == "Constrained Baseline" ? 578 : -1;
}

// The cheap first look at the file's head: a still image or not.
bool HeadLooksLikePhoto(const std::string& path) {
  std::string head = ReadFile(path).substr(0, 4096);
  return LooksLikePhoto(reinterpret_cast<const uint8_t*>(head.data()),
                        static_cast<int64_t>(head.size()));
}

// blkid's UUID of the device behind `path`'s st_dev ("" where it cannot be
// read, as in some containers, or there is none, as for a tmpfs).
std::string BlkidUuid(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "?";
  std::string uuid =
      CommandOutput("d=$(sed -n 's/^DEVNAME=//p' /sys/dev/block/" +
                    std::to_string(major(st.st_dev)) + ":" +
                    std::to_string(minor(st.st_dev)) +
                    "/uevent 2>/dev/null) && [ -n \"$d\" ] && "
                    "blkid -p -s UUID -o value \"/dev/$d\" 2>/dev/null");
  if (!uuid.empty()) uuid.pop_back();
  return uuid;
}

// Fields against ffprobe, EXIF against exiftool, the file's against stat;
// only still images look like photos (exiv2 also reads QuickTime and more).
class OracleTest : public MediaParserTest,
                   public ::testing::WithParamInterface<const char*> {};

TEST_P(OracleTest, TechnicalFieldsAndTagsAgreeWithFfprobe) {
  HostCodePage host("UTF-8");
  const char* name = GetParam();
  std::string path = Fixture(name);
  const __tag_QUVA_MEDIA_INFO& r = MustParse(path);
  Json::Value probe = CommandJson(
      "ffprobe -v error -show_format -show_streams -of json " + Quoted(path));
  ASSERT_TRUE(probe.isObject());
  const Json::Value& format = probe["format"];
  EXPECT_EQ(r.szContainerType,
            ContainerTypeName(format["format_name"].asString()));
  EXPECT_EQ(r.fileSize, static_cast<uint64_t>(Number(format["size"])));
  EXPECT_EQ(r.szPath, path);
  EXPECT_STREQ(r.szName, name);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  char date[32];
  strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S",
           localtime(&status.st_mtime));
  EXPECT_STREQ(r.szDate, date);
  EXPECT_STREQ(r.szMDate, date);
  EXPECT_EQ(r.szFsUUID, BlkidUuid(path));
  int covers = 0;
  for (const Json::Value& stream : probe["streams"]) {
    covers += Number(stream["disposition"]["attached_pic"]) != 0;
  }
  Json::Value audio = ProbeStream(probe, "audio");
  Json::Value video = ProbeStream(probe, "video");
  const bool photo = strncmp(name, "photo", 5) == 0;
  EXPECT_EQ(HeadLooksLikePhoto(path), photo);
  EXPECT_EQ(media_.kind == MediaKind::kPhoto, photo);
  if (photo || !video.isNull()) {
    EXPECT_EQ(r.resolutionX, Number(video["width"]));
    EXPECT_EQ(r.resolutionY, Number(video["height"]));
  }
  if (photo) {  // the camera's fields against exiftool; only videos turn
    Json::Value exif = CommandJson("exiftool -j " + Quoted(path))[0];
    EXPECT_EQ(r.szMake, exif["Make"].asString());
    EXPECT_EQ(r.szModel, exif["Model"].asString());
    EXPECT_EQ(r.szExposure, exif["ExposureTime"].asString());
    EXPECT_DOUBLE_EQ(atof(r.szAperture), exif["FNumber"].asDouble());
    EXPECT_EQ(r.iso, exif["ISO"].asInt());
    std::string taken = exif["DateTimeOriginal"].asString();
    if (!taken.empty()) taken[4] = taken[7] = '-';
    EXPECT_EQ(r.szTakenTime, taken);
    EXPECT_EQ(media_.orientation,
              exif["Orientation"] == "Rotate 90 CW" ? 6 : 0);
    EXPECT_EQ(media_.video.rotation, 0);
    return;
  }
  EXPECT_NEAR(r.duration, atof(format["duration"].asCString()), 1e-3);
  EXPECT_EQ(r.frame_bitrate, Number(format["bit_rate"]));
  EXPECT_EQ(r.coverCount, covers);
  EXPECT_EQ(media_.kind,
            video.isNull() ? MediaKind::kMusic : MediaKind::kVideo);
  if (!audio.isNull()) {
    EXPECT_EQ(r.frequency, Number(audio["sample_rate"]));
    EXPECT_EQ(r.channel, Number(audio["channels"]));
    int64_t rate = Number(audio["bit_rate"]);
    if (rate == 0 && video.isNull()) rate = Number(format["bit_rate"]);
    EXPECT_EQ(r.audio_bitrate, rate);
    std::string codec = audio["codec_name"].asString();
    if (codec == "aac") {  // the HE-AAC fixture signals SBR but holds none
      codec = audio["profile"].asString() == "HE-AAC" ||
                      std::string(name) == "song_he.m4a"
                  ? "aac_he"
                  : "aac_lc";
    }
    EXPECT_EQ(r.szAudioCodec, codec);
  }
  if (!video.isNull()) {
    EXPECT_EQ(r.szVideoCodec, video["codec_name"].asString());
    EXPECT_EQ(r.videoProfile, VideoProfile(video["codec_name"].asString(),
                                           video["profile"].asString()));
    EXPECT_EQ(r.videoLevel, Number(video["level"]));
    EXPECT_EQ(r.video_bitrate, Number(video["bit_rate"]));
    auto [num, den] = Ratio(video["avg_frame_rate"], '/');
    EXPECT_EQ(r.frame_rate_num, num);
    EXPECT_EQ(r.frame_rate_den, den);
    int rotation = 0;
    for (const Json::Value& side : video["side_data_list"]) {
      if (side.isMember("rotation")) {
        rotation = ((-side["rotation"].asInt()) % 360 + 360) % 360;
      }
    }
    EXPECT_EQ(media_.video.rotation, rotation);
    auto [sar_w, sar_h] = Ratio(video["sample_aspect_ratio"], ':');
    if (sar_w <= 0 || sar_h <= 0) sar_w = sar_h = 1;
    EXPECT_EQ(media_.video.parWidth, sar_w);
    EXPECT_EQ(media_.video.parHeight, sar_h);
  }
  // Tags: the container's, or (Ogg) the audio stream's.
  Json::Value tags = format["tags"];
  if (tags.isNull()) tags = audio["tags"];
  auto tag = [&tags](const char* key) {
    for (const std::string& member : tags.getMemberNames()) {
      if (strcasecmp(member.c_str(), key) == 0) return tags[member].asString();
    }
    return std::string();
  };
  EXPECT_EQ(r.szTitle, tag("title"));
  EXPECT_EQ(r.szArtist, tag("artist"));
  EXPECT_EQ(r.szAlbum, tag("album"));
  EXPECT_EQ(r.szGenre, tag("genre"));
  EXPECT_EQ(r.szComposer, tag("composer"));
  EXPECT_EQ(r.szComment, tag("comment"));
  EXPECT_EQ(r.szAlbumArtist,
            tag("album_artist") + tag("albumartist") + tag("album artist"));
  EXPECT_EQ(r.track, atoi(tag("track").c_str()));
  EXPECT_EQ(r.disc, atoi(tag("disc").c_str()));
  EXPECT_EQ(r.year, atoi(tag("date").c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, OracleTest,
    ::testing::Values("song_id3v24.mp3", "song_id3v23_utf16.mp3", "song.flac",
                      "song.ogg", "song_lc.m4a", "song_he.m4a", "song.wav",
                      "song.aiff", "song.wma", "song.wv", "song.tta",
                      "song.opus", "song.oga", "video_rot90.mp4", "video.mkv",
                      "video_baseline.mp4", "video_hevc.mp4", "photo.png",
                      "photo.gif", "photo.tif", "photo.bmp", "photo.webp",
                      "photo_exif.jpg"));

// A file system without a superblock (a tmpfs) has no UUID.
TEST_F(MediaParserTest, FileSystemWithoutSuperblockHasNoUuid) {
  if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  char dir[] = "/dev/shm/quvaidx-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string copy = std::string(dir) + "/song.ogg";
  WriteFile(copy, ReadFile(Fixture("song.ogg")));
  bool parsed = Parse(copy);
  unlink(copy.c_str());
  rmdir(dir);
  ASSERT_TRUE(parsed) << reason_;
  EXPECT_STREQ(media_.record.szFsUUID, "");
}

// ID3v1 and Latin-1 ID3v2 texts are decoded in the host's code page; where
// they cannot be, the title is the file's name, the album its folder's.
TEST_F(MediaParserTest, LegacyTagsAreReadInTheHostCodePage) {
  std::string folder = Fixture("");
  folder = folder.substr(0, folder.size() - 1);
  folder = folder.substr(folder.rfind('/') + 1);
  const struct {
    const char *file, *code_page, *title, *artist, *album, *comment, *genre;
    int year, track;
  } cases[] = {
      {"song_id3v1_cp1251.mp3", "windows-1251", "Привет", "Кино",
       "Группа крови", "Комментарий", "Rock", 1999, 7},
      {"song_id3v23_cp1251.mp3", "windows-1251", "Привет", "Кино",
       "Группа крови", "Комментарий", "", 2001, 5},
      {"song_gbk.mp3", "windows-936", "你好", "王菲", "天空", "评论", "Rock",
       2001, 5},
      // ID3v1 cuts the comment to 28 bytes; the ID3v2 frame wins anyway.
      {"song_id3v23_utf16.mp3", "windows-1251", "Привет, мир", "Zoë",
       "The Album", "A comment", "Rock", 2021, 3},
      {"song_id3v1_cp1251.mp3", "UTF-8", "song_id3v1_cp1251", "",
       folder.c_str(), "", "Rock", 1999, 7},  // ID3v1 genre 17 by its name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " in " + c.code_page);
    HostCodePage host(c.code_page);
    const __tag_QUVA_MEDIA_INFO& r = MustParse(Fixture(c.file));
    EXPECT_STREQ(r.szTitle, c.title);
    EXPECT_STREQ(r.szArtist, c.artist);
    EXPECT_STREQ(r.szAlbum, c.album);
    EXPECT_STREQ(r.szComment, c.comment);
    EXPECT_STREQ(r.szGenre, c.genre);
    EXPECT_EQ(r.year, c.year);
    EXPECT_EQ(r.track, c.track);
  }
}

// An ID3v2.3 frame `id` holding `body`, with the format flags `flags`.
std::string Id3v2Frame(const char* id, const std::string& body,
                       char flags = 0) {
  std::string frame = id;
  for (int shift : {24, 16, 8, 0})
    frame += static_cast<char>(body.size() >> shift);
  return frame + '\0' + flags + body;
}

// An ID3v2.3 tag of `frames`.
std::string Id3v2Tag(const std::string& frames) {
  std::string tag = "ID3\x03" + std::string(2, '\0');
  for (int shift : {21, 14, 7, 0})
    tag += static_cast<char>((frames.size() >> shift) & 0x7F);
  return tag + frames;
}

// `n` as 4 bytes, least significant first.
std::string Le32(size_t n) {
  std::string out;
  for (int shift : {0, 8, 16, 24}) out += static_cast<char>(n >> shift);
  return out;
}

// The audio of a fixture whose only tag is an ID3v2 tag, without the tag.
std::string UntaggedAudio(const char* fixture) {
  const std::string tagged = ReadFile(Fixture(fixture));
  size_t id3_size = 0;
  for (int i = 6; i < 10; ++i)
    id3_size = id3_size << 7 | (static_cast<unsigned char>(tagged[i]) & 0x7F);
  return tagged.substr(10 + id3_size);
}

// Frames of an undeclared encoding give clean text or none; the comment
// without a description counts, genres by name, the disc's leading number.
TEST_F(MediaParserTest, Id3v2FramesAreReadSafely) {
  HostCodePage host("UTF-8");
  TempDir dir;
  auto latin1 = [](const char* text) { return std::string(1, '\0') + text; };
  const std::string frames =
      Id3v2Frame("COMM", std::string("\0engiTunNORM\0 0001", 18)) +
      Id3v2Frame("TPE1", latin1("Kino")) + Id3v2Frame("TCON", latin1("(17)")) +
      Id3v2Frame("TPOS", latin1("2/3"));
  const std::string notes = Id3v2Frame("COMM", std::string("\0eng\0Notes", 10));
  const std::tuple<char, std::string, const char*> cases[] = {
      {'\x04', notes, "Notes"},
      {'\x65', notes, "Notes"},
      {'\xFF', "", " 0001"}};  // only a described comment: that one
  for (const auto& [encoding, comment, expected] : cases) {
    const std::string tag = Id3v2Tag(
        Id3v2Frame("TIT2", encoding + std::string("AB\0CD\xFF\xFE", 7)) +
        frames + comment);
    WriteFile(dir.File("odd.mp3"),
              tag + ReadFile(Fixture("song_id3v1_cp1251.mp3")));
    ASSERT_TRUE(Parse(dir.File("odd.mp3"))) << reason_;
    EXPECT_TRUE(IsValidUTF8(media_.record.szTitle));
    EXPECT_STREQ(media_.record.szArtist, "Kino");
    EXPECT_STREQ(media_.record.szComment, expected);
    EXPECT_STREQ(media_.record.szGenre, "Rock");
    EXPECT_EQ(media_.record.disc, 2);
    EXPECT_EQ(media_.record.year, 1999);  // from the ID3v1 tag
  }
}

// An MP3 whose only tag is APEv2 (as some taggers write it) is read from
// that tag.
TEST_F(MediaParserTest, AnApeTagOfAnMp3IsRead) {
  HostCodePage host("UTF-8");
  TempDir dir;
  const std::string audio = UntaggedAudio("song_id3v23_cp1251.mp3");
  std::string items;
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"Title", "Ape Song"},
        {"Artist", "Ape Band"},
        {"Genre", "Jazz"}}) {
    items += Le32(value.size()) + Le32(0) + key + '\0' + value;
  }
  const std::string footer = "APETAGEX" + Le32(2000) + Le32(items.size() + 32) +
                             Le32(3) + Le32(0) + std::string(8, '\0');
  WriteFile(dir.File("ape.mp3"), audio + items + footer);
  ASSERT_TRUE(Parse(dir.File("ape.mp3"))) << reason_;
  EXPECT_STREQ(media_.record.szTitle, "Ape Song");
  EXPECT_STREQ(media_.record.szArtist, "Ape Band");
  EXPECT_STREQ(media_.record.szGenre, "Jazz");
}

// The content, not the name, decides the type and the tag reader.
TEST_F(MediaParserTest, ContentNotNameDecidesTheType) {
  TempDir dir;
  // fixture, copied to, kind, container, title
  const std::tuple<const char*, const char*, MediaKind, const char*,
                   const char*>
      cases[] = {
          {"song_id3v24.mp3", "song.mp4", MediaKind::kMusic, "mp3",
           "Überschrift ✓"},
          {"song.spx", "song.flac", MediaKind::kMusic, "ogg", "Song Title"},
          {"video.mkv", "clip.mp3", MediaKind::kVideo, "matroska,webm",
           "Matroska Clip"},
          {"photo_exif.jpg", "photo.mp4", MediaKind::kPhoto, "image2", ""}};
  for (const auto& [fixture, name, kind, container, title] : cases) {
    SCOPED_TRACE(name);
    WriteFile(dir.File(name), ReadFile(Fixture(fixture)));
    ASSERT_TRUE(Parse(dir.File(name))) << reason_;
    EXPECT_EQ(media_.kind, kind);
    EXPECT_STREQ(media_.record.szContainerType, container);
    EXPECT_STREQ(media_.record.szTitle, title);
  }
  EXPECT_STREQ(media_.record.szMake, "Canon");
}

// Non-media (or a file its mode forbids) is refused with a reason, never a
// zeroed record; a file cut after its header tells what the header tells.
TEST_F(MediaParserTest, NonMediaIsRefusedWithAReason) {
  TempDir dir;
  FdLeakCheck fds;
  const std::string mp4 = ReadFile(Fixture("video_rot90.mp4"));
  const size_t mdat = mp4.find("mdat") - 4;  // the fixture's moov is before
  const std::tuple<const char*, std::string, const char*> files[] = {
      {"fake.png", "hello", "not a media file"},
      {"zeros.mp3", std::string(1 << 20, '\0'), "not a media file"},
      {"empty.jpg", "", "empty file"},
      {"cut.mp4", mp4.substr(0, 200), "no audio or video stream"},
      {"nomoov.mp4", mp4.substr(0, 40) + mp4.substr(mdat),
       "damaged media file (mov,mp4,m4a,3gp,3g2,mj2: "},
      {"cut.jpg", ReadFile(Fixture("photo_exif.jpg")).substr(0, 40),
       "damaged image ("},
      {"nosize.png",  // a header of zero width and height
       ReadFile(Fixture("photo.png")).replace(16, 8, 8, '\0'),
       "damaged image (no pixel size)"}};
  std::vector<std::pair<std::string, const char*>> cases = {
      {dir.File("fifo.mp3"), "not a regular file"},
      {dir.File("album.png"), "not a regular file"},
      {dir.File("zero.mp3"), "not a regular file"},
      {dir.File("none.mp3"), "No such file or directory"},
      {"relative/song.mp3", "path is not absolute"},
      {std::string("/tmp/a\0b.mp3", 12), "path holds a zero byte"},
      {"/" + std::string(5000, 'a'), "path too long"}};
  for (const auto& [name, bytes, reason] : files) {
    WriteFile(dir.File(name), bytes);
    cases.emplace_back(dir.File(name), reason);
  }
  ASSERT_EQ(mkfifo(dir.File("fifo.mp3").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.File("album.png").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/zero", dir.File("zero.mp3").c_str()), 0);
  for (const auto& [path, reason] : cases) {
    EXPECT_FALSE(Parse(path)) << path;
    EXPECT_EQ(reason_.rfind(reason, 0), 0u) << path << ": " << reason_;
  }
  EXPECT_TRUE(fds.NoLeak());
  // Mode 0 keeps even the owner out: a daemon that is not root cannot read.
  const std::string secret = dir.File("secret.mp3");
  WriteFile(secret, ReadFile(Fixture("song_id3v24.mp3")));
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  EXPECT_EQ(quvaidx::test::RunUnprivileged([&] {
              return Parse(secret) || reason_ != "Permission denied";
            }),
            0);
  HostCodePage host("UTF-8");
  for (const char* name : {"video_rot90.mp4", "song.flac", "song_id3v24.mp3"}) {
    std::string whole = ReadFile(Fixture(name));
    WriteFile(dir.File(name), whole.substr(0, whole.size() / 2));
    ASSERT_TRUE(Parse(dir.File(name))) << name << ": " << reason_;
    EXPECT_GT(media_.record.duration, 0.5f) << name;
    EXPECT_STRNE(media_.record.szTitle, "") << name;
  }
}

// A photo without a pixel size (no frame header) is still a photo when any
// one camera field can be read; with none, a damaged image.
TEST_F(MediaParserTest, PicturesWithoutASizeInTheirHeader) {
  TempDir dir;
  const std::string jpeg = dir.File("p.jpg");
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"-Make=Leica", "szMake", "\"Leica\""},
      {"-Model=M6", "szModel", "\"M6\""},
      {"-ExposureTime=1/60", "szExposure", "\"1/60\""},
      {"-FNumber=2", "szAperture", "\"2.0\""},
      {"-ISO=100", "iso", "100"},
      {"-DateTimeOriginal=2020:01:02 03:04:05", "szTakenTime",
       "\"2020-01-02 03:04:05\""},
      {"-Artist=nobody", "", ""}};
  for (const auto& [tag, field, value] : cases) {
    SCOPED_TRACE(tag);
    WriteFile(jpeg, ReadFile(Fixture("photo_exif.jpg")));
    CommandOutput("exiftool -q -all= -overwrite_original " + Quoted(tag) + " " +
                  Quoted(jpeg));
    std::string bytes = ReadFile(jpeg);
    size_t sof = bytes.find("\xFF\xC0");  // the frame header, with the size
    ASSERT_NE(sof, std::string::npos);
    bytes.erase(sof, 2 + (static_cast<uint8_t>(bytes[sof + 2]) << 8 |
                          static_cast<uint8_t>(bytes[sof + 3])));
    WriteFile(jpeg, bytes);
    if (field[0] == '\0') {
      EXPECT_FALSE(Parse(jpeg));
      EXPECT_EQ(reason_, "damaged image (no pixel size)");
      continue;
    }
    ASSERT_TRUE(Parse(jpeg)) << reason_;
    EXPECT_EQ(media_.kind, MediaKind::kPhoto);
    Json::Value json;
    MediaInfoObject2Json(media_.record, json);
    EXPECT_EQ(Json::FastWriter().write(json[field]), std::string(value) + "\n");
    EXPECT_EQ(media_.record.resolutionX + media_.record.resolutionY, 0);
  }
  // A video header without a picture size is not trusted: the picture is
  // decoded for it.
  const std::string video = ReadFile(Fixture("video_rot90.mp4"));
  // The sample entry of the picture stream: its width, then its height.
  const size_t entry = video.find("avc1", video.find("stsd"));
  ASSERT_NE(entry, std::string::npos);
  for (size_t at : {entry + 28, entry + 30}) {
    std::string patched = video;
    patched[at] = patched[at + 1] = '\0';
    WriteFile(dir.File("zero.mp4"), patched);
    ASSERT_TRUE(Parse(dir.File("zero.mp4"))) << reason_;
    EXPECT_EQ(media_.record.resolutionX, 320) << at - entry;
    EXPECT_EQ(media_.record.resolutionY, 240) << at - entry;
  }
}

// Megabytes that parsing `path` adds to the resident size at its peak, in
// a child process (at most 200; -1 when the child did not finish).
int PeakGrowthMb(const std::string& path) {
  return quvaidx::test::RunInChildProcess([&] {
    const long before = StatusKib("self", "VmRSS");
    ParsedMedia media;
    std::string reason;
    MediaParser(ParserOptions()).Parse(path, &media, &reason);
    return static_cast<int>(
        std::min(200L, (StatusKib("self", "VmHWM") - before) >> 10));
  });
}

// A file of 200 kB may state a picture of 8192x8192, whose frames would
// cost the analysis some 170 MB; two at once would exceed the daemon's
// memory. Such a picture is described from its headers, undecoded, also
// by a decoder that clears the size of a picture it refuses (MJPEG).
TEST_F(MediaParserTest, AStatedPictureSizeCostsNoHugeDecode) {
  TempDir dir;
  const std::string huge = dir.File("huge.avi");
  const std::tuple<std::string, const char*, const char*, int, int> cases[] = {
      {huge, "libx264 -preset ultrafast", "h264", 8192, 8192},
      {dir.File("mjpeg.avi"), "mjpeg", "mjpeg", 5000, 4000}};
  for (const auto& [file, encoder, codec, width, height] : cases) {
    SCOPED_TRACE(codec);
    CommandOutput("ffmpeg -nostdin -loglevel error -f lavfi -i color=s=" +
                  std::to_string(width) + "x" + std::to_string(height) +
                  ":r=25 -frames:v 1 -c:v " + encoder + " " + Quoted(file));
    const __tag_QUVA_MEDIA_INFO& record = MustParse(file);
    EXPECT_EQ(record.resolutionX, width);
    EXPECT_EQ(record.resolutionY, height);
    EXPECT_STREQ(record.szVideoCodec, codec);
  }
  if (!quvaidx::test::kMemoryMeasured) return;
  const int grown = PeakGrowthMb(huge);
  EXPECT_GE(grown, 0);
  EXPECT_LT(grown, 100);
}

// PNG's chunk `type` holding `data`.
std::string PngChunk(const char* type, const std::string& data) {
  const std::string body = type + data;
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : body) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = crc >> 1 ^ (0xEDB88320 & -(crc & 1));
  }
  std::string chunk;
  for (int shift : {24, 16, 8, 0})
    chunk += static_cast<char>(data.size() >> shift);
  chunk += body;
  for (int shift : {24, 16, 8, 0}) chunk += static_cast<char>(~crc >> shift);
  return chunk;
}

// What TagLib and exiv2 build from a file can be many times its size. Of
// ID3v2 tags TagLib builds only the frames the record reads, and inflates
// only a few kilobytes of compressed frames; it is not asked about texts of
// megabytes; exiv2 past its heap budget has failed on the photo, which
// libavformat then sizes. Without these, the compressed frame below costs
// TagLib over a gigabyte, the XMP exiv2 some 140 MB.
TEST_F(MediaParserTest, WhatTheLibrariesBuildFromAFileIsBounded) {
  TempDir dir;
  // A comment frame of 130 kB that inflates to 128 MiB of zeros: gzip's
  // deflate stream, without its header and trailer, under zlib's header.
  const std::string zeros =
      CommandOutput("head -c 134217728 /dev/zero | gzip -1");
  ASSERT_GT(zeros.size(), 18u);
  const std::string inflating =
      std::string("\x78\x01") + zeros.substr(10, zeros.size() - 18);
  const std::string tag = Id3v2Tag(
      Id3v2Frame("TIT2", std::string(1, '\0') + "Bomb") +
      Id3v2Frame("COMM", "\x08" + std::string(3, '\0') + inflating, '\x80'));
  const std::string bomb = dir.File("bomb.mp3");
  WriteFile(bomb, tag + UntaggedAudio("song_id3v24.mp3"));
  // WAV files whose ID3 chunk, which TagLib reads with its own frame
  // factory, follows `chunks`.
  const std::string wave = ReadFile(Fixture("song.wav"));
  auto wav = [&](const char* name, const std::string& chunks,
                 const std::string& id3) {
    std::string riff = wave + chunks + "id3 " + Le32(id3.size()) + id3 +
                       std::string(id3.size() & 1, '\0');
    riff.replace(4, 4, Le32(riff.size() - 8));
    WriteFile(dir.File(name), riff);
    return dir.File(name);
  };
  const std::string wav_bomb = wav("bomb.wav", "", tag);
  std::string empty_chunks;
  for (int i = 0; i < 1000; ++i) empty_chunks += "junk" + Le32(0);
  const std::string title = Id3v2Frame("TIT2", std::string(1, '\0') + "Bomb");
  const std::string big(2 << 20, 'x');
  // TagLib is asked only where the walk finds the chunk cheap: a picture of
  // 2 MB is, a text of 2 MB that libavformat does not read (terms of use)
  // is not, nor is a chunk past the first 1000.
  const std::tuple<std::string, const char*> wavs[] = {
      {wav_bomb, "Wave Title"},
      {wav("many.wav", empty_chunks, Id3v2Tag(title)), "Wave Title"},
      {wav("user.wav", "", Id3v2Tag(title + Id3v2Frame("USER", "\0eng" + big))),
       "Wave Title"},
      {wav("apic.wav", "",
           Id3v2Tag(title +
                    Id3v2Frame("APIC",
                               std::string("\0image/png\0\x03\0", 14) + big))),
       "Bomb"}};
  // A PNG whose XMP packet of 10 MB lists 500,000 keywords.
  std::string xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3."
      "org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
      "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:subject><rdf:Bag>";
  for (int i = 0; i < 500000; ++i)
    xmp += "<rdf:li>k" + std::to_string(i) + "</rdf:li>";
  xmp += "</rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>";
  const std::string png = ReadFile(Fixture("photo.png"));
  const std::string bloated = dir.File("bloated.png");
  WriteFile(bloated, png.substr(0, 33) +
                         PngChunk("iTXt", std::string("XML:com.adobe.xmp\0\0"
                                                      "\0\0\0",
                                                      22) +
                                              xmp) +
                         png.substr(33));

  EXPECT_STREQ(MustParse(bomb).szTitle, "Bomb");
  // Not asked of TagLib, a WAV has libavformat's tags: the INFO chunk's
  // title first.
  for (const auto& [file, expected] : wavs)
    EXPECT_STREQ(MustParse(file).szTitle, expected) << file;
  // TagLib reads that song's tags, and no tags whose texts pass 1 MiB.
  PeerFile file;
  std::string reason;
  ASSERT_TRUE(OpenFileChecked(bomb, &file, &reason)) << reason;
  for (const int64_t text : {int64_t{100}, kMaxTagText + 1}) {
    BoundedReader reader(file.fd(), file.status().st_size, ReadLimits());
    ContainerFacts container;
    container.format = "mp3";
    container.tags = {{"title", "Bomb"},
                      {"lyrics", std::string(static_cast<size_t>(text), 'x')}};
    MusicTags tags;
    EXPECT_EQ(ReadMusicTags(&reader, container, &tags), text < kMaxTagText);
  }
  const __tag_QUVA_MEDIA_INFO& photo = MustParse(bloated);
  EXPECT_EQ(photo.resolutionX, 200);
  EXPECT_EQ(photo.resolutionY, 100);
  if (!quvaidx::test::kMemoryMeasured) return;
  for (const std::string& file : {bomb, wav_bomb, bloated}) {
    const int grown = PeakGrowthMb(file);
    EXPECT_GE(grown, 0) << file;
    EXPECT_LT(grown, 100) << file;
  }
}

// TagLib reads an ASF record list for as many records as its count says,
// past the object and the file: a header claiming 65,535 records at the
// file's end cost it 40 MB. Such a file keeps libavformat's tags; the
// fixture's own header, as ffmpeg lays it out, is still read by TagLib.
TEST_F(MediaParserTest, AsfRecordsPastTheirObjectAreNotBuilt) {
  TempDir dir;
  const std::string song = ReadFile(Fixture("song.wma"));
  ASSERT_GT(song.size(), 30u);
  // The header with one more object, an extended content description of
  // 26 bytes claiming 65,535 records; the file ends after the header, so
  // every record lies past the end.
  const std::string header_size = song.substr(16, 8);
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i)
    size = size << 8 | static_cast<unsigned char>(header_size[i]);
  ASSERT_LE(size, song.size());
  std::string hostile = song.substr(0, size);
  hostile += std::string(
                 "\x40\xA4\xD0\xD2\x07\xE3\xD2\x11\x97\xF0\x00\xA0"
                 "\xC9\x5E\xA8\x50",
                 16) +
             Le32(26) + Le32(0) + "\xFF\xFF";
  hostile.replace(16, 4, Le32(size + 26));
  hostile.replace(24, 4, Le32(static_cast<unsigned char>(song[24]) + 1));
  WriteFile(dir.File("hostile.wma"), hostile);
  for (const auto& [file, read] :
       {std::pair<std::string, bool>{Fixture("song.wma"), true},
        {dir.File("hostile.wma"), false}}) {
    PeerFile peer;
    std::string reason;
    ASSERT_TRUE(OpenFileChecked(file, &peer, &reason)) << reason;
    BoundedReader reader(peer.fd(), peer.status().st_size, ReadLimits());
    ContainerFacts container;
    container.format = "asf";
    MusicTags tags;
    HeapBudget heap(8 << 20);
    EXPECT_EQ(ReadMusicTags(&reader, container, &tags), read) << file;
    EXPECT_FALSE(heap.exceeded()) << file;
  }
}

// TIFF and raw photos are copied whole for exiv2. Threads parsing several
// at once hold no more than kMaxPhotoBytes of copies together, and every
// copy is given back, also when exiv2 gives up on a damaged file.
TEST_F(MediaParserTest, PhotoCopiesOfAllThreadsStayWithinOneBudget) {
  TempDir dir;
  const std::string big = dir.File("big.tif");
  WriteFile(big, ReadFile(Fixture("photo.tif")));
  ASSERT_EQ(truncate(big.c_str(), kMaxPhotoBytes / 8 * 5), 0);
  const std::string damaged = dir.File("damaged.tif");
  WriteFile(damaged, std::string("II*\0\xf0\xff\xff\x7f", 8) +
                         std::string(4096, '\xff'));
  std::atomic<bool> parsing{true};
  std::atomic<int64_t> most{0};
  std::thread watcher([&] {
    while (parsing) most = std::max<int64_t>(most, PhotoCopyBytesInUse());
  });
  std::atomic<int> parsed{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 4; ++round) {
        ParsedMedia media;
        std::string reason;
        parsed += MediaParser(ParserOptions()).Parse(big, &media, &reason);
        refused +=
            !MediaParser(ParserOptions()).Parse(damaged, &media, &reason);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  parsing = false;
  watcher.join();
  EXPECT_EQ(parsed, 12);
  EXPECT_EQ(refused, 12);
  EXPECT_GT(most, 0);
  EXPECT_LE(most, kMaxPhotoBytes);
  EXPECT_EQ(PhotoCopyBytesInUse(), 0);
}

// The time and read limits end the reading with a reason; sparse files of
// 4 GiB and more are read within them (a song and zeros, or zeros alone).
TEST_F(MediaParserTest, LimitsBoundTheReadingOfFilesOfAnySize) {
  ParserOptions options;
  options.read.time_ms = 0;
  EXPECT_FALSE(Parse(Fixture("video.mkv"), options));
  EXPECT_EQ(reason_, "gave up after 0 ms (time limit)");
  options = ParserOptions();
  options.read.bytes = 8 << 10;
  EXPECT_FALSE(Parse(Fixture("song.wav"), options));
  EXPECT_EQ(reason_, "gave up after reading 0 MiB (read limit)");
  options.read.bytes = 1 << 20;
  EXPECT_TRUE(Parse(Fixture("song.wav"), options)) << reason_;
  TempDir dir;
  std::string song = dir.File("long.mp3");
  WriteFile(song, ReadFile(Fixture("song_id3v1_cp1251.mp3")));
  ASSERT_EQ(truncate(song.c_str(), (off_t{5} << 30) + 7), 0);
  std::string zeros = dir.File("zeros.mp4");
  WriteFile(zeros, "");
  ASSERT_EQ(truncate(zeros.c_str(), off_t{4} << 30), 0);
  HostCodePage host("windows-1251");
  ParserOptions patient;  // a slow machine gets the time the read limit takes
  patient.read.time_ms = 120 * 1000;
  ASSERT_TRUE(Parse(song, patient)) << reason_;
  EXPECT_EQ(media_.record.fileSize, (uint64_t{5} << 30) + 7);
  EXPECT_EQ(media_.kind, MediaKind::kMusic);
  EXPECT_FALSE(Parse(zeros, patient));
  EXPECT_EQ(reason_, "not a media file");
}

// A file rewritten, cut and grown by another process while it is read gets
// an answer every time, and the parser lives on.
TEST_F(MediaParserTest, FileChangingWhileReadIsAnswered) {
  TempDir dir;
  std::string path = dir.File("moving.mp4");
  std::string video = ReadFile(Fixture("video_rot90.mp4"));
  WriteFile(path, video);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    int fd = open(path.c_str(), O_WRONLY);
    for (size_t i = 0; !done && i < 100000; ++i) {
      off_t size = static_cast<off_t>((i * 7919) % (video.size() + 4096));
      if (ftruncate(fd, size) != 0) break;
      if (i % 3 == 0) (void)!pwrite(fd, video.data(), video.size() / 2, 0);
    }
    close(fd);
  });
  int answered = 0;
  for (int i = 0; i < 40; ++i) answered += Parse(path) || !reason_.empty();
  done = true;
  writer.join();
  EXPECT_EQ(answered, 40);
  WriteFile(path, video);
  EXPECT_TRUE(Parse(path)) << reason_;
}

}  // namespace
}  // namespace mediaparserd::test
