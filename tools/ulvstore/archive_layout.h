// How an archive lies in object storage, and reading slots out of it.
//
// An archive under s3://BUCKET/PREFIX holds one object per segment, named by
// its span so that keys sort by time:
//   PREFIX/2026-12-24T10:00:00Z_2026-12-24T11:00:00Z.ulv
// Each is a store file of the slots stamped from the start (included) to the
// end (excluded), with user metadata: first-stamp, last-stamp, slots,
// total-time, interval, sha256 (of the object's bytes). A span that left the
// local store before it could be shipped is marked by an empty object of the
// same name ending in ".lost".
#ifndef KORVETH_TOOLS_ULVSTORE_ARCHIVE_LAYOUT_H
#define KORVETH_TOOLS_ULVSTORE_ARCHIVE_LAYOUT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "s3.h"

namespace ulvstore {

struct Segment {
  std::int64_t _start = 0, _end = 0;  // seconds; the end is excluded
  std::string _key;
  std::int64_t _size = 0;
  std::string _etag;   // as listed: every read of the object asks for this one
  bool _lost = false;  // a marker: nothing of this span was shipped
};

// "2026-12-24T10:00:00Z_2026-12-24T11:00:00Z.ulv" (".lost" for a marker).
std::string SegmentName(std::int64_t start, std::int64_t end, bool lost = false);
// False for a name of any other shape.
bool ParseSegmentName(const std::string& name, Segment* out);

// The segments and markers under the location, by start time. Objects of
// other names, and keys outside the prefix, are left out.
std::vector<Segment> ListSegments(s3::Client& client, const s3::Location& where);
// Adds to `known` (as ListSegments made it) the objects whose keys sort
// after its last: for a lister that is the prefix's only writer, what is new.
void ListNewSegments(s3::Client& client, const s3::Location& where, std::vector<Segment>* known);

// What the archiver keeps in PREFIX/.newest so that a reader lists only
// near the time it reads: the key of the newest object (a lower bound: a
// reader lists after it) and an upper bound of any object's span.
struct ArchiveIndex {
  std::string _newest;
  std::int64_t _longest = 0;
};
// False when the archive has none (made before it, or empty).
bool ReadIndex(s3::Client& client, const s3::Location& where, ArchiveIndex* index);
void WriteIndex(s3::Client& client, const s3::Location& where, const ArchiveIndex& index);

// The ends of an archive with an index: its first object and its newest
// (a segment or a lost mark), found with two short listings and without
// listing what lies between. False when it holds none.
bool IndexedEnds(s3::Client& client, const s3::Location& where, const ArchiveIndex& index,
                 Segment* first, Segment* newest);
// The objects that may hold stamps from..to: listed from the index's
// longest span before `from`, up to the first that starts after `to`.
std::vector<Segment> ListSegmentsNear(s3::Client& client, const s3::Location& where,
                                      const ArchiveIndex& index, std::int64_t from,
                                      std::int64_t to);

// Sums of one archive, for info.
struct ArchiveSummary {
  std::int64_t _segments = 0, _lost = 0, _bytes = 0;
  std::int64_t _first = 0, _last = 0;  // the archive's span: first start, last end
  // Spans of no segment between the first and the last: [start, end).
  std::vector<std::pair<std::int64_t, std::int64_t>> _gaps;
};
ArchiveSummary Summarize(const std::vector<Segment>& segments);

// One slot read from an archived segment.
struct RemoteSlot {
  std::int64_t _time = 0;
  std::int64_t _position = 0;  // in the segment's ring
  std::int64_t _offset = 0;    // of its chunk in the segment, 0 for none
  std::int64_t _size = 0, _capacity = 0;
  bool _summed = false;  // the segment keeps payload checksums
  const Segment* _segment = nullptr;
};

// Hands `sink` every slot of the segments stamped `from` to `to`, oldest
// first, in the order a reading pass of one store holding them all would
// give; where segments overlap, a stamp is handed once (from the first).
// Payloads of a store with checksums are checked against them: a mismatch
// throws ToolError (kExitDamaged) naming the object. Reads only the header and ring of each segment that overlaps the
// range, then (unless kRing) the chunks in range, in ranged GETs of at most `batch` bytes
// (one chunk larger than that is fetched alone). `data` is null unless
// kPayloads. `sink` returns false to stop. Throws ToolError for a
// segment that is not a sound store.
// With kRing only the rings are read: `_size` and `_capacity` stay 0.
enum class Detail { kRing, kChunkHeaders, kPayloads };
using RemoteSink = std::function<bool(const RemoteSlot& slot, const char* data)>;
void ReadArchive(s3::Client& client, const s3::Location& where,
                 const std::vector<Segment>& segments, std::int64_t from, std::int64_t to,
                 Detail detail, const RemoteSink& sink, std::int64_t batch = 8 << 20);

// The first and last stamps of the archive's segments, from the metadata of
// the first and the last; false when it holds no segment.
bool ArchiveStamps(s3::Client& client, const s3::Location& where,
                   const std::vector<Segment>& segments, std::int64_t* first, std::int64_t* last);

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_ARCHIVE_LAYOUT_H
