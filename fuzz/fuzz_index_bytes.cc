// The index protocol's byte strings on arbitrary input: names as bytes, and
// base64 texts as a daemon might send them.
//
// Checks:
//   - any bytes stored with QUVAIDX_IndexPutBytes read back unchanged with
//     QUVAIDX_IndexGetBytes, and the text stored beside them is UTF-8 (its
//     own PutBytes needs no base64);
//   - any text given as "name_b64" either is refused or decodes to bytes
//     whose encoding is that text again (one text per value).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "quvaidx/index_queries.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "fuzz_index_bytes: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  Json::Value object(Json::objectValue);
  if (!QUVAIDX_IndexPutBytes(object, "name", input)) Fail("put failed");
  std::string back;
  if (!QUVAIDX_IndexGetBytes(object, "name", &back) || back != input) {
    Fail("bytes did not round-trip");
  }
  Json::Value text(Json::objectValue);
  QUVAIDX_IndexPutBytes(text, "name", object["name"].asString());
  if (text.isMember("name_b64")) Fail("the text beside the bytes is not UTF-8");

  Json::Value sent(Json::objectValue);
  sent["name"] = "x";
  sent["name_b64"] = input;
  std::string decoded;
  if (QUVAIDX_IndexGetBytes(sent, "name", &decoded)) {
    Json::Value again(Json::objectValue);
    QUVAIDX_IndexPutBytes(again, "name", decoded);
    const std::string encoded =
        again.isMember("name_b64") ? again["name_b64"].asString() : "";
    // Valid UTF-8 bytes are stored without base64; otherwise the text must
    // be the one encoding of the bytes.
    if (again.isMember("name_b64") && encoded != input) {
      Fail("a base64 text decoded to bytes that encode differently");
    }
  }
  return 0;
}
