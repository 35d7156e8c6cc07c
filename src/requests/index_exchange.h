// The time-bounded exchange under the index queries (quvaidx/index_queries.h)
// and the protocol's byte strings. Not exported.
#ifndef QUVAIDX_REQUESTS_INDEX_EXCHANGE_H_
#define QUVAIDX_REQUESTS_INDEX_EXCHANGE_H_

#include <string>

#include <json/json.h>

#include "quvaidx/index_queries.h"

namespace quvaidx {

// Connects to `options`' socket (ConnectDaemon: root or this user only),
// sends `value` once and reads one reply into it, all within the options'
// time limit and without signals. On success returns 0 with the reply, of
// any JSON type, in `value`. On failure returns -1, leaves `value` as it
// was, and fills *error (sys_errno, reason, sent, attempts; never
// `refused`, which only the reply's reader can decide).
int BoundedExchange(const IndexQueryOptions& options, Json::Value& value,
                    IndexQueryError* error);

// True when bytes[0, size) is valid UTF-8 (no overlong forms, surrogates
// or code points above U+10FFFF).
bool IsValidUtf8(const std::string& bytes);

// `bytes` with each byte that is not part of valid UTF-8 replaced by
// U+FFFD.
std::string ReplaceInvalidUtf8(const std::string& bytes);

// Base64 (RFC 4648, padded).
std::string EncodeBase64(const std::string& bytes);
// Decodes padded base64; false for anything else (wrong length, stray
// characters, non-zero bits after the last byte).
bool DecodeBase64(const std::string& text, std::string* bytes);

}  // namespace quvaidx

#endif  // QUVAIDX_REQUESTS_INDEX_EXCHANGE_H_
