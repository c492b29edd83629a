// ulvstore archive ls URL and archive prune URL --older-than DURATION: what
// an archive holds, span by span, and the removal of its oldest segments.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive_layout.h"
#include "commands.h"
#include "common.h"
#include "korveth/Time.h"
#include "s3.h"

namespace ulvstore {

using namespace korveth::civil;

// The rows and the totals come from a single ListSegments result, so a segment added while this
// runs cannot make them disagree.
int ArchiveList(const ArchiveManageOptions& o) {
  const s3::Location where = s3::ParseUrl(o._url);
  s3::Client client(s3::ConfigFromEnvironment());
  const std::vector<Segment> segments = ListSegments(client, where);
  const ArchiveSummary sum = Summarize(segments);
  if (o._json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array(),
                           lost = nlohmann::ordered_json::array(),
                           gaps = nlohmann::ordered_json::array();
    for (const Segment& s : segments) {
      // _end is exclusive: the last second covered is _end - 1.
      nlohmann::ordered_json span{{"from", s._start}, {"to", s._end},
                                  {"from_iso", FormatIso(s._start)}, {"to_iso", FormatIso(s._end)}};
      // A lost mark goes to its own array, with neither bytes nor key.
      if (s._lost) {
        lost.push_back(span);
      } else {
        span["bytes"] = s._size;
        span["key"] = s._key;
        list.push_back(span);
      }
    }
    for (const auto& [a, b] : sum._gaps) gaps.push_back({{"from", a}, {"to", b}});
    std::cout << nlohmann::ordered_json{{"archive", where.Url()},
                                        {"segments", list},
                                        {"bytes", sum._bytes},
                                        {"lost", lost},
                                        {"gaps", gaps}}
                     .dump(2)
              << "\n";
    return kExitOk;
  }
  std::printf("%-20s  %-20s  %12s  %s\n", "from", "to", "bytes", "object");
  // Lost spans keep their place among the segments here, with "lost" where the size would be; gaps
  // follow as a block after them.
  for (const Segment& s : segments)
    std::printf("%-20s  %-20s  %12s  %s\n", FormatIso(s._start).c_str(), FormatIso(s._end).c_str(),
                s._lost ? "lost" : std::to_string(s._size).c_str(),
                ("s3://" + where._bucket + "/" + s._key).c_str());
  for (const auto& [a, b] : sum._gaps)
    std::printf("%-20s  %-20s  %12s\n", FormatIso(a).c_str(), FormatIso(b).c_str(), "gap");
  std::printf("%lld segments, %lld bytes, %lld lost spans, %lld gaps\n",
              (long long)sum._segments, (long long)sum._bytes, (long long)sum._lost,
              (long long)sum._gaps.size());
  return kExitOk;
}

// Removes whole objects only: a segment that straddles the cutoff stays until its end has passed
// it too.
int ArchivePrune(const ArchiveManageOptions& o) {
  const s3::Location where = s3::ParseUrl(o._url);
  // Zero or less would put the cutoff at the present or later, and every segment that has already
  // ended would be deleted.
  if (o._older_than <= 0) throw ToolError{"--older-than must be positive", kExitUsage};
  s3::Client client(s3::ConfigFromEnvironment());
  // At time 1000000 with _older_than 86400 the cutoff is 913600: a segment ending at 913600 goes,
  // one ending at 913601 stays.
  const std::int64_t before = NowSeconds() - o._older_than;
  std::int64_t removed = 0, bytes = 0;
  // Oldest first: a run stopped part way leaves the archive without a hole.
  for (const Segment& s : ListSegments(client, where)) {
    // Lost marks are not set apart: one that ends by the cutoff is deleted and counted like a
    // segment.
    if (s._end > before) continue;
    client.Delete(where._bucket, s._key);
    std::printf("s3://%s/%s\n", where._bucket.c_str(), s._key.c_str());
    // Flushed per object, so that a run stopped later has already named what it deleted, even into
    // a pipe.
    std::fflush(stdout);
    ++removed;
    bytes += s._size;
  }
  // The summary goes to standard error, which leaves standard output as a plain list of the
  // deleted objects.
  std::fprintf(stderr, "ulvstore: pruned %lld object%s (%lld bytes) ending before %s from %s\n",
               (long long)removed, removed == 1 ? "" : "s", (long long)bytes,
               ShowTime(before).c_str(), where.Url().c_str());
  return kExitOk;
}

}  // namespace ulvstore
