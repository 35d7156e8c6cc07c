// The index's measuring tools, driven by bench/index_bench.sh:
//
//   quvaidx_index_bench fill DB SHARE_PATH ITEMS
//     makes a synthetic index of ITEMS files in DB through the writer's own
//     calls (one folder's difference, then its records, per transaction):
//     share "bench" at SHARE_PATH, folders of 100 files two levels deep
//     (100 files per leaf, 100 leaves per top folder), 45% music, 35% photo,
//     15% video, 5% other; every media file parsed, its title, artist,
//     album, album artist, composer and genre drawn from a fixed
//     vocabulary of 20,000 pseudo-words made of syllables (some accented),
//     with a seeded generator, so every run makes the same index; then
//     merges the search index as quvaindexd does once writes pause. Prints
//     the times taken and the database's bytes per item. With
//     FILL_FLAT_FOLDER=NAME, every file lies in the one folder NAME.
//
//   quvaidx_index_bench query SOCKET SHARE_PATH ITEMS REQUESTS
//     asks quvaindexd, serving such an index on SOCKET, REQUESTS of each
//     kind on one kept connection, kinds interleaved: HANDSHAKE (the floor
//     of a round trip), SEARCH of one word, of a prefix, of two words, of
//     one word in one table, LIST_FOLDER of a random folder (first page and
//     the page after), LIST_TABLE sorted by artist; prints p50, p99 and the
//     largest in milliseconds, and the goal lines.
//
//   quvaidx_index_bench live SOCKET FOLDER FIXTURE COUNT
//     copies FIXTURE into FOLDER (inside an indexed share that the family
//     watches) COUNT times, one by one, each under a name of its own, and
//     asks SEARCH for that name every 2 ms until the index finds it (at
//     most 10 s); prints p50, p99 and the largest time from the copy's
//     close to the finding, and the goal lines.
//
//   quvaidx_index_bench moved SOCKET FROM TO FILES
//     renames the folder FROM to TO and asks LIST_FOLDER of TO every 2 ms
//     until the index holds it with FILES entries (at most 60 s); prints
//     the time.
//
//   quvaidx_index_bench parse SOCKET THREADS LIST
//     asks the media parser on SOCKET about every file named in LIST (one
//     path a line) from THREADS threads, each on a kept connection, as the
//     worker daemon does; prints the wall milliseconds per file.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "daemon_link.h"
#include "index_schema.h"
#include "index_store.h"
#include "index_wire.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFilesPerFolder = 100;
constexpr int kFoldersPerTop = 100;
constexpr unsigned kSeed = 20260101;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

// The vocabulary: pseudo-words of two to four syllables.
const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> words = [] {
    static const char* const syllables[] = {
        "ka",  "lo",  "mi", "ne",  "ra",  "tu",  "so",  "vel", "dor", "an",
        "bri", "cho", "fé", "gu",  "hal", "is",  "jo",  "kré", "lun", "mor",
        "nä",  "ost", "pa", "qui", "ros", "sil", "tem", "ur",  "vo",  "wen"};
    std::mt19937 random(kSeed);
    std::vector<std::string> out;
    while (out.size() < 20000) {
      std::string word;
      const int length = 2 + static_cast<int>(random() % 3);
      for (int i = 0; i < length; ++i) word += syllables[random() % 30];
      out.push_back(word);
    }
    return out;
  }();
  return words;
}

std::string Words(std::mt19937& random, int count) {
  const std::vector<std::string>& vocabulary = Vocabulary();
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    // Common words are commoner: a skewed pick.
    const double u = std::uniform_real_distribution<double>(0, 1)(random);
    text += vocabulary[static_cast<size_t>(u * u * u * vocabulary.size())];
  }
  return text;
}

std::string FolderPath(int64_t folder) {
  char path[32];
  snprintf(path, sizeof path, "t%03lld/l%03lld",
           static_cast<long long>(folder / kFoldersPerTop),
           static_cast<long long>(folder % kFoldersPerTop));
  return path;
}

void Copy(char* to, size_t size, const std::string& from) {
  snprintf(to, size, "%s", from.c_str());
}

int Fill(const std::string& path, const std::string& share_path,
         int64_t items) {
  quvaindex::Db db;
  quvaindex::OpenReport report;
  std::string error;
  if (quvaindex::OpenIndexForWriting(path, &db, &report, &error) != 0) {
    fprintf(stderr, "fill: %s\n", error.c_str());
    return 1;
  }
  quvaindex::IndexStore store(&db);
  quvaindex::ShareRow share;
  if (store.Prepare() != 0 ||
      store.IndexShare("bench", share_path, false, &share) != 0) {
    fprintf(stderr, "fill: %s\n", db.error().c_str());
    return 1;
  }
  static const char* const kExtensions[20] = {
      "mp3", "flac", "m4a", "ogg", "mp3", "mp3", "flac", "mp3",
      "ogg", "jpg",  "jpg", "png", "jpg", "jpg", "jpg",  "jpg",  // photos
      "mkv", "mp4",  "mp4",                                      // videos
      "txt"};
  std::mt19937 random(kSeed);
  const auto start = Clock::now();
  int64_t seq = 0;
  // FILL_FLAT_FOLDER=NAME: every file in the one folder NAME instead.
  const char* flat = getenv("FILL_FLAT_FOLDER");
  for (int64_t folder = 0; folder * kFilesPerFolder < items; ++folder) {
    std::vector<quvaindex::DiffEntry> put;
    for (int i = 0; i < kFilesPerFolder && folder * kFilesPerFolder + i < items;
         ++i) {
      quvaindex::DiffEntry entry;
      entry.name =
          Words(random, 2) + " " +
          std::to_string(flat != nullptr ? folder * kFilesPerFolder + i : i) +
          "." + kExtensions[random() % 20];
      entry.stamp = {static_cast<int64_t>(100000 + random() % 9000000),
                     1700000000000000000LL + folder, 1700000000000000000LL,
                     folder * kFilesPerFolder + i + 1};
      put.push_back(std::move(entry));
    }
    int puts, removed;
    std::vector<quvaindex::RemovedFile> deleted;
    std::vector<quvaindex::PendingFile> pending;
    int result = store.ApplyFolderDiff(
        share, flat != nullptr ? std::string(flat) : FolderPath(folder), put,
        {}, &puts, &removed, &deleted);
    if (result == 0) result = store.PendingAfter(seq, 1000, &pending);
    std::vector<quvaindex::ParseResult> records;
    for (const quvaindex::PendingFile& file : pending) {
      seq = std::max(seq, file.seq);
      quvaindex::ParseResult r;
      r.id = file.id;
      r.seq = file.seq;
      r.stamp = file.stamp;
      r.kind = quvaindex::ParseResult::kMedia;
      r.media.reset(new __tag_QUVA_MEDIA_INFO());
      __tag_QUVA_MEDIA_INFO& m = *r.media;
      Copy(m.szTitle, sizeof m.szTitle, Words(random, 3));
      Copy(m.szArtist, sizeof m.szArtist, Words(random, 2));
      Copy(m.szAlbum, sizeof m.szAlbum, Words(random, 2));
      Copy(m.szAlbumArtist, sizeof m.szAlbumArtist, m.szArtist);
      Copy(m.szComposer, sizeof m.szComposer, Words(random, 2));
      Copy(m.szGenre, sizeof m.szGenre, Words(random, 1));
      Copy(m.szDate, sizeof m.szDate, "2019-05-04 10:00:00");
      m.year = 1960 + static_cast<int>(random() % 60);
      m.track = 1 + static_cast<int>(random() % 20);
      m.duration = 30 + random() % 600;
      m.fileSize = static_cast<uint64_t>(file.stamp.size);
      r.media_type = quvaindex::TableName(file.table);
      records.push_back(std::move(r));
    }
    int written, dropped;
    std::vector<quvaindex::RemovedFile> gone;
    if (result == 0 && !records.empty())
      result = store.ApplyRecords(records, &written, &dropped, &gone);
    if (result != 0) {
      fprintf(stderr, "fill: folder %lld: %s\n", static_cast<long long>(folder),
              db.error().c_str());
      return 1;
    }
  }
  const double ms = MsSince(start);
  // What quvaindexd does once the writes pause: the search index merged.
  const auto merge_start = Clock::now();
  int steps = 0;
  for (bool more = true; more && steps < 1000000; ++steps) {
    if (store.MergeSearchStep(&more) != 0) {
      fprintf(stderr, "fill: merge: %s\n", db.error().c_str());
      return 1;
    }
  }
  printf("fill: the search index merged in %d steps, %.1f s\n", steps,
         MsSince(merge_start) / 1000);
  db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  db.Close();
  struct stat st;
  const double bytes = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  printf(
      "fill: %lld items in %.1f s (%.0f items/s); %.0f bytes, %.0f bytes "
      "per item\n",
      static_cast<long long>(items), ms / 1000, items / (ms / 1000), bytes,
      bytes / items);
  printf("  INDEX_BYTES_PER_ITEM %.1f\n", bytes / items);
  return 0;
}

// Percentile `p` (0..1) of sorted `values`.
double Percentile(const std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  size_t at = static_cast<size_t>(p * (values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

int Query(const std::string& socket, const std::string& share_path,
          int64_t items, int requests) {
  quvaindex::DaemonLink link(socket, 3000, 30000);
  const int64_t folders = (items + kFilesPerFolder - 1) / kFilesPerFolder;
  std::mt19937 random(kSeed + 1);
  const std::vector<std::string>& vocabulary = Vocabulary();
  auto any_word = [&] { return vocabulary[random() % vocabulary.size()]; };
  const std::vector<std::pair<std::string, std::function<Json::Value()>>>
      kinds = {
          {"HANDSHAKE (floor)",
           [] {
             Json::Value r;
             r["command"] = "HANDSHAKE";
             return r;
           }},
          {"SEARCH one word",
           [&] {
             Json::Value r;
             r["command"] = "SEARCH";
             r["words"] = any_word();
             return r;
           }},
          {"SEARCH a 3-letter prefix",
           [&] {
             Json::Value r;
             r["command"] = "SEARCH";
             r["words"] = any_word().substr(0, 3);
             return r;
           }},
          {"SEARCH two words",
           [&] {
             Json::Value r;
             r["command"] = "SEARCH";
             r["words"] = Words(random, 2);
             return r;
           }},
          {"SEARCH one word, music only",
           [&] {
             Json::Value r;
             r["command"] = "SEARCH";
             r["words"] = any_word();
             r["table"] = "music";
             return r;
           }},
          {"LIST_FOLDER first page",
           [&] {
             Json::Value r;
             r["command"] = "LIST_FOLDER";
             r["path"] = share_path + "/" + FolderPath(random() % folders);
             return r;
           }},
          {"LIST_FOLDER page 2 (cursor)",
           [&] {
             Json::Value r;
             r["command"] = "LIST_FOLDER";
             r["path"] = share_path + "/" + FolderPath(random() % folders);
             r["limit"] = 50;
             return r;  // the cursor of its first page is added below
           }},
          {"LIST_TABLE music by artist",
           [&] {
             Json::Value r;
             r["command"] = "LIST_TABLE";
             r["table"] = "music";
             r["sort"] = "artist";
             return r;
           }},
      };
  std::vector<std::vector<double>> times(kinds.size());
  std::vector<int64_t> found(kinds.size());
  for (int n = 0; n < requests; ++n) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      Json::Value request = kinds[k].second(), reply;
      std::string why;
      if (kinds[k].first.find("page 2") != std::string::npos) {
        if (!link.Exchange(request, &reply, &why) || !reply.isMember("next")) {
          fprintf(stderr, "query: no second page: %s %s\n", why.c_str(),
                  reply.toStyledString().c_str());
          return 1;
        }
        request["cursor"] = reply["next"];
      }
      const auto start = Clock::now();
      const bool ok = link.Exchange(request, &reply, &why);
      times[k].push_back(MsSince(start));
      if (!ok || !reply["success"].asBool()) {
        fprintf(stderr, "query: %s: %s %s\n", kinds[k].first.c_str(),
                why.c_str(), reply.toStyledString().c_str());
        return 1;
      }
      found[k] += reply["items"].size();
    }
  }
  printf("%-34s %9s %9s %9s %9s\n", "request (ms)", "p50", "p99", "max",
         "items");
  std::map<std::string, double> p99;
  for (size_t k = 0; k < kinds.size(); ++k) {
    std::sort(times[k].begin(), times[k].end());
    p99[kinds[k].first] = Percentile(times[k], 0.99);
    printf("%-34s %9.3f %9.3f %9.3f %9.1f\n", kinds[k].first.c_str(),
           Percentile(times[k], 0.5), Percentile(times[k], 0.99),
           times[k].back(), static_cast<double>(found[k]) / requests);
  }
  double search = 0, page = 0;
  for (const auto& [name, value] : p99) {
    if (name.rfind("SEARCH", 0) == 0) search = std::max(search, value);
    if (name.rfind("LIST_", 0) == 0) page = std::max(page, value);
  }
  printf("  QUERY_P99_SEARCH_MS %.3f\n  QUERY_P99_PAGE_MS %.3f\n", search,
         page);
  return 0;
}

int Parse(const std::string& socket, int threads, const std::string& list) {
  std::vector<std::string> files;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) files.push_back(line);
  }
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      quvaindex::DaemonLink link(socket, 3000, 30000);
      for (size_t i; (i = next++) < files.size();) {
        Json::Value request, reply;
        request["command"] = "GET_MEDIA_INFO";
        request["path"] = files[i];
        std::string why;
        if (!link.Exchange(request, &reply, &why) ||
            !reply["success"].asBool()) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double ms = MsSince(start);
  printf("parse: %zu files, %d threads, %.1f s, %d refused\n", files.size(),
         threads, ms / 1000, failed.load());
  printf("  PARSE_MS_PER_FILE %.4f\n", ms / files.size());
  return failed == 0 ? 0 : 1;
}

// Asks `request` every 2 ms until `done` holds for the reply, at most
// `limit_ms`; the milliseconds since `start`, or -1.
double PollUntil(quvaindex::DaemonLink* link, const Json::Value& request,
                 const std::function<bool(const Json::Value&)>& done,
                 Clock::time_point start, double limit_ms) {
  while (MsSince(start) < limit_ms) {
    Json::Value reply;
    std::string why;
    if (link->Exchange(request, &reply, &why) && done(reply))
      return MsSince(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

int Live(const std::string& socket, const std::string& folder,
         const std::string& fixture, int count) {
  quvaindex::DaemonLink link(socket, 3000, 30000);
  std::ifstream in(fixture, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  const std::string extension = fixture.substr(fixture.rfind('.'));
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const std::string name = "livecopy" + std::to_string(i) + "x" + extension;
    {
      std::ofstream out(folder + "/" + name, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto closed = Clock::now();
    Json::Value request;
    request["command"] = "SEARCH";
    request["words"] = "livecopy" + std::to_string(i) + "x";
    const double ms = PollUntil(
        &link, request,
        [](const Json::Value& reply) { return reply["items"].size() == 1; },
        closed, 10000);
    if (ms < 0) {
      fprintf(stderr, "live: %s not found within 10 s\n", name.c_str());
      return 1;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  printf(
      "live: %d files copied one by one: found after p50 %.1f ms, p99 "
      "%.1f ms, largest %.1f ms\n",
      count, Percentile(times, 0.5), Percentile(times, 0.99), times.back());
  printf("  LIVE_P50_MS %.1f\n  LIVE_P99_MS %.1f\n", Percentile(times, 0.5),
         Percentile(times, 0.99));
  return 0;
}

int Moved(const std::string& socket, const std::string& from,
          const std::string& to, int files) {
  quvaindex::DaemonLink link(socket, 3000, 30000);
  const auto start = Clock::now();
  if (rename(from.c_str(), to.c_str()) != 0) {
    perror("moved: rename");
    return 1;
  }
  Json::Value request;
  request["command"] = "LIST_FOLDER";
  request["path"] = to;
  request["limit"] = 1;
  const double ms = PollUntil(
      &link, request,
      [files](const Json::Value& reply) {
        return reply["total"].asInt() == files;
      },
      start, 60000);
  if (ms < 0) {
    fprintf(stderr, "moved: %s not listed with %d files within 60 s\n",
            to.c_str(), files);
    return 1;
  }
  printf(
      "moved: a folder of %d files renamed, listed under its new name "
      "after %.1f ms\n  MOVED_MS %.1f\n",
      files, ms, ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "fill" && argc == 5)
    return Fill(argv[2], argv[3], atoll(argv[4]));
  if (what == "query" && argc == 6)
    return Query(argv[2], argv[3], atoll(argv[4]), atoi(argv[5]));
  if (what == "parse" && argc == 5)
    return Parse(argv[2], atoi(argv[3]), argv[4]);
  if (what == "live" && argc == 6)
    return Live(argv[2], argv[3], argv[4], atoi(argv[5]));
  if (what == "moved" && argc == 6)
    return Moved(argv[2], argv[3], argv[4], atoi(argv[5]));
  fprintf(stderr,
          "usage: %s fill DB SHARE_PATH ITEMS\n"
          "       %s query SOCKET SHARE_PATH ITEMS REQUESTS\n"
          "       %s parse SOCKET THREADS LIST\n"
          "       %s live SOCKET FOLDER FIXTURE COUNT\n"
          "       %s moved SOCKET FROM TO FILES\n",
          argv[0], argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
