#include "music_tags.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include <string>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2synchdata.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

namespace mediaparserd {
namespace {

using Encoding = TagText::Encoding;

// TagLib's view of the file: read-only, through the reader.
class ReaderStream : public TagLib::IOStream {
 public:
  explicit ReaderStream(BoundedReader* reader) : reader_(reader) {}

  TagLib::FileName name() const override { return ""; }

  TagLib::ByteVector readBlock(unsigned long length) override {
    int64_t left = reader_->size() - position_;
    int64_t count = static_cast<int64_t>(length) < left
                        ? static_cast<int64_t>(length)
                        : left;
    if (count <= 0 || count > kMaxTagRead) return TagLib::ByteVector();
    TagLib::ByteVector block(static_cast<unsigned>(count), '\0');
    int64_t n = reader_->ReadAt(position_, block.data(), count);
    if (n <= 0) return TagLib::ByteVector();
    block.resize(static_cast<unsigned>(n));
    position_ += n;
    return block;
  }

  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long,
              unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }

  void seek(long offset, Position from) override {
    long base = from == Beginning ? 0
                : from == Current ? position_
                                  : static_cast<long>(reader_->size());
    if (offset < 0 && base + offset < 0) {
      position_ = 0;
    } else if (offset > 0 && base > LONG_MAX - offset) {
      position_ = LONG_MAX;
    } else {
      position_ = base + offset;
    }
  }

  long tell() const override { return position_; }
  long length() override { return static_cast<long>(reader_->size()); }
  void truncate(long) override {}

 private:
  BoundedReader* reader_;
  long position_ = 0;
};

// RIFF INFO texts are 8-bit text in whatever code page the writer used;
// decoded as Latin-1, every byte survives, so to8Bit(false) gives them back.
class InfoBytes : public TagLib::RIFF::Info::StringHandler {
 public:
  TagLib::String parse(const TagLib::ByteVector& data) const override {
    unsigned length = 0;
    while (length < data.size() && data[length] != '\0') ++length;
    return TagLib::String(data.mid(0, length), TagLib::String::Latin1);
  }
};

// TagLib's messages about damaged files are of no use in a daemon's log.
class Silent : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

// TagLib's process-wide settings, made once.
void SetUpTagLib() {
  static InfoBytes info_bytes;
  static Silent silent;
  static const bool done = [] {
    TagLib::RIFF::Info::Tag::setStringHandler(&info_bytes);
    TagLib::setDebugListener(&silent);
    return true;
  }();
  (void)done;
}

// The encoding a frame declares, as a number: TagLib keeps the frame's
// encoding byte in its enum type unchecked, so a damaged frame holds values
// outside it, which may not be read through the enum type.
int Declared(TagLib::String::Type encoding) {
  static_assert(sizeof(encoding) == sizeof(int), "an int-sized enum");
  int number;
  memcpy(&number, &encoding, sizeof(number));
  return number;
}

// The text in the encoding its frame declares. TagLib decodes any
// declaration but Latin-1 and UTF-8 as UTF-16, damaged ones included.
TagText MakeText(const TagLib::String& text, int stored) {
  switch (stored) {
    case TagLib::String::Latin1:
      return {Encoding::kBytes, text.to8Bit(false)};
    case TagLib::String::UTF8:
      return {Encoding::kUTF8, text.to8Bit(true)};
    default: {
      TagLib::ByteVector units = text.data(TagLib::String::UTF16LE);
      return {Encoding::kUTF16, std::string(units.data(), units.size())};
    }
  }
}

int64_t LeadingNumber(const TagLib::String& text) {
  std::string bytes = text.to8Bit(true);
  int64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 9 &&
                     isdigit(static_cast<unsigned char>(bytes[i]));
       ++i) {
    value = value * 10 + (bytes[i] - '0');
  }
  return value;
}

// The first frame `id` of the tag, or null.
const TagLib::ID3v2::Frame* FirstFrame(const TagLib::ID3v2::Tag& tag,
                                       const char* id) {
  const TagLib::ID3v2::FrameListMap& map = tag.frameListMap();
  TagLib::ID3v2::FrameListMap::ConstIterator it = map.find(id);
  if (it == map.end() || it->second.isEmpty()) return nullptr;
  return it->second.front();
}

// The text of the first frame `id` with its declared encoding.
TagText FrameText(const TagLib::ID3v2::Tag& tag, const char* id) {
  const auto* frame =
      dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(
          FirstFrame(tag, id));
  if (frame == nullptr) return {};
  return MakeText(frame->toString(), Declared(frame->textEncoding()));
}

// The comment without a description if there is one (others hold player
// data such as "iTunNORM"), else the first.
TagText CommentText(const TagLib::ID3v2::Tag& tag) {
  const TagLib::ID3v2::FrameListMap& map = tag.frameListMap();
  TagLib::ID3v2::FrameListMap::ConstIterator it = map.find("COMM");
  const TagLib::ID3v2::FrameList none;
  const TagLib::ID3v2::CommentsFrame* chosen = nullptr;
  for (const TagLib::ID3v2::Frame* frame :
       it == map.end() ? none : it->second) {
    const auto* comment =
        dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
    if (comment == nullptr) continue;
    if (chosen == nullptr) chosen = comment;
    if (comment->description().isEmpty()) {
      chosen = comment;
      break;
    }
  }
  if (chosen != nullptr)
    return MakeText(chosen->text(), Declared(chosen->textEncoding()));
  // Some writers (ffmpeg among them) keep the comment in a user-defined
  // text frame described "comment".
  it = map.find("TXXX");
  if (it == map.end()) return {};
  for (const TagLib::ID3v2::Frame* frame : it->second) {
    const auto* text =
        dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
    if (text != nullptr && text->fieldList().size() >= 2 &&
        text->description().upper() == "COMMENT") {
      return MakeText(text->fieldList()[1], Declared(text->textEncoding()));
    }
  }
  return {};
}

MusicTags FromID3v2(const TagLib::ID3v2::Tag& tag) {
  MusicTags tags;
  tags.title = FrameText(tag, "TIT2");
  tags.artist = FrameText(tag, "TPE1");
  tags.album = FrameText(tag, "TALB");
  tags.album_artist = FrameText(tag, "TPE2");
  tags.composer = FrameText(tag, "TCOM");
  tags.comment = CommentText(tag);
  // Numbered genres ("(17)") read as their names, which are ASCII.
  if (const auto* genre =
          dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(
              FirstFrame(tag, "TCON"))) {
    tags.genre = MakeText(tag.genre(), Declared(genre->textEncoding()));
  }
  tags.track = tag.track();
  tags.year = tag.year();
  if (const TagLib::ID3v2::Frame* disc = FirstFrame(tag, "TPOS")) {
    tags.disc = LeadingNumber(disc->toString());
  }
  return tags;
}

// Any other tag: its texts all stored in `stored`. TagType is the tag's
// own class, whose properties() (not virtual in TagLib 1) knows its fields.
template <typename TagType>
MusicTags FromTag(const TagType& tag, TagLib::String::Type stored) {
  MusicTags tags;
  tags.title = MakeText(tag.title(), stored);
  tags.artist = MakeText(tag.artist(), stored);
  tags.album = MakeText(tag.album(), stored);
  tags.genre = MakeText(tag.genre(), stored);
  tags.comment = MakeText(tag.comment(), stored);
  tags.track = tag.track();
  tags.year = tag.year();
  TagLib::PropertyMap properties = tag.properties();
  auto first = [&properties](const char* key) {
    TagLib::PropertyMap::ConstIterator it = properties.find(key);
    return it == properties.end() || it->second.isEmpty() ? TagLib::String()
                                                          : it->second.front();
  };
  tags.album_artist = MakeText(first("ALBUMARTIST"), stored);
  tags.composer = MakeText(first("COMPOSER"), stored);
  tags.disc = LeadingNumber(first("DISCNUMBER"));
  return tags;
}

// Fills the fields of *into that are empty from `from`.
void Merge(const MusicTags& from, MusicTags* into) {
  TagText MusicTags::*texts[] = {&MusicTags::title,  &MusicTags::artist,
                                 &MusicTags::album,  &MusicTags::album_artist,
                                 &MusicTags::genre,  &MusicTags::composer,
                                 &MusicTags::comment};
  for (TagText MusicTags::*text : texts) {
    if ((into->*text).bytes.empty()) into->*text = from.*text;
  }
  int64_t MusicTags::*numbers[] = {&MusicTags::track, &MusicTags::disc,
                                   &MusicTags::year};
  for (int64_t MusicTags::*number : numbers) {
    if (into->*number <= 0) into->*number = from.*number;
  }
}

// Adds the tags of one source, if present, after those already read.
void AddID3v2(const TagLib::ID3v2::Tag* tag, MusicTags* tags, bool* found) {
  if (tag == nullptr || tag->isEmpty()) return;
  Merge(FromID3v2(*tag), tags);
  *found = true;
}

template <typename TagType>
void AddTag(const TagType* tag, TagLib::String::Type stored, MusicTags* tags,
            bool* found) {
  if (tag == nullptr || tag->isEmpty()) return;
  Merge(FromTag(*tag, stored), tags);
  *found = true;
}

// The Xiph comment of an Ogg file of class FileType.
template <typename FileType>
void AddOgg(TagLib::IOStream* stream, MusicTags* tags, bool* found) {
  FileType file(stream, false);
  AddTag(file.tag(), TagLib::String::UTF8, tags, found);
}

const std::string& AudioCodec(const ContainerFacts& container) {
  static const std::string kNone;
  for (const StreamFacts& stream : container.streams) {
    if (stream.type == StreamFacts::Type::kAudio) return stream.codec;
  }
  return kNone;
}

// The ID3v2 frames the record reads (after TagLib's renaming of older
// versions' frames).
bool RecordReads(const TagLib::ByteVector& id) {
  static const char* const kRead[] = {"TIT2", "TPE1", "TALB", "TPE2", "TCOM",
                                      "TCON", "TRCK", "TPOS", "TDRC", "TDAT",
                                      "TIME", "TRDA", "COMM", "TXXX"};
  for (const char* read : kRead) {
    if (id == read) return true;
  }
  return false;
}

// Compressed bytes of a tag's frames that TagLib may inflate: zlib makes
// at most about a kilobyte of a byte, so 4 KiB make a few megabytes.
constexpr int64_t kMaxCompressedFrames = 4 << 10;

// TagLib's ID3v2 frames, built only where the record reads them. TagLib
// builds every frame it knows, and some cost it far more than their size:
// a compressed frame is inflated whatever size it states (130 kB can make
// 128 MiB), and chapters hold frames of their own, which TagLib reads with
// its default factory. Other frames, and compressed frames past the tag's
// allowance, are kept as the bytes read (TagLib's unknown frames), their
// flags cleared so that TagLib neither inflates nor decodes them. One
// factory per tag read.
class RecordFrames : public TagLib::ID3v2::FrameFactory {
  // Frame::Header is protected within Frame; a subclass may name it.
  struct FrameNames : TagLib::ID3v2::Frame {
    using Header = TagLib::ID3v2::Frame::Header;
  };

 protected:
  bool updateFrame(FrameNames::Header* header) const override {
    if (!FrameFactory::updateFrame(header)) return false;
    // ID3v2.2 frames have no flags (nothing compressed) and no chapters.
    const unsigned version = header->version();
    if (version < 3) return true;
    bool keep = RecordReads(header->frameID());
    if (keep && header->compression()) {
      compressed_ += header->frameSize();
      keep = compressed_ <= kMaxCompressedFrames;
    }
    if (keep) return true;
    TagLib::ByteVector plain = header->frameID();
    plain.append(version == 4
                     ? TagLib::ID3v2::SynchData::fromUInt(header->frameSize())
                     : TagLib::ByteVector::fromUInt(header->frameSize()));
    plain.append(TagLib::ByteVector(2, '\0'));
    header->setData(plain, version);
    return false;
  }

 private:
  mutable int64_t compressed_ = 0;
};

// WAV and AIFF files take no frame factory in TagLib 1: TagLib builds every
// frame of their ID3v2 chunks. True when it can do so cheaply: no chapter
// frames (whose frames TagLib builds with its own factory), no more than
// kMaxCompressedFrames of compressed frames, and no more than kMaxTagText
// in frames other than pictures and binary objects, which TagLib keeps as
// read. Tags this walk cannot read (unsynchronised as a whole, or with an
// extended header) count as costly.
bool Id3ChunksAreCheap(BoundedReader* reader, bool aiff) {
  using TagLib::ByteVector;
  using TagLib::ID3v2::SynchData::toUInt;
  // The bytes at `at`, empty unless all `count` of them could be read.
  auto read = [reader](int64_t at, unsigned count) {
    char bytes[10];
    return reader->ReadAt(at, bytes, count) == count ? ByteVector(bytes, count)
                                                     : ByteVector();
  };
  constexpr int kMostChunks = 1000, kMostFrames = 10000;
  int64_t chunk = 12;
  for (int chunks = 0; chunks < kMostChunks; ++chunks) {
    const ByteVector head = read(chunk, 8);
    if (head.isEmpty()) return true;  // the end of the chunks
    const uint32_t size = head.toUInt(4, aiff);
    const int64_t data = chunk + 8;
    chunk = data + size + (size & 1);
    if (!head.startsWith("ID3 ") && !head.startsWith("id3 ")) continue;
    const ByteVector header = read(data, 10);
    if (!header.startsWith("ID3") || header[3] < 3) {
      continue;  // not a tag TagLib reads, or ID3v2.2: no flags, no chapters
    }
    if (header[5] & 0xC0) return false;
    const bool v4 = header[3] == 4;
    const int64_t end = data + 10 + toUInt(header.mid(6, 4));
    int64_t compressed = 0, text = 0, frame = data + 10;
    for (int frames = 0; frame + 10 <= end; ++frames) {
      if (frames == kMostFrames) return false;
      const ByteVector f = read(frame, 10);
      if (f.isEmpty() || f[0] == 0) break;
      const int64_t length = v4 ? toUInt(f.mid(4, 4)) : f.toUInt(4, true);
      const ByteVector id = f.mid(0, 4);
      if (id == "CHAP" || id == "CTOC") return false;
      if (f[9] & (v4 ? 0x08 : 0x80)) compressed += length;
      if (id != "APIC" && id != "GEOB" && id != "PRIV") text += length;
      if (compressed > kMaxCompressedFrames || text > kMaxTagText) return false;
      frame += 10 + length;
    }
  }
  return false;
}

// ASF's objects and records, as TagLib 1 reads them. TagLib reads each
// record list at the file's position, record after record, for as many
// records as the list's count says, with no regard to the object's size or
// the end of the file: a header of 2 KB claiming 65,535 records past its
// end cost it 3.6 million allocations and 40 MB, each time it was read. So
// the header is walked first, by the layout TagLib follows, and TagLib is
// asked only when every object and record fits where it is declared (then
// TagLib's position follows the same layout) and there are at most
// kMostAsfRecords records in all.
class AsfWalk {
 public:
  static constexpr int kMostObjects = 1000;
  static constexpr int kMostAsfRecords = 4096;

  explicit AsfWalk(BoundedReader* reader) : reader_(reader) {}

  bool Cheap() {
    unsigned char guid[16];
    uint64_t size = 0;
    uint32_t objects = 0;
    if (!Object(0, guid, &size) || !Is(guid, kHeader) ||
        !Number(24, 4, &objects) || objects > kMostObjects) {
      return false;
    }
    int64_t at = 30;
    for (uint32_t i = 0; i < objects; ++i) {
      if (!Object(at, guid, &size) || !Known(guid, at, size, false))
        return false;
      at += static_cast<int64_t>(size);
    }
    return true;
  }

 private:
  // The objects this walk knows, by their GUIDs as stored (little-endian
  // fields).
  enum Guid {
    kHeader,
    kContent,
    kExtendedContent,
    kHeaderExtension,
    kMetadata,
    kMetadataLibrary
  };
  static bool Is(const unsigned char* guid, Guid known) {
    static const unsigned char kGuids[][16] = {
        {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA,
         0x00, 0x62, 0xCE, 0x6C},
        {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA,
         0x00, 0x62, 0xCE, 0x6C},
        {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0, 0x00, 0xA0,
         0xC9, 0x5E, 0xA8, 0x50},
        {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11, 0x8E, 0xE3, 0x00, 0xC0,
         0x0C, 0x20, 0x53, 0x65},
        {0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48, 0x84, 0x67, 0xAA, 0x8C,
         0x44, 0xFA, 0x4C, 0xCA},
        {0x94, 0x1C, 0x23, 0x44, 0x98, 0x94, 0xD1, 0x49, 0xA1, 0x41, 0x1D, 0x13,
         0x4E, 0x45, 0x70, 0x54}};
    return memcmp(guid, kGuids[known], 16) == 0;
  }

  // A little-endian number of `bytes` bytes at `at`.
  template <typename T>
  bool Number(int64_t at, int bytes, T* value) {
    unsigned char b[8];
    if (reader_->ReadAt(at, b, bytes) != bytes) return false;
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[i];
    *value = static_cast<T>(v);
    return true;
  }

  // An object's GUID and size at `at`: at least its 24 bytes of head, and
  // all of it inside the file and within what one read of TagLib takes.
  bool Object(int64_t at, unsigned char* guid, uint64_t* size) {
    return reader_->ReadAt(at, guid, 16) == 16 && Number(at + 16, 8, size) &&
           *size >= 24 && *size <= static_cast<uint64_t>(kMaxTagRead) &&
           at + static_cast<int64_t>(*size) <= reader_->size();
  }

  // Whether the object at `at` of `size` bytes is read by TagLib exactly
  // as laid out; in the header extension when `nested`.
  bool Known(const unsigned char* guid, int64_t at, uint64_t size,
             bool nested) {
    const int64_t end = at + static_cast<int64_t>(size);
    if (!nested && Is(guid, kContent)) {
      int64_t texts = at + 34;  // five lengths, then the texts
      for (int i = 0; i < 5; ++i) {
        uint16_t length = 0;
        if (!Number(at + 24 + 2 * i, 2, &length)) return false;
        texts += length;
      }
      return texts == end;
    }
    // The record lists: the extended content's (kind 0), and the
    // metadata objects' of the header extension (kinds 1 and 2).
    static const struct {
      Guid guid;
      bool nested;
      int kind;
    } kLists[] = {{kExtendedContent, false, 0},
                  {kMetadata, true, 1},
                  {kMetadataLibrary, true, 2}};
    for (const auto& list : kLists) {
      if (list.nested == nested && Is(guid, list.guid))
        return Records(at + 24, end, list.kind);
    }
    if (!nested && Is(guid, kHeaderExtension)) {
      uint32_t data = 0;
      if (!Number(at + 42, 4, &data) || at + 46 + data != end) return false;
      unsigned char inner[16];
      uint64_t inner_size = 0;
      for (int64_t in = at + 46; in < end; in += inner_size) {
        if (++objects_ > kMostObjects || !Object(in, inner, &inner_size) ||
            in + static_cast<int64_t>(inner_size) > end ||
            !Known(inner, in, inner_size, true)) {
          return false;
        }
      }
      return true;
    }
    return true;  // TagLib reads the whole object as one block
  }

  // A list of records of `kind` from `at` that must end at `end`.
  bool Records(int64_t at, int64_t end, int kind) {
    uint16_t count = 0;
    if (!Number(at, 2, &count)) return false;
    records_ += count;
    if (records_ > kMostAsfRecords) return false;
    at += 2;
    for (int i = 0; i < count; ++i) {
      uint16_t name = 0, type = 0;
      uint32_t value = 0;
      if (kind == 0) {  // name length, name, type, value length, value
        uint16_t length = 0;
        if (!Number(at, 2, &name) || !Number(at + 2 + name, 2, &type) ||
            !Number(at + 4 + name, 2, &length)) {
          return false;
        }
        value = length;
        at += 6 + name;
      } else {  // two words, name length, type, value length, name, value
        if (!Number(at + 4, 2, &name) || !Number(at + 6, 2, &type) ||
            !Number(at + 8, 4, &value)) {
          return false;
        }
        at += 12 + name;
      }
      // What TagLib reads of the value by its type: numbers have their
      // widths (a boolean a double word in the extended content), the
      // others their length. Another width than the length stored, or a
      // type TagLib does not know, would move TagLib off the layout.
      static const int kWidths[] = {-1, -1, 4, 4, 8, 2, -1};
      if (type > 6) return false;
      int64_t width = kWidths[type] < 0 ? value : kWidths[type];
      if (type == 2 && kind != 0) width = 2;
      if (width != value || value > kMaxTagRead) return false;
      at += value;
      if (at > end) return false;
    }
    return at == end;
  }

  BoundedReader* reader_;
  int objects_ = 0;  // nested objects walked
  int records_ = 0;
};

// Bytes of the texts libavformat read from the file's tags.
int64_t TextBytes(const ContainerFacts& container) {
  int64_t bytes = 0;
  for (const auto& [name, value] : container.tags)
    bytes += static_cast<int64_t>(value.size());
  return bytes;
}

bool Read(TagLib::IOStream* stream, const ContainerFacts& container,
          MusicTags* tags) {
  using TagLib::String;
  RecordFrames record_frames;
  TagLib::ID3v2::FrameFactory* frames = &record_frames;
  const std::string& format = container.format;
  bool found = false;
  if (format == "mp3") {
    TagLib::MPEG::File file(stream, frames, false);
    AddID3v2(file.ID3v2Tag(), tags, &found);
    AddTag(file.APETag(), String::UTF8, tags, &found);
    AddTag(file.ID3v1Tag(), String::Latin1, tags, &found);
  } else if (format == "flac") {
    TagLib::FLAC::File file(stream, frames, false);
    AddTag(file.xiphComment(), String::UTF8, tags, &found);
    AddID3v2(file.ID3v2Tag(), tags, &found);
    AddTag(file.ID3v1Tag(), String::Latin1, tags, &found);
  } else if (format == "ogg") {
    const std::string& codec = AudioCodec(container);
    if (codec == "vorbis") {
      AddOgg<TagLib::Ogg::Vorbis::File>(stream, tags, &found);
    } else if (codec == "opus") {
      AddOgg<TagLib::Ogg::Opus::File>(stream, tags, &found);
    } else if (codec == "flac") {
      AddOgg<TagLib::Ogg::FLAC::File>(stream, tags, &found);
    } else if (codec == "speex") {
      AddOgg<TagLib::Ogg::Speex::File>(stream, tags, &found);
    }
  } else if (format.rfind("mov,mp4,", 0) == 0) {
    TagLib::MP4::File file(stream, false);
    AddTag(file.tag(), String::UTF8, tags, &found);
  } else if (format == "wav") {
    TagLib::RIFF::WAV::File file(stream, false);
    AddID3v2(file.ID3v2Tag(), tags, &found);
    AddTag(file.InfoTag(), String::Latin1, tags, &found);
  } else if (format == "aiff") {
    TagLib::RIFF::AIFF::File file(stream, false);
    AddID3v2(file.tag(), tags, &found);
  } else if (format == "asf") {
    TagLib::ASF::File file(stream, false);
    AddTag(file.tag(), String::UTF16LE, tags, &found);
  } else if (format == "ape") {
    TagLib::APE::File file(stream, false);
    AddTag(file.APETag(), String::UTF8, tags, &found);
    AddTag(file.ID3v1Tag(), String::Latin1, tags, &found);
  } else if (format == "wv") {
    TagLib::WavPack::File file(stream, false);
    AddTag(file.APETag(), String::UTF8, tags, &found);
    AddTag(file.ID3v1Tag(), String::Latin1, tags, &found);
  } else if (format == "mpc" || format == "mpc8") {
    TagLib::MPC::File file(stream, false);
    AddTag(file.APETag(), String::UTF8, tags, &found);
    AddTag(file.ID3v1Tag(), String::Latin1, tags, &found);
  } else if (format == "tta") {
    TagLib::TrueAudio::File file(stream, frames, false);
    AddID3v2(file.ID3v2Tag(), tags, &found);
    AddTag(file.ID3v1Tag(), String::Latin1, tags, &found);
  }
  return found;
}

}  // namespace

bool ReadMusicTags(BoundedReader* reader, const ContainerFacts& container,
                   MusicTags* tags) {
  *tags = MusicTags();
  if (TextBytes(container) > kMaxTagText) return false;
  const std::string& format = container.format;
  if ((format == "wav" || format == "aiff") &&
      !Id3ChunksAreCheap(reader, format == "aiff")) {
    return false;
  }
  if (format == "asf" && !AsfWalk(reader).Cheap()) return false;
  SetUpTagLib();
  try {
    ReaderStream stream(reader);
    if (Read(&stream, container, tags)) return true;
  } catch (...) {
    // TagLib throws nothing of its own; allocation failures end up here.
  }
  *tags = MusicTags();
  return false;
}

}  // namespace mediaparserd
