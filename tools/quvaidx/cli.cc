/*
 * Shared plumbing for the quvaidx subcommands. It builds each subcommand's command line with -v
 * and -V added, parses that line, and then checks the operands, replacing an operand "-" with a
 * list read from standard input. It also reads a JSON object argument, with checks on its kind and
 * size. Errors go out as one line prefixed with "quvaidx COMMAND", where COMMAND is taken back out
 * of the program name that Subcommand set. InitLogging opens the log quietly, and
 * EnableVerboseLogging, called by the -v handler, also copies it to stderr.
 */
#include "cli.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include <exception>
#include <memory>
#include <sstream>

#include "json_text.h"
#include "quvaidx/ipc.h"
#include "quvaidx/log.h"
#include "quvaidx/paths.h"
#include "quvaidx/version.h"

namespace quvaidx_cli {

namespace {

// openlog keeps the pointer, so the ident must live as long as the process.
constexpr char kLogIdent[] = "quvaidx";
// Longest JSON value read from standard input; a packet carries far less.
constexpr size_t kMaxJsonInput = 1 << 20;
// Longest list of operands read from standard input.
constexpr size_t kMaxListInput = 64 << 20;

// Turns the reader's report ("* Line 1, Column 2\n  Message\n", possibly
// followed by more errors) into one line about the first error
// ("Line 1, Column 2: Message").
std::string FirstError(const std::string& report) {
  std::istringstream lines(report);
  std::string line, result;
  while (std::getline(lines, line)) {
    size_t start = line.find_first_not_of(" \t");
    // Blank lines are skipped, so they add no empty ": " piece.
    if (start == std::string::npos) continue;
    line = line.substr(start);
    if (line.compare(0, 2, "* ") == 0) {
      if (!result.empty()) break;  // the next error starts
      line = line.substr(2);
    }
    if (!result.empty()) result += ": ";
    result += line;
  }
  return result.empty() ? "unknown error" : result;
}

// Reads all of standard input into *text, at most `limit` bytes. On failure
// prints one line naming `what` and returns false.
bool ReadStandardInput(const char* command, const char* what, size_t limit,
                       std::string* text) {
  // The loop stops on the first short read, which fread returns both at end of input and on an
  // error; ferror below tells the two apart.
  char buffer[65536];
  for (;;) {
    size_t n = fread(buffer, 1, sizeof(buffer), stdin);
    text->append(buffer, n);
    // The check runs after each append, so up to one buffer beyond the limit is held before
    // failing; exactly `limit` bytes still pass.
    if (text->size() > limit) {
      PrintError(command, std::string("the ") + what +
                              " on standard input is longer than " +
                              std::to_string(limit) + " bytes");
      return false;
    }
    if (n < sizeof(buffer)) break;
  }
  if (ferror(stdin)) {
    PrintError(command,
               std::string("cannot read standard input: ") + strerror(errno));
    return false;
  }
  return true;
}

// Appends the pieces of `text` separated by `separator`, empty ones left
// out, to *out.
void SplitInto(const std::string& text, char separator,
               std::vector<std::string>* out) {
  // Each piece ends at the next separator or at the end of the text, and start jumps past the
  // separator; for "a\n\nb\n" the pieces are "a" and "b", and the empty one between the line feeds
  // is dropped.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out->push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The operands argv[first..] as `rule` allows them, into *operands, the
// standard-input list read where allowed. Returns kContinue, or kExitError
// after one error line.
int CheckOperands(const quvaidx_tools::CommandLine& line,
                  const OperandRule& rule, int argc, char** argv, int first,
                  std::vector<std::string>* operands) {
  // Skips the "quvaidx " prefix that Subcommand puts on every program name, so `line` must come
  // from Subcommand.
  const char* command = line.program.c_str() + strlen("quvaidx ");
  bool read_input = false;
  for (int i = first; i < argc; ++i) {
    // Without a null_list pointer in the rule, "-" is an ordinary operand. With one, "-" is
    // replaced in place by the pieces read from standard input, so operands before and after it
    // keep their order.
    if (rule.null_list == nullptr || strcmp(argv[i], "-") != 0) {
      operands->push_back(argv[i]);
      continue;
    }
    if (read_input) {
      return UsageError(command, "standard input is read once: give '-' once");
    }
    read_input = true;
    std::string text;
    if (!ReadStandardInput(command, "list", kMaxListInput, &text)) {
      return kExitError;
    }
    SplitInto(text, *rule.null_list ? '\0' : '\n', operands);
  }
  // The count includes the pieces read from standard input, so a list of three names meets a min
  // of 1.
  const int count = static_cast<int>(operands->size());
  if (count < rule.min) {
    return UsageError(command, std::string("missing ") + rule.name);
  }
  // With max 1 and operands "a" and "b", the operand at index max, "b", is the first one too many
  // and is the one named.
  if (rule.max >= 0 && count > rule.max) {
    return UsageError(command, "unexpected argument '" +
                                   (*operands)[static_cast<size_t>(rule.max)] +
                                   "'");
  }
  return kContinue;
}

}  // namespace

// Exact, case-sensitive comparison with each entry of kIndexDaemons.
bool IsDaemonName(const std::string& name) {
  for (const quvaidx::IndexDaemonPaths& known : quvaidx::kIndexDaemons) {
    if (name == known.name) return true;
  }
  return false;
}

std::string DaemonNameList() {
  std::string list;
  for (const quvaidx::IndexDaemonPaths& known : quvaidx::kIndexDaemons) {
    if (!list.empty()) list += ", ";
    list += known.name;
  }
  return list;
}

bool ReadJsonObject(const char* command, const std::string& text,
                    const JsonInput& input, Json::Value* out) {
  const char* what = input.what;
  std::string read;
  // Standard input is read only for the text "-", so a literal "-" can never be given as inline
  // JSON.
  if (text == "-" && !ReadStandardInput(command, what, kMaxJsonInput, &read)) {
    return false;
  }
  const std::string& json = text == "-" ? read : text;
  // Any value is read, so that one that is not an object gets its own
  // message below.
  Json::CharReaderBuilder builder;
  // Strict mode then has its root restriction lifted, so a number or an array parses and is
  // rejected below with the example rather than as a syntax error.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;
  std::string errors;
  bool ok = false;
  // An exception from the reader, such as one for too deep nesting, is reported the same way as a
  // parse error.
  try {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ok = reader->parse(json.data(), json.data() + json.size(), out, &errors);
  } catch (const std::exception& e) {
    errors = e.what();
  }
  if (!ok) {
    PrintError(command,
               std::string("invalid JSON ") + what + ": " + FirstError(errors));
    return false;
  }
  if (!out->isObject()) {
    PrintError(command, std::string("the ") + what +
                            " must be a JSON object, such as '" +
                            input.example + "'");
    return false;
  }
  // The size is measured on the compact rewrite, which FastWriter ends with a line feed, not on
  // the input as typed, so extra whitespace in the input never counts against max_size.
  size_t size = Json::FastWriter().write(*out).size();
  if (size > input.max_size) {
    PrintError(command, std::string("the ") + what + " is " +
                            std::to_string(size) + " bytes long; " +
                            input.carrier + " carries at most " +
                            std::to_string(input.max_size));
    return false;
  }
  return true;
}

void PrintJson(const Json::Value& value, bool compact) {
  fprintf(stdout, "%s\n", FormatJson(value, compact).c_str());
  fflush(stdout);
}

int PrintReply(bool json, const Json::Value& reply, const std::string& line) {
  if (json) {
    // JSON replies are always indented here, and `line` is ignored.
    PrintJson(reply, false);
  } else {
    printf("%s\n", line.c_str());
    fflush(stdout);
  }
  return kExitOk;
}

void PrintError(const char* command, const std::string& message) {
  quvaidx_tools::PrintError(std::string("quvaidx ") + command, message);
}

int UsageError(const char* command, const std::string& message) {
  return quvaidx_tools::UsageError(std::string("quvaidx ") + command, message);
}

quvaidx_tools::CommandLine Subcommand(
    const char* name, std::vector<std::string> usage, std::string description,
    std::vector<quvaidx_tools::Option> options, std::string epilog) {
  quvaidx_tools::CommandLine line;
  line.program = std::string("quvaidx ") + name;
  line.usage = std::move(usage);
  line.description = std::move(description);
  line.options = std::move(options);
  // Appended last, so -v follows the command's own options; its handler calls EnableVerboseLogging
  // and returns an empty string.
  line.options.push_back({"verbose", 'v', nullptr,
                          "also show the library's log lines on stderr",
                          [](const char*) {
                            EnableVerboseLogging();
                            return std::string();
                          }});
  line.epilog = std::move(epilog);
  line.version = std::string("quvaidx ") + QuvaidxVersion();
  return line;
}

ParsedCommand ParseCommand(const quvaidx_tools::CommandLine& line,
                           const OperandRule& rule, int argc, char** argv) {
  // operands stays empty unless parsing reaches CheckOperands.
  ParsedCommand parsed = {kContinue, {}};
  int first = 0;
  // `first` comes back as the index of the first operand in argv.
  parsed.status = quvaidx_tools::ParseCommandLine(line, argc, argv, &first);
  if (parsed.status != kContinue) return parsed;
  parsed.status =
      CheckOperands(line, rule, argc, argv, first, &parsed.operands);
  return parsed;
}

quvaidx_tools::Option NullOption(bool* null_list) {
  return quvaidx_tools::Flag(
      "null", '0', null_list,
      "with '-': the names on standard input end with\na NUL byte instead "
      "of a line feed (find -print0),\nfor names holding a line feed");
}

quvaidx_tools::Option JsonOption(bool* json, std::string help) {
  return quvaidx_tools::Flag("json", 'j', json, std::move(help));
}

bool CheckSocketPath(const char* command, const std::string& path) {
  // An empty path is a usage error, printed with the --help hint; a path that is too long is a
  // plain error.
  if (path.empty()) {
    UsageError(command, "--socket PATH is required");
    return false;
  }
  if (path.size() > kMaxSocketPath) {
    PrintError(command, "socket path is " + std::to_string(path.size()) +
                            " bytes long; a Unix-domain socket path holds at "
                            "most " +
                            std::to_string(kMaxSocketPath));
    return false;
  }
  return true;
}

bool ResolvePath(const char* command, const std::string& path,
                 std::string* resolved) {
  // With a null buffer, realpath allocates the result; it is copied into *resolved and then freed.
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    PrintError(command, path + ": " + strerror(errno));
    return false;
  }
  *resolved = real;
  free(real);
  return true;
}

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For tv_sec 5 and tv_nsec 250000000 this gives 5.25; the monotonic clock does not jump when the
  // wall clock is set.
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Option 0 leaves out LOG_PERROR, so lines reach only the system log.
void InitLogging() { openlog(kLogIdent, 0, LOG_USER); }

void EnableVerboseLogging() {
  // Reopening with LOG_PERROR adds stderr; a second call repeats the same openlog and level.
  openlog(kLogIdent, LOG_PERROR, LOG_USER);
  ChageLogLevel(7);
}

}  // namespace quvaidx_cli
