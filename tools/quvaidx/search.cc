// quvaidx search and quvaidx ls: what the index holds, found by words or
// by folder, every page of the answer followed (QUVAIDX_IndexFollowPages)
// unless --limit says how many to show.
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "cli.h"
#include "commands.h"
#include "index_view.h"
#include "media_view.h"

namespace quvaidx_cli {
namespace {

constexpr const char* kTables[] = {"music", "video", "photo", "playlist",
                                   "other"};

// Failed files in one listing whose reason `ls` asks for.
constexpr int kMaxReasonsAsked = 50;

// Filled by the parsers built in SearchLine and LsLine, which capture its address, so it must stay
// alive until ParseCommand returns.
struct Options {
  DaemonClient client = IndexClient();
  bool json = false;
  // Only 0 when --limit is absent, since the option accepts 1 to INT_MAX; the value goes unchanged
  // to QUVAIDX_IndexFollowPages.
  int limit = 0;  // items shown at most; 0: all
  std::string table;
  std::string share;  // ls --share
};

// The order matters to the callers: --json comes first and --limit second, so SearchLine and
// LsLine insert their own flag at position 1, between them, ahead of the client options.
std::vector<quvaidx_tools::Option> CommonOptions(Options* options) {
  std::vector<quvaidx_tools::Option> flags = {
      JsonOption(&options->json,
                 "print a JSON object: \"total\", and \"items\" with\none "
                 "summary per line, as the daemon sends them"),
      quvaidx_tools::Number("limit", 0, "N", 1, INT_MAX, &options->limit,
                            "show at most N items (default: all)")};
  for (quvaidx_tools::Option& option : IndexClientOptions(&options->client)) {
    flags.push_back(std::move(option));
  }
  return flags;
}

const char kByteNames[] =
    "Names that are not UTF-8 text, or hold control characters, are shown\n"
    "in the shell's $'...' quoting (\\xNN for a byte that is not UTF-8):\n"
    "pasted back to a shell, they name the same bytes. --json gives them\n"
    "as the daemon does: \"name\" as text and \"name_b64\" with the bytes.\n";

quvaidx_tools::CommandLine SearchLine(Options* options) {
  std::vector<quvaidx_tools::Option> flags = CommonOptions(options);
  flags.insert(
      flags.begin() + 1,
      quvaidx_tools::Custom(
          "table", 0, "TABLE",
          [options](const char* value) {
            // Compared exactly, so case matters and an empty value is refused; the empty string
            // returned marks the value accepted, and any other text is the message for a refused
            // one.
            for (const char* table : kTables) {
              if (strcmp(table, value) == 0) {
                options->table = value;
                return std::string();
              }
            }
            return std::string("one of music, video, photo, playlist, other");
          },
          "only files of TABLE: music, video, photo,\nplaylist or "
          "other"));
  return Subcommand(
      "search", {"[OPTIONS] [--table TABLE] [--limit N] WORD..."},
      "Asks the index daemon for the files whose title, artist, album,\n"
      "album artist, composer, genre or file name match every WORD. A\n"
      "WORD matches the start of a word there (\"beat\" finds \"Beatles\"),\n"
      "ignoring case and accents (\"cafe\" finds \"Café\"); Chinese or\n"
      "Japanese text matches anywhere. Each character is taken literally:\n"
      "quotes, \"*\" and \"AND\" are searched for. A WORD holding blanks\n"
      "counts as its words; put a WORD starting with \"-\" after \"--\".\n"
      "Prints one line per file: its table, title, artist, album and path.\n"
      "\n" +
          std::string(kByteNames),
      std::move(flags),
      "Exit status: 0 on success (also when nothing matched); 1 when the\n"
      "daemon refused the words; 2 on a usage error or no answer.\n"
      "\n"
      "Examples:\n"
      "  $ quvaidx search cafe\n"
      "  $ quvaidx search --table music beat\n"
      "  $ quvaidx search --limit 1 --json -- -live\n");
}

quvaidx_tools::CommandLine LsLine(Options* options) {
  std::vector<quvaidx_tools::Option> flags = CommonOptions(options);
  flags.insert(
      flags.begin() + 1,
      quvaidx_tools::Text("share", 0, "NAME", &options->share,
                          "list the folder of share NAME instead of a PATH"));
  // The two usage forms match the rule RunLs enforces: a PATH or --share NAME, never both.
  return Subcommand(
      "ls", {"[OPTIONS] [--limit N] PATH", "[OPTIONS] --share NAME"},
      "Lists what the index holds directly in the folder PATH (on disk, in\n"
      "an indexed share): its folders, then its files, each by name. A\n"
      "relative PATH is taken from the current folder; links are not\n"
      "resolved, since the index knows the paths of the host's share\n"
      "database. Prints the folder's path and counts, then one line per\n"
      "entry: its table (or \"folder\"), size, name and what the media\n"
      "parser found (title and artist, picture size, duration), or its\n"
      "state while it has not been described.\n"
      "\n" +
          std::string(kByteNames),
      std::move(flags),
      "Exit status: 0 on success; 1 when the index holds no such folder\n"
      "(or the daemon refused); 2 on a usage error or no answer.\n"
      "\n"
      "Examples:\n"
      "  $ quvaidx ls /srv/media/Music\n"
      "  $ quvaidx ls --share Multimedia --json\n");
}

// Each operand split at blanks, as the daemon splits a text of words.
std::vector<std::string> Words(const std::vector<std::string>& operands) {
  // Splits at the six ASCII blanks; runs of blanks give empty spans that `end > start` drops.
  // Example: {"a  b", "c"}: "a" (0..1), an empty span at 2, "b" (3..4), then "c". An operand of
  // blanks only adds nothing, which RunSearch reports as a missing WORD.
  std::vector<std::string> words;
  for (const std::string& operand : operands) {
    size_t start = 0;
    while (start < operand.size()) {
      size_t end = operand.find_first_of(" \t\n\r\f\v", start);
      if (end == std::string::npos) end = operand.size();
      if (end > start) words.push_back(operand.substr(start, end - start));
      start = end + 1;
    }
  }
  return words;
}

// `path` made absolute from the current folder, with "." and ".." steps,
// repeated and final "/" removed: the index compares paths as text.
std::string AbsolutePath(const std::string& path) {
  // A relative path is prefixed with the current folder; links are never resolved, only the text
  // is rewritten.
  std::string full = path;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) != nullptr)
      full = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // `<=` lets the text after the last '/' be handled too. Example: "/a/./b/../c/" gives "", "a",
  // ".", "b", "..", "c", "": the empty parts and "." are dropped and ".." pops "b", so the result
  // is "/a/c".
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    if (part == "..") {
      // ".." above the root is ignored, as the kernel does: "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  // When every part was removed, e.g. "/." or "/a/..", the root itself is named.
  return result.empty() ? "/" : result;
}

// "1 file", "2 files".
std::string Counted(const Json::Value& object, const char* key,
                    const char* noun) {
  // A missing count reads as "-" from Cell and is shown as 0; only the exact text "1" stays
  // singular, so 0 gives "0 files".
  const std::string n = Cell(object, key) == "-" ? "0" : Cell(object, key);
  return n + " " + noun + (n == "1" ? "" : "s");
}

// What the index knows of a file beyond its name, in a few words. A failed
// file's reason is not in its summary: `reason_of` asks for it.
std::string Details(const Json::Value& item,
                    const std::function<std::string(long long)>& reason_of) {
  // Pending and failed files end here; only a described file goes on to list its title, size,
  // duration and date.
  const std::string state = Cell(item, "state");
  if (state == "pending") return "(waiting for the media parser)";
  if (state == "failed") {
    std::string reason = Cell(item, "reason");
    // The summary's own reason wins; otherwise reason_of fetches it by id, which can still give
    // "-" once its budget is spent or the lookup fails.
    if (reason == "-" && At(item, "id").isInt64()) {
      reason = reason_of(At(item, "id").asInt64());
    }
    return "(not described: " + reason + ")";
  }
  std::vector<std::string> parts;
  if (Cell(item, "title") != "-") {
    std::string title = Cell(item, "title");
    if (Cell(item, "artist") != "-") title += " - " + Cell(item, "artist");
    parts.push_back(title);
  }
  // A picture size is shown only when both sides are integers, e.g. "1920x1080".
  if (At(item, "width").isInt64() && At(item, "height").isInt64()) {
    parts.push_back(Cell(item, "width") + "x" + Cell(item, "height"));
  }
  // A zero or negative duration is left out rather than shown as 0:00.
  if (At(item, "duration").isNumeric() && At(item, "duration").asDouble() > 0) {
    parts.push_back(FormatDuration(At(item, "duration").asDouble()));
  }
  if (Cell(item, "taken") != "-") parts.push_back(Cell(item, "taken"));
  std::string text;
  // Parts are joined by ", "; with nothing known the DETAILS cell stays empty.
  for (const std::string& part : parts)
    text += (text.empty() ? "" : ", ") + part;
  return text;
}

// Prints a listing by `fetch`, a table of `printer` rows made by `row`, or
// JSON; `head` adds the first page's members beside "total".
int PrintListing(
    const char* command, const Options& options, const IndexPageFetcher& fetch,
    TablePrinter* printer,
    const std::function<std::vector<std::string>(const Json::Value&)>& row,
    const std::function<void(const IndexPage&)>& head) {
  JsonListing json;
  long long total = 0, shown = 0;
  bool exact = true;
  IndexQueryError error;
  int result = QUVAIDX_IndexFollowPages(
      fetch, options.limit,
      [&](const IndexPage& page) {
        // In text mode, `head` prints before any row has been shown; JSON output never calls it.
        if (shown == 0 && !options.json) head(page);
        // The totals kept are those of the last page received, which the footer below reports.
        total = page.total;
        exact = page.total_exact;
        shown += page.items.size();
        if (options.json) {
          // Each page's "total", "total_exact" (only when false) and "folder" are passed with its
          // items to JsonListing.
          Json::Value members(Json::objectValue);
          members["total"] = static_cast<Json::Int64>(page.total);
          if (!page.total_exact) members["total_exact"] = false;
          const Json::Value& folder = At(page.reply, "folder");
          if (!folder.isNull()) members["folder"] = folder;
          json.Add(members, page.items);
          return true;
        }
        for (const Json::Value& item : page.items) printer->Add(row(item));
        // Rows are printed after every page, so a long listing appears as its pages arrive instead
        // of all at the end.
        printer->Flush(stdout, false);
        return true;
      },
      &error);
  if (options.json) {
    // A JSON listing that was started is completed even when a later page failed, so what was
    // printed stays one valid document before the error is reported.
    if (result == 0 || json.started()) json.Finish();
  } else {
    printer->Flush(stdout, true);
  }
  // The error is reported only after the rows already received were printed.
  if (result != 0) return ReportQueryError(command, options.client, error);
  if (!options.json && total == 0) {
    printf("(nothing)\n");
  } else if (!options.json && (shown < total || !exact)) {
    printf("(%lld shown of %s%lld)\n", shown, exact ? "" : "more than ", total);
  }
  fflush(stdout);
  return kExitOk;
}

}  // namespace

int RunSearch(int argc, char** argv) {
  Options options;
  const ParsedCommand parsed =
      ParseCommand(SearchLine(&options), {"WORD", 1, -1, nullptr}, argc, argv);
  if (parsed.status != kContinue) return parsed.status;
  const std::vector<std::string>& operands = parsed.operands;
  const std::vector<std::string> words = Words(operands);
  // Only blanks in every WORD leaves nothing to search, which is refused here instead of being
  // sent to the daemon.
  if (words.empty()) return UsageError("search", "missing WORD");
  // The socket path is checked once, before the first page is asked for.
  if (!CheckSocketPath("search", options.client.socket)) return kExitError;
  const IndexQueryOptions query = QueryOptions(options.client);
  TablePrinter printer({"TABLE", "TITLE", "ARTIST", "ALBUM", "PATH"}, {});
  return PrintListing(
      "search", options,
      [&](const IndexPageRequest& page, IndexPage* out, IndexQueryError* e) {
        return QUVAIDX_IndexSearch(query, words, options.table.c_str(), page,
                                   out, e);
      },
      &printer,
      [](const Json::Value& item) -> std::vector<std::string> {
        // A file without a title shows its name in the TITLE column.
        std::string title = Cell(item, "title");
        if (title == "-") title = ShownName(item, "name");
        return {Cell(item, "table"), title, Cell(item, "artist"),
                Cell(item, "album"), ShownPath(item)};
      },
      [](const IndexPage&) {});
}

int RunLs(int argc, char** argv) {
  Options options;
  const ParsedCommand parsed =
      ParseCommand(LsLine(&options), {"PATH", 0, 1, nullptr}, argc, argv);
  if (parsed.status != kContinue) return parsed.status;
  const std::vector<std::string>& operands = parsed.operands;
  IndexFolderRef folder;
  // Both forms at once are a usage error, matching the two usage lines of LsLine.
  if (!options.share.empty() && !operands.empty()) {
    return UsageError("ls", "give a PATH or --share NAME, not both");
  }
  if (!options.share.empty()) {
    folder.share = options.share;
  } else if (!operands.empty()) {
    // The index compares paths as text, so the operand is only normalised, never resolved.
    folder.path = AbsolutePath(operands[0]);
  } else {
    return UsageError("ls", "missing PATH");
  }
  if (!CheckSocketPath("ls", options.client.socket)) return kExitError;
  const IndexQueryOptions query = QueryOptions(options.client);
  TablePrinter printer({"TABLE", "SIZE", "NAME", "DETAILS"},
                       {false, true, false, false});
  // GET_ITEM for the reasons of failed files, a bounded number of times.
  int reasons_asked = 0;
  // The counter is shared by every page of the listing, so at most kMaxReasonsAsked lookups are
  // made per run; a failed lookup also uses one, and its error is not reported.
  const auto reason_of = [&](long long id) -> std::string {
    Json::Value full;
    if (reasons_asked >= kMaxReasonsAsked) return "-";
    ++reasons_asked;
    if (QUVAIDX_IndexGetItem(query, id, &full, nullptr) != 0) return "-";
    return Cell(full, "reason");
  };
  return PrintListing(
      "ls", options,
      [&](const IndexPageRequest& page, IndexPage* out, IndexQueryError* e) {
        return QUVAIDX_IndexListFolder(query, folder, page, out, e);
      },
      &printer,
      [&](const Json::Value& item) -> std::vector<std::string> {
        // A folder row has no size; its name ends in "/" and its details give its counts, e.g.
        // "Album/" with "2 folders, 1 file".
        if (Cell(item, "kind") == "folder") {
          return {"folder", "-", ShownName(item, "name") + "/",
                  Counted(item, "folders", "folder") + ", " +
                      Counted(item, "files", "file")};
        }
        // A size that is missing or not numeric shows as "-".
        return {Cell(item, "table"),
                At(item, "size").isNumeric()
                    ? SizeText(At(item, "size").asDouble())
                    : "-",
                ShownName(item, "name"), Details(item, reason_of)};
      },
      [](const IndexPage& page) {
        // The header comes from the "folder" member of the first page's reply: its path, its share
        // and its own counts.
        const Json::Value& folder = At(page.reply, "folder");
        printf("%s (share %s): %s, %s\n", ShownPath(folder).c_str(),
               ShowBytes(Cell(folder, "share")).c_str(),
               Counted(folder, "folders", "folder").c_str(),
               Counted(folder, "files", "file").c_str());
      });
}

}  // namespace quvaidx_cli
