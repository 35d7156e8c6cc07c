// The media tables as the index and the tool count them: the library's four
// (GetMediaTableTypeFromExt, by a name's extension) and "other" for a file
// in none of them. One numbering, so that the tool's counts, the index's
// rows and their names always agree.
#ifndef QUVAIDX_TOOLS_COMMON_MEDIA_TABLES_H_
#define QUVAIDX_TOOLS_COMMON_MEDIA_TABLES_H_

#include <quvaidx/media_type.h>

namespace quvaidx_tables {

enum MediaTable {
  kTableMusic,
  kTableVideo,
  kTablePhoto,
  kTablePlaylist,
  kTableOther,
  kTableCount
};

// "music", "video", "photo", "playlist" or "other" (also out of range).
inline const char* TableName(int table) {
  constexpr const char* kNames[kTableCount] = {"music", "video", "photo",
                                               "playlist", "other"};
  return table >= 0 && table < kTableCount ? kNames[table] : "other";
}

// The table of a file called `name`, by its extension. A name, not a path:
// the extension is taken after the last '.' of the whole string.
inline MediaTable TableOfFileName(const char* name) {
  switch (GetMediaTableTypeFromExt(QUVAIndexExtGet(name))) {
    case MEDIA_TABLE_MUSIC:
      return kTableMusic;
    case MEDIA_TABLE_VIDEO:
      return kTableVideo;
    case MEDIA_TABLE_PHOTO:
      return kTablePhoto;
    case MEDIA_TABLE_PLAYLIST:
      return kTablePlaylist;
    default:
      return kTableOther;
  }
}

}  // namespace quvaidx_tables

#endif  // QUVAIDX_TOOLS_COMMON_MEDIA_TABLES_H_
