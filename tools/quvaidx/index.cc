// quvaidx index: the state of the index daemon's work, waiting for it to
// finish, and asking for scans.
//
// `status` and `rescan` are one request each (QUVAIDX_IndexStatus,
// QUVAIDX_IndexRescan). `wait` asks for the status until it says idle:
// nothing waits for a scan, for the media parser or for removal, and the
// database takes writes. It keeps asking while the daemon is not (yet)
// there, since a script may start the daemons and wait at once, and gives
// up when --timeout has passed.
#include <errno.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <json/json.h>

#include "cli.h"
#include "commands.h"
#include "index_view.h"

namespace quvaidx_cli {
namespace {

constexpr char kName[] = "index";
constexpr double kDefaultWaitSeconds = 600;
// `wait` asks the daemon to hold its STATUS reply until the index is idle,
// at most this long a question, so that it learns at once when it is.
constexpr double kLongestQuestionSeconds = 30;
// What a held answer may take to arrive once given.
constexpr double kAnswerSeconds = 0.25;
// Until the daemon is there: short pauses at first, then a second at most.
constexpr double kFirstPollSeconds = 0.05;
constexpr double kLastPollSeconds = 1;

struct Options {
  DaemonClient client = IndexClient();
  bool json = false;
  bool timeout_given = false;
};

quvaidx_tools::CommandLine MakeLine(Options* options) {
  std::vector<quvaidx_tools::Option> flags = {
      JsonOption(&options->json, "print the daemon's reply as JSON")};
  for (quvaidx_tools::Option& option : IndexClientOptions(&options->client)) {
    if (option.name == std::string("timeout")) {
      option = quvaidx_tools::Noted(
          quvaidx_tools::Seconds(
              "timeout", 't', kMaxTimeoutSeconds, &options->client.timeout,
              "give up on a request after SECONDS, the\nconnection attempts "
              "included (default 30);\nwait: give up waiting after SECONDS\n"
              "(default 600)"),
          &options->timeout_given);
    }
    flags.push_back(std::move(option));
  }
  return Subcommand(
      kName,
      {"status [--json] [--timeout SECONDS]",
       "wait   [--json] [--timeout SECONDS]",
       "rescan [--json] [--timeout SECONDS] [SHARE]"},
      "Asks the index daemon (quvaindexd) about its work.\n"
      "\n"
      "  status  what the index holds (files by table and by state),\n"
      "          what is pending, whether the scan and worker daemons\n"
      "          run, and the state of each share\n"
      "  wait    returns when the index is idle: no share waits for a\n"
      "          scan or is being scanned or removed, no file waits for\n"
      "          the media parser, and the database takes writes; while\n"
      "          the daemon cannot be reached (not started yet) it keeps\n"
      "          asking, until --timeout\n"
      "  rescan  asks for a scan of SHARE, or of every indexed share: it\n"
      "          finds the files added, changed and removed since the\n"
      "          last one (root or the daemon's user only)\n",
      std::move(flags),
      "Exit status: 0 on success (wait: the index is idle); 1 when the\n"
      "daemon refused (rescan of a share it does not index, or not\n"
      "permitted), or when wait gave up with work still pending; 2 on a\n"
      "usage error or when the daemon gave no answer.\n"
      "\n"
      "Examples:\n"
      "  $ quvaidx index status\n"
      "  $ quvaidx index wait --timeout 120 && quvaidx search beatles\n"
      "  $ quvaidx index rescan Multimedia\n");
}

std::string Count(const Json::Value& object, const char* key) {
  return Cell(object, key) == "-" ? "0" : Cell(object, key);
}

// "music 40, video 10, photo 60" for the non-zero counts of `counts`, in
// the order of `keys`.
std::string Counts(const Json::Value& counts,
                   const std::vector<const char*>& keys) {
  std::string text;
  for (const char* key : keys) {
    if (Count(counts, key) == "0") continue;
    text += (text.empty() ? "" : ", ") + std::string(key) + " " +
            Count(counts, key);
  }
  return text.empty() ? "none" : text;
}

// What keeps the index from being idle, in words.
std::string Pending(const Json::Value& status) {
  std::vector<std::string> parts;
  if (Count(status, "scans_waiting") != "0") {
    parts.push_back(Count(status, "scans_waiting") +
                    " share(s) waiting for a scan");
  }
  if (Count(status, "pending") != "0") {
    parts.push_back(Count(status, "pending") +
                    " file(s) waiting for the media parser");
  }
  const std::string changed = Count(At(status, "watch"), "pending");
  if (changed != "0") {
    parts.push_back(changed + " changed folder(s) waiting to be walked");
  }
  if (Count(status, "removing") != "0") {
    parts.push_back(Count(status, "removing") + " share(s) being removed");
  }
  if (At(status, "write_error").isString()) {
    parts.push_back("the database refuses writes: " +
                    At(status, "write_error").asString());
  }
  std::string text;
  for (const std::string& part : parts) {
    text += (text.empty() ? "" : "; ") + part;
  }
  return text.empty() ? "nothing named" : text;
}

std::string TimeText(const Json::Value& seconds) {
  if (!seconds.isInt64() || seconds.asInt64() <= 0) return "never";
  time_t when = static_cast<time_t>(seconds.asInt64());
  struct tm local;
  char text[32];
  if (localtime_r(&when, &local) == nullptr ||
      strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return "-";
  }
  return text;
}

std::string DaemonLine(const Json::Value& daemons) {
  const Json::Value& scan = At(daemons, "scand");
  const Json::Value& worker = At(daemons, "workerd");
  std::string text = std::string("scan daemon ") +
                     (IsTrue(At(scan, "alive")) ? "alive" : "not running") +
                     ", worker daemon " +
                     (IsTrue(At(worker, "alive")) ? "alive" : "not running");
  const Json::Value& seen = At(worker, "last_seen");
  if (seen.isInt64() && seen.asInt64() >= 0) {
    text += " (last request " + std::to_string(seen.asInt64()) + " s ago)";
  }
  return text;
}

// What the scan daemon watches: "watching every folder of N filesystem(s)
// (fanotify)", "watching N of M folders (inotify)", or both; then the
// changes pending and the last one seen.
std::string WatchLine(const Json::Value& watch) {
  if (!watch.isObject()) return "not watching: changes are found by scans";
  const std::string method = Cell(watch, "method");
  const bool fanotify = method.compare(0, 8, "fanotify") == 0;
  std::string text = "watching ";
  if (fanotify) {
    text += "every folder of " + Count(watch, "filesystems") +
            " filesystem(s) (fanotify)";
  }
  if (!fanotify || method != "fanotify") {
    text += std::string(fanotify ? " and " : "") +
            Count(watch, "folders_watched") + " of " +
            Count(watch, "folders_total") + " folders (" +
            (fanotify ? "inotify" : method) + ")";
  }
  return text + ", " + Count(watch, "pending") +
         " changed folder(s) pending, " + "last change " +
         TimeText(At(watch, "last_change"));
}

void PrintStatus(const Json::Value& status) {
  const bool idle = IsTrue(At(status, "idle"));
  printf("Index:     %s\n",
         idle ? "idle" : ("busy: " + Pending(status)).c_str());
  printf("Files:     %s (%s)\n", Count(status, "files").c_str(),
         Counts(At(status, "tables"),
                {"music", "video", "photo", "playlist", "other"})
             .c_str());
  printf("States:    %s\n",
         Counts(At(status, "states"), {"parsed", "pending", "failed", "none"})
             .c_str());
  printf("Folders:   %s\n", Count(status, "folders").c_str());
  printf("Daemons:   %s\n", DaemonLine(At(status, "daemons")).c_str());
  printf("Live:      %s\n", WatchLine(At(status, "watch")).c_str());
  const Json::Value& database = At(status, "database");
  if (database.isObject()) {
    printf("Database:  %s (schema %s, %s)\n",
           ShownName(database, "path").c_str(),
           Cell(database, "schema_version").c_str(),
           At(database, "bytes").isNumeric()
               ? SizeText(At(database, "bytes").asDouble()).c_str()
               : "size unknown");
  }
  const Json::Value& shares = At(status, "shares");
  printf("\n");
  if (!shares.isArray() || shares.empty()) {
    printf("No share is indexed.\n");
    fflush(stdout);
    return;
  }
  TablePrinter table(
      {"SHARE", "STATE", "FILES", "PENDING", "FAILED", "LAST SCAN", "PATH"},
      {false, false, true, true, true, false, false});
  for (const Json::Value& share : shares) {
    table.Add({ShownName(share, "name"), Cell(share, "state"),
               Count(share, "files"), Count(share, "pending"),
               Count(share, "failed"), TimeText(At(share, "last_scan")),
               ShownName(share, "path")});
  }
  table.Flush(stdout, true);
  const long long listed = shares.size();
  const long long total = At(status, "shares_total").isInt64()
                              ? At(status, "shares_total").asInt64()
                              : 0;
  if (total > listed) {
    printf("(%lld more: quvaidx share list)\n", total - listed);
  }
  fflush(stdout);
}

int Status(const Options& options) {
  Json::Value status;
  IndexQueryError error;
  if (QUVAIDX_IndexStatus(QueryOptions(options.client), &status, &error) != 0) {
    return ReportQueryError(kName, options.client, error);
  }
  status.removeMember("success");
  if (options.json) {
    PrintJson(status, false);
  } else {
    PrintStatus(status);
  }
  return kExitOk;
}

int Wait(const Options& options) {
  const double limit =
      options.timeout_given ? options.client.timeout : kDefaultWaitSeconds;
  const double start = Now();
  const double deadline = start + limit;
  double pause = kFirstPollSeconds;
  IndexQueryError error;
  Json::Value status;
  bool answered = false;
  for (;;) {
    double left = deadline - Now();
    if (left <= 0) break;
    // One question within what is left: the daemon holds its answer for
    // up to `hold` seconds while the index is busy, and the usual limit
    // per request covers the rest of the exchange.
    const double hold =
        std::min(kLongestQuestionSeconds, std::max(0.0, left - kAnswerSeconds));
    IndexQueryOptions query = QueryOptions(
        options.client, std::min(left, hold + kDefaultTimeoutSeconds));
    query.attempts = 1;
    error = IndexQueryError();
    Json::Value request(Json::objectValue);
    request["command"] = "STATUS";
    request["wait_ms"] = static_cast<int>(hold * 1000);
    const double asked = Now();
    if (QUVAIDX_IndexExchange(query, request, &error) == 0 &&
        request["idle"].isBool()) {
      status.swap(request);
      answered = true;
      if (IsTrue(At(status, "idle"))) {
        status.removeMember("success");
        char text[160];
        snprintf(text, sizeof(text), "idle after %.1f s: %s files, %s failed",
                 Now() - start, Count(status, "files").c_str(),
                 Count(At(status, "states"), "failed").c_str());
        return PrintReply(options.json, status, text);
      }
      // A daemon that held its answer the whole time is asked again at
      // once; one that answered busy sooner did not hold it, and is asked
      // again after a pause.
      if (hold > 0 && Now() - asked >= hold) continue;
    } else {
      answered = false;
      // Waiting helps only while the daemon is not there yet.
      const bool absent =
          !error.refused && !error.sent &&
          (error.sys_errno == ENOENT || error.sys_errno == ECONNREFUSED);
      if (!absent) return ReportQueryError(kName, options.client, error);
    }
    left = deadline - Now();
    if (left <= 0) break;
    usleep(static_cast<useconds_t>((pause < left ? pause : left) * 1e6));
    pause = pause * 2 < kLastPollSeconds ? pause * 2 : kLastPollSeconds;
  }
  if (!answered) {
    error.attempts = error.attempts > 0 ? error.attempts : 1;
    return ReportQueryError(kName, options.client, error);
  }
  PrintError(kName,
             "still busy after " + SecondsText(limit) + ": " + Pending(status));
  return kExitFalse;
}

int Rescan(const Options& options, const std::string& share) {
  Json::Value shares;
  IndexQueryError error;
  if (QUVAIDX_IndexRescan(QueryOptions(options.client), share.c_str(), &shares,
                          &error) != 0) {
    return ReportQueryError(kName, options.client, error);
  }
  std::string names;
  for (const Json::Value& name : shares) {
    names += (names.empty() ? "" : ", ") +
             ShowBytes(name.isString() ? name.asString() : "-");
  }
  Json::Value reply(Json::objectValue);
  reply["shares"] = shares;
  return PrintReply(options.json, reply,
                    shares.empty() ? "No indexed share to scan."
                                   : "Scan asked for: " + names);
}

}  // namespace

int RunIndex(int argc, char** argv) {
  Options options;
  const ParsedCommand parsed = ParseCommand(
      MakeLine(&options), {"OPERATION", 1, 2, nullptr}, argc, argv);
  if (parsed.status != kContinue) return parsed.status;
  const std::vector<std::string>& operands = parsed.operands;
  const std::string& operation = operands[0];
  const bool takes_share = operation == "rescan";
  if (operation != "status" && operation != "wait" && !takes_share) {
    return UsageError(kName, "unknown operation '" + operation +
                                 "'; operations: status, wait, rescan");
  }
  if (operands.size() > 1 && !takes_share) {
    return UsageError(kName, "unexpected argument '" + operands[1] + "'");
  }
  if (!CheckSocketPath(kName, options.client.socket)) return kExitError;
  if (operation == "status") return Status(options);
  if (operation == "wait") return Wait(options);
  return Rescan(options, operands.size() > 1 ? operands[1] : "");
}

}  // namespace quvaidx_cli
