// quvaidx webvideo: what the web-video daemon is doing, from the status
// file it keeps (written whole, so never read half-way), and how many
// entries wait in its queue. Nothing is written and no daemon is contacted.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include <json/json.h>

#include "cli.h"
#include "commands.h"
#include "quvaidx/paths.h"
#include "quvaidx/spool_consumer.h"

namespace quvaidx_cli {
namespace {

// Loads the daemon's status file as a JSON object and treats it as unread if it cannot be opened,
// does not parse or is not an object. The daemon counts as running only if the file holds a
// plausible pid that names a live process. ReadQueueHead counts the queue's entries, up to
// kMaxCounted. Both results are added to the object as "running" and "queued", which is then
// printed either as JSON or as a text summary of the jobs and counters. The exit status in both
// modes is 0 or kExitNotRunning.
constexpr char kName[] = "webvideo";
// Exit status when the daemon does not run, as systemctl is-active says.
constexpr int kExitNotRunning = 3;
// Entries counted in the queue, at most.
constexpr int kMaxCounted = 100000;

// The defaults come from build-time macros, and --status-file and --queue overwrite them during
// option parsing.
struct Options {
  bool json = false;
  std::string status_file = QUVAIDX_FLV_STATUS_FILE;
  std::string queue = QUVAIDX_FLV_QUEUE;
};

quvaidx_tools::CommandLine MakeLine(Options* options) {
  return Subcommand(
      kName, {"[--json] [--status-file PATH] [--queue FILE]"},
      "Shows what the web-video daemon (quvamkflvd) is doing: the videos\n"
      "it converts, with the conversion chosen and how far it has come,\n"
      "what it has done since it started, and how many entries wait in\n"
      "its queue.\n",
      {JsonOption(&options->json,
                  "print the daemon's status as JSON, with \"running\"\n"
                  "and \"queued\" added"),
       quvaidx_tools::Text("status-file", 0, "PATH", &options->status_file,
                           std::string("the daemon's status file (default\n") +
                               QUVAIDX_FLV_STATUS_FILE + ")"),
       quvaidx_tools::Text(
           "queue", 'q', "FILE", &options->queue,
           std::string("its queue (default ") + QUVAIDX_FLV_QUEUE + ")")},
      "Exit status:\n"
      "  0  the daemon runs\n"
      "  2  usage error\n"
      "  3  the daemon does not run\n");
}

// A counter that is missing or not an integer shows as 0, so a status file without "counts" prints
// a line of zeros.
long Count(const Json::Value& counts, const char* name) {
  const Json::Value& value = counts[name];
  return value.isIntegral() ? static_cast<long>(value.asInt64()) : 0;
}

}  // namespace

int RunWebVideo(int argc, char** argv) {
  Options options;
  ParsedCommand parsed =
      ParseCommand(MakeLine(&options), {"", 0, 0, nullptr}, argc, argv);
  if (parsed.status != kContinue) return parsed.status;
  Json::Value status(Json::objectValue);
  std::ifstream file(options.status_file);
  std::stringstream text;
  text << file.rdbuf();
  Json::CharReaderBuilder builder;
  std::string errors;
  // file.good() is false when the file could not be opened, and a top-level value such as an array
  // counts as unread too.
  const bool read = file.good() &&
                    Json::parseFromStream(builder, text, &status, &errors) &&
                    status.isObject();
  // Resets the object so that a failed parse leaves no partial members, and the output then
  // carries only "running" and "queued".
  if (!read) status = Json::Value(Json::objectValue);
  const Json::Value& pid = status["pid"];
  // kill with signal 0 only checks that the process exists, and EPERM means it exists under
  // another user; the bounds exclude 0 and negative values, which kill would treat as process
  // groups.
  const bool running =
      read && pid.isIntegral() && pid.asInt64() > 0 &&
      pid.asInt64() < 1 << 30 &&
      (kill(static_cast<pid_t>(pid.asInt64()), 0) == 0 || errno == EPERM);
  Json::Value entries;
  const int queued = ReadQueueHead(options.queue.c_str(), kMaxCounted, entries);
  status["running"] = running;
  // A negative count means the queue could not be read, so "queued" becomes null and the text
  // output omits its line.
  status["queued"] = queued < 0 ? Json::Value() : Json::Value(queued);
  if (options.json) {
    PrintJson(status, false);
    fflush(stdout);
    return running ? kExitOk : kExitNotRunning;
  }
  if (!running) {
    printf("quvamkflvd is not running (%s names no live process)\n",
           options.status_file.c_str());
  } else {
    printf("quvamkflvd (pid %lld): %s\n", static_cast<long long>(pid.asInt64()),
           status["state"].isString() ? status["state"].asCString() : "?");
    for (const Json::Value& job : status["jobs"]) {
      // A missing member reads as 0.0, so a job without a duration shows no progress, and the
      // duration > 0 test keeps the division safe.
      const double done = job["seconds_done"].asDouble();
      const double duration = job["duration"].asDouble();
      // In the poster step the conversion name is replaced by "poster".
      std::string how = job["step"].asString() == "poster"
                            ? std::string("poster")
                            : job["conversion"].asString();
      char progress[96] = "";
      // For example, done 30 and duration 120 give ", 30 of 120 s (25%)".
      if (job["step"].asString() == "copy" && duration > 0) {
        snprintf(progress, sizeof(progress), ", %.0f of %.0f s (%.0f%%)", done,
                 duration, 100 * done / duration);
      }
      printf("  %s: %s%s, for %lld s\n", job["video"].asCString(), how.c_str(),
             progress, static_cast<long long>(job["running_s"].asInt64()));
    }
    const Json::Value& c = status["counts"];
    printf(
        "Since it started: %ld remux, %ld audio and %ld transcode copies "
        "made; %ld played as they were, %ld copies up to date; %ld posters; "
        "%ld videos failed; %ld entries done\n",
        Count(c, "copies_remux"), Count(c, "copies_audio"),
        Count(c, "copies_transcode"), Count(c, "playable"),
        Count(c, "copies_up_to_date"), Count(c, "posters_made"),
        Count(c, "videos_failed"), Count(c, "entries_done"));
  }
  if (queued >= 0) {
    printf("Queue: %d %s waiting in %s\n", queued,
           queued == 1 ? "entry" : "entries", options.queue.c_str());
  }
  fflush(stdout);
  // Uses the same exit status as the JSON path, so a script gets 3 whichever output it asks for.
  return running ? kExitOk : kExitNotRunning;
}

}  // namespace quvaidx_cli
