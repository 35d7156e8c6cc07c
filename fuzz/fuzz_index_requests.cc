// The index daemon's requests on arbitrary JSON: every command of the
// protocol, the family's own included (asked as root), against a real
// index of a small share in a private directory.
//
// Checks:
//   - every object is answered with a reply that says "success" true or
//     false, never with a crash, a hang or an exception;
//   - the database stays whole: after every few thousand requests,
//     PRAGMA integrity_check says "ok".
//
// The share, the database and the host's share list live in one directory
// under $TMPDIR (or /tmp), removed at exit with the daemon's task queue.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <json/json.h>
#include <sqlite3.h>

#include "fuzz_report.h"
#include "fuzz_request.h"
#include "index_service.h"
#include "sqlite_db.h"

namespace {

constexpr char kTarget[] = "fuzz_index_requests";

struct Index {
  std::string dir;
  std::unique_ptr<indexd::IndexService> service;
  uint64_t requests = 0;
};

Index* g_index = nullptr;

void Remove() {
  if (g_index == nullptr) return;
  g_index->service->Stop();
  g_index->service.reset();
  std::error_code ignored;
  std::filesystem::remove_all(g_index->dir, ignored);
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

Index& Get() {
  if (g_index != nullptr) return *g_index;
  g_index = new Index;
  const char* tmp = getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr ? tmp : "/tmp") + "/quvaidx-fuzz-index.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) FuzzFail(kTarget, "mkdtemp", "");
  g_index->dir = templ;
  const std::string share = templ + "/share";
  std::filesystem::create_directories(share + "/Music/Album");
  std::filesystem::create_directories(share + "/Photos");
  Write(share + "/Music/Album/01.mp3", "not really a song");
  Write(share + "/Photos/a.jpg", "not really a photo");
  std::filesystem::create_directories(templ + "/etc");
  Write(templ + "/etc/shares.conf",
        "[media]\npath = " + share + "\nstatus = 0x20\n");
  setenv("QUVA_HOST_ETC", (templ + "/etc").c_str(), 1);
  indexd::IndexConfig config;
  config.program = kTarget;
  config.database = templ + "/db/index.db";
  config.scand_pidfile = templ + "/no-scand.pid";
  config.workerd_pidfile = templ + "/no-workerd.pid";
  g_index->service = std::make_unique<indexd::IndexService>(config);
  g_index->service->Start();
  atexit(Remove);
  return *g_index;
}

std::string IntegrityCheck(const std::string& path) {
  quvaindex::Db db;
  if (db.Open(path, true) != SQLITE_OK) return "cannot open";
  quvaindex::Stmt check;
  if (check.Prepare(db, "PRAGMA integrity_check") != SQLITE_OK ||
      check.Step() != SQLITE_ROW) {
    return "cannot check";
  }
  return check.Bytes(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Index& index = Get();
  const char* text = reinterpret_cast<const char*>(data);
  Json::Value request;
  if (!ReadFuzzRequest(text, size, &request)) return 0;
  Json::Value reply;
  try {
    index.service->Handle(request, 0, &reply);
  } catch (...) {
    FuzzFail(kTarget, "an exception left Handle", std::string_view(text, size));
  }
  if (!reply.isObject() || !reply["success"].isBool()) {
    FuzzFail(kTarget, "a reply without \"success\"",
             std::string_view(text, size));
  }
  if (++index.requests % 4096 == 0) {
    const std::string verdict = IntegrityCheck(index.dir + "/db/index.db");
    if (verdict != "ok") {
      FuzzFail(kTarget, ("integrity_check: " + verdict).c_str(),
               std::string_view(text, size));
    }
  }
  return 0;
}
