// The ulvstore commands. Each returns the process exit code, writes its
// results to standard output and throws ToolError for input it refuses;
// nothing is created or changed before such an error.
#ifndef KORVETH_TOOLS_ULVSTORE_COMMANDS_H
#define KORVETH_TOOLS_ULVSTORE_COMMANDS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "korveth/Compact.h"
#include "korveth/Store.h"
#include "korveth/WriterClaim.h"

namespace ulvstore {

struct CreateOptions {
  std::string _file;
  std::int64_t _total = 0;
  std::int64_t _interval = 1;
  bool _force = false;  // replace an existing file
  bool _checksums = true;  // a CRC-32C in every chunk, checked on every read
};
int Create(const CreateOptions& o);

struct InfoOptions {
  std::string _file;
  bool _json = false;
  bool _raw = false;  // add the header fields and the layout figures
};
int Info(const InfoOptions& o);

struct SlotsOptions {
  std::string _file;
  RangeOptions _range;  // the whole store by default
  bool _json = false;
  bool _csv = false;     // position, time, iso, offset, size, capacity
  bool _follow = false;  // go on listing each new slot until interrupted
  std::string _archive;  // s3://BUCKET/PREFIX holding the history before the store's
};
int Slots(const SlotsOptions& o);

struct CatOptions {
  std::string _file;
  RangeOptions _range;  // the whole store by default
  bool _follow = false;        // go on writing each new slot until interrupted
  bool _skip_damaged = false;  // read past damaged slots, naming them on stderr
  std::string _archive;        // s3://BUCKET/PREFIX holding the history before the store's
  std::string _out = "-";      // "-": standard output; else a new file
  bool _force = false;         // replace an existing output file; write to a terminal
};
int Cat(const CatOptions& o);

struct ExtractOptions {
  std::string _file, _out;
  RangeOptions _range;    // the whole store by default
  bool _force = false;    // replace an existing output file
  bool _progress = true;  // show progress on a terminal
  bool _checksums = true;  // OUT keeps payload checksums (it does anyway when FILE has them)
  std::string _archive;   // s3://BUCKET/PREFIX holding the history before the store's
};
int Extract(const ExtractOptions& o);

// The most that one interval of `record` stores by default.
constexpr std::int64_t kDefaultMaxChunk = std::int64_t{64} << 20;

struct RecordOptions {
  std::string _file;
  std::optional<std::int64_t> _total;     // required for a new store; must match an existing one
  std::optional<std::int64_t> _interval;  // 1 for a new store; must match an existing one
  std::int64_t _max_chunk = kDefaultMaxChunk;  // bytes kept per interval, the rest dropped
  std::int64_t _align = 1;  // --max-chunk cuts the input only at the end of a unit of this size
  double _compact_above = 0;                   // compact when file/live passes this; 0 for never
  bool _checksums = true;                      // a new store keeps payload checksums
  bool _checksums_asked = false;               // --checksums was given
  korveth::SyncPolicy _sync;  // --sync
  std::int64_t _wait = 0;     // seconds to wait for another recorder's claim; 0 refuses at once
};
int Record(const RecordOptions& o);

struct CheckOptions {
  std::string _file;
  bool _json = false;
  bool _deep = false;  // also read every payload and compare it with its checksum
  bool _repair = false;  // mend an interrupted write by reopening the store for writing
  bool _quiet = false;   // no progress line
};
int Check(const CheckOptions& o);

struct CompactOptions {
  std::string _file;
  bool _json = false;
  bool _checksums = true;  // the compacted store keeps payload checksums
  bool _quiet = false;  // no progress line
};
// Rewrites the store without the room recycling left; exit 0 when done, 1
// when the store is left as it was.
int Compact(const CompactOptions& o);

struct DemoOptions {
  std::string _dir;   // empty: a new directory under the temporary directory
  int _seconds = 13;  // how long to record
};
int Demo(const DemoOptions& o);

// One chunk that a recording wrote.
struct RecordedChunk {
  std::int64_t _time = 0;
  std::int64_t _size = 0;
  std::int64_t _dropped = 0;  // bytes of the interval beyond the cap, read and not stored
};

// What a recording stored in all.
struct RecordTotals {
  std::int64_t _slots = 0;    // chunks written
  std::int64_t _bytes = 0;    // bytes stored
  std::int64_t _dropped = 0;  // bytes read beyond the cap and not stored
};

struct RecordHooks {
  // The most bytes one interval stores; the input beyond it is read and dropped.
  std::int64_t _max_chunk = kDefaultMaxChunk;
  // Where the cap cuts: only at the end of a unit of this many bytes,
  // counted from the first byte read, so that an interval stores whole
  // units and the part dropped runs on to a unit's end (into the next
  // interval, when the cut unit goes on there). 1 cuts anywhere.
  std::int64_t _align = 1;
  // Called after each chunk is stored, with the open store.
  std::function<void(korveth::Store&, const RecordedChunk&)> _stored;
  // When above 0: at the start of an interval whose file/live ratio passes
  // it, the store is closed, compacted under `_claim` (the caller's, held on
  // the file) and opened again; `_compacted` is told the result and the
  // seconds from closing to reopening. After a compaction that fails, or
  // that leaves the ratio above the mark (a ring large for its payload),
  // none is tried for the next 60 intervals.
  double _compact_above = 0;
  // The caller's claim on the file: with Scope::kAllWriters the store is
  // written under it (no other writer gets in, and writes take no lock).
  korveth::WriterClaim* _claim = nullptr;
  // The wall clock in milliseconds since the epoch, for the interval
  // boundaries; the system's when empty.
  std::function<std::int64_t()> _clock_ms;
  std::function<void(const korveth::CompactResult&, double)> _compacted;
  // When the store hands its writes to the device (set on every opening).
  korveth::SyncPolicy _sync;
};

// Reads `fd` and writes, once per interval, everything read during the
// interval as one chunk of the store in `file` (an empty chunk when nothing
// came), up to `hooks._max_chunk` bytes; the rest of the interval's input is
// read and dropped, and counted in the chunk's `_dropped`. Writes happen just after each interval
// boundary of the wall clock, so each interval gets its own second. Returns at end of input, after
// storing the last interval at its boundary, or when `*stop` turns true,
// storing what was read at once. Keeps nothing per interval: its memory
// stays the same however long it runs. Throws korveth::Store's exceptions
// (and the library's const char* from a compaction).
RecordTotals RecordStream(int fd, const std::string& file, std::int64_t total,
                          std::int64_t interval, const std::atomic<bool>* stop,
                          const RecordHooks& hooks = RecordHooks());

// Parses a size: bytes ("4096"), or a number with K, M or G (KiB, MiB, GiB;
// powers of 1024). Returns false for anything else.
bool ParseSize(const std::string& text, std::int64_t* bytes);

// Validates a total time and interval for a new store; throws ToolError.
void CheckTimes(std::int64_t total, std::int64_t interval);

// Makes a new, empty store at `file`, put in place once it is complete on
// disk: only where nothing is by then, or with `replace` in place of what is
// there (never while a program writes it); throws ToolError.
void CreateStore(const std::string& file, std::int64_t total, std::int64_t interval,
                 bool checksums = false, bool replace = false);

// The problems that the integrity check finds in `file`, empty for a sound
// store. Throws ToolError when the file cannot be read.
std::vector<std::string> FindProblems(const std::string& file);

// Following a live store (cat --follow, slots --follow): called with each
// slot stored after the range, oldest first, as the writer stores it.
struct FollowedSlot {
  std::int64_t _time = 0;
  const char* _data = nullptr;  // the payload, null when `_size` is 0
  std::int64_t _size = 0;
  std::int64_t _ordinal = 1;  // 1 for the first slot with this stamp, 2 for the next
};
// Returns false to stop following.
using FollowSink = std::function<bool(const FollowedSlot&)>;

// Polls the store in `file` at a fraction of its interval and hands `sink`
// every slot stamped after `after` (and, of the slots stamped `after`, those
// past the first `seen_at_after`), oldest first, through the library's
// reading pass. Survives the writer wrapping the ring, restarting, and the
// file being replaced under its name (reopened by name when its identity
// changes). Returns when `*stop` turns true, `sink` returns false or
// standard output is closed.
// Slots overwritten before they could be read are named in a note on
// standard error. Throws ToolError when the store stays unreadable.
void FollowStore(const std::string& file, std::int64_t after, std::int64_t seen_at_after,
                 const std::atomic<bool>* stop, const FollowSink& sink);

struct DumpOptions {
  std::string _file;
  RangeOptions _range;      // the whole store by default
  std::string _out = "-";   // "-": standard output; else a new file
  bool _force = false;      // replace an existing output file
  bool _quiet = false;      // no progress line
};
int Dump(const DumpOptions& o);

struct RestoreOptions {
  std::string _dump;  // "-" for standard input
  std::string _out;
  bool _force = false;  // replace an existing output file
  bool _checksums = true;  // the new store keeps payload checksums
  bool _quiet = false;  // no progress line
};
int Restore(const RestoreOptions& o);

struct SalvageOptions {
  std::string _file, _out;
  bool _force = false;  // replace an existing output file
  bool _json = false;
  bool _checksums = true;  // the new store keeps payload checksums
  bool _quiet = false;  // no progress line
};
int Salvage(const SalvageOptions& o);

struct PlotOptions {
  std::string _file, _out;
  RangeOptions _range;  // the whole store by default
  int _width = 960;
  int _height = 360;
  bool _force = false;  // replace an existing output file
};
int Plot(const PlotOptions& o);

struct ArchiveOptions {
  std::string _file, _url;
  std::int64_t _every = 3600;                    // segment length, aligned to UTC
  bool _follow = false;                          // keep shipping until interrupted
  std::int64_t _part_size = std::int64_t{8} << 20;  // multipart above this, in parts of it
  int _poll = 5;                                 // seconds between passes when following
  bool _json = false;  // one JSON object a line for each segment shipped or marked lost
  bool _quiet = false;  // no progress line
};
// archive ls URL and archive prune URL --older-than DURATION.
struct ArchiveManageOptions {
  std::string _url;
  bool _json = false;
  std::int64_t _older_than = 0;  // seconds: prune segments that ended longer ago
};
int ArchiveList(const ArchiveManageOptions& o);
int ArchivePrune(const ArchiveManageOptions& o);

// Ships each complete segment of the store that the archive lacks; exit 0
// when every one is there, 1 when a segment was lost (overwritten before it
// was shipped) or the endpoint failed.
int Archive(const ArchiveOptions& o);

// The same commands on an archive (FILE is an s3:// URL), or on a local store
// with `_archive` set: the range is read from the archive up to the store's
// oldest slot and from the store after that, as one timeline.
int SlotsArchive(const SlotsOptions& o);
int CatArchive(const CatOptions& o);
int ExtractArchive(const ExtractOptions& o);
int InfoArchive(const InfoOptions& o);
// check s3://BUCKET/PREFIX: downloads and verifies every segment (sha256,
// ETag, a sound store, every payload against its checksum, its stamps
// within its span); names gaps, overlaps and lost spans. Exit 4 when a
// segment is damaged.
int CheckArchive(const CheckOptions& o);

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_COMMANDS_H
