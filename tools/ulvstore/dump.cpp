#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "dump_format.h"
#include "korveth/Store.h"
#include "read_loop.h"
#include "store_file.h"

namespace ulvstore {


namespace {

// Standard output with the running checksum of everything written.
class DumpOutput {
 public:
  void Line(const std::string& line) {
    _crc = dump::Crc32(_crc, line.data(), line.size());
    _crc = dump::Crc32(_crc, "\n", 1);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fputc('\n', stdout) == EOF)
      throw OutputError(errno);
  }
  std::uint32_t crc() const { return _crc; }

 private:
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
  std::fflush(stdout);
  console::SetBinary(stdout);
  DumpOutput out;
  out.Line(std::string("{\"format\":\"") + dump::kFormatName +
           "\",\"version\":" + Num(dump::kVersion) + ",\"total_time\":" + Num(h._total_time) +
           ",\"interval\":" + Num(h._interval_time) + ",\"ring_slots\":" + Num(store.ring_slots()) +
           ",\"whole\":" + (whole ? "true" : "false") +
           (korveth::format::HasChecksums(h) ? ",\"checksums\":true" : "") + "}");
  std::int64_t slots = 0, bytes = 0;
  ReadOutcome read;
  if (!store.empty()) {
    WithFile(o._file, [&] {
      korveth::Store lib = korveth::Store::Open(o._file, korveth::Store::Mode::kRead);
      read = ReadSlots(lib, from, to, [&](std::int64_t time, const char* data, std::int64_t size) {
        const std::size_t n = static_cast<std::size_t>(size);
        out.Line("{\"time\":" + Num(time) + ",\"size\":" + Num(size) + ",\"crc32\":\"" +
                 dump::Hex32(dump::Crc32(0, data, n)) + "\",\"data\":\"" +
                 dump::Base64Encode(data, n) + "\"}");
        ++slots;
        bytes += size;
        return true;
      });
      lib.Close();
    });
  }
  const std::string end = "{\"end\":true,\"slots\":" + Num(slots) + ",\"bytes\":" + Num(bytes) +
                          ",\"crc32\":\"" + dump::Hex32(out.crc()) + "\"}\n";
  if (std::fwrite(end.data(), 1, end.size(), stdout) != end.size() || std::fflush(stdout) != 0)
    throw OutputError(errno);
  if (read.read_past > 0) JudgeReadPast(o._file);
  if (!store.empty() && read.slots == 0 && !whole) NoteNoSlotInRange(o._file, from, to);
  return kExitOk;
}

}  // namespace ulvstore
