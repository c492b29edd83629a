#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "dump_format.h"
#include "korveth/Store.h"
#include "output.h"
#include "progress.h"
#include "read_loop.h"
#include "store_file.h"

namespace ulvstore {


namespace {

// The dump's output with the running checksum of everything written. A
// slot's line goes out in pieces, its base64 encoded a piece at a time, so
// that dumping takes no memory beyond the slot being read.
class DumpOutput {
 public:
  explicit DumpOutput(Output& out) : _out(out) {}
  void Line(const std::string& line) {
    Put(line.data(), line.size());
    Put("\n", 1);
  }
  void Put(const char* data, std::size_t size) {
    _crc = dump::Crc32(_crc, data, size);
    if (!_out.Write(data, size)) throw _out.Failure(errno);
  }
  // The base64 of `size` bytes at `data`, in pieces of whole 3-byte groups.
  void Base64(const char* data, std::size_t size) {
    constexpr std::size_t kPiece = 3 * 16384;
    for (std::size_t at = 0; at < size; at += kPiece) {
      const std::string text = dump::Base64Encode(data + at, std::min(kPiece, size - at));
      Put(text.data(), text.size());
    }
  }
  std::uint32_t crc() const { return _crc; }

 private:
  Output& _out;
  std::uint32_t _crc = 0;
};

std::string Num(std::int64_t v) { return std::to_string(v); }

}  // namespace

int Dump(const DumpOptions& o) {
  StoreFile store(o._file);
  OpenWithLibrary(store);
  const Header h = store.header();
  const bool whole = !o._range._from && !o._range._to;
  // The whole store: every stamp, a negative one too.
  std::int64_t from = INT64_MIN, to = INT64_MAX;
  if (store.empty()) {
    NoteEmptyStore(o._file, o._range);
  } else if (!whole) {
    std::tie(from, to) = ResolveRange(store, o._range);
  }
  // The newest slot stamped before the oldest (stamps out of order) is
  // refused before the first line, as every reader refuses it.
  if (!store.empty() && h._first_time > h._last_time) RefuseDamaged(o._file);
  if (o._out != "-" && SameFile(o._file, o._out))
    throw ToolError{o._out + ": is the store being dumped"};
  Output output(o._out, o._force);
  DumpOutput out(output);
  out.Line(std::string("{\"format\":\"") + dump::kFormatName +
           "\",\"version\":" + Num(dump::kVersion) + ",\"total_time\":" + Num(h._total_time) +
           ",\"interval\":" + Num(h._interval_time) + ",\"ring_slots\":" + Num(store.ring_slots()) +
           ",\"whole\":" + (whole ? "true" : "false") +
           (korveth::format::HasChecksums(h) ? ",\"checksums\":true" : "") + "}");
  std::int64_t slots = 0, bytes = 0;
  ReadOutcome read;
  if (!store.empty()) {
    std::int64_t expected = 0;
    for (const SlotInfo& s : store.SlotsInOrder())
      if (s._time >= from && s._time <= to) ++expected;
    Progress progress("dumping", expected, !o._quiet);
    WithFile(o._file, [&] {
      korveth::Store lib = korveth::Store::Open(o._file, korveth::Store::Mode::kRead);
      read = ReadSlots(lib, from, to, [&](std::int64_t time, const char* data, std::int64_t size) {
        const std::size_t n = static_cast<std::size_t>(size);
        const std::string head = "{\"time\":" + Num(time) + ",\"size\":" + Num(size) +
                                 ",\"crc32\":\"" + dump::Hex32(dump::Crc32(0, data, n)) +
                                 "\",\"data\":\"";
        out.Put(head.data(), head.size());
        out.Base64(data, n);
        out.Put("\"}\n", 3);
        ++slots;
        bytes += size;
        progress.Step(slots);
        return true;
      });
      lib.Close();
    });
    progress.Done(slots);
  }
  const std::string end = "{\"end\":true,\"slots\":" + Num(slots) + ",\"bytes\":" + Num(bytes) +
                          ",\"crc32\":\"" + dump::Hex32(out.crc()) + "\"}\n";
  if (!output.Write(end.data(), end.size())) throw output.Failure(errno);
  output.Finish();
  if (read.read_past > 0) JudgeReadPast(o._file);
  if (!store.empty() && read.slots == 0 && !whole) NoteNoSlotInRange(o._file, from, to);
  return kExitOk;
}

}  // namespace ulvstore
