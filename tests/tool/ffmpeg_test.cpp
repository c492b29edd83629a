// The README's worked example with a real stream: an MPEG-TS test stream
// from ffmpeg recorded in real time, a clip cut by time, decoded again.
// About ten seconds.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "run_tool.h"
#include "support/temp_dir.h"

#ifndef _WIN32

namespace {

using korveth::test::Slurp;

TEST(RealTimeMedia, AClipCutFromARecordedStreamDecodesWithItsDuration) {
  if (!korveth::test::HaveProgram("ffmpeg") || !korveth::test::HaveProgram("ffprobe"))
    GTEST_SKIP() << "ffmpeg is not installed (scripts/packages.d/media.txt lists it)";
  korveth::test::ScratchDir dir("media");
  ASSERT_FALSE(dir.path().empty());
  korveth::test::ToolRun r = korveth::test::RunShell(
      dir.path(),
      "ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc=size=320x240:rate=25 -t 8 "
      "-c:v mpeg2video -f mpegts - | \"$U\" record tv.ulv --total 30");
  ASSERT_EQ(r.code, 0) << r.err;

  // Every chunk holds whole 188-byte packets.
  r = korveth::test::RunTool(dir.path(), "slots tv.ulv --json");
  ASSERT_EQ(r.code, 0) << r.err;
  const nlohmann::json slots = nlohmann::json::parse(r.out)["slots"];
  ASSERT_GE(slots.size(), 8u);
  for (const auto& s : slots) EXPECT_EQ(s["size"].get<std::int64_t>() % 188, 0) << s.dump();
  r = korveth::test::RunTool(dir.path(), "cat tv.ulv > all.ts");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string all = Slurp(dir.Path("all.ts"));
  ASSERT_EQ(all.size() % 188, 0u);
  for (std::size_t at = 0; at < all.size(); at += 188) ASSERT_EQ(all[at], '\x47') << at;

  // Four seconds from the third on, as a store and as a stream.
  r = korveth::test::RunTool(dir.path(), "extract tv.ulv clip.ulv --from oldest+2 --to oldest+5");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(korveth::test::RunTool(dir.path(), "cat clip.ulv > clip.ts").code, 0);
  ASSERT_EQ(korveth::test::RunTool(dir.path(), "cat tv.ulv --from oldest+2 --to oldest+5 > range.ts").code, 0);
  EXPECT_EQ(Slurp(dir.Path("clip.ts")), Slurp(dir.Path("range.ts")));

  // The decoder drops the frames before the first sequence header of the
  // cut; from there on, every frame of the four seconds decodes.
  r = korveth::test::RunShell(dir.path(),
                              "ffprobe -v quiet -count_frames -select_streams v "
                              "-show_entries format=duration:stream=nb_read_frames -of json clip.ts");
  ASSERT_EQ(r.code, 0) << r.err;
  const nlohmann::json probe = nlohmann::json::parse(r.out);
  const double duration = std::stod(probe["format"]["duration"].get<std::string>());
  const int frames = std::stoi(probe["streams"][0]["nb_read_frames"].get<std::string>());
  EXPECT_GE(duration, 3.4);
  EXPECT_LE(duration, 4.2);
  r = korveth::test::RunShell(dir.path(), "ffprobe -v quiet -select_streams v "
                                          "-show_entries packet=flags -of csv=p=0 clip.ts");
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream packets(r.out);
  int from_key_frame = 0;
  for (std::string flags; std::getline(packets, flags);) {
    if (flags.empty()) continue;
    if (from_key_frame > 0 || flags.find('K') != std::string::npos) ++from_key_frame;
  }
  EXPECT_GE(from_key_frame, 25 * 3);
  EXPECT_NEAR(frames, from_key_frame, 1);
}

}  // namespace

#endif
