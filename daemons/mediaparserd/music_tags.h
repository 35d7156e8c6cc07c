// The music tags of a file, from TagLib, each text as the file stores it.
//
// TagLib reads through a BoundedReader, so its reads stop at the request's
// deadline and byte budget (a read that would stop there reads nothing,
// which TagLib takes for the end of the file), and no single read asks for
// more than kMaxTagRead bytes. No exception leaves these functions.
//
// Single-threaded per reader; TagLib keeps no state between calls.
#ifndef MEDIAPARSERD_MUSIC_TAGS_H_
#define MEDIAPARSERD_MUSIC_TAGS_H_

#include <stdint.h>

#include "media_facts.h"
#include "peer_file.h"

namespace mediaparserd {

// The largest block a tag reader may read at once: a larger tag (such as an
// ID3v2 tag claiming hundreds of megabytes) reads as absent.
constexpr int64_t kMaxTagRead = 32 << 20;

// The most text a file's tags may hold, as libavformat read them, for
// TagLib to be asked: TagLib builds texts as wide strings and lists at some
// ten times their size, and a title of 30 MB cost it 300 MB. Real tags,
// lyrics included, hold kilobytes; a file past this keeps libavformat's
// tags.
constexpr int64_t kMaxTagText = 1 << 20;

// Reads the tags of a file whose container libavformat recognised (the
// reader is read from offset 0). The container's name picks TagLib's reader
// for it: MP3 (ID3v2, then APE, then ID3v1, field by field), FLAC, Ogg
// (Vorbis, Opus, FLAC, Speex), MP4, WAV (ID3v2, then RIFF INFO), AIFF, ASF,
// APE, WavPack, Musepack, TrueAudio. Texts keep their stored encoding:
// ID3v1, RIFF INFO and ID3v2 frames declared Latin-1 as raw bytes, UTF-16
// frames and ASF texts as UTF-16, the rest as UTF-8.
// Of ID3v2 tags, TagLib builds only the frames the record reads, and
// inflates no more than 4 KiB of compressed frames a tag; the others are
// skipped. WAV and AIFF files take no frame factory in TagLib 1, so their
// ID3v2 chunks are walked first: chapters, more than 4 KiB of compressed
// frames or more than kMaxTagText in frames other than pictures leave the
// file to libavformat's tags. TagLib reads an ASF record list for as many
// records as its count claims, past its object and the file's end, so ASF
// headers are walked first too: an object or record that does not fit
// where it is declared, or more than 4096 records in all, leave the file to
// libavformat's tags.
// Returns true with *tags filled (some fields may be empty); false when
// TagLib has no reader for the container, the file holds no tag TagLib
// reads, its tags are too costly to build (above), or TagLib failed, *tags
// then empty.
bool ReadMusicTags(BoundedReader* reader, const ContainerFacts& container,
                   MusicTags* tags);

}  // namespace mediaparserd

#endif  // MEDIAPARSERD_MUSIC_TAGS_H_
