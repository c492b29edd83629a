/*
 * Names, lists and reads the segments of an archive in object storage. Listings turn object keys
 * into Segment records ordered by start time, and the functions that walk those records rely on
 * that order. A small index object lets a reader find the ends of an archive, or the segments near
 * a time, without listing all of it. ReadArchive then opens each overlapping segment through
 * RemoteSegment, which loads header and ring first, and fetches chunks in batches for the caller's
 * sink. Spans exclude their end, while the `from` and `to` of a read are both included, which
 * explains the `- 1` and `<=` in the comparisons.
 */
#include "archive_layout.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "korveth/StoreFormat.h"
#include "korveth/Time.h"
#include "tool_error.h"

namespace ulvstore {

using namespace korveth::civil;

namespace fmt = korveth::format;

namespace {

// "2026-12-24T10:00:00Z" exactly.
bool ParseUtc(const std::string& s, std::int64_t* out) {
  // sscanf alone is lenient: it takes blanks and signs, and the ranges let through 2026-02-30 or
  // an hour of "-1". The final comparison with FormatIso refuses each text that is not the exact
  // spelling of its time. `*out` may already be written when this returns false.
  int y, mo, d, h, mi, se;
  char z;
  if (s.size() != 20 ||
      std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &se, &z) != 7 ||
      z != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59)
    return false;
  *out = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  return FormatIso(*out) == s;
}

}  // namespace

std::string SegmentName(std::int64_t start, std::int64_t end, bool lost) {
  return FormatIso(start) + "_" + FormatIso(end) + (lost ? ".lost" : ".ulv");
}

bool ParseSegmentName(const std::string& name, Segment* out) {
  // Two stamps of 20 characters and the underscore make 41, so the suffix starts at index 41 and
  // the whole name has 45 characters with ".ulv" or 46 with ".lost". The length is tested first,
  // which keeps the fixed indexes below in range.
  const bool lost = name.size() == 46 && name.compare(41, 5, ".lost") == 0;
  if (!lost && !(name.size() == 45 && name.compare(41, 4, ".ulv") == 0)) return false;
  if (name[20] != '_') return false;
  // Filled as a local and copied out at the end, so a refused name leaves `*out` untouched. An
  // empty or reversed span is refused as well.
  Segment s;
  if (!ParseUtc(name.substr(0, 20), &s._start) || !ParseUtc(name.substr(21, 20), &s._end) ||
      s._end <= s._start)
    return false;
  s._lost = lost;
  *out = s;
  return true;
}

namespace {

void ListAfter(s3::Client& client, const s3::Location& where, const std::string& after,
               std::vector<Segment>* out) {
  const std::string prefix = where._prefix.empty() ? "" : where._prefix + "/";
  client.List(where._bucket, prefix, after, [&](const s3::Object& o) {
    // Returning true skips an object and keeps the listing going; false would end it.
    if (o._key.size() <= prefix.size() || o._key.compare(0, prefix.size(), prefix) != 0)
      return true;
    const std::string name = o._key.substr(prefix.size());
    Segment s;
    if (name.find('/') != std::string::npos || !ParseSegmentName(name, &s)) return true;
    s._key = o._key;
    s._size = o._size;
    s._etag = o._etag;
    out->push_back(s);
    return true;
  });
  // Key order is not enough for equal spans: ".lost" sorts before ".ulv" as text, but here the
  // real segment comes before the marker. The whole vector is sorted, including what the caller
  // had in it already.
  std::stable_sort(out->begin(), out->end(), [](const Segment& a, const Segment& b) {
    return a._start != b._start ? a._start < b._start : a._lost < b._lost;
  });
}

}  // namespace

std::vector<Segment> ListSegments(s3::Client& client, const s3::Location& where) {
  std::vector<Segment> out;
  ListAfter(client, where, "", &out);
  return out;
}

void ListNewSegments(s3::Client& client, const s3::Location& where, std::vector<Segment>* known) {
  std::string last;
  // The greatest key is searched for because the vector's order differs from key order where
  // starts are equal, so its last element need not have it. An empty `known` leaves `last` empty
  // and lists from the beginning.
  for (const Segment& s : *known) last = std::max(last, s._key);
  ListAfter(client, where, last, known);
}

namespace {

// Applies the same filter as ListAfter to one object, and changes `*out` only when it returns
// true.
bool SegmentOf(const std::string& prefix, const s3::Object& o, Segment* out) {
  if (o._key.size() <= prefix.size() || o._key.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string name = o._key.substr(prefix.size());
  if (name.find('/') != std::string::npos || !ParseSegmentName(name, out)) return false;
  out->_key = o._key;
  out->_size = o._size;
  out->_etag = o._etag;
  return true;
}

std::string PrefixOf(const s3::Location& where) {
  // The slash keeps a prefix "a" from matching keys under "ab/". An empty prefix stays empty, so
  // that names at the bucket's root match.
  return where._prefix.empty() ? "" : where._prefix + "/";
}

}  // namespace

bool ReadIndex(s3::Client& client, const s3::Location& where, ArchiveIndex* index) {
  std::int64_t size = 0;
  const std::string key = where.Key(".newest");
  // A missing, empty or oversized index counts as none, and the size limit is applied before
  // anything is downloaded.
  if (!client.Head(where._bucket, key, &size, nullptr) || size <= 0 || size > 4096) return false;
  const std::string text = client.GetRange(where._bucket, key, 0, size);
  // "KEY LONGEST\n"
  const std::size_t space = text.rfind(' ');
  // Split at the last space, because the prefix within the key may hold spaces while the number
  // cannot. In "my logs/NAME 3600" the key is "my logs/NAME" and the longest span is 3600.
  if (space == std::string::npos) return false;
  index->_newest = text.substr(0, space);
  index->_longest = std::atoll(text.c_str() + space + 1);
  Segment s;
  const std::string prefix = PrefixOf(where);
  // atoll gives 0 for text that is no number, so such an index is refused here, as is a key that
  // is no segment name under this prefix. `*index` has been filled by then, so its contents count
  // only when the result is true.
  return index->_longest > 0 && SegmentOf(prefix, s3::Object{index->_newest, 0, ""}, &s);
}

void WriteIndex(s3::Client& client, const s3::Location& where, const ArchiveIndex& index) {
  client.Put(where._bucket, where.Key(".newest"),
             index._newest + " " + std::to_string(index._longest) + "\n", {});
}

bool IndexedEnds(s3::Client& client, const s3::Location& where, const ArchiveIndex& index,
                 Segment* first, Segment* newest) {
  const std::string prefix = PrefixOf(where);
  bool any = false;
  // Keys sort by start, so the listing stops at the first object with a segment name.
  client.List(where._bucket, prefix, "", [&](const s3::Object& o) {
    Segment s;
    if (SegmentOf(prefix, o, &s)) {
      *first = s;
      any = true;
      return false;
    }
    return true;
  });
  if (!any) return false;
  // The newest: the index's, or one stored after it.
  Segment s;
  // Lowering the last character turns "….ulv" into "….ulu", which sorts just before the real key.
  // The result then holds the indexed object as well as those stored after it; an empty key lists
  // everything.
  std::string after = index._newest;
  // Start just before the index's own key, so that it is listed too.
  if (!after.empty()) after.back() = static_cast<char>(after.back() - 1);
  *newest = *first;
  client.List(where._bucket, prefix, after, [&](const s3::Object& o) {
    // `>=` lets the later key win among equal starts, which is the longer span. `*newest` begins
    // as `*first`, so it is filled even when this listing finds nothing.
    if (SegmentOf(prefix, o, &s) && s._start >= newest->_start) *newest = s;
    return true;
  });
  return true;
}

std::vector<Segment> ListSegmentsNear(s3::Client& client, const s3::Location& where,
                                      const ArchiveIndex& index, std::int64_t from,
                                      std::int64_t to) {
  const std::string prefix = PrefixOf(where);
  std::vector<Segment> out;
  // A segment that covers `from` cannot start earlier than the longest span before it. With `from`
  // at 12:00:00 and 3600 seconds, `start` is 11:00:00 and the listing begins after "…T10:59:59Z_".
  // INT64_MIN means no lower limit and is kept apart, since subtracting from it would overflow.
  const std::int64_t start = from == INT64_MIN ? INT64_MIN : from - index._longest;
  // Keys sort by their start: begin after every key that starts earlier.
  const std::string after =
      start <= 0 || from == INT64_MIN ? "" : prefix + FormatIso(start - 1) + "_";
  client.List(where._bucket, prefix, after, [&](const s3::Object& o) {
    Segment s;
    if (!SegmentOf(prefix, o, &s)) return true;
    // `to` is included, so a segment that starts exactly at it is kept. Keys ascend by start, so
    // nothing after this one can matter.
    if (s._start > to) return false;
    out.push_back(s);
    return true;
  });
  std::stable_sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) {
    return a._start != b._start ? a._start < b._start : a._lost < b._lost;
  });
  return out;
}

// Needs the segments ordered by start. Lost markers count as covering their span, so a lost span
// is not also reported as a gap.
ArchiveSummary Summarize(const std::vector<Segment>& segments) {
  ArchiveSummary s;
  std::int64_t reached = 0;
  bool any = false;
  for (const Segment& g : segments) {
    if (g._lost) {
      ++s._lost;
    } else {
      ++s._segments;
      s._bytes += g._size;
    }
    if (!any) {
      s._first = g._start;
      reached = g._end;
      any = true;
    } else {
      // `reached` is the furthest end so far. With spans 10-12, 10-11 and 13-14 it stays at 12
      // after the second, and one gap, 12 to 13, is recorded.
      if (g._start > reached) s._gaps.emplace_back(reached, g._start);
      reached = std::max(reached, g._end);
    }
  }
  s._last = reached;
  return s;
}

namespace {

// The largest segment that a read of all of it takes in one piece.
constexpr std::int64_t kWholeLimit = std::int64_t{64} << 20;

// Header, ring and the chunks of one segment, by ranged GETs.
class RemoteSegment {
 public:
  // `whole`: the object is fetched in one piece and compared with its
  // sha256 before anything of it is read (a read of the whole segment).
  RemoteSegment(s3::Client& client, const s3::Location& where, const Segment& segment,
                bool whole)
      : _client(client), _where(where), _segment(segment), _whole(whole) {
    // Has to come first: with `_whole` set, Range cuts its pieces out of `_bytes`, which is filled
    // only here.
    if (whole) FetchWhole();
    // Header and ring in one request where the ring is as long as the
    // span at one slot a second (or shorter), and at most 256 KiB.
    const std::int64_t guess = std::min<std::int64_t>(
        {segment._size, fmt::kHeaderSize + fmt::kSlotSize * (segment._end - segment._start),
         std::int64_t{256} << 10});
    // Refused before the first read, so that asking for a full header cannot run past the object's
    // end.
    if (segment._size < fmt::kHeaderSize) throw ToolError{Name() + ": too short for a store"};
    std::string head = Range(0, std::max<std::int64_t>(guess, fmt::kHeaderSize));
    fmt::LoadRecord(head.data(), &_header);
    const fmt::HeaderVerdict verdict = fmt::JudgeHeader(_header, segment._size);
    if (!verdict.Sound())
      throw ToolError{Name() + ": not a sound store (" + verdict.violations.front().text + ")"};
    // The ring's place and length come from the header, so the ring is worked out only after the
    // header has been judged sound.
    const fmt::Ring ring(_header);
    const std::int64_t have = static_cast<std::int64_t>(head.size());
    _ring = head.substr(static_cast<std::size_t>(fmt::kRingBegin),
                        static_cast<std::size_t>(std::min(have, ring.End()) - fmt::kRingBegin));
    // The first read may reach past the ring into the chunks, in which case the surplus was cut
    // off above, or stop short of its end, in which case a second read fetches the rest.
    if (have < ring.End())
      _ring += Range(have, ring.End() - have);
    // Offsets are gathered from all slots, not just those in the range asked for, because Bound
    // needs the true neighbour of a chunk. An offset of 0 means that the slot has no chunk.
    for (std::int64_t rank = 0; rank < ring.Slots(); ++rank) {
      fmt::Slot slot;
      fmt::LoadRecord(_ring.data() + rank * fmt::kSlotSize, &slot);
      if (slot._offset != 0) _offsets.push_back(slot._offset);
    }
    std::sort(_offsets.begin(), _offsets.end());
  }

  std::string Name() const { return "s3://" + _where._bucket + "/" + _segment._key; }
  const fmt::Header& header() const { return _header; }

  // The written slots stamped from..to, oldest first.
  std::vector<RemoteSlot> Slots(std::int64_t from, std::int64_t to) const {
    const fmt::Ring ring(_header);
    std::vector<RemoteSlot> out;
    for (std::int64_t age = 0; age < ring.Written(); ++age) {
      // `at` is a position in the file, so the ring's beginning is subtracted to find the record
      // in `_ring`.
      const std::int64_t at = ring.ByAge(age);
      fmt::Slot slot;
      fmt::LoadRecord(_ring.data() + (at - fmt::kRingBegin), &slot);
      if (slot._timestamp == 0 || slot._timestamp < from || slot._timestamp > to) continue;
      RemoteSlot r;
      r._time = slot._timestamp;
      r._position = ring.RankOf(at);
      r._offset = slot._offset;
      r._summed = fmt::HasChecksums(_header);
      r._segment = &_segment;
      // A chunk has to lie behind the ring and leave room for its header before the end of the
      // file. Only slots within the range asked for are tested.
      if (r._offset != 0 &&
          (r._offset < ring.End() || r._offset > _segment._size - fmt::kChunkHeaderSize))
        throw ToolError{Name() + ": slot " + std::to_string(r._position) +
                        " points outside the file"};
      out.push_back(r);
    }
    return out;
  }

  // Where each chunk ends at the latest: the next chunk's offset, or the
  // end of the file.
  std::int64_t Bound(std::int64_t offset) const {
    // upper_bound looks for a strictly greater offset, so slots sharing one offset do not bound
    // each other. With offsets 100, 300 and 500 in a file of 700, the chunk at 300 ends by 500 and
    // the one at 500 by 700. The clamp is needed because `_offsets` also holds offsets that Slots
    // has not tested.
    auto next = std::upper_bound(_offsets.begin(), _offsets.end(), offset);
    return next == _offsets.end() ? _segment._size : std::min(*next, _segment._size);
  }

  std::string Fetch(std::int64_t first, std::int64_t end) const {
    return Range(first, end - first);
  }

 private:
  std::string Range(std::int64_t first, std::int64_t length) const {
    // The ETag from the listing goes with each ranged request, so that header, ring and chunks are
    // asked of the same object contents.
    if (!_whole)
      return _client.GetRange(_where._bucket, _segment._key, first, length, _segment._etag);
    // FetchWhole refuses only a body longer than listed; a shorter one shows up here, when a read
    // needs bytes that are not there.
    if (first < 0 || length < 0 || first + length > static_cast<std::int64_t>(_bytes.size()))
      throw ToolError{Name() + ": shorter than its listing says", kExitDamaged};
    return _bytes.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(length));
  }

  void FetchWhole() {
    std::map<std::string, std::string> meta;
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    try {
      _client.Get(
          _where._bucket, _segment._key,
          [&](const char* data, std::size_t n) {
            // Tested before appending, so memory use stays within the listed size, which
            // ReadArchive has limited to kWholeLimit.
            if (static_cast<std::int64_t>(_bytes.size() + n) > _segment._size)
              throw ToolError{Name() + ": longer than its listing says (" +
                              std::to_string(_segment._size) + " bytes) (" +
                              _client.config()._endpoint + ")"};
            _bytes.append(data, n);
            EVP_DigestUpdate(sha, data, n);
          },
          [&] {
            // Starts each attempt afresh; without the clear, a repeated download would be appended
            // to the bytes of the broken one.
            _bytes.clear();
            EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
          },
          &meta);
    } catch (...) {
      EVP_MD_CTX_free(sha);
      throw;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(sha, digest, &len);
    EVP_MD_CTX_free(sha);
    static const char* hex = "0123456789abcdef";
    std::string sum;
    for (unsigned i = 0; i < len; ++i) (sum += hex[digest[i] >> 4]) += hex[digest[i] & 15];
    auto it = meta.find("sha256");
    // An object without sha256 metadata is accepted here, whereas CheckArchive reports it as a
    // problem.
    if (it != meta.end() && it->second != sum)
      throw ToolError{Name() + ": damaged segment: its bytes do not match their sha256", kExitDamaged};
  }

  // Client, location and segment are held by reference and must outlive this object. RemoteSlot
  // points to the same Segment, so the caller's vector has to stay in place while slots are in
  // use.
  s3::Client& _client;
  const s3::Location& _where;
  const Segment& _segment;
  const bool _whole;
  std::string _bytes;  // the whole object, when `_whole`
  fmt::Header _header{1, 1};
  std::string _ring;
  std::vector<std::int64_t> _offsets;  // of the chunks, ascending
};

}  // namespace

void ReadArchive(s3::Client& client, const s3::Location& where,
                 const std::vector<Segment>& segments, std::int64_t from, std::int64_t to,
                 Detail detail, const RemoteSink& sink, std::int64_t batch) {
  const bool payloads = detail == Detail::kPayloads;
  // The newest stamp handed on: an overlapping segment's older slots are not
  // handed twice.
  std::int64_t handed = INT64_MIN;
  for (const Segment& segment : segments) {
    // A segment ending exactly at `from` holds nothing of the range, since its end is excluded;
    // one starting exactly at `to` may.
    if (segment._lost || segment._end <= from || segment._start > to) continue;
    if (handed != INT64_MIN && segment._end - 1 <= handed) continue;
    // A read of the whole segment takes it in one piece, checked against its
    // sha256; a read of part of it takes ranges of the ETag listed.
    const bool whole = payloads && from <= segment._start && to >= segment._end - 1 &&
                       segment._size <= kWholeLimit;
    RemoteSegment remote(client, where, segment, whole);
    // Only the slots of the segment's own span: what an object holds outside
    // its name is not its to give (check names it).
    const std::int64_t lo = std::max(from, segment._start);
    std::vector<RemoteSlot> slots = remote.Slots(
        handed == INT64_MIN ? lo : std::max(lo, handed + 1), std::min(to, segment._end - 1));
    // Taken from the last slot found, not from the segment's end, so an overlapping segment can
    // still supply later stamps that this one lacks. If the last slot is at 10:30:00, the next
    // segment is read from 10:30:01.
    if (!slots.empty()) handed = slots.back()._time;
    const bool summed = payloads && fmt::HasChecksums(remote.header());
    if (detail == Detail::kRing) {
      for (const RemoteSlot& s : slots)
        if (!sink(s, nullptr)) return;
      continue;
    }
    // Chunk headers (and payloads) in ranged GETs of neighbouring chunks.
    std::size_t i = 0;
    while (i < slots.size()) {
      if (slots[i]._offset == 0) {
        if (!sink(slots[i], nullptr)) return;
        ++i;
        continue;
      }
      // Slots `i` to `j - 1` share one request for the bytes from `first` to `end`. Their order
      // stays that of time, so a batch ends where the file's order departs from it, such as at a
      // chunk lying earlier in the file.
      const std::int64_t first = slots[i]._offset;
      std::int64_t end = payloads ? remote.Bound(first) : first + fmt::kChunkHeaderSize;
      std::size_t j = i + 1;
      // Grow the batch while the next chunk follows this one in the file.
      while (j < slots.size() && slots[j]._offset != 0 && slots[j]._offset >= end) {
        const std::int64_t next_end =
            payloads ? remote.Bound(slots[j]._offset) : slots[j]._offset + fmt::kChunkHeaderSize;
        // The first chunk is not held to the limit, so one larger than `batch` still gets fetched,
        // alone. With a batch of 8 MiB starting at 1 MiB, a chunk ending at 9 MiB joins and one
        // ending a byte later does not.
        if (next_end - first > batch) break;
        // When only chunk headers are wanted, a distance of up to 4096 bytes is read through
        // rather than paid for with another request.
        if (!payloads && slots[j]._offset - end > 4096) break;
        end = next_end;
        ++j;
      }
      const std::string bytes = remote.Fetch(first, end);
      for (std::size_t k = i; k < j; ++k) {
        RemoteSlot& s = slots[k];
        if (s._offset == 0) {
          if (!sink(s, nullptr)) return;
          continue;
        }
        const std::int64_t at = s._offset - first;
        // The fetched piece can be smaller than a chunk header, for instance when the ring holds
        // two offsets very close together, so this comes before the record is loaded.
        if (at + fmt::kChunkHeaderSize > static_cast<std::int64_t>(bytes.size()))
          throw ToolError{remote.Name() + ": damaged store: the chunk of the slot at " +
                            FormatIso(s._time) + " is damaged",
                        kExitDamaged};
        fmt::Chunk chunk;
        fmt::LoadRecord(bytes.data() + at, &chunk);
        s._size = chunk._data_len;
        s._capacity = chunk._total_data_len;
        // The chunk must carry its slot's stamp, and its length must fit both its capacity and the
        // bytes fetched. The checksum test below reads the payload and so depends on this having
        // passed.
        const bool sound = chunk._timestamp == s._time && s._size >= 0 && s._size <= s._capacity &&
                           (!payloads || at + fmt::kChunkHeaderSize + s._size <=
                                             static_cast<std::int64_t>(bytes.size()));
        if (!sound)
          throw ToolError{remote.Name() + ": damaged store: the chunk of the slot at " +
                            FormatIso(s._time) + " is damaged",
                        kExitDamaged};
        if (summed && !fmt::ChunkMatches(chunk, bytes.data() + at + fmt::kChunkHeaderSize))
          throw ToolError{remote.Name() + ": damaged store: the chunk of the slot at " +
                              FormatIso(s._time) + " does not match its checksum",
                          kExitDamaged};
        // The pointer leads into `bytes`, which lives only for this batch, so a sink that needs
        // the payload later has to copy it.
        if (!sink(s, payloads ? bytes.data() + at + fmt::kChunkHeaderSize : nullptr)) return;
      }
      i = j;
    }
  }
}

bool ArchiveStamps(s3::Client& client, const s3::Location& where,
                   const std::vector<Segment>& segments, std::int64_t* first, std::int64_t* last) {
  // The first and last entries that are not markers, in the vector's order by start; with a single
  // segment both point to it.
  const Segment *a = nullptr, *b = nullptr;
  for (const Segment& s : segments) {
    if (s._lost) continue;
    if (a == nullptr) a = &s;
    b = &s;
  }
  if (a == nullptr) return false;
  std::map<std::string, std::string> meta;
  auto stamp = [&](const Segment& s, const char* name, std::int64_t fallback) {
    if (!client.Head(where._bucket, s._key, nullptr, &meta))
      throw ToolError{"s3://" + where._bucket + "/" + s._key + ": gone while being read"};
    auto it = meta.find(name);
    // Without the metadata entry, the span from the name stands in: its start, or its end less one
    // second because the end is excluded.
    return it == meta.end() ? fallback : std::atoll(it->second.c_str());
  };
  *first = stamp(*a, "first-stamp", a->_start);
  *last = stamp(*b, "last-stamp", b->_end - 1);
  return true;
}

}  // namespace ulvstore
