// What the commands that ask the index daemon (index, search, ls, share)
// share: their connection options, the one way they report a failed
// query, names shown faithfully, and tables and JSON listings printed a
// page at a time.
#ifndef QUVAIDX_TOOLS_QUVAIDX_INDEX_VIEW_H_
#define QUVAIDX_TOOLS_QUVAIDX_INDEX_VIEW_H_

#include <stdio.h>

#include <string>
#include <vector>

#include <json/json.h>

#include "daemon_client.h"
#include "options.h"
#include "quvaidx/index_queries.h"

namespace quvaidx_cli {

// The index daemon's client (socket, attempts, time limit per request),
// and the options that set it: -s/--socket, -a/--attempts, -t/--timeout.
DaemonClient IndexClient();
std::vector<quvaidx_tools::Option> IndexClientOptions(DaemonClient* client);

// The library's options for one request of `client`, `timeout` seconds
// long (the client's own when 0 or less).
IndexQueryOptions QueryOptions(const DaemonClient& client, double timeout = 0);

// Prints why a query failed, as one stderr line of "quvaidx COMMAND: ...",
// and returns the exit status: kExitFalse when the daemon refused ("...
// quvaindexd refused: REASON (CODE)"), else kExitError ("cannot reach
// quvaindexd on SOCKET: no such socket (1 attempt)", "quvaindexd on
// SOCKET sent no reply to the request within 30 s", ...).
int ReportQueryError(const char* command, const DaemonClient& client,
                     const IndexQueryError& error);

// The bytes of the name or path under `key` of a summary (its "_b64" twin
// when present) as a person may read it: as it is when it is UTF-8 text
// without control characters; else in the shell's $'...' quoting, with
// \xNN for each byte that is not UTF-8 and \n, \t, \\, \' and \xNN for
// control characters, so that it can be pasted back to a shell and names
// the same bytes.
std::string ShownName(const Json::Value& summary, const char* key);
std::string ShowBytes(const std::string& bytes);
// The path of a summary as ShownName shows it; a path too long for the
// reply ("path_omitted") as ".../NAME".
std::string ShownPath(const Json::Value& summary);

// The member `key` of `object`, or null when `object` is not an object or
// lacks it: replies are read without a throw whatever they hold.
const Json::Value& At(const Json::Value& object, const char* key);
// True only for a boolean true.
bool IsTrue(const Json::Value& value);

// The text of member `key` of `object`: a string as it is, a whole number
// in decimal, anything else (or nothing) as "-".
std::string Cell(const Json::Value& object, const char* key);

// "4.1 MB", "512 B".
std::string SizeText(double bytes);

// Rows printed as columns two spaces apart, each as wide as its widest
// cell on the screen (wide CJK characters count twice); the last column is
// not padded. Columns named in `right` are aligned right. Rows are held
// back until kTableBatch of them have come, so that the pages of a listing
// line up; a column never narrows after that.
class TablePrinter {
 public:
  static constexpr size_t kTableBatch = 1000;

  TablePrinter(std::vector<std::string> header, std::vector<bool> right);
  void Add(std::vector<std::string> row);
  // Prints the rows held back (with the header before the first of them)
  // when `all` is true or a batch is full.
  void Flush(FILE* out, bool all);

 private:
  std::vector<std::string> header_;
  std::vector<bool> right_;
  std::vector<size_t> width_;
  std::vector<std::vector<std::string>> rows_;
  bool header_printed_ = false;
};

// A JSON listing printed as its pages come: an object whose members are
// `head`'s, then "items", one compact item per line, so memory does not
// grow with the listing.
class JsonListing {
 public:
  void Add(const Json::Value& head, const Json::Value& items);
  void Finish();  // closes the object (also an empty listing)
  bool started() const { return open_; }

 private:
  bool open_ = false;
  bool any_item_ = false;
};

// The number of screen columns `text` (UTF-8) takes.
size_t DisplayWidth(const std::string& text);

}  // namespace quvaidx_cli

#endif  // QUVAIDX_TOOLS_QUVAIDX_INDEX_VIEW_H_
