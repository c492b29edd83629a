// plot in a real browser: the SVG parses as XML, and headless Chromium draws
// bars where slots are and none in a gap.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "korveth/Persistence.h"
#include "run_tool.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <unistd.h>

namespace {

using korveth::test::FakeClock;
using korveth::test::Slurp;
using korveth::ulv::Persistence;

constexpr std::int64_t kT0 = 1797933600;  // 2026-12-22T10:00:00Z

// An 8-bit RGB or RGBA picture, decoded from a PNG file without interlace.
struct Picture {
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> pixels;  // rows top down, `channels` bytes a pixel

  // Nothing checks x and y against the picture, so callers have to stay inside it. With 3 channels
  // and a width of 800, pixel (2, 1) starts at byte (800 + 2) * 3 = 2406.
  const unsigned char* at(int x, int y) const {
    return &pixels[(static_cast<std::size_t>(y) * width + x) * channels];
  }
};

// Puts four bytes together, highest first: 00 00 03 20 gives 800. The casts matter where char is
// signed, since a byte such as 0x89 would otherwise spread ones over the higher bits. The caller
// makes sure that four bytes are there.
std::uint32_t Be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

// Gathers the chunks, inflates the joined data, then undoes the row filters from the top down. A
// failure sets *why and returns false through the comma operator; *p may be half filled by then.
bool DecodePng(const std::string& png, Picture* p, std::string* why) {
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return *why = "no PNG signature", false;
  std::string idat;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so even an empty
  // one takes 12 bytes.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = Be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) return *why = "chunk past the end", false;
    if (type == "IHDR") {
      p->width = static_cast<int>(Be32(png, at + 8));
      p->height = static_cast<int>(Be32(png, at + 12));
      const int depth = png[at + 16], colour = png[at + 17], interlace = png[at + 20];
      if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0)
        return *why = "not 8-bit RGB(A) without interlace", false;
      p->channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      // IDAT chunks are pieces of a single zlib stream, so they are joined first and inflated
      // once.
      idat += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  if (p->width <= 0 || p->height <= 0) return *why = "no IHDR", false;
  const std::size_t stride = static_cast<std::size_t>(p->width) * p->channels;
  // Each row has one filter byte ahead of its pixels: RGB at 800 by 300 has a stride of 2400 and
  // inflates to 2401 * 300 = 720300 bytes.
  std::vector<unsigned char> raw((stride + 1) * static_cast<std::size_t>(p->height));
  uLongf size = static_cast<uLongf>(raw.size());
  // size goes in as the room in raw and comes back as the bytes written, so the second test
  // catches a stream that ends early.
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()),
                 static_cast<uLong>(idat.size())) != Z_OK ||
      size != raw.size())
    return *why = "IDAT does not inflate to the picture's size", false;
  p->pixels.assign(stride * static_cast<std::size_t>(p->height), 0);
  const int bpp = p->channels;
  for (int y = 0; y < p->height; ++y) {
    const unsigned char filter = raw[y * (stride + 1)];
    const unsigned char* in = &raw[y * (stride + 1) + 1];
    unsigned char* out = &p->pixels[y * stride];
    const unsigned char* up = y > 0 ? out - stride : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // The left, upper and upper left neighbours come from the output, already unfiltered, so
      // rows and bytes must be done in order. Those outside the picture count as 0.
      const int a = i >= static_cast<std::size_t>(bpp) ? out[i - bpp] : 0;
      const int b = up ? up[i] : 0;
      const int c = up && i >= static_cast<std::size_t>(bpp) ? up[i - bpp] : 0;
      int v = in[i];
      switch (filter) {
        case 0: break;
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: {
          // The Paeth filter adds the neighbour nearest to a + b - c. For a = 10, b = 20, c = 15
          // the distances are 5, 5 and 0, so c is added; ties go to a, then to b.
          const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return *why = "unknown filter", false;
      }
      // Filter sums wrap at 256: 250 + 10 is stored as 4.
      out[i] = static_cast<unsigned char>(v);
    }
  }
  return true;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The texts above the plot area, at the default width and at 600: on rows
// of their own, none running into the next one on its row or out of the
// picture (widths estimated from the font size: 0.62 em a character, bold
// 0.66).
TEST(PlotLayout, TitleAndLegendDoNotOverlap) {
  korveth::test::ScratchDir dir("layout");
  ASSERT_FALSE(dir.path().empty());
  {
    FakeClock clock(kT0);
    Persistence store(dir.Path("a-store-with-a-longish-name.ulv"), Persistence::create_mode,
                      86400, 1);
    for (int i = 0; i < 5000; ++i) {
      if (i % 1000 == 500) continue;
      clock.Set(kT0 + i * 7);
      const std::string payload(static_cast<std::size_t>(20 + i % 13), 'x');
      store.Write(payload.data(), static_cast<std::int64_t>(payload.size()));
    }
    store.close();
  }
  for (const char* width : {"", " --width 600", " --width 320"}) {
    SCOPED_TRACE(width);
    korveth::test::ToolRun r = korveth::test::RunTool(
        dir.path(), std::string("plot a-store-with-a-longish-name.ulv -o -") + width);
    ASSERT_EQ(r.code, 0) << r.err;
    const int picture = std::atoi(r.out.substr(r.out.find("width=\"") + 7).c_str());
    struct Span {
      double left, right;
    };
    std::map<int, std::vector<Span>> rows;
    const std::regex text("<text x=\"([0-9.]+)\" y=\"([0-9.]+)\"([^>]*)>([^<]*)</text>");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), text);
         it != std::sregex_iterator(); ++it) {
      const int y = std::atoi((*it)[2].str().c_str());
      if (y > 96) continue;  // the plot area and below
      const std::string attrs = (*it)[3].str();
      const double em = attrs.find("font-size=\"14\"") != std::string::npos ? 14 * 0.66 : 11 * 0.62;
      const double left = std::atof((*it)[1].str().c_str());
      rows[y].push_back({left, left + em * static_cast<double>((*it)[4].str().size())});
    }
    ASSERT_GE(rows.size(), 5u);
    const bool narrow = std::string(width) == " --width 320";
    for (auto& [y, spans] : rows) {
      std::sort(spans.begin(), spans.end(),
                [](const Span& a, const Span& b) { return a.left < b.left; });
      for (std::size_t i = 0; i + 1 < spans.size(); ++i)
        EXPECT_LE(spans[i].right, spans[i + 1].left + 14) << "row " << y;
      // The title's lines may run long on the narrowest picture; the legend may not.
      if (!narrow || y >= 68) {
        EXPECT_LE(spans.back().right, picture) << "row " << y;
      }
    }
  }
}

// The blues of the bars, told from the grey, white and pink around them.
bool IsBar(const unsigned char* px) { return px[2] > px[0] + 40; }

// The legend names what the bars show: one slot each while they fit, the
// largest, mean and smallest of a column when several share it; and it
// explains the strip under the axis. The picture says it in words too.
TEST(PlotLegend, NamesWhatTheBarsAndTheStripShow) {
  korveth::test::ScratchDir dir("legend");
  ASSERT_FALSE(dir.path().empty());
  {
    FakeClock clock(kT0);
    Persistence store(dir.Path("s.ulv"), Persistence::create_mode, 600, 1);
    for (int i = 0; i < 600; ++i) {
      clock.Set(kT0 + i);
      // Sizes run from 100 to 106 bytes, so slots sharing a column can differ in their largest,
      // mean and smallest.
      const std::string p(static_cast<std::size_t>(100 + i % 7), 'x');
      store.Write(p.data(), static_cast<std::int64_t>(p.size()));
    }
    store.close();
  }
  const auto legend = [&](const std::string& range) {
    korveth::test::ToolRun r = korveth::test::RunTool(dir.path(), "plot s.ulv -o - " + range);
    EXPECT_EQ(r.code, 0) << r.err;
    // Names are added in the order of this list, not of the SVG, so the result tells which labels
    // are present and nothing about their places.
    std::string names;
    for (const char* name : {">slot<", ">max<", ">mean<", ">min<", ">gap<", ">has slots<",
                             ">missing<"})
      if (r.out.find(name) != std::string::npos) names += name;
    EXPECT_NE(r.out.find("<desc>"), std::string::npos);
    EXPECT_NE(r.out.find("strip: grey where slots are, red where seconds have none"),
              std::string::npos);
    return names;
  };
  // 60 slots on 858 columns: one bar per slot.
  EXPECT_EQ(legend("--from oldest --to oldest+59"), ">slot<>gap<>has slots<>missing<");
  // 600 slots on 858 columns would fit; on 218 they share columns.
  EXPECT_EQ(legend("--width 320"), ">max<>mean<>min<>gap<>has slots<>missing<");
}

TEST(BrowserPlot, ChromiumDrawsBarsWhereSlotsAreAndNoneInAGap) {
  if (!korveth::test::HaveProgram("chromium"))
    GTEST_SKIP() << "chromium is not installed (scripts/packages.d/browser.txt lists it)";
  if (!korveth::test::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  korveth::test::ScratchDir dir("plot");
  ASSERT_FALSE(dir.path().empty());
  // A minute: 20 s of slots, a gap of 20 s, 20 s of slots.
  {
    FakeClock clock(kT0);
    Persistence store(dir.Path("s.ulv"), Persistence::create_mode, 60, 1);
    for (int i = 0; i < 60; ++i) {
      if (i >= 20 && i < 40) continue;
      clock.Set(kT0 + i);
      const std::string p(static_cast<std::size_t>(i < 20 ? 1000 + (i % 5) * 200 : 2000), 'x');
      store.Write(p.data(), static_cast<std::int64_t>(p.size()));
    }
    store.close();
  }
  korveth::test::ToolRun r =
      korveth::test::RunTool(dir.path(), "plot s.ulv -o p.svg --width 800 --height 320 --utc");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string svg = Slurp(dir.Path("p.svg"));
  EXPECT_NE(svg.find("1 gap, 20s without a slot"), std::string::npos);
  // The axis shows times of day, the date once under the first.
  EXPECT_NE(svg.find(">10:00:30</text>"), std::string::npos) << "a time on the axis";
  EXPECT_EQ(Count(svg, ">2026-12-22</text>"), 1u) << "the date once";
  EXPECT_NE(svg.find("time (UTC)"), std::string::npos);

  // Well-formed XML, and the plot area's frame.
  r = korveth::test::RunShell(
      dir.path(),
      "python3 -c 'import sys, xml.etree.ElementTree as E\n"
      "root = E.parse(\"p.svg\").getroot()\n"
      "ns = \"{http://www.w3.org/2000/svg}\"\n"
      "f = [e for e in root.iter(ns + \"rect\") if e.get(\"fill\") == \"none\"][0]\n"
      "print(f.get(\"x\"), f.get(\"y\"), f.get(\"width\"), f.get(\"height\"))'");
  ASSERT_EQ(r.code, 0) << r.err;
  int fx = 0, fy = 0, fw = 0, fh = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d %d %d", &fx, &fy, &fw, &fh), 4) << r.out;

  std::string sandbox = ::geteuid() == 0 ? "--no-sandbox " : "";
  r = korveth::test::RunShell(
      dir.path(), "chromium --headless " + sandbox +
                      "--disable-gpu --disable-quic --no-first-run --disable-background-networking "
                      "--disable-component-update --disable-sync --hide-scrollbars "
                      "--force-device-scale-factor=1 --user-data-dir=\"$PWD/profile\" "
                      "--screenshot=\"$PWD/p.png\" --window-size=800,320 \"file://$PWD/p.svg\"");
  ASSERT_EQ(r.code, 0) << r.err;
  Picture pic;
  std::string why;
  ASSERT_TRUE(DecodePng(Slurp(dir.Path("p.png")), &pic, &why)) << why;
  ASSERT_EQ(pic.width, 800);
  ASSERT_EQ(pic.height, 320);

  // Second s of the minute is drawn from x(s) to x(s + 1).
  auto x_of = [&](double s) { return fx + static_cast<int>(s * fw / 60); };
  const int base = fy + fh;
  for (int s : {1, 7, 13, 19, 40, 50, 59}) {
    SCOPED_TRACE("second " + std::to_string(s));
    const int x = (x_of(s) + x_of(s + 1)) / 2;
    EXPECT_TRUE(IsBar(pic.at(x, base - 3)));
    EXPECT_TRUE(IsBar(pic.at(x, base - fh / 3)));
    EXPECT_FALSE(IsBar(pic.at(x, fy + 3))) << "no bar reaches the top";
  }
  int gap_pixels = 0;
  for (int x = x_of(20) + 2; x < x_of(40) - 2; ++x) {
    for (int y = fy + 2; y < base - 1; ++y) {
      ASSERT_FALSE(IsBar(pic.at(x, y))) << "a bar in the gap at " << x << "," << y;
      const unsigned char* px = pic.at(x, y);
      gap_pixels += px[0] > px[2] + 10;  // the gap's shading
    }
  }
  EXPECT_GT(gap_pixels, (x_of(40) - x_of(20) - 4) * (fh - 3) / 2) << "the gap is shaded";
}

}  // namespace

#endif
