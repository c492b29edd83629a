// ulvstore: creates, inspects, reads, extracts and records time-slot stores.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "korveth/NewFile.h"
#include "korveth/Time.h"
#ifdef ULVSTORE_WITH_S3
#include "s3.h"
#endif
#include "tool_error.h"
#include "trace.h"

#ifndef ULVSTORE_VERSION
// A build that defines no version still compiles. The macro has to expand to a string literal,
// because --version appends it to a std::string.
#define ULVSTORE_VERSION "unknown"
#endif

namespace {

using namespace ulvstore;
using namespace korveth::civil;

// In systemd's journal the line is marked as an error ("<3>"). On a
// terminal, control characters of a name in the message (an escape sequence,
// a carriage return) are shown as the shell would quote them ($'\033'), never
// sent raw; into a pipe or a log the bytes go as they are.
void Fail(const std::string& message) {
  const std::string shown = console::IsTerminal(2) ? ShellEscapeControls(message) : message;
  // The message is an argument, not the format, so a percent sign in a file name is printed as it
  // stands. "<3>" has to be the first thing on the line, or the journal takes it for text and not
  // for a priority.
  std::fprintf(stderr, "%sulvstore: %s\n", console::IsJournal(2) ? "<3>" : "", shown.c_str());
}

// The forms of times, durations and sizes, and the exit status: the footer
// of each command's help says what applies to that command.
const std::string kHelpTimes =
    std::string("Times T:\n") + kTimeForms +
    "Times are shown in local time with the zone's offset (2026-12-22T11:00:00+01:00),\n"
    "which can be pasted back as they are; --utc shows UTC (JSON and CSV always do).\n"
    "Ranges: --from and --to default to the store's oldest and newest time; a range\n"
    "reaching past the store is clipped to it, with a note for a time typed out as a\n"
    "date or epoch seconds (--strict refuses it).\n";
// A plain pointer, so a sum that begins with it needs its first operand wrapped in std::string, as
// TakesDurations does; two pointers cannot be added.
const char* const kHelpDurations =
    "Durations: whole numbers with the units s m h d w, combined (1h30m), or spelled\n"
    "out (90 sec, 1 hour 30 min, 2 days); a plain number is seconds.\n"
    "Sizes: bytes, or K M G (powers of 1024).\n";
// The numbers are spelled out here, not built from the kExit constants, so a change to those has
// to be made in this text as well.
const char* const kHelpExit =
    "Exit status: 0 success, 1 failure (file, store, range, dropped input), 2 usage\n"
    "error or malformed time, 3 (check) interrupted write (the next writer, or\n"
    "check --repair, mends it), 4 damaged store or not a store file;\n"
    "salvage: 0 once NEW is written, whatever it lists as lost.";

// Adds the forms of times (and of durations) to the help of `command`.
void TakesTimes(CLI::App* command) {
  // Replaces the footer that the command copied from app when it was made. The last call wins,
  // which is why plot sets its longer footer after AddRange.
  command->footer(std::string(kHelpTimes) + kHelpDurations + kHelpExit);
}
void TakesDurations(CLI::App* command) { command->footer(std::string(kHelpDurations) + kHelpExit); }

// --from, --to, --strict and --utc on `command`.
void AddRange(CLI::App* command, RangeOptions* range) {
  // CLI11 keeps `range` in the callbacks and flags below and writes through it during app.parse,
  // so the struct has to stay in place until parsing is done. Main keeps each one as a local
  // beside app.
  TakesTimes(command);
  // The callback runs only when the option is given; without it _from keeps the value RangeOptions
  // starts with, and the command can tell a typed bound from a default.
  command->add_option_function<std::string>(
      "--from", [range](const std::string& v) { range->_from = v; },
      "First time T (default: the oldest stored)")
      ->type_name("TIME");
  command->add_option_function<std::string>(
      "--to", [range](const std::string& v) { range->_to = v; },
      "Last time T (default: the newest stored)")
      ->type_name("TIME");
  command->add_flag("--strict", range->_strict,
                    "Refuse a range that reaches outside the store instead of clipping it");
  // This is a second --utc beside the one on app: after the command name it lands here, before the
  // name in show_utc. Main joins the two before a command runs.
  command->add_flag("--utc", range->_utc,
                    "Read times without a zone as UTC, not local time, and show times in UTC");
}

// A duration option's value in seconds; throws ToolError (usage) for anything else.
std::int64_t Duration(const std::string& text, const char* option) {
  // "90" gives 90 and "1h30m" gives 3600 + 1800 = 5400. No lower limit is set here: whatever
  // ParseDuration accepts is returned, and a caller that needs a minimum tests it, as --sync does.
  // Because it throws, call it inside the last try block of Main.
  std::int64_t seconds = 0;
  if (!ParseDuration(text, &seconds))
    throw ToolError{std::string("bad duration for ") + option + ": '" + text +
                        "' (use whole seconds or numbers with the units s m h d w, e.g. 90, 1h, "
                        "1h30m)",
                    kExitUsage};
  return seconds;
}

}  // namespace

// Standard output is written in full or the exit status says it was not: a
// failed write, flush or close (a full disk, /dev/full, a reader gone with
// SIGPIPE ignored) turns success into failure, with one line, or none for a
// reader that went away (EPIPE).
// std::cout through stdout, keeping the errno of its first failed write,
// which is gone by the time the stream's state is read.
class StdoutBuffer final : public std::streambuf {
 public:
 protected:
  // No put area is ever set, so each single character arrives here at once and goes through
  // xsputn. Nothing is held back in this class, and text from std::cout keeps its order with bytes
  // that are written to stdout directly.
  int overflow(int c) override {
    // EOF means there is no character to write; any result other than EOF counts as success. A
    // data byte 0xFF is not mistaken for it, since the stream passes it as 255 while EOF is
    // negative.
    if (c == EOF) return 0;
    const char byte = static_cast<char>(c);
    return xsputn(&byte, 1) == 1 ? c : EOF;
  }
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    // Cleared first, so that a short write which sets no errno is not blamed on some older,
    // unrelated failure.
    errno = 0;
    const std::size_t wrote = std::fwrite(data, 1, static_cast<std::size_t>(n), stdout);
    if (wrote != static_cast<std::size_t>(n)) NoteStandardOutputError(errno);
    // A count below n makes std::cout set its badbit, which FinishOutput later reads through
    // fail().
    return static_cast<std::streamsize>(wrote);
  }
  // Called by std::cout.flush(). It pushes stdio's own buffer on to the system, where an error of
  // writes that fwrite had merely buffered shows up; -1 marks the stream as bad.
  int sync() override {
    errno = 0;
    if (std::fflush(stdout) == 0) return 0;
    NoteStandardOutputError(errno);
    return -1;
  }
};

// Never destroyed: std::cout is flushed at exit, after this file's statics go.
static StdoutBuffer& g_stdout = *new StdoutBuffer;

// Takes the command's status and returns the one to exit with. stdout is closed afterwards, so
// nothing may be printed to it after this call. With code 0 and a full disk it prints the reason
// and returns kExitFailure; with a code that is already a failure it returns that code and adds no
// message.
static int FinishOutput(int code) {
  errno = 0;
  std::cout.flush();
  bool failed = std::cout.fail();
  // The noted error comes first because it belongs to the write that failed first; errno is only
  // what the flush just above may have left.
  int error = StandardOutputError() != 0 ? StandardOutputError() : errno;
  // ferror is sticky, so it also catches a failed write that some command made through stdio
  // without std::cout, even when this last flush has nothing left to do and succeeds.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    failed = true;
    if (error == 0) error = errno;
  }
  // Some file systems report a write that failed only when the file closes.
  errno = 0;
  // fclose stands first in the condition so that it runs even when a failure is already known;
  // `!failed` only keeps its errno from replacing the earlier, more telling one.
  if (std::fclose(stdout) != 0 && !failed) {
    failed = true;
    error = errno;
  }
  // A command that failed by itself keeps its own status: a 4 from check stays 4 and is not
  // flattened to 1 by a broken pipe.
  if (!failed || code != kExitOk) return code;
  // If no call left an errno, EIO stands in, since the text for error 0 would read like success.
  if (error != EPIPE) Fail(std::string("standard output: ") + std::strerror(error != 0 ? error : EIO));
  return kExitFailure;
}

static int Main(int argc, char** argv);

int main(int argc, char** argv) {
  // A signal that ends the tool takes its temporary files with it, and a
  // write past `ulimit -f` fails with "File too large" instead of killing it.
  korveth::NewFile::CleanUpOnSignals();
  // Has to come before any output, so that every byte sent to std::cout passes through the buffer
  // that notes errors.
  std::cout.rdbuf(&g_stdout);
  // Main is a function of its own so that each of its returns ends up in FinishOutput, and its
  // locals are destroyed before stdout is closed.
  return FinishOutput(Main(argc, argv));
}

// Works in fixed stages: declare the commands, parse, refuse misplaced "-" arguments, set the
// process-wide display settings, then run the one command that was parsed. CLI11 holds pointers to
// the local structs and strings and fills them in app.parse, so before that they hold only
// defaults. Durations and sizes stay text until their command is about to run.
static int Main(int argc, char** argv) {
  CLI::App app{"Creates, inspects, reads, extracts and records time-slot stores.", "ulvstore"};
  app.set_version_flag("--version", std::string("ulvstore ") + ULVSTORE_VERSION);
  app.require_subcommand(1);
  // CLI11 takes "/name" for an option on Windows; here it is a path, as on
  // every other platform. (Set before the subcommands, which inherit it.)
  app.allow_windows_style_options(false);
  // An option that a command does not know is passed up to app. Subcommands copy this setting when
  // they are made, so it too has to be set before the first add_subcommand.
  app.fallthrough();  // --trace is accepted after the command too
  bool trace = false;
  app.add_flag("--trace", trace,
               "Log every step of the library to standard error (the library's own trace: "
               "its messages and source paths are those of its first authors, in Spanish)");
  bool show_utc = false;
  // Serves commands without a time range, such as info; those with a range also have their own
  // flag from AddRange.
  app.add_flag("--utc", show_utc, "Show times in UTC, not local time");
#ifdef ULVSTORE_WITH_S3
  s3::AddOptions(app);
#else
  std::string endpoint_url;
  // Accepted here as well, so that an archive command line carrying it reaches the message about
  // missing S3 support instead of failing on an unknown option.
  app.add_option("--endpoint-url", endpoint_url,
                 "S3 endpoint for s3:// URLs (default: AWS_ENDPOINT_URL, else the region's)")
      ->type_name("URL");
#endif
  // Inherited by the commands made below; those that take times or
  // durations add their forms (AddRange, TakesDurations).
  app.footer(kHelpExit);

  CreateOptions create;
  auto* c = app.add_subcommand("create", "Create a new, empty store");
  TakesDurations(c);
  c->add_option("FILE", create._file, "Store file to create")->required();
  // Kept as text and converted by Duration when create runs, so a bad value gets the message that
  // explains the accepted forms. The "1" has to be set before capture_default_str, which copies
  // the current value into the help.
  std::string create_total, create_interval = "1";
  c->add_option("--total", create_total, "Time the store keeps: a duration (3600, 1h, 2d)")
      ->type_name("DURATION")
      ->required();
  c->add_option("--interval", create_interval, "Time per slot: a duration (1, 5s, 1m)")
      ->type_name("DURATION")
      ->capture_default_str();
  c->add_flag("--force", create._force, "Replace an existing file");
  // The "!" makes --no-checksums store false in the same field, so one bool serves both spellings.
  // The other commands with this pair use the same form.
  c->add_flag("--checksums,!--no-checksums", create._checksums,
              "Keep a CRC-32C of every chunk, checked wherever a payload is read (the default; "
              "--no-checksums leaves them out)");

  InfoOptions info;
  auto* i = app.add_subcommand("info", "Show what a store holds: span, slots, fill, space");
  i->add_option("FILE", info._file, "Store file")->required();
  i->add_flag("--json", info._json, "Print JSON");
  i->add_flag("--raw", info._raw, "Add the header fields and the layout of the file");

  SlotsOptions slots;
  auto* s = app.add_subcommand("slots", "List the written slots, oldest first");
  s->add_option("FILE", slots._file, "Store file")->required();
  AddRange(s, &slots._range);
  s->add_flag("--json", slots._json, "Print JSON (with --follow, one object per line)");
  s->add_flag("--csv", slots._csv, "Print CSV: position,time,iso,offset,size,capacity (the table's columns)");
  s->add_option("--archive", slots._archive,
                "Archive (s3://BUCKET/PREFIX) holding the time before the store's oldest slot")
      ->type_name("URL");
  s->add_flag("--follow,-f", slots._follow,
              "After the range, list each new slot as it is stored, until Ctrl-C (SIGINT/SIGTERM)");

  CatOptions cat;
  auto* k = app.add_subcommand("cat", "Write the payloads of a time range to standard output");
  k->add_option("FILE", cat._file, "Store file")->required();
  AddRange(k, &cat._range);
  k->add_flag("--follow,-f", cat._follow,
              "After the range, write each new slot as it is stored, until Ctrl-C "
              "(SIGINT/SIGTERM) or the reader goes away");
  k->add_option("--archive", cat._archive,
                "Archive (s3://BUCKET/PREFIX) holding the time before the store's oldest slot")
      ->type_name("URL");
  k->add_flag("--skip-damaged", cat._skip_damaged,
              "Read past damaged slots, naming each on standard error");
  k->add_option("-o,--output", cat._out,
                "File to write the payloads to, made whole at the end (default -: standard "
                "output)")
      ->type_name("FILE");
  k->add_flag("--force", cat._force,
              "Replace an existing output file; write to standard output when it is a terminal");

  ExtractOptions extract;
  auto* x = app.add_subcommand("extract", "Copy a time range into a new store");
  x->add_option("FILE", extract._file, "Store file to read")->required();
  x->add_option("OUT", extract._out, "New store file to write")->required();
  AddRange(x, &extract._range);
  x->add_flag("--force", extract._force, "Replace an existing OUT");
  x->add_flag("--checksums,!--no-checksums", extract._checksums,
              "Give OUT payload checksums (the default; --no-checksums leaves them out unless "
              "the source has them)");
  // The field has the opposite sense of the flag: --quiet has to clear _progress, which a plain
  // add_flag on it would set. The commands with a _quiet field need no callback.
  x->add_flag_function(
      "--quiet,-q", [&extract](std::int64_t) { extract._progress = false; },
      "Show no progress line on a terminal");
  x->add_option("--archive", extract._archive,
                "Archive (s3://BUCKET/PREFIX) holding the time before the store's oldest slot")
      ->type_name("URL");

  RecordOptions record;
  auto* r = app.add_subcommand(
      "record",
      "Store standard input, one chunk per interval, until end of input or Ctrl-C "
      "(SIGINT/SIGTERM); appends to an existing store");
  TakesDurations(r);
  r->add_option("FILE", record._file, "Store file, created when missing")->required();
  // Optional, so that "not given" stays distinct from any value: only a typed option is passed on
  // to Record, and an existing store's own settings are used otherwise.
  std::optional<std::string> record_total, record_interval;
  // Both are size texts for ParseSize: "64M" is 64 * 1024 * 1024 = 67108864 bytes, and "1" lets a
  // cut fall after any byte.
  std::string record_max_chunk = "64M", record_align = "1";
  r->add_option_function<std::string>(
      "--total", [&](const std::string& v) { record_total = v; },
      "Time a new store keeps: a duration (3600, 1h, 2d); an existing store's own is used")
      ->type_name("DURATION");
  r->add_option_function<std::string>(
      "--interval", [&](const std::string& v) { record_interval = v; },
      "Time per slot of a new store (default 1s); an existing store's own is used")
      ->type_name("DURATION");
  r->add_option("--max-chunk", record_max_chunk,
                "Most bytes stored per interval (K, M, G: powers of 1024); input beyond it is "
                "dropped with a message, and record exits 1")
      ->type_name("SIZE")
      ->capture_default_str();
  r->add_option("--align", record_align,
                "Cut over --max-chunk only where a unit of SIZE bytes ends, counted from the "
                "first byte (188 for MPEG-TS): each interval stores whole units")
      ->type_name("SIZE")
      ->capture_default_str();
  r->add_option("--compact-above", record._compact_above,
                "Compact the store between two writes when its file bytes over live bytes pass "
                "RATIO at the start of an interval (e.g. 2; off by default); recording pauses "
                "meanwhile, with input held in the pipe")
      ->type_name("RATIO");
  // The option object is kept because the bool alone cannot tell a typed --checksums from the
  // default; its count can, and dispatch reads it.
  auto* record_checksums =
      r->add_flag("--checksums,!--no-checksums", record._checksums,
                  "Create a new store with payload checksums (the default; --no-checksums "
                  "leaves them out; an existing store keeps its own)");
  std::optional<std::string> record_wait;
  r->add_option_function<std::string>(
      "--wait", [&](const std::string& v) { record_wait = v; },
      "While another program records or compacts the store, wait up to DURATION for it to "
      "end (default: refuse at once)")
      ->type_name("DURATION");
  // Holds one of two words or a duration, so it is taken apart by hand when record runs; the
  // default goes through the same path as a typed value.
  std::string record_sync = "1s";
  r->add_option("--sync", record_sync,
                "When the store's writes are handed to the disk: every (after each write), a "
                "duration (at most one sync per span, e.g. 1s, 10s) or none (left to the "
                "system); a power cut loses at most the writes since the last sync")
      ->type_name("every|DURATION|none")
      ->capture_default_str();

  CheckOptions check;
  auto* h = app.add_subcommand("check", "Check a store's header, slots and free list");
  h->add_option("FILE", check._file, "Store file")->required();
  h->add_flag("--json", check._json, "Print JSON");
  h->add_flag("--deep", check._deep,
              "Also read every payload and compare it with its checksum (stores with checksums, "
              "the default for new ones)");
  h->add_flag("--repair", check._repair,
              "Mend an interrupted write (status 3) as the next writer would: reopen the store "
              "for writing, then check it again; damage is left as it is");
  h->add_flag("--quiet,-q", check._quiet, "Show no progress line on a terminal");

  CompactOptions compact;
  auto* m = app.add_subcommand(
      "compact",
      "Rewrite a store without the room that recycling left: same slots, a smaller file. "
      "Refused while another program has it open for writing or records it; writers that open "
      "it meanwhile wait");
  m->add_option("FILE", compact._file, "Store file")->required();
  m->add_flag("--json", compact._json, "Print JSON");
  m->add_flag("--quiet,-q", compact._quiet, "Show no progress line on a terminal");
  m->add_flag("--checksums,!--no-checksums", compact._checksums,
              "Give the compacted store payload checksums (the default; kept when it has them "
              "already; --no-checksums adds none)");

  DumpOptions dump;
  auto* du = app.add_subcommand(
      "dump", "Write a time range as text (NDJSON, docs/dump-format.md) that restore reads back");
  du->add_option("FILE", dump._file, "Store file")->required();
  AddRange(du, &dump._range);
  du->add_option("-o,--output", dump._out,
                 "File to write the dump to, made whole at the end (default -: standard output)")
      ->type_name("FILE");
  du->add_flag("--force", dump._force, "Replace an existing output file");
  du->add_flag("--quiet,-q", dump._quiet, "Show no progress line on a terminal");

  RestoreOptions restore;
  auto* re = app.add_subcommand("restore", "Make a new store from a dump, slot for slot");
  re->add_option("DUMP", restore._dump, "Dump file, - for standard input")->required();
  re->add_option("NEW", restore._out, "New store file to write")->required();
  re->add_flag("--force", restore._force, "Replace an existing NEW");
  re->add_flag("--quiet,-q", restore._quiet, "Show no progress line on a terminal");
  re->add_flag("--checksums,!--no-checksums", restore._checksums,
               "Give the new store payload checksums (the default, and whenever the dump says "
               "its store had them)");

  SalvageOptions salvage;
  auto* sa = app.add_subcommand(
      "salvage", "Copy every intact slot of a damaged store into a new store, naming the rest");
  sa->add_option("DAMAGED", salvage._file, "Damaged store file (only read)")->required();
  sa->add_option("NEW", salvage._out, "New store file to write")->required();
  sa->add_flag("--force", salvage._force, "Replace an existing NEW");
  sa->add_flag("--checksums,!--no-checksums", salvage._checksums,
               "Give the new store payload checksums (the default, and whenever the damaged "
               "store had them)");
  sa->add_flag("--json", salvage._json, "Print the report as JSON");
  sa->add_flag("--quiet,-q", salvage._quiet, "Show no progress line on a terminal");

  PlotOptions plot;
  auto* pl = app.add_subcommand(
      "plot", "Draw bytes per slot over time, with the gaps, as an SVG picture");
  pl->add_option("FILE", plot._file, "Store file")->required();
  AddRange(pl, &plot._range);
  // Set after AddRange, whose footer it replaces; the general forms are therefore added again at
  // the end.
  pl->footer(std::string(
                 "The picture: one bar per slot while the slots fit the width (legend: slot),\n"
                 "else one per pixel column, drawn as three bars from the baseline: the\n"
                 "largest (max), mean and smallest (min) slot of the column. Pink shading is a\n"
                 "gap, time without a slot. The strip under the time axis is grey where a\n"
                 "column holds slots and red where seconds of it have none.\n") +
             kHelpTimes + kHelpDurations + kHelpExit);
  pl->add_option("-o,--output", plot._out, "SVG file to write, - for standard output")
      ->type_name("FILE")
      ->required();
  pl->add_option("--width", plot._width, "Width in pixels")->capture_default_str();
  pl->add_option("--height", plot._height, "Height in pixels")->capture_default_str();
  pl->add_flag("--force", plot._force, "Replace an existing output file");

  ArchiveOptions archive;
  auto* ar = app.add_subcommand(
      "archive",
      "Ship each complete segment of a store to S3-compatible object storage, once: a store "
      "file per segment under a key that sorts by time");
  TakesDurations(ar);
  // STORE and URL are not marked required, because CLI11 would then demand them for "archive ls
  // URL" and "archive prune URL" too. The dispatch code tests them itself once it knows that
  // neither subcommand was given.
  ar->add_option("STORE", archive._file, "Store file");
  ar->add_option("URL", archive._url, "Archive: s3://BUCKET/PREFIX");
  // Shared by ls and prune, which both write their URL into it; only prune goes on to set
  // _older_than.
  ArchiveManageOptions manage;
  auto* al = ar->add_subcommand("ls", "List an archive's segments, lost spans and gaps");
  al->add_option("URL", manage._url, "Archive: s3://BUCKET/PREFIX")->required();
  al->add_flag("--json", manage._json, "Print JSON");
  auto* ap = ar->add_subcommand(
      "prune", "Remove the segments (and lost markers) that ended longer ago than a duration");
  TakesDurations(ap);
  ap->add_option("URL", manage._url, "Archive: s3://BUCKET/PREFIX")->required();
  std::string prune_older;
  ap->add_option("--older-than", prune_older, "A duration (30d, 12h)")
      ->type_name("DURATION")
      ->required();
  std::string archive_every = "1h", archive_part = "8M";
  ar->add_option("--every", archive_every,
                 "Segment length, aligned to UTC (a duration; a whole number of intervals)")
      ->type_name("DURATION")
      ->capture_default_str();
  ar->add_flag("--follow,-f", archive._follow,
               "Keep running, shipping each segment once it is complete, until Ctrl-C "
               "(SIGINT/SIGTERM)");
  ar->add_flag("--json", archive._json,
               "Print each segment shipped and each span marked lost as a JSON object a line");
  ar->add_option("--part-size", archive_part,
                 "Multipart upload above this size, in parts of it (K, M, G; at least 5M)")
      ->type_name("SIZE")
      ->capture_default_str();
  ar->add_flag("--quiet,-q", archive._quiet, "Show no progress line on a terminal");

  DemoOptions demo;
  auto* d = app.add_subcommand(
      "demo", "Record, wrap, extract and verify a generated stream (about 15 seconds)");
  d->add_option("DIR", demo._dir, "Directory for the demo's files (default: a new one in /tmp)");
  // A value outside 2 to 3600 is refused during parsing and so ends in the ParseError handler with
  // kExitUsage, before the demo starts.
  d->add_option("--seconds", demo._seconds, "Seconds to record")
      ->capture_default_str()
      ->check(CLI::Range(2, 3600));
  // The commands copied the shorter footer when they were made, so this one shows only in the
  // tool's own help. Moved above them, it would give the forms of times to commands such as info
  // that take none.
  app.footer(std::string(kHelpTimes) + kHelpDurations + kHelpExit);
  // A positional's name says what it is ("FILE"); CLI11's type "TEXT" after
  // it says nothing more.
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
    for (CLI::Option* option : command->get_options())
      if (option->get_positional() && option->get_type_name() == "TEXT") option->type_name("");

  // CLI11 would only say that a command is required; name the unknown one.
  if (argc > 1 && argv[1][0] != '-') {
    // Has to run before app.parse, and looks at the first argument alone: "ulvstore foo" is named
    // here, while "ulvstore --trace foo" is left to CLI11. An empty first argument does not start
    // with "-" and is reported as unknown too.
    bool known = false;
    // With an empty filter get_subcommands returns all commands; called without an argument it
    // would return the parsed ones, of which there are none yet.
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->check_name(argv[1]);
    if (!known) {
      Fail(std::string("unknown command '") + argv[1] + "' (see ulvstore --help)");
      return kExitUsage;
    }
  }
  // The help and version exceptions derive from ParseError, so their handlers have to stand before
  // it, or --help would be reported as a usage error. app.exit prints their text to std::cout and
  // gives the status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // CLI11 has a number of its own for each kind of parse error; all of them become kExitUsage
    // here, as the help promises.
    Fail(std::string(e.what()) + " (see ulvstore --help)");
    return kExitUsage;
  }

  // Started after parsing, when the flag is known, and before any command runs.
  if (trace) StartTrace();
  {
    // "-" is standard input or output where a command reads or writes a
    // stream; a store is a file that is read and written in place.
    const auto refuse_dash = [](const CLI::App* command, const std::string& value, bool writes) {
      // Every command is passed through this check, so those not on the command line have to be
      // let go first.
      if (!command->parsed() || value != "-") return;
      // "ulvstore info -" gives "-: info needs a store file here: a store cannot be read from
      // standard input (for a file named -, give ./-)".
      throw ToolError{std::string("-: ") + command->get_name() + " needs a store file here: " +
                          (writes ? "a store cannot be written to standard output"
                                  : "a store cannot be read from standard input") +
                          " (for a file named -, give ./-)",
                      kExitUsage};
    };
    try {
      // A new command with a store argument needs its line here. The DUMP of restore and the
      // outputs of cat, dump and plot are left out on purpose of their meaning: there "-" is a
      // stream.
      refuse_dash(c, create._file, true);
      refuse_dash(i, info._file, false);
      refuse_dash(s, slots._file, false);
      refuse_dash(k, cat._file, false);
      refuse_dash(x, extract._file, false);
      refuse_dash(x, extract._out, true);
      refuse_dash(r, record._file, true);
      refuse_dash(h, check._file, false);
      refuse_dash(m, compact._file, false);
      refuse_dash(du, dump._file, false);
      refuse_dash(re, restore._out, true);
      refuse_dash(sa, salvage._file, false);
      refuse_dash(sa, salvage._out, true);
      refuse_dash(pl, plot._file, false);
      refuse_dash(ar, archive._file, false);
      if (d->parsed() && demo._dir == "-")
        throw ToolError{"-: demo needs a directory (for one named -, give ./-)", kExitUsage};
      if (k->parsed() && cat._out != "-" && (!cat._archive.empty() || cat._file.rfind("s3://", 0) == 0))
        throw ToolError{"-o goes with a store file; for an archive, redirect standard output",
                        kExitUsage};
    } catch (const ToolError& e) {
      Fail(e._message);
      return e._code;
    }
  }
  {
    // One command runs, so at most one of these ranges was filled; joining all of them saves
    // asking which. The setting has to be in place before a command shows or reads a time.
    bool utc = show_utc;
    for (const RangeOptions* range : {&slots._range, &cat._range, &extract._range, &dump._range,
                                      &plot._range})
      utc = utc || range->_utc;
    SetShowUtc(utc);
    // Without a filter this lists the parsed commands directly under app, so "archive ls" is named
    // "archive".
    for (const CLI::App* sub : app.get_subcommands())
      if (sub->parsed()) SetCommandName(sub->get_name());
  }
  try {
#ifdef ULVSTORE_WITH_S3
    if (i->parsed() && s3::IsUrl(info._file)) return InfoArchive(info);
    if (h->parsed() && s3::IsUrl(check._file)) return CheckArchive(check);
    if (s->parsed() && (s3::IsUrl(slots._file) || !slots._archive.empty()))
      return SlotsArchive(slots);
    if (k->parsed() && (s3::IsUrl(cat._file) || !cat._archive.empty())) return CatArchive(cat);
    if (x->parsed() && (s3::IsUrl(extract._file) || !extract._archive.empty()))
      return ExtractArchive(extract);
    // With "archive ls" or "archive prune" the parent command counts as parsed too. Tested after
    // it, both would end in the complaint about a missing STORE and URL.
    if (al->parsed()) return ArchiveList(manage);
    if (ap->parsed()) {
      manage._older_than = Duration(prune_older, "--older-than");
      return ArchivePrune(manage);
    }
    if (ar->parsed()) {
      if (archive._file.empty() || archive._url.empty())
        throw ToolError{"archive needs STORE and URL (or: archive ls URL, archive prune URL)",
                        kExitUsage};
      archive._every = Duration(archive_every, "--every");
      // "8M" becomes 8 * 1024 * 1024 = 8388608 bytes. ParseSize reports failure by its result and
      // throws nothing, so each caller words its own message.
      if (!ParseSize(archive_part, &archive._part_size))
        throw ToolError{"bad size for --part-size: '" + archive_part +
                            "' (use bytes or a number with K, M or G, e.g. 8M)",
                        kExitUsage};
      return Archive(archive);
    }
#else
    // An --archive option is refused here rather than passed over, since the local command would
    // list or copy only what the store still holds and look complete.
    if (ar->parsed() || al->parsed() || ap->parsed() || !slots._archive.empty() ||
        !cat._archive.empty() ||
        !extract._archive.empty())
      throw ToolError{"this ulvstore was built without S3 support", kExitUsage};
#endif
    if (c->parsed()) {
      // Converted only in the branch of the command that owns the option, so another command never
      // fails over a text it does not use.
      create._total = Duration(create_total, "--total");
      create._interval = Duration(create_interval, "--interval");
      return Create(create);
    }
    if (i->parsed()) return Info(info);
    if (s->parsed()) return Slots(slots);
    if (k->parsed()) return Cat(cat);
    if (x->parsed()) return Extract(extract);
    if (r->parsed()) {
      // True only for a typed --checksums: --no-checksums also raises the count but leaves the
      // bool false, and the default leaves the count at 0.
      record._checksums_asked = record_checksums->count() > 0 && record._checksums;
      // Fields whose option was not typed are left untouched, which lets Record choose between an
      // existing store's settings and its own defaults.
      if (record_total) record._total = Duration(*record_total, "--total");
      if (record_interval) record._interval = Duration(*record_interval, "--interval");
      if (record_wait) record._wait = Duration(*record_wait, "--wait");
      if (!ParseSize(record_max_chunk, &record._max_chunk))
        throw ToolError{"bad size for --max-chunk: '" + record_max_chunk +
                            "' (use bytes or a number with K, M or G, e.g. 64M)",
                        kExitUsage};
      if (!ParseSize(record_align, &record._align))
        throw ToolError{"bad size for --align: '" + record_align +
                            "' (use bytes or a number with K, M or G, e.g. 188)",
                        kExitUsage};
      // "every" selects a sync per write, and "none" leaves _sync as RecordOptions made it.
      // Anything else has to be a duration: "10s" gives kInterval with 10 seconds, and a result of
      // 0 is refused before Record starts.
      if (record_sync == "every") {
        record._sync.kind = korveth::SyncPolicy::Kind::kEveryWrite;
      } else if (record_sync != "none") {
        const std::int64_t every = Duration(record_sync, "--sync");
        record._sync.kind = korveth::SyncPolicy::Kind::kInterval;
        record._sync.every = std::chrono::seconds(every);
        if (every < 1)
          throw ToolError{"--sync must be every, none or a duration of at least 1s", kExitUsage};
      }
      return Record(record);
    }
    if (h->parsed()) return Check(check);
    if (m->parsed()) return Compact(compact);
    if (d->parsed()) return Demo(demo);
    if (du->parsed()) return Dump(dump);
    if (re->parsed()) return Restore(restore);
    if (sa->parsed()) return Salvage(salvage);
    if (pl->parsed()) return Plot(plot);
  } catch (const ToolError& e) {
    // An empty message carries a status alone, so no line is printed for it.
    if (!e._message.empty()) Fail(e._message);
    return e._code;
  } catch (const char* message) {
    // A thrown string literal is no std::exception; without this handler it would pass the one
    // below and end the process without a status of the tool's own.
    Fail(message);
    return kExitFailure;
  } catch (const std::exception& e) {
    Fail(e.what());
    return kExitFailure;
  }
  // Reached only when no branch above took the parsed command, so a command added to the
  // declarations needs its branch here too.
  return kExitUsage;
}
