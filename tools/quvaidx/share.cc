// quvaidx share: the host's shares as the index sees them, and turning
// indexing of one on or off (QUVAIDX_IndexListShares, QUVAIDX_IndexShare,
// QUVAIDX_UnindexShare).
#include <limits.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <json/json.h>

#include "cli.h"
#include "commands.h"
#include "index_view.h"

namespace quvaidx_cli {
namespace {

// Runs the share subcommand: RunShare checks one operation and an optional share name, checks the
// index daemon's socket path, then hands the parsed Options to List, Index or Unindex. Each of
// these builds its query from the same DaemonClient and turns a failed request into the exit
// status through ReportQueryError. List pulls shares page by page through
// QUVAIDX_IndexFollowPages, printing each page as table rows or adding it to a JSON listing as it
// arrives. Index and Unindex make one request each and print either JSON or one line of text.
constexpr char kName[] = "share";

struct Options {
  DaemonClient client = IndexClient();
  bool json = false;
  // Number accepts only 1 to INT_MAX, so 0 remains only when --limit is absent; it is passed
  // unchanged as the page-following cap.
  int limit = 0;
};

quvaidx_tools::CommandLine MakeLine(Options* options) {
  std::vector<quvaidx_tools::Option> flags = {
      JsonOption(&options->json, "print JSON"),
      quvaidx_tools::Number("limit", 0, "N", 1, INT_MAX, &options->limit,
                            "list: show at most N shares (default: all)")};
  // The daemon's options are appended after --json and --limit, so they come last in the option
  // list.
  for (quvaidx_tools::Option& option : IndexClientOptions(&options->client)) {
    flags.push_back(std::move(option));
  }
  return Subcommand(
      kName,
      {"list    [--json] [--limit N]", "index   [--json] NAME",
       "unindex [--json] NAME"},
      "Asks the index daemon (quvaindexd) about the host's shares.\n"
      "\n"
      "  list     every share of the host's share database: whether it is\n"
      "           marked indexed, its state in the index (waiting,\n"
      "           scanning, ready, unavailable, removing, not_indexed),\n"
      "           its files, those pending and those that failed\n"
      "  index    marks share NAME indexed and has it scanned\n"
      "  unindex  clears the mark of share NAME; the index forgets it at\n"
      "           once (its rows go in the background), while its files\n"
      "           and their metadata folders stay as they are\n"
      "\n"
      "index and unindex are for root and the daemon's own user.\n",
      std::move(flags),
      "Exit status: 0 on success; 1 when the daemon refused (no such\n"
      "share, or not permitted); 2 on a usage error or no answer.\n"
      "\n"
      "Examples:\n"
      "  $ quvaidx share list\n"
      "  $ quvaidx share index Multimedia && quvaidx index wait\n"
      "  $ quvaidx share unindex Multimedia\n");
}

int List(const Options& options) {
  const IndexQueryOptions query = QueryOptions(options.client);
  TablePrinter table(
      {"SHARE", "INDEXED", "STATE", "FILES", "PENDING", "FAILED", "PATH"},
      {false, false, false, true, true, true, false});
  JsonListing json;
  // shown adds up the items of every page received, and total keeps the count reported by the
  // latest page; e.g. 10 received of a total of 25 prints "(10 shown of 25)".
  long long shown = 0, total = 0;
  IndexQueryError error;
  int result = QUVAIDX_IndexFollowPages(
      [&](const IndexPageRequest& page, IndexPage* out, IndexQueryError* e) {
        return QUVAIDX_IndexListShares(query, page, out, e);
      },
      options.limit,
      [&](const IndexPage& page) {
        shown += page.items.size();
        total = page.total;
        if (options.json) {
          Json::Value head(Json::objectValue);
          head["total"] = static_cast<Json::Int64>(page.total);
          json.Add(head, page.items);
          return true;
        }
        for (const Json::Value& share : page.items) {
          table.Add({ShownName(share, "name"), Cell(share, "indexed"),
                     Cell(share, "state"), Cell(share, "files"),
                     Cell(share, "pending"), Cell(share, "failed"),
                     ShownName(share, "path")});
        }
        // Rows are flushed page by page, so earlier pages are printed while later ones are still
        // requested; the call with true after the loop ends the table.
        table.Flush(stdout, false);
        return true;
      },
      &error);
  if (options.json) {
    // The listing is finished on success, or after a failure once some page was added, so JSON
    // output that has begun is still closed; with no page added nothing is printed and only the
    // error is reported.
    if (result == 0 || json.started()) json.Finish();
  } else {
    table.Flush(stdout, true);
  }
  if (result != 0) return ReportQueryError(kName, options.client, error);
  // The closing notes are for text output only, and are printed only when the query succeeded.
  if (!options.json && total == 0) {
    printf("(no share)\n");
  } else if (!options.json && shown < total) {
    printf("(%lld shown of %lld)\n", shown, total);
  }
  fflush(stdout);
  return kExitOk;
}

int Index(const Options& options, const std::string& name) {
  Json::Value status;
  IndexQueryError error;
  if (QUVAIDX_IndexShare(QueryOptions(options.client), name.c_str(), &status,
                         &error) != 0) {
    return ReportQueryError(kName, options.client, error);
  }
  if (options.json) {
    Json::Value reply(Json::objectValue);
    reply["share"] = status;
    PrintJson(reply, false);
  } else {
    // The name comes from the command line and is shown through ShowBytes; the state and path come
    // from the daemon's reply.
    printf("%s: indexed (%s), %s\n", ShowBytes(name).c_str(),
           Cell(status, "state").c_str(), ShownName(status, "path").c_str());
    fflush(stdout);
  }
  return kExitOk;
}

int Unindex(const Options& options, const std::string& name) {
  IndexQueryError error;
  if (QUVAIDX_UnindexShare(QueryOptions(options.client), name.c_str(),
                           &error) != 0) {
    return ReportQueryError(kName, options.client, error);
  }
  // The unindex call yields no reply object, so the JSON answer is built here from the name alone.
  Json::Value reply(Json::objectValue);
  reply["share"] = name;
  reply["unindexed"] = true;
  return PrintReply(
      options.json, reply,
      ShowBytes(name) + ": no longer indexed; its rows are being removed");
}

}  // namespace

int RunShare(int argc, char** argv) {
  Options options;
  const ParsedCommand parsed = ParseCommand(
      MakeLine(&options), {"OPERATION", 1, 2, nullptr}, argc, argv);
  if (parsed.status != kContinue) return parsed.status;
  const std::vector<std::string>& operands = parsed.operands;
  // ParseCommand was given 1 to 2 operands, so operands[0] always exists here.
  const std::string& operation = operands[0];
  const bool named = operation == "index" || operation == "unindex";
  if (operation != "list" && !named) {
    return UsageError(kName, "unknown operation '" + operation +
                                 "'; operations: list, index, unindex");
  }
  if (named && operands.size() < 2) return UsageError(kName, "missing NAME");
  if (!named && operands.size() > 1) {
    return UsageError(kName, "unexpected argument '" + operands[1] + "'");
  }
  // The socket path is checked only after the operands, so a usage error is reported first and
  // nothing reaches the daemon.
  if (!CheckSocketPath(kName, options.client.socket)) return kExitError;
  if (operation == "list") return List(options);
  if (operation == "index") return Index(options, operands[1]);
  return Unindex(options, operands[1]);
}

}  // namespace quvaidx_cli
