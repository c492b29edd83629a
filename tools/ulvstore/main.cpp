// ulvstore: creates, inspects, reads, extracts and records time-slot stores.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "commands.h"
#include "time_spec.h"
#include "trace.h"
#include "tool_error.h"

#ifndef ULVSTORE_VERSION
#define ULVSTORE_VERSION "unknown"
#endif

namespace {

using namespace ulvstore;

void Fail(const std::string& message) { std::fprintf(stderr, "ulvstore: %s\n", message.c_str()); }

// --from, --to, --strict and --utc on `command`.
void AddRange(CLI::App* command, RangeOptions* range) {
  command->add_option_function<std::string>(
      "--from", [range](const std::string& v) { range->_from = v; },
      "First time T (default: the oldest stored)");
  command->add_option_function<std::string>(
      "--to", [range](const std::string& v) { range->_to = v; },
      "Last time T (default: the newest stored)");
  command->add_flag("--strict", range->_strict,
                    "Refuse a range that reaches outside the store instead of clipping it");
  command->add_flag("--utc", range->_utc, "Read times without a zone as UTC, not local time");
}

// A duration option's value in seconds; throws ToolError (usage) for anything else.
std::int64_t Duration(const std::string& text, const char* option) {
  std::int64_t seconds = 0;
  if (!ParseDuration(text, &seconds))
    throw ToolError{std::string("bad duration for ") + option + ": '" + text +
                        "' (use whole seconds or numbers with the units s m h d w, e.g. 90, 1h, "
                        "1h30m)",
                    kExitUsage};
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Creates, inspects, reads, extracts and records time-slot stores.", "ulvstore"};
  app.set_version_flag("--version", std::string("ulvstore ") + ULVSTORE_VERSION);
  app.require_subcommand(1);
  // CLI11 takes "/name" for an option on Windows; here it is a path, as on
  // every other platform. (Set before the subcommands, which inherit it.)
  app.allow_windows_style_options(false);
  app.fallthrough();  // --trace is accepted after the command too
  bool trace = false;
  app.add_flag("--trace", trace, "Log every step of the library to standard error");
  app.footer(std::string("Times T: ") + kTimeForms +
             ".\nRanges: --from and --to default to the store's oldest and newest time; a range "
             "reaching past the store is clipped to it with a note (--strict refuses it).\n"
             "Exit status: 0 success, 1 failure (file, store or range), 2 usage error or "
             "malformed time; check: 0 sound, 1 damaged, 2 unreadable or not a store.");

  CreateOptions create;
  auto* c = app.add_subcommand("create", "Create a new, empty store");
  c->add_option("FILE", create._file, "Store file to create")->required();
  std::string create_total, create_interval = "1";
  c->add_option("--total", create_total, "Time the store keeps: a duration (3600, 1h, 2d)")
      ->required();
  c->add_option("--interval", create_interval, "Time per slot: a duration (1, 5s, 1m)")
      ->capture_default_str();
  c->add_flag("--force", create._force, "Replace an existing file");

  InfoOptions info;
  auto* i = app.add_subcommand("info", "Show what a store holds: span, slots, fill, space");
  i->add_option("FILE", info._file, "Store file")->required();
  i->add_flag("--json", info._json, "Print JSON");
  i->add_flag("--raw", info._raw, "Add the header fields and the layout of the file");

  SlotsOptions slots;
  auto* s = app.add_subcommand("slots", "List the written slots, oldest first");
  s->add_option("FILE", slots._file, "Store file")->required();
  AddRange(s, &slots._range);
  s->add_flag("--json", slots._json, "Print JSON");

  CatOptions cat;
  auto* k = app.add_subcommand("cat", "Write the payloads of a time range to standard output");
  k->add_option("FILE", cat._file, "Store file")->required();
  AddRange(k, &cat._range);

  ExtractOptions extract;
  auto* x = app.add_subcommand("extract", "Copy a time range into a new store");
  x->add_option("FILE", extract._file, "Store file to read")->required();
  x->add_option("OUT", extract._out, "New store file to write")->required();
  AddRange(x, &extract._range);
  x->add_flag("--force", extract._force, "Replace an existing OUT");

  RecordOptions record;
  auto* r = app.add_subcommand(
      "record",
      "Store standard input, one chunk per interval, until end of input or SIGINT/SIGTERM");
  r->add_option("FILE", record._file, "Store file, created when missing")->required();
  r->add_option("--total", record._total, "Seconds the store keeps (for a new store)")->required();
  r->add_option("--interval", record._interval, "Seconds per slot")->capture_default_str();

  CheckOptions check;
  auto* h = app.add_subcommand("check", "Check a store's header, slots and free list");
  h->add_option("FILE", check._file, "Store file")->required();
  h->add_flag("--json", check._json, "Print JSON");

  CompactOptions compact;
  auto* m = app.add_subcommand(
      "compact",
      "Rewrite a store without the room that recycling left: same slots, a smaller file. No "
      "writer may have it open meanwhile");
  m->add_option("FILE", compact._file, "Store file")->required();
  m->add_flag("--json", compact._json, "Print JSON");

  DemoOptions demo;
  auto* d = app.add_subcommand(
      "demo", "Record, wrap, extract and verify a generated stream (about 15 seconds)");
  d->add_option("DIR", demo._dir, "Directory for the demo's files (default: a new one in /tmp)");
  d->add_option("--seconds", demo._seconds, "Seconds to record")
      ->capture_default_str()
      ->check(CLI::Range(2, 3600));

  // CLI11 would only say that a command is required; name the unknown one.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->check_name(argv[1]);
    if (!known) {
      Fail(std::string("unknown command '") + argv[1] + "' (see ulvstore --help)");
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    Fail(std::string(e.what()) + " (see ulvstore --help)");
    return kExitUsage;
  }

  if (trace) StartTrace();
  try {
    if (c->parsed()) {
      create._total = Duration(create_total, "--total");
      create._interval = Duration(create_interval, "--interval");
      return Create(create);
    }
    if (i->parsed()) return Info(info);
    if (s->parsed()) return Slots(slots);
    if (k->parsed()) return Cat(cat);
    if (x->parsed()) return Extract(extract);
    if (r->parsed()) return Record(record);
    if (h->parsed()) return Check(check);
    if (m->parsed()) return Compact(compact);
    if (d->parsed()) return Demo(demo);
  } catch (const ToolError& e) {
    Fail(e._message);
    return e._code;
  } catch (const char* message) {
    Fail(message);
    return kExitFailure;
  } catch (const std::exception& e) {
    Fail(e.what());
    return kExitFailure;
  }
  return kExitUsage;
}
