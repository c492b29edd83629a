// plot: an SVG timeline of a recording, bytes per slot over time.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "new_file.h"
#include "file_access.h"
#include "store_file.h"
#include "korveth/Time.h"

namespace ulvstore {

using namespace korveth::civil;

namespace {

// Colours: the bars from the baseline to the bucket's largest, mean and
// smallest slot, the shading of a gap and the strip below the axis.
constexpr const char* kMaxColour = "#a6c8ea";
constexpr const char* kMeanColour = "#3d7fc1";
constexpr const char* kMinColour = "#12406e";
constexpr const char* kGapColour = "#f6d5d2";
constexpr const char* kMissingColour = "#d0392b";
constexpr const char* kPresentColour = "#7a8793";

// The layout: margins around the plot area. Above it, one line each for the
// file, the range, what it holds, the ring, and the legend.
constexpr int kLeft = 78, kRight = 24, kTop = 96, kBottom = 58;

struct Bucket {
  std::int64_t _slots = 0;
  std::int64_t _min = 0, _max = 0;
  double _sum = 0;
  bool _missing = false;  // a second of its span lies in a gap
};

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control bytes are not allowed in XML text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

std::string Bytes(double v) {
  char text[32];
  if (v >= 1024.0 * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.3g GiB", v / (1024.0 * 1024 * 1024));
  else if (v >= 1024.0 * 1024)
    std::snprintf(text, sizeof text, "%.3g MiB", v / (1024.0 * 1024));
  else if (v >= 1024.0)
    std::snprintf(text, sizeof text, "%.3g KiB", v / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.0f B", v);
  return text;
}

// Every duration of the picture in one form: "20s", "1h 30m", "1d 7h".
std::string Duration(std::int64_t s) {
  std::string out;
  const std::int64_t parts[] = {86400, 3600, 60, 1};
  const char* units[] = {"d", "h", "m", "s"};
  for (int i = 0; i < 4; ++i) {
    if (s >= parts[i] || (i == 3 && out.empty())) {
      out += (out.empty() ? "" : " ") + std::to_string(s / parts[i]) + units[i];
      s %= parts[i];
    }
  }
  return out;
}

// a + b and a - b, held at the ends of the 64-bit range: stamps read from a
// file may lie anywhere in it.
std::int64_t AddClamped(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}
std::int64_t SubClamped(std::int64_t a, std::int64_t b) {
  if (b < 0 && a > INT64_MAX + b) return INT64_MAX;
  if (b > 0 && a < INT64_MIN + b) return INT64_MIN;
  return a - b;
}

// 1, 2 or 5 times a power of ten, at least `v`.
double NiceCeiling(double v) {
  if (v <= 0) return 1;
  const double p = std::pow(10.0, std::floor(std::log10(v)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= v) return m * p;
  return 10 * p;
}

// A step for time ticks, at least `seconds`.
std::int64_t NiceStep(double seconds) {
  const std::int64_t steps[] = {1,    2,    5,    10,    15,    30,    60,    120,    300,
                                600,  900,  1800, 3600,  7200,  10800, 21600, 43200,  86400,
                                172800, 604800};
  for (std::int64_t s : steps)
    if (s >= seconds) return s;
  return static_cast<std::int64_t>(std::ceil(seconds / 604800)) * 604800;
}

}  // namespace

int Plot(const PlotOptions& o) {
  if (o._width < 320 || o._width > 20000 || o._height < 200 || o._height > 20000)
    throw ToolError{"--width must lie in 320..20000 and --height in 200..20000", kExitUsage};
  StoreFile store(o._file);
  OpenWithLibrary(store);
  RefuseDamaged(o._file);
  // Named variables, not a structured binding: the lambdas below capture
  // them, which C++17 allows only for variables.
  std::int64_t from = 0, to = 0;
  if (store.empty()) {
    // The picture of the time the ring would hold up to now, with no slot in it.
    NoteEmptyStore(o._file, o._range);
    to = NowSeconds();
    from = to - store.header()._total_time + store.header()._interval_time;
  } else {
    std::tie(from, to) = ResolveRange(store, o._range);
  }
  // "-" is standard output, as for the other tools that write a file.
  const bool to_stdout = o._out == "-";
  // --force replaces a file, never the store being drawn.
  if (!to_stdout && SameFile(o._file, o._out))
    throw ToolError{o._out + ": is the store being plotted"};
  // The axis arithmetic stays well inside 64 bits for any time within
  // 36 million years of the epoch; a store stamped further out is not drawn.
  constexpr std::int64_t kFarthest = std::int64_t{1} << 60;
  if (from < -kFarthest || to > kFarthest)
    throw ToolError{o._file + ": the range " + ShowSpan(from, to) + " lies too far from the epoch to plot"};
  if (!to_stdout) CheckNewFile(o._out, o._force);
  const Header h = store.header();
  const korveth::format::Ring ring(h);
  const std::int64_t interval = h._interval_time;
  // Times as every command shows them: local unless --utc, with the zone's
  // offset at the start of the range.
  std::int64_t zone = 0;
  if (!ShowUtc() && (!LocalOffset(from, &zone) || zone % 60 != 0)) zone = 0;
  const auto Shown = [](std::int64_t t) { return FormatTime(t, ShowUtc()); };
  std::string zone_name = "UTC";
  if (zone != 0) {
    char name[64];
    std::snprintf(name, sizeof name, "UTC%c%02lld:%02lld", zone < 0 ? '-' : '+',
                  static_cast<long long>((zone < 0 ? -zone : zone) / 3600),
                  static_cast<long long>((zone < 0 ? -zone : zone) / 60 % 60));
    zone_name = name;
  }

  const int x0 = kLeft, x1 = o._width - kRight, y0 = kTop, y1 = o._height - kBottom;
  const int columns = x1 - x0;
  // The axis runs from the first slot's second to the end of the last one's
  // interval, in buckets of whole pixel columns: one per interval when they
  // fit, else one per column.
  const double span =
      static_cast<double>(to) - static_cast<double>(from) + static_cast<double>(interval);
  const std::int64_t intervals = AddClamped(SubClamped(to, from) / interval, 1);
  const int count = static_cast<int>(std::min<std::int64_t>(columns, intervals));
  auto column_of = [&](double t) {
    const double c = (t - static_cast<double>(from)) * count / span;
    return std::max(0, std::min(count - 1, static_cast<int>(std::floor(c))));
  };
  // The left edge of bucket `b` in whole pixels.
  auto x_of = [&](int b) { return x0 + static_cast<int>(std::floor(double(b) * columns / count)); };
  std::vector<Bucket> buckets(static_cast<std::size_t>(count));
  std::int64_t slots = 0, gaps = 0, gap_seconds = 0, largest = 0, total_bytes = 0;
  std::int64_t previous = 0;
  auto mark_gap = [&](std::int64_t begin, std::int64_t end) {  // seconds [begin, end)
    ++gaps;
    gap_seconds = AddClamped(gap_seconds, SubClamped(end, begin));
    for (int c = column_of(static_cast<double>(begin)); c <= column_of(end - 1e-6); ++c)
      buckets[static_cast<std::size_t>(c)]._missing = true;
  };
  // One slot at a time, oldest first: memory stays that of the columns.
  for (std::int64_t age = 0; age < ring.Written(); ++age) {
    const Slot slot = store.ReadSlot(ring.RankOf(ring.ByAge(age)));
    if (slot._timestamp < from || slot._timestamp > to) continue;
    std::int64_t size = 0;
    ChunkHeader chunk;
    // Judged sound above; a writer working since cannot make a length
    // larger than the file.
    if (slot._offset != 0 && store.ReadChunkHeader(slot._offset, &chunk))
      size = std::clamp<std::int64_t>(chunk._data_len, 0, store.file_size());
    if (slots > 0 && SubClamped(slot._timestamp, previous) > interval)
      mark_gap(AddClamped(previous, interval), slot._timestamp);
    previous = slot._timestamp;
    Bucket& b = buckets[static_cast<std::size_t>(column_of(static_cast<double>(slot._timestamp)))];
    b._min = b._slots == 0 ? size : std::min(b._min, size);
    b._max = b._slots == 0 ? size : std::max(b._max, size);
    b._sum += static_cast<double>(size);
    ++b._slots;
    ++slots;
    largest = std::max(largest, size);
    total_bytes = AddClamped(total_bytes, size);
  }

  // Four grid steps of a round number of B, KiB, MiB or GiB.
  double unit = 1;
  while (unit < 1024.0 * 1024 * 1024 && largest >= 1024 * unit) unit *= 1024;
  const double top = 4 * unit * NiceCeiling(static_cast<double>(largest) / unit / 4);
  auto y_of = [&](double v) { return y1 - (y1 - y0) * v / top; };
  std::ostringstream svg;
  svg.setf(std::ios::fixed);
  svg.precision(1);
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << o._width << "\" height=\""
      << o._height << "\" viewBox=\"0 0 " << o._width << " " << o._height
      << "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"11\">\n"
      << "<title>" << Escape(o._file) << ": bytes per slot, " << Shown(from) << " to "
      << Shown(to) << "</title>\n"
      << "<desc>Bytes per slot over time. Each bar covers one stretch of the time axis: "
      << "with one slot in it, the bar is that slot's size; with several, three bars from "
      << "the baseline show their largest (max), mean and smallest (min). Pink shading marks "
      << "a gap, time in the range without a slot. The strip under the time axis is grey "
      << "where the stretch holds slots and red where seconds of it have none.</desc>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";

  // Title: the file, the range, the ring's span and fill, the gaps.
  const std::int64_t written = ring.Written();
  const std::int64_t fill = ring.Slots() == 0 ? 0 : written * 100 / ring.Slots();
  svg << "<text x=\"" << x0 << "\" y=\"18\" font-size=\"14\" font-weight=\"bold\">"
      << Escape(o._file) << "</text>\n"
      << "<text x=\"" << x0 << "\" y=\"33\" fill=\"#333\">" << Shown(from) << " to "
      << Shown(to) << " (" << Duration(AddClamped(SubClamped(to, from), interval))
      << ")</text>\n"
      << "<text x=\"" << x0 << "\" y=\"46\" fill=\"#333\">" << slots << " slots, "
      << Escape(Bytes(static_cast<double>(total_bytes))) << "; " << gaps
      << (gaps == 1 ? " gap, " : " gaps, ") << Duration(gap_seconds)
      << " without a slot</text>\n"
      << "<text x=\"" << x0 << "\" y=\"59\" fill=\"#333\">ring: " << ring.Slots()
      << " slots of " << Duration(interval) << " (" << Duration(h._total_time) << "), "
      << written << " written (" << fill << "% full" << (ring.Wrapped() ? ", wrapped" : "")
      << "), holding " << Duration(h._last_time - h._first_time + interval) << "</text>\n";

  // Legend, in a row of its own under the title: a bar of one slot is that
  // slot's size; a bar of several shows their largest, mean and smallest;
  // then the strip under the time axis.
  const bool one_per_bar = std::all_of(buckets.begin(), buckets.end(),
                                       [](const Bucket& b) { return b._slots <= 1; });
  struct Key {
    const char* name;
    const char* colour;
  };
  const std::vector<Key> keys =
      one_per_bar ? std::vector<Key>{{"slot", kMeanColour}, {"gap", kGapColour}}
                  : std::vector<Key>{{"max", kMaxColour},
                                     {"mean", kMeanColour},
                                     {"min", kMinColour},
                                     {"gap", kGapColour}};
  const std::vector<Key> strip = {{"has slots", kPresentColour}, {"missing", kMissingColour}};
  int lx = x0;
  for (const Key& key : keys) {
    svg << "<rect x=\"" << lx << "\" y=\"68\" width=\"10\" height=\"10\" fill=\"" << key.colour
        << "\" stroke=\"#888\" stroke-width=\"0.5\"/><text x=\"" << lx + 14 << "\" y=\"77\">"
        << key.name << "</text>\n";
    lx += 58;
  }
  // The strip's keys go on a row of their own where they do not fit beside.
  int row = 77;
  if (lx + 8 + 46 + 76 + 60 > o._width - kRight) {
    lx = x0 - 8;
    row += 12;
  }
  svg << "<text x=\"" << lx + 8 << "\" y=\"" << row << "\" fill=\"#333\">strip:</text>\n";
  lx += 46;
  for (const Key& key : strip) {
    svg << "<rect x=\"" << lx << "\" y=\"" << row - 6 << "\" width=\"10\" height=\"5\" fill=\""
        << key.colour << "\"/><text x=\"" << lx + 14 << "\" y=\"" << row << "\">" << key.name
        << "</text>\n";
    lx += 76;
  }

  // Gaps: the buckets without a slot whose seconds lie in a gap.
  svg << "<g shape-rendering=\"crispEdges\" fill=\"" << kGapColour << "\">\n";
  auto is_gap = [&](int b) {
    return buckets[static_cast<std::size_t>(b)]._missing &&
           buckets[static_cast<std::size_t>(b)]._slots == 0;
  };
  for (int c = 0; c < count;) {
    if (!is_gap(c)) {
      ++c;
      continue;
    }
    int e = c;
    while (e < count && is_gap(e)) ++e;
    svg << "<rect x=\"" << x_of(c) << "\" y=\"" << y0 << "\" width=\"" << x_of(e) - x_of(c)
        << "\" height=\"" << y1 - y0 << "\"/>\n";
    c = e;
  }
  svg << "</g>\n";

  // Grid and the byte axis.
  svg << "<g stroke=\"#e3e6ea\" shape-rendering=\"crispEdges\">\n";
  for (int i = 1; i <= 4; ++i)
    svg << "<line x1=\"" << x0 << "\" x2=\"" << x1 << "\" y1=\"" << y_of(top * i / 4)
        << "\" y2=\"" << y_of(top * i / 4) << "\"/>\n";
  svg << "</g>\n<g text-anchor=\"end\" fill=\"#333\">\n";
  for (int i = 0; i <= 4; ++i)
    svg << "<text x=\"" << x0 - 6 << "\" y=\"" << y_of(top * i / 4) + 4 << "\">"
        << Escape(Bytes(top * i / 4)) << "</text>\n";
  svg << "</g>\n";

  // Bars, one per bucket: its largest, mean and smallest slot from the
  // baseline; wide buckets keep a pixel between bars.
  const bool spaced = static_cast<double>(columns) / count >= 4;
  const char* const colours[] = {kMaxColour, kMeanColour, kMinColour};
  svg << "<g shape-rendering=\"crispEdges\">\n";
  for (int c = 0; c < count; ++c) {
    const Bucket& b = buckets[static_cast<std::size_t>(c)];
    const int left = x_of(c), width = std::max(1, x_of(c + 1) - left - (spaced ? 1 : 0));
    if (b._slots > 0) {
      const double values[] = {static_cast<double>(b._max), b._sum / static_cast<double>(b._slots),
                               static_cast<double>(b._min)};
      for (int series = 0; series < 3; ++series) {
        // A bucket of one slot is one bar, in the colour of the mean.
        if (values[series] <= 0 || (b._slots == 1 && series != 1)) continue;
        const double y = y_of(values[series]);
        svg << "<rect x=\"" << left << "\" y=\"" << y << "\" width=\"" << width
            << "\" height=\"" << y1 - y << "\" fill=\"" << colours[series] << "\"/>";
      }
    }
    // The strip below the axis: where slots are, and where seconds are missing.
    if (b._slots > 0 || b._missing)
      svg << "<rect x=\"" << left << "\" y=\"" << y1 + 3 << "\" width=\"" << width
          << "\" height=\"5\" fill=\"" << (b._missing ? kMissingColour : kPresentColour)
          << "\"/>";
    if (b._slots > 0 || b._missing) svg << "\n";
  }
  svg << "</g>\n";

  // Frame and the time axis in ISO time.
  svg << "<rect x=\"" << x0 << "\" y=\"" << y0 << "\" width=\"" << columns << "\" height=\""
      << y1 - y0 << "\" fill=\"none\" stroke=\"#555\" shape-rendering=\"crispEdges\"/>\n";
  const std::int64_t step = NiceStep(span * 170.0 / columns);
  svg << "<g fill=\"#333\" text-anchor=\"middle\">\n";
  // The ticks are counted as well as bounded by the axis's end: at most one
  // per 170 pixels, however near the end of the 64-bit range the times lie.
  const std::int64_t axis_end = AddClamped(to, interval);
  // Ticks fall on round times of the clock shown (local unless --utc).
  std::int64_t first_tick = SubClamped(AddClamped(from, zone) / step * step, zone);
  while (first_tick < from) first_tick = AddClamped(first_tick, step);
  std::string last_date;
  for (std::int64_t t = first_tick, ticks = 0; t <= axis_end && ticks <= columns; ++ticks) {
    const double x =
        x0 + (static_cast<double>(t) - static_cast<double>(from)) * columns / span;
    svg << "<line x1=\"" << x << "\" x2=\"" << x << "\" y1=\"" << y1 << "\" y2=\"" << y1 + 12
        << "\" stroke=\"#555\"/>";
    // A label that would stick out of the picture is left out. Each tick
    // shows its time of day (its date for steps of days); the date is shown
    // under the first label and wherever it changes.
    if (x - 40 >= 0 && x + 40 <= o._width) {
      const DateTime c = ToCivil(AddClamped(t, zone));
      char clock[64], date[64];
      std::snprintf(date, sizeof date, "%lld-%02d-%02d", static_cast<long long>(c.year), c.month,
                    c.day);
      if (step % 60 != 0)
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", c.hour, c.minute, c.second);
      else
        std::snprintf(clock, sizeof clock, "%02d:%02d", c.hour, c.minute);
      const bool days = step % 86400 == 0;
      svg << "<text x=\"" << x << "\" y=\"" << y1 + 24 << "\">" << (days ? date : clock)
          << "</text>";
      if (!days && date != last_date)
        svg << "<text x=\"" << x << "\" y=\"" << y1 + 36 << "\" fill=\"#666\">" << date
            << "</text>";
      last_date = date;
    }
    svg << "\n";
    if (t > INT64_MAX - step) break;
    t += step;
  }
  const std::string caption =
      "time (" + zone_name + "); one bar per " +
      Duration(static_cast<std::int64_t>(std::min(std::ceil(span / count), 9.2e18))) +
      (one_per_bar ? ": the bytes of its slot"
                   : ": the largest, mean and smallest bytes of its slots") +
      "; strip: grey where slots are, red where seconds have none";
  // A caption longer than the picture is wide is squeezed to fit it.
  const int room = o._width - 16;
  const bool squeeze = static_cast<double>(caption.size()) * 11 * 0.55 > room;
  svg << "</g>\n<text x=\"" << o._width / 2 << "\" y=\"" << o._height - 8
      << "\" text-anchor=\"middle\" fill=\"#555\"";
  if (squeeze) svg << " textLength=\"" << room << "\" lengthAdjust=\"spacingAndGlyphs\"";
  svg << ">" << caption << "</text>\n"
      << "</svg>\n";

  if (to_stdout) {
    // Written in full or the exit status says so (main checks the flush).
    std::cout << svg.str();
    return kExitOk;
  }
  NewFile out(o._out);
  {
    const std::string text = svg.str();
    errno = 0;
    if (out.file().file()->Write(text.data(), text.size()) != text.size()) {
      const std::string blame = out.Blame();
      throw ToolError{blame.empty() ? o._out + ": " + std::strerror(errno) : blame};
    }
  }
  out.Commit(o._force);
  return kExitOk;
}

}  // namespace ulvstore
