// The media record's layout, its field table, and the conversions between
// records and their JSON form.
#include <stddef.h>
#include <string.h>

#include <type_traits>

#include "mediainfo/media_fields.h"
#include "quvaidx/mediainfo.h"
#include "util/json_read.h"

// The record crosses process and library boundaries by pointer: its layout
// must never move.
static_assert(std::is_standard_layout_v<__tag_QUVA_MEDIA_INFO>);
// Being trivially copyable lets MediaInfoJson2Object clear a record with memset and lets
// FieldValue and SetFieldValue move field bytes with memcpy.
static_assert(std::is_trivially_copyable_v<__tag_QUVA_MEDIA_INFO>);
// FieldValue<float> and SetFieldValue<float> copy sizeof(float) bytes into the duration slot, and
// that slot is exactly 4 bytes wide: duration sits at 10588 and audio_bitrate at 10592.
static_assert(sizeof(float) == 4 && sizeof(double) == 8);
// Size and alignment are pinned along with every offset below, so any change to the struct stops
// the build here instead of silently moving fields for callers in other processes or libraries.
static_assert(sizeof(__tag_QUVA_MEDIA_INFO) == 11712);
static_assert(alignof(__tag_QUVA_MEDIA_INFO) == 8);
// Text arrays pack with no padding between them, so text offsets can be odd, as szDesc at 4355 is.
// A numeric field that follows text moves up to its own alignment: szMDate starts at 10553, but
// duration starts at 10588.
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, ID) == 0);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szPath) == 4);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szName) == 4100);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szDesc) == 4355);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, track) == 8452);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, disc) == 8456);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, year) == 8460);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szTitle) == 8464);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szAlbum) == 8719);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szArtist) == 8974);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szAlbumArtist) == 9229);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szGenre) == 9484);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szComposer) == 9739);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szComment) == 9994);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szMake) == 10249);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szModel) == 10349);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szExposure) == 10449);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szAperture) == 10469);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szTakenTime) == 10489);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szDate) == 10521);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szMDate) == 10553);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, duration) == 10588);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, audio_bitrate) == 10592);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, frame_bitrate) == 10596);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, video_bitrate) == 10600);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, frame_rate_num) == 10604);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, frame_rate_den) == 10608);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, frequency) == 10612);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, channel) == 10616);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, resolutionX) == 10620);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, resolutionY) == 10624);
// fileSize sits at 10632 and not at 10628. resolutionY ends at 10628, and the 8-byte uint64_t
// rounds up to the next multiple of 8, which leaves 4 padding bytes.
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, fileSize) == 10632);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, song_count) == 10640);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, blTitleUTF16) == 10644);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, blArtistUTF16) == 10648);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, blAlbumUTF16) == 10652);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, blGenreUTF16) == 10656);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, blComposerUTF16) == 10660);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, blCommentUTF16) == 10664);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, coverCount) == 10668);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, iso) == 10672);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szVideoCodec) == 10676);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szContainerType) == 10931);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, videoProfile) == 11188);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, videoLevel) == 11192);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szAudioCodec) == 11196);
static_assert(offsetof(__tag_QUVA_MEDIA_INFO, szFsUUID) == 11451);
// These pins cover the structs that are converted or shared beside the record: three 4-byte slots
// for the video metadata, and two for a resolution.
static_assert(sizeof(_VIDEO_METADATA_) == 12);
static_assert(offsetof(_VIDEO_METADATA_, parWidth) == 4);
static_assert(offsetof(_VIDEO_METADATA_, parHeight) == 8);
static_assert(sizeof(Resolution) == 8);
static_assert(offsetof(Resolution, height) == 4);

namespace quvaidx {
namespace {

using Rec = __tag_QUVA_MEDIA_INFO;

// A table entry; a text field's capacity is its array's extent.
template <typename Member>
constexpr MediaField Entry(const char* name, FieldKind kind, size_t offset) {
  // decltype(Rec::member) keeps the array type, so a text member's capacity is its declared length
  // with the terminator included. FormatItem and WriteRecord pass this capacity to strnlen, and
  // ReadRecord passes it to ReadText as their bound.
  if constexpr (std::is_array_v<Member>) {
    return {name, kind, offset, std::extent_v<Member>};
  } else {
    // Numeric members get capacity 0; no reader of the table uses the capacity for them.
    return {name, kind, offset, 0};
  }
}

// FIELD takes the name, offset and capacity from the member itself. Only the kind is written by
// hand, and it must name the member's real type, because FieldValue and SetFieldValue copy
// sizeof(T) bytes at that offset.
#define FIELD(member, kind) \
  Entry<decltype(Rec::member)>(#member, FieldKind::kind, offsetof(Rec, member))

}  // namespace

// This order sets the order of the JSON members that WriteRecord adds and the order of the dump
// lines. An entry beyond kMediaFieldCount does not compile.
const MediaField kMediaFields[kMediaFieldCount] = {
    FIELD(ID, kId),
    FIELD(szPath, kText),
    FIELD(szName, kText),
    FIELD(szDesc, kText),
    FIELD(track, kInt32),
    FIELD(disc, kInt32),
    FIELD(year, kInt32),
    FIELD(szTitle, kText),
    FIELD(szAlbum, kText),
    FIELD(szArtist, kText),
    FIELD(szAlbumArtist, kText),
    FIELD(szGenre, kText),
    FIELD(szComposer, kText),
    FIELD(szComment, kText),
    FIELD(szMake, kText),
    FIELD(szModel, kText),
    FIELD(szExposure, kText),
    FIELD(szAperture, kText),
    FIELD(szTakenTime, kText),
    FIELD(szDate, kText),
    FIELD(szMDate, kText),
    FIELD(duration, kFloat),
    FIELD(audio_bitrate, kUInt32),
    FIELD(frame_bitrate, kUInt32),
    FIELD(video_bitrate, kUInt32),
    FIELD(frame_rate_num, kInt32),
    FIELD(frame_rate_den, kInt32),
    FIELD(frequency, kInt32),
    FIELD(channel, kInt32),
    FIELD(resolutionX, kInt32),
    FIELD(resolutionY, kInt32),
    FIELD(fileSize, kUInt64),
    FIELD(song_count, kInt32),
    FIELD(blTitleUTF16, kInt32),
    FIELD(blArtistUTF16, kInt32),
    FIELD(blAlbumUTF16, kInt32),
    FIELD(blGenreUTF16, kInt32),
    FIELD(blComposerUTF16, kInt32),
    FIELD(blCommentUTF16, kInt32),
    FIELD(coverCount, kInt32),
    FIELD(iso, kInt32),
    FIELD(szVideoCodec, kText),
    FIELD(szContainerType, kText),
    FIELD(videoProfile, kInt32),
    FIELD(videoLevel, kInt32),
    FIELD(szAudioCodec, kText),
    FIELD(szFsUUID, kText),
};

#undef FIELD

}  // namespace quvaidx

using quvaidx::FieldAddress;
using quvaidx::FieldKind;
using quvaidx::FieldValue;
using quvaidx::MediaField;
using quvaidx::SetFieldValue;

namespace {

// Each field becomes the member of `object` named as the field. Both unsigned 32-bit kinds are
// written as Json::UInt, and the float is widened to double.
void WriteRecord(__tag_QUVA_MEDIA_INFO& record, Json::Value& object) {
  for (const MediaField& field : quvaidx::kMediaFields) {
    const char* at = FieldAddress(record, field);
    Json::Value& member = object[field.name];
    switch (field.kind) {
      case FieldKind::kText:
        // Text is cut at the terminator or at the capacity, whichever comes first. A 255-byte
        // array with no terminator therefore yields 255 characters, and no byte past the array is
        // read.
        member = Json::Value(at, at + strnlen(at, field.capacity));
        break;
      case FieldKind::kInt32:
        member = static_cast<Json::Int>(FieldValue<int32_t>(record, field));
        break;
      case FieldKind::kUInt32:
      case FieldKind::kId:
        member = static_cast<Json::UInt>(FieldValue<uint32_t>(record, field));
        break;
      case FieldKind::kUInt64:
        member = static_cast<Json::UInt64>(FieldValue<uint64_t>(record, field));
        break;
      case FieldKind::kFloat:
        member = static_cast<double>(FieldValue<float>(record, field));
        break;
    }
  }
}

// Every field, in table order, is read from the member of `in` named as that field. The text
// helper gets the array's capacity as its bound, and numbers are stored through SetFieldValue at
// the field's offset.
void ReadRecord(Json::Value& in, __tag_QUVA_MEDIA_INFO& record) {
  for (const MediaField& field : quvaidx::kMediaFields) {
    const Json::Value& member = quvaidx::MemberAdding(in, field.name);
    char* at = FieldAddress(record, field);
    switch (field.kind) {
      case FieldKind::kText:
        quvaidx::ReadText(member, at, field.capacity);
        break;
      case FieldKind::kInt32:
        SetFieldValue(record, field, quvaidx::ReadInt32(member));
        break;
      case FieldKind::kUInt32:
      case FieldKind::kId:
        SetFieldValue(record, field, quvaidx::ReadUInt32(member));
        break;
      case FieldKind::kUInt64:
        SetFieldValue(record, field, quvaidx::ReadUInt64(member));
        break;
      case FieldKind::kFloat:
        SetFieldValue(record, field, quvaidx::ReadFloat(member));
        break;
    }
  }
}

}  // namespace

// The only exception left below is running out of memory inside jsoncpp;
// it must not leave the library either.

void MediaInfoObject2Json(__tag_QUVA_MEDIA_INFO& record, Json::Value& out) {
  // The object is built on the side and swapped into `out` only as the last step. An exception
  // while building therefore never leaves `out` half-filled.
  try {
    Json::Value object(Json::objectValue);
    WriteRecord(record, object);
    out.swap(object);
  } catch (...) {
    // Out of memory: `out` keeps what it held.
  }
}

void MediaInfoJson2Object(Json::Value& in, __tag_QUVA_MEDIA_INFO& record) {
  // Every byte is cleared first, padding included, so the record holds zeros wherever ReadRecord
  // has not written.
  memset(&record, 0, sizeof(record));
  try {
    ReadRecord(in, record);
  } catch (...) {
    // Out of memory: the fields not yet read stay zero.
  }
}

// The output has the shape {"rotation": r, "par": {"width": w, "height": h}}, and each value is
// written as a JSON integer.
void VideoMetadataObject2Json(_VIDEO_METADATA_& metadata, Json::Value& out) {
  try {
    Json::Value object(Json::objectValue);
    object["rotation"] = Json::Value(static_cast<Json::Int>(metadata.rotation));
    Json::Value& par = object["par"];
    // "par" is made an object before it is indexed, so both of its members land inside it.
    par = Json::Value(Json::objectValue);
    par["width"] = Json::Value(static_cast<Json::Int>(metadata.parWidth));
    par["height"] = Json::Value(static_cast<Json::Int>(metadata.parHeight));
    out.swap(object);
  } catch (...) {
    // Out of memory: `out` keeps what it held.
  }
}

void VideoMetadataJson2Object(Json::Value& in, _VIDEO_METADATA_& metadata) {
  // These fields are cleared before any early return below, so a rejected input still leaves
  // defined values.
  metadata.rotation = 0;
  metadata.parWidth = 0;
  metadata.parHeight = 0;
  try {
    // The same non-const lookups as MediaInfoJson2Object; values that are
    // neither null nor objects are not indexed, since jsoncpp throws there.
    if (!in.isNull() && !in.isObject()) return;
    // A null `in` passes the check above. jsoncpp's non-const operator[] turns it into an object,
    // adding the looked-up member.
    metadata.rotation = quvaidx::ReadInt32(in["rotation"]);
    Json::Value& par = in["par"];
    // If "par" holds a scalar such as 5, the function returns with the rotation already read and
    // both par fields still zero.
    if (!par.isNull() && !par.isObject()) return;
    metadata.parWidth = quvaidx::ReadInt32(par["width"]);
    metadata.parHeight = quvaidx::ReadInt32(par["height"]);
  } catch (...) {
    // Out of memory: the fields not yet read stay zero.
  }
}
