#include <atomic>
#include <charconv>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "korveth/StoreFormat.h"
#include "store_file.h"
#include "korveth/Time.h"

namespace ulvstore {

using namespace korveth::civil;

using nlohmann::ordered_json;

namespace {

std::atomic<bool> g_stop{false};

enum class Layout { kTable, kJson, kCsv };

constexpr const char* kCsvColumns = "position,time,iso,offset,size,capacity";

// Rows built in one buffer and written out in large pieces: a store holds
// up to millions of slots, and printf per field (or a string append per
// field) costs more than the reading.
class Rows {
 public:
  Rows() : _buffer(new char[kSize]), _at(_buffer.get()) {}
  ~Rows() { Flush(); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  void Flush() {
    const std::size_t n = static_cast<std::size_t>(_at - _buffer.get());
    errno = 0;
    if (n != 0 && std::fwrite(_buffer.get(), 1, n, stdout) != n) NoteStandardOutputError(errno);
    _at = _buffer.get();
  }
  void Text(const char* text, std::size_t n) {
    Room(n);
    if (n > kSize) {
      errno = 0;
      if (std::fwrite(text, 1, n, stdout) != n) NoteStandardOutputError(errno);
      return;
    }
    std::memcpy(_at, text, n);
    _at += n;
  }
  void Text(const std::string& text) { Text(text.data(), text.size()); }
  void Text(const char* text) { Text(text, std::strlen(text)); }
  void Char(char c) {
    Room(1);
    *_at++ = c;
  }
  // `v` in decimal, right-aligned in `width` characters.
  void Number(std::int64_t v, int width = 0) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    const int n = static_cast<int>(r.ptr - digits);
    Room(static_cast<std::size_t>(std::max(n, width)));
    for (int pad = width - n; pad > 0; --pad) *_at++ = ' ';
    std::memcpy(_at, digits, static_cast<std::size_t>(n));
    _at += n;
  }
  // FormatIso(t), or with `local` FormatLocal(t), left-aligned in `width`
  // characters.
  void Iso(std::int64_t t, int width = 0, bool local = false) {
    std::int64_t zone = 0;
    if (local) {
      // The zone's offset changes on quarter hours at most: one look-up per
      // quarter hour of slots.
      const std::int64_t quarter = t / 900 - (t % 900 < 0 ? 1 : 0);
      if (quarter != _quarter) {
        _quarter = quarter;
        if (!LocalOffset(t, &_zone) || _zone % 60 != 0) _zone = 0;
      }
      zone = _zone;
    }
    const DateTime c = ToCivil(t + zone);
    int n = zone == 0 ? 20 : 25;
    if (c.year < 0 || c.year > 9999) {
      const std::string text = local ? FormatLocal(t) : FormatIso(t);
      Text(text);
      n = static_cast<int>(text.size());
    } else {
      Room(25);
      char* text = _at;
      Digits(text, 4, c.year);
      text[4] = '-';
      Digits(text + 5, 2, c.month);
      text[7] = '-';
      Digits(text + 8, 2, c.day);
      text[10] = 'T';
      Digits(text + 11, 2, c.hour);
      text[13] = ':';
      Digits(text + 14, 2, c.minute);
      text[16] = ':';
      Digits(text + 17, 2, c.second);
      if (zone == 0) {
        text[19] = 'Z';
      } else {
        Room(5);
        const std::int64_t minutes = (zone < 0 ? -zone : zone) / 60;
        text[19] = zone < 0 ? '-' : '+';
        Digits(text + 20, 2, minutes / 60);
        text[22] = ':';
        Digits(text + 23, 2, minutes % 60);
      }
      _at += n;
    }
    if (n < width) {
      Room(static_cast<std::size_t>(width - n));
      for (int pad = width - n; pad > 0; --pad) *_at++ = ' ';
    }
  }
  void EndRow() {
    Char('\n');
    FlushWhenFull();
  }
  // Writes the rows out once they fill a piece: memory stays the same
  // whatever the store holds.
  void FlushWhenFull() {
    if (_at - _buffer.get() >= kPiece) Flush();
  }

 private:
  static constexpr std::ptrdiff_t kPiece = 1 << 16;
  static constexpr std::size_t kSize = (1 << 16) + 4096;

  // Makes room for `n` more bytes, writing out what is held when needed.
  void Room(std::size_t n) {
    if (static_cast<std::size_t>(_buffer.get() + kSize - _at) < n) Flush();
  }
  static void Digits(char* at, int width, std::int64_t v) {
    for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
  }
  std::unique_ptr<char[]> _buffer;
  char* _at;
  std::int64_t _quarter = INT64_MIN;  // the quarter hour whose zone offset is `_zone`
  std::int64_t _zone = 0;
};

// One slot as a table row, a CSV row, a JSON line (when following) or an
// element of the JSON list, one line each. The fields are those of
// `ordered_json` and in the same order; the list has one slot per line, as
// a reader of millions of slots wants it (a line per field would be seven
// times the bytes of the CSV).
// The table shows local time unless --utc, in a column as wide as its times
// in the zone: 20 characters ("...Z"), 25 with an offset ("...+01:00").
int g_iso_width = 20;

void PutRow(Rows& out, Layout layout, const SlotInfo& s, bool in_list = false) {
  switch (layout) {
    case Layout::kTable:
      out.Number(s._position, 8);
      out.Text("  ");
      out.Number(s._time, 12);
      out.Text("  ");
      out.Iso(s._time, g_iso_width, !ShowUtc());
      out.Text("  ");
      out.Number(s._offset, 12);
      out.Text("  ");
      out.Number(s._used, 10);
      out.Text("  ");
      out.Number(s._capacity, 10);
      break;
    case Layout::kCsv:
      out.Number(s._position);
      out.Char(',');
      out.Number(s._time);
      out.Char(',');
      out.Iso(s._time);
      out.Char(',');
      out.Number(s._offset);
      out.Char(',');
      out.Number(s._used);
      out.Char(',');
      out.Number(s._capacity);
      break;
    case Layout::kJson: {
      const char* open = in_list ? "    {\"" : "{\"";
      const char* sep = ",\"";
      const char* colon = "\":";
      out.Text(open);
      out.Text("position");
      out.Text(colon);
      out.Number(s._position);
      out.Text(sep);
      out.Text("time");
      out.Text(colon);
      out.Number(s._time);
      out.Text(sep);
      out.Text("iso");
      out.Text(colon);
      out.Char('"');
      out.Iso(s._time);
      out.Char('"');
      out.Text(sep);
      out.Text("offset");
      out.Text(colon);
      out.Number(s._offset);
      out.Text(sep);
      out.Text("size");
      out.Text(colon);
      out.Number(s._used);
      out.Text(sep);
      out.Text("capacity");
      out.Text(colon);
      out.Number(s._capacity);
      out.Text("}");
      return;  // the caller ends the element
    }
  }
}

void PrintRow(Layout layout, const SlotInfo& s) {
  Rows out;
  PutRow(out, layout, s);
  out.EndRow();
}

// The slot stamped `time` (the `ordinal`th of that stamp, from the oldest),
// searched from the newest slot back. False when the store no longer holds it.
bool LocateSlot(const std::string& file, std::int64_t time, std::int64_t ordinal, SlotInfo* out) {
  StoreFile store(file);
  const korveth::format::Ring ring(store.header());
  std::vector<SlotInfo> same;  // newest first
  std::int64_t at = ring.Newest();
  for (std::int64_t n = 0; n < ring.Written(); ++n, at = ring.Previous(at)) {
    const Slot slot = store.ReadSlot(ring.RankOf(at));
    if (slot._timestamp < time) break;
    if (slot._timestamp != time) continue;
    SlotInfo info;
    info._position = ring.RankOf(at);
    info._time = slot._timestamp;
    info._offset = slot._offset;
    ChunkHeader chunk;
    if (slot._offset != 0 && store.ReadChunkHeader(slot._offset, &chunk)) {
      info._used = chunk._data_len;
      info._capacity = chunk._total_data_len;
    }
    same.push_back(info);
  }
  if (ordinal < 1 || ordinal > static_cast<std::int64_t>(same.size())) return false;
  *out = same[same.size() - static_cast<std::size_t>(ordinal)];
  return true;
}

}  // namespace

int Slots(const SlotsOptions& o) {
  if (o._json && o._csv) throw ToolError{"--json and --csv cannot be combined", kExitUsage};
  if (o._follow && o._range._to)
    throw ToolError{"--follow goes on past the newest slot; leave out --to", kExitUsage};
  StoreFile store(o._file);
  OpenWithLibrary(store);
  std::int64_t from = 0, to = 0;
  // Without a range, an empty store lists nothing rather than failing.
  const bool filter = o._range._from || o._range._to;
  if (store.empty()) {
    // Nothing to list yet; following waits for the first slot.
    if (!o._follow) NoteEmptyStore(o._file, o._range);
    // A ring that only looks empty (its cursor set back) is damage.
    if (o._follow) RefuseDamaged(o._file);
  } else if (filter) {
    std::tie(from, to) = ResolveRange(store, o._range);
  }
  const Layout layout = o._csv ? Layout::kCsv : o._json ? Layout::kJson : Layout::kTable;
  std::int64_t after = filter ? from - 1 : 0, seen = 0;
  std::vector<SlotInfo> slots = store.SlotsInOrder();
  // A slot left out of the written part (never written) is judged too.
  bool suspect = static_cast<std::int64_t>(slots.size()) < store.written_slots();
  const bool list = layout == Layout::kJson && !o._follow;
  {
    Rows out;
    // The table, the CSV and the JSON fields: the same columns, in one order, by one name.
    if (layout == Layout::kTable) {
      const std::int64_t now = korveth::civil::NowSeconds();
      for (std::int64_t t : {store.empty() ? now : store.header()._first_time,
                             store.empty() ? now : store.header()._last_time})
        if (!ShowUtc() && FormatLocal(t).size() > 20) g_iso_width = 25;
      std::printf("%8s  %12s  %-*s  %12s  %10s  %10s\n", "position", "time", g_iso_width, "iso",
                  "offset", "size", "capacity");
    }
    if (layout == Layout::kCsv) std::printf("%s\n", kCsvColumns);
    if (list) out.Text("{\n  \"file\": " + ordered_json(o._file).dump(-1, ' ', false, kJsonReplace) +
                         ",\n  \"slots\": [");
    // Where following goes on: after the last slot listed.
    std::int64_t listed = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const SlotInfo& s = slots[i];
      // A stamp before the one before it, or the chunk of the slot before:
      // rules a settled look judges after the listing.
      if (i > 0 && (s._time < slots[i - 1]._time ||
                    (s._offset != 0 && s._offset == slots[i - 1]._offset)))
        suspect = true;
      if (filter && (s._time < from || s._time > to)) continue;
      seen = s._time == after ? seen + 1 : 1;
      after = s._time;
      if (list) {
        out.Text(listed == 0 ? "\n" : ",\n");
        PutRow(out, layout, s, true);
        out.FlushWhenFull();
      } else {
        PutRow(out, layout, s);
        out.EndRow();
      }
      ++listed;
    }
    if (list) out.Text(listed == 0 ? "]\n}\n" : "\n  ]\n}\n");
  }
  // What could be listed is; a slot whose chunk breaks a rule, stamps out
  // of order or a slot never written make the listing fail as every
  // command fails on damage (or on an interrupted write), once a settled
  // look finds it still (a writer reusing a chunk meanwhile is no damage).
  korveth::inspect::Violation damage;
  if ((suspect || store.slot_damage().rule != korveth::inspect::Rule::kNone) &&
      FirstBrokenRule(o._file, &damage)) {
    std::fflush(stdout);
    throw DamageOrInterruption(o._file, damage);
  }
  if (!o._follow) return kExitOk;
  errno = 0;
  if (std::fflush(stdout) != 0 || StandardOutputError() != 0) {
    // The rows so far could not be written: following would write nothing.
    NoteStandardOutputError(errno);
    return kExitOk;
  }
  console::StopOnInterrupt(&g_stop);
  FollowStore(o._file, after, seen, &g_stop, [&](const FollowedSlot& f) {
    SlotInfo s;
    s._time = f._time;
    s._used = f._size;
    s._position = -1;
    try {
      if (LocateSlot(o._file, f._time, f._ordinal, &s)) s._used = f._size;
    } catch (const ToolError&) {
      // The row keeps what the reading pass told.
    }
    PrintRow(layout, s);
    errno = 0;
    if (std::fflush(stdout) == 0 && StandardOutputError() == 0) return true;
    NoteStandardOutputError(errno);
    return false;
  });
  return kExitOk;
}

}  // namespace ulvstore
