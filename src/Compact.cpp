// Compaction of a store file: read the written slots, write the store they
// make afresh into a temporary file, sync it, rename it over the original.
#include "korveth/Compact.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

#include "korveth/Inspect.h"
#include "korveth/NewFile.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "korveth/WriterClaim.h"

namespace korveth {
namespace {

using format::Header;
using format::kChunkHeaderSize;
using format::kHeaderSize;
using format::kSlotSize;
using format::Load64;
using platform::File;
namespace field = format::at;

// The new file goes out in pieces of this size: few, large, sequential writes.
constexpr std::size_t kPieceBytes = std::size_t(4) << 20;
// Pieces of one gathered write: a chunk header and its payload per chunk.
constexpr std::size_t kGatherPieces = 1024;

struct FileCloser {
  void operator()(platform::File* f) const {
    if (f == nullptr) return;
    f->Close();
    delete f;
  }
};
using FilePtr = std::unique_ptr<platform::File, FileCloser>;

// One written slot, oldest first: its stamp, and the chunk it names (0 for
// none) with the bytes that chunk holds.
struct LiveSlot {
  std::int64_t stamp;
  std::int64_t chunk;
  std::int64_t length;
  std::uint32_t payload_crc;  // CRC-32C of the bytes, when the new store keeps checksums
};

// What the reading pass found: the store's header, and the inspection its
// written slots are read through again as the new store is written (a
// ring of gigabytes is never held in memory).
struct Plan {
  Header header{1, 1};
  std::int64_t file_size = 0;
  std::unique_ptr<inspect::Inspection> look;
  std::int64_t count = 0;  // written slots to keep
  std::int64_t first_stamp = 0, last_stamp = 0;
};

std::string Str(std::int64_t v) { return std::to_string(v); }

class Compactor {
 public:
  Compactor(const char* path, WriterClaim* claim, const CompactOptions& options,
            CompactResult* result)
      : _path(path), _result(*result), _claim(claim), _options(options) {}

  void Run() {
    _env = platform::CurrentEnv();
    // Through a link, the file it names is compacted, in its own directory:
    // the link stays a link.
    const std::string real = _env->Resolve(_path.c_str());
    if (!real.empty()) _path = real;
    if (!Exclude()) return;
    if (!ReadPlan()) {
      if (_result.status != CompactStatus::kDamaged || !_mendable || !Mend()) return;
      _mended = true;
      if (!ReadPlan()) return;
    }
    if (!WriteTemporary()) return Abandon();
    // A caller's claim moves to the new file before it has the name, so
    // that no other claimant gets in between.
    std::unique_ptr<WriterClaim> fresh;
    if (_claim != nullptr) {
      try {
        fresh.reset(new WriterClaim(_out->temporary(), _claim->scope()));
      } catch (const char*) {
        fresh.reset();
      }
      if (!fresh || !fresh->Held() || !fresh->Covers(_out->temporary())) {
        fresh.reset();
        Failed("cannot claim " + _out->temporary());
        return Abandon();
      }
    }
    // The original is replaced only once the new file is whole on the device.
    if (!Unchanged()) {
      fresh.reset();
      return Abandon();
    }
#ifdef _WIN32
    // Windows replaces no file that is open, so the compactor lets go of
    // the original first, and a caller's claim moves to the new file now.
    // A writer that opens the original in between holds it open, and the
    // rename then fails with the original as it was.
    _source.reset();
    _own_claim.reset();
    if (fresh) _claim->Swap(*fresh);
    fresh.reset();
#endif
    const std::string temporary = _out->temporary();
    std::string refusal;
    try {
      _out->CommitClaimed();
    } catch (const FileError& e) {
      refusal = e.what();
    }
    if (!refusal.empty()) {
#ifdef _WIN32
      // The caller's claim goes back to the original.
      if (_claim != nullptr) {
        try {
          WriterClaim again(_path, _claim->scope());
          if (again.Held()) _claim->Swap(again);
        } catch (const char*) {
        }
      }
#endif
      fresh.reset();
      return Fail("cannot rename " + temporary + " over " + refusal);
    }
    if (fresh) _claim->Swap(*fresh);
    // Writers waiting to open the store wake when the source closes; each
    // finds that the name now names the compacted file and opens that.
    _source.reset();
    _result.status = CompactStatus::kCompacted;
    std::ostringstream s;
    s << "compacted: " << _result.slots << " slots (" << _result.written_slots << " written, "
      << _result.after.slots_with_data << " with data), " << _result.after.live_bytes
      << " live bytes; file " << _result.before.file_bytes << " -> " << _result.after.file_bytes
      << " bytes";
    _result.summary = s.str();
  }

 private:
  // Takes the claim (or checks the caller's), opens the source and keeps
  // every writer out of it: the shared lock of open writers exclusively,
  // and the lock of a writing operation. False with the status set when
  // another writer holds the store.
  bool Exclude() {
    if (_claim != nullptr) {
      if (!_claim->Covers(_path) && _claim->Held()) {
        return Busy(_path + " is not the file the claim is held on");
      }
      if (!_claim->Held()) return Busy(_path + " is not claimed by the caller");
    } else {
      try {
        _own_claim.reset(new WriterClaim(_path));
      } catch (const char*) {
        return Unreadable("cannot open the file for reading and writing");
      }
      if (!_own_claim->Held()) return Busy(_own_claim->Refusal());
    }
    // Opened for writing: exclusive locks need it, and a mend writes anyway.
    _source.reset(_env->Open(_path.c_str(), platform::OpenMode::kUpdate).release());
    if (!_source) return Unreadable("cannot open the file for reading and writing");
    // The compacted file takes one name; the others would keep the old file
    // and whatever a writer appends to it through them.
    const std::int64_t links = _source->LinkCount();
    if (links > 1) {
      _result.status = CompactStatus::kFailed;
      _result.summary = "refused: " + _path + " has " + Str(links) +
                        " hard links; compacting it would split them";
      return false;
    }
    return LockOut();
  }

  bool LockOut() {
    // A caller's claim of kAllWriters already holds the open writers' lock.
    const bool by_claim = _claim != nullptr && _claim->scope() == WriterClaim::Scope::kAllWriters;
    if (!by_claim) {
      const File::LockResult open = _source->Lock(format::kOpenLockAt, true, false);
      if (open == File::LockResult::kBusy) {
        return Busy(_path + " is open for writing by another program or object");
      }
      _open_locked = open == File::LockResult::kLocked;
    }
    _write_locked = _source->Lock(format::kWriteLockAt, true, true) == File::LockResult::kLocked;
    return true;
  }

  // Lets writers in again, for the mend; the source stays open.
  void LetIn() {
    if (_write_locked) _source->Unlock(format::kWriteLockAt);
    if (_open_locked) _source->Unlock(format::kOpenLockAt);
    _write_locked = _open_locked = false;
  }

  // Reads the header, the ring and the chunk headers the written slots
  // name, and judges the store by every rule of the checker, reading only.
  // False with the status and summary set when the store is not fit to be
  // compacted.
  bool ReadPlan() {
    _plan = Plan();
    _result.before = CompactFigures();
    _plan.file_size = _source->Size();
    if (_plan.file_size < 0) return Unreadable("cannot tell the size of the file");
    if (_plan.file_size < kHeaderSize) {
      return Unreadable("file is shorter than a store header (104 bytes)");
    }
    unsigned char raw[kHeaderSize];
    if (!ReadAt(0, raw, kHeaderSize)) return Unreadable("cannot read the header");
    format::LoadRecord(raw, &_plan.header);
    _plan.look.reset(new inspect::Inspection(_source.get(), _plan.header, _plan.file_size));
    inspect::Inspection& look = *_plan.look;
    const format::HeaderVerdict& verdict = look.header_verdict();
    if (!verdict.Sound()) {
      // A header sound in itself whose data area or ring runs past the end
      // of the file is what lost writes leave (or a creation cut short): the
      // reopening mends it as a writer's open does, or refuses it unchanged.
      _header_usable = !_mended && format::JudgeHeader(_plan.header, -1).Sound();
      _mendable = _header_usable;
      return Damaged(verdict.violations.front().offset, verdict.violations.front().text);
    }
    _header_usable = true;
    // As for any new store: a total time that makes a file past the largest
    // new store is not written out, not even sparse; refused before any mend.
    if (_plan.header._total_time > format::kMaxNewTotalTime) {
      return Failed("the compacted store would take 16 bytes per second of its total time " +
                    Str(_plan.header._total_time) + " s, more than the largest new store (" +
                    Str(format::kMaxNewStoreBytes) + " bytes)");
    }
    // A store with checksums keeps them; the options can add them.
    _checksums = format::HasChecksums(_plan.header) || _options.add_checksums;

    const inspect::Judgement judgement = look.Judge(inspect::Scope::kAll);
    const inspect::Violation* first = nullptr;
    _mendable = true;
    for (const inspect::Violation& v : judgement.violations) {
      if (v.rule == inspect::Rule::kReadFailed) return Unreadable("a read failed inside the file");
      // Slot times out of order are a write in flight when the ring is in
      // order with the slot under the cursor taken as the newest, which is
      // how recovery rolls the write forward. Otherwise no reopening puts
      // them in order, and none may run: it could write and still leave
      // the store refused.
      if (v.rule == inspect::Rule::kSlotOrder && !InOrderWithCursorNewest(look)) _mendable = false;
      // Once mended, the store is one the reopening accepted: the header's
      // times are the ones it derived from the ring (the compacted store
      // takes its own from the slots), and slot times out of order are the
      // ones that were so before (the reopening refuses a store that its
      // mends put out of order). Refused now, the store would stay changed.
      if (_mended && (v.rule == inspect::Rule::kFirstTime || v.rule == inspect::Rule::kLastTime ||
                      v.rule == inspect::Rule::kSlotOrder))
        continue;
      // The one lowest in the file: the header, then the ring, then the rest.
      if (first == nullptr || v.offset < first->offset) first = &v;
    }
    // The payloads are judged before a mend, so that no reopening writes to
    // a store that a chunk not matching its sum would still have refused:
    // no reopening makes a payload match.
    inspect::Violation mismatch;
    if (first != nullptr && format::HasChecksums(_plan.header) && !_mended &&
        FindMismatch(&mismatch)) {
      _mendable = false;
      if (mismatch.offset < first->offset) first = &mismatch;
    }
    if (first != nullptr) return Damaged(first->offset, first->text);

    const std::int64_t n = look.Slots();
    const std::int64_t written = look.Written();
    _result.slots = n;
    CompactFigures& before = _result.before;
    before.file_bytes = _plan.file_size;
    for (std::int64_t age = 0; age < written; ++age) {
      const inspect::SlotView s = look.SlotByAge(age);
      // The next slot of a wrapped ring, stamped 0, holds nothing to keep.
      if (s.timestamp == 0) continue;
      std::int64_t length = 0;
      std::uint32_t payload_crc = 0;
      if (s.chunk != 0) {
        inspect::ChunkView c;
        if (look.JudgeSlot(s, &c) != inspect::Rule::kNone)
          return Unreadable("a read failed inside the file");
        length = c.length;
        if (_checksums) {
          // A chunk that does not match is never copied as good, nor given
          // a fresh sum that matches.
          inspect::Violation why;
          const inspect::Rule payload = look.JudgePayload(c, &why, &payload_crc);
          if (payload == inspect::Rule::kReadFailed)
            return Unreadable("a read failed inside the file");
          if (payload != inspect::Rule::kNone) {
            _mendable = false;
            return Damaged(why.offset, why.text);
          }
        }
        ++before.slots_with_data;
        before.live_capacity += c.capacity;
        before.live_bytes += length;
      }
      if (_plan.count == 0) _plan.first_stamp = s.timestamp;
      _plan.last_stamp = s.timestamp;
      ++_plan.count;
    }
    if (look.RingReadFailed()) return Unreadable("a read failed inside the file");
    _result.written_slots = _plan.count;
    return true;
  }

  // Calls `visit` for each written slot to keep, oldest first, read again
  // through the plan's inspection (the store is kept from writers), with
  // the CRC-32C of its payload when `sums` and the new store keeps
  // checksums. False with the status set when a read fails or `visit`
  // returns false.
  bool ForEachLive(bool sums, const std::function<bool(const LiveSlot&)>& visit) {
    inspect::Inspection& look = *_plan.look;
    const std::int64_t written = look.Written();
    for (std::int64_t age = 0; age < written; ++age) {
      const inspect::SlotView s = look.SlotByAge(age);
      if (s.timestamp == 0) continue;
      LiveSlot live{s.timestamp, s.chunk, 0, 0};
      if (s.chunk != 0) {
        inspect::ChunkView c;
        if (look.JudgeSlot(s, &c) != inspect::Rule::kNone)
          return Failed("cannot read " + _path + " again");
        live.length = c.length;
        if (sums && _checksums && c.length > 0 &&
            look.JudgePayload(c, nullptr, &live.payload_crc) == inspect::Rule::kReadFailed)
          return Failed("cannot read " + _path + " again");
      }
      if (!visit(live)) return false;
    }
    if (look.RingReadFailed()) return Failed("cannot read " + _path + " again");
    return true;
  }

  // Whether the written slots' times never decrease in age order with the
  // slot under the cursor moved to the newest end.
  static bool InOrderWithCursorNewest(inspect::Inspection& look) {
    if (!look.LoadRing()) return false;
    const format::Ring ring = look.ring();
    const std::int64_t n = look.Slots();
    const std::int64_t cursor_age = ring.AgeOf(ring.Cursor());
    std::int64_t previous = INT64_MIN;
    for (std::int64_t i = 0; i <= n; ++i) {
      // Every age but the cursor's, then the cursor's.
      const std::int64_t age = i < n ? i : cursor_age;
      if (i < n && age == cursor_age) continue;
      const std::int64_t stamp = look.SlotByAge(age).timestamp;
      if (stamp == 0) continue;
      if (stamp < previous) return false;
      previous = stamp;
    }
    return !look.RingReadFailed();
  }

  // Reopens the store for writing once, which mends what an interrupted
  // write left, with the locks let go meanwhile (the reopening takes them
  // itself). False when the store cannot be opened so, or when a writer got
  // in meanwhile.
  bool Mend() {
    if (!_header_usable) return false;
    // The reopening refuses a store its recovery leaves damaged before it
    // writes anything, so only a store it mends changes here.
    // The caller's claim keeps the reopening out for good.
    if (_claim != nullptr && _claim->scope() == WriterClaim::Scope::kAllWriters) return false;
    LetIn();
    try {
      ulv::Persistence store(_path, ulv::Persistence::append_mode, _plan.header._total_time,
                             _plan.header._interval_time);
      store.close();
    } catch (...) {
      return false;
    }
    return LockOut();
  }

  // Writes the new store into the temporary file and syncs it.
  bool WriteTemporary() {
    const Header& old = _plan.header;
    const format::Ring old_ring(old);
    const std::int64_t n = old_ring.Slots();
    const std::int64_t count = _plan.count;

    // The header and ring that a new store holds after `count` writes: the
    // figures first, for the header, then the ring goes out in pieces.
    Header h(old._total_time, old._interval_time);
    if (_checksums) h._reserved2 = format::kChecksumsCrc32c;
    const format::Ring ring(h);
    std::int64_t end = h._end_index_offset;
    CompactFigures& after = _result.after;
    if (!ForEachLive(false, [&](const LiveSlot& s) {
          if (s.length == 0) return true;
          end += kChunkHeaderSize + s.length;
          ++after.slots_with_data;
          after.live_bytes += s.length;
          return true;
        }))
      return false;
    after.live_capacity = after.live_bytes;
    h._first_free_space = end;
    h._index_offset = count == n ? ring.Begin() : ring.SlotAt(count);
    h._recycling = count == n ? 1 : 0;
    h._first_time = count > 0 ? _plan.first_stamp : 0;
    h._last_time = count > 0 ? _plan.last_stamp : 0;
    unsigned char head[kHeaderSize];
    format::StoreRecord(head, h);
    // A new store's file holds one zero slot per second of the total time,
    // however long the ring is; chunks are appended from the ring's end.
    const std::int64_t created = format::NewStoreBytes(h._total_time);
    after.file_bytes = std::max(end, created);

    try {
      _out.reset(new NewFile(_path));
    } catch (const FileError& e) {
      return Failed(std::string("cannot create a temporary file in ") + e.what());
    }
    // The compacted store keeps the original's bits, owner and group.
    _out->KeepAttributesOf(*_source);
    _target = _out->file();
    if (_target->Seek(0) != 0) return Failed("cannot write " + _out->temporary());
    _buffer.reserve(kPieceBytes);
    if (!Put(head, kHeaderSize)) return false;
    // The slots of the written ones, each naming its chunk as appended from
    // the ring's end; the rest of the ring zeros.
    std::int64_t chunk_at = h._end_index_offset;
    unsigned char slot[kSlotSize];
    if (!ForEachLive(false, [&](const LiveSlot& s) {
          std::memset(slot, 0, sizeof slot);
          format::Store64(slot + field::kSlotTimestamp, s.stamp);
          if (s.length > 0) {
            format::Store64(slot + field::kSlotOffset, chunk_at);
            chunk_at += kChunkHeaderSize + s.length;
          }
          return Put(slot, kSlotSize);
        }))
      return false;
    if (!PutZeros((ring.Slots() - count) * kSlotSize)) return false;
    // Where the original's bytes can be read in place, the chunks go out in
    // gathered writes straight from there, without a copy through the buffer.
    const void* view = _source->View(0, static_cast<std::size_t>(_plan.file_size));
    if (view != nullptr) {
      if (!Drain() || !GatherChunks()) return false;
    } else if (!CopyChunks()) {
      return false;
    }
    if (after.file_bytes > end) {
      // The zero tail is made by extending the file, without taking room
      // where the file system allows, else written.
      if (!Drain()) return false;
      if (_target->Extend(after.file_bytes) != 0 && !PutZeros(after.file_bytes - end)) return false;
    }
    if (!Drain()) return false;
    _target = nullptr;
    try {
      _out->Finish();
    } catch (const FileError& e) {
      return Failed(std::string("cannot finish ") + e.what());
    }
    return true;
  }

  // The chunk header of a compacted slot: a chunk appended by a write
  // carries type 0.
  void StoreChunkHeader(unsigned char* at, const LiveSlot& s) const {
    ulv::Persistence::reg_data record;
    record._type = 0;
    record._timestamp = s.stamp;
    record._total_data_len = s.length;
    record._data_len = s.length;
    // Its checksum when the store keeps them.
    if (_checksums)
      record._reserved = static_cast<std::int32_t>(format::ChunkChecksum(record, s.payload_crc));
    format::StoreRecord(at, record);
  }

  // Finds a chunk that a stamped slot names and that does not match its
  // sum, with the data area taken to the end of the file: a write that the
  // reopening rolls forward brings its chunk into the store. The free list
  // plays no part. True with `*found` set when there is one.
  bool FindMismatch(inspect::Violation* found) {
    Header h = _plan.header;
    h._first_free_space = _plan.file_size;
    h._free_list = 0;
    inspect::Inspection look(_source.get(), h, _plan.file_size);
    if (!look.RingUsable()) return false;
    for (const inspect::Violation& v : look.Judge(inspect::Scope::kPayloads).violations) {
      if (v.rule == inspect::Rule::kChunkChecksum) {
        *found = v;
        return true;
      }
    }
    return false;
  }

  // Writes each chunk's new header and its payload from `original` (the
  // whole original file, read in place), many chunks per call.
  bool GatherChunks() {
    std::vector<LiveSlot> batch;
    batch.reserve(kGatherPieces / 2);
    std::vector<platform::Piece> pieces;
    pieces.reserve(kGatherPieces);
    std::vector<unsigned char> headers(kGatherPieces / 2 * kChunkHeaderSize);
    std::size_t bytes = 0;
    auto write = [&] {
      if (batch.empty()) return true;
      // In place once the batch's sums are read: a read may end a view.
      const auto* original = static_cast<const unsigned char*>(
          _source->View(0, static_cast<std::size_t>(_plan.file_size)));
      if (original == nullptr) return Failed("cannot read " + _path + " again");
      for (const LiveSlot& s : batch) {
        unsigned char* header = &headers[pieces.size() / 2 * kChunkHeaderSize];
        StoreChunkHeader(header, s);
        pieces.push_back({header, static_cast<std::size_t>(kChunkHeaderSize)});
        pieces.push_back(
            {original + s.chunk + kChunkHeaderSize, static_cast<std::size_t>(s.length)});
      }
      const std::size_t wrote = _target->WriteGathered(pieces.data(), pieces.size());
      pieces.clear();
      batch.clear();
      // The original's pages that the write read are not kept as ours.
      _source->ReleaseLoaded();
      if (wrote != bytes) return Failed("cannot write " + _out->temporary());
      bytes = 0;
      return true;
    };
    std::int64_t done = 0;
    return ForEachLive(true,
                       [&](const LiveSlot& s) {
                         Progressed(++done);
                         if (s.length == 0) return true;
                         batch.push_back(s);
                         bytes += static_cast<std::size_t>(kChunkHeaderSize + s.length);
                         if (batch.size() == kGatherPieces / 2 || bytes >= kPieceBytes)
                           return write();
                         return true;
                       }) &&
           write();
  }

  // Copies each chunk's new header and payload through the buffer.
  bool CopyChunks() {
    unsigned char chunk[kChunkHeaderSize];
    std::int64_t done = 0;
    return ForEachLive(true, [&](const LiveSlot& s) {
      Progressed(++done);
      if (s.length == 0) return true;
      StoreChunkHeader(chunk, s);
      return Put(chunk, kChunkHeaderSize) && Copy(s.chunk + kChunkHeaderSize, s.length);
    });
  }

  void Progressed(std::int64_t done) {
    if (_options.progress) _options.progress(done, _plan.count);
  }

  // Whether the original's header still reads as the pass found it: a
  // writer that got in meanwhile would lose its write to the rename.
  bool Unchanged() {
    unsigned char raw[kHeaderSize];
    unsigned char planned[kHeaderSize];
    format::StoreRecord(planned, _plan.header);
    if (!ReadAt(0, raw, kHeaderSize)) return Failed("cannot read " + _path + " again");
    if (std::memcmp(raw, planned, kHeaderSize) != 0 || _source->Size() != _plan.file_size) {
      return Failed("the store was written to during the compaction");
    }
    return true;
  }

  // Appends bytes to the output, writing a piece whenever the buffer is full.
  bool Put(const void* data, std::int64_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
      const std::size_t room = kPieceBytes - _buffer.size();
      const std::size_t n = std::min<std::size_t>(room, static_cast<std::size_t>(length));
      _buffer.insert(_buffer.end(), p, p + n);
      p += n;
      length -= static_cast<std::int64_t>(n);
      if (_buffer.size() == kPieceBytes && !Drain()) return false;
    }
    return true;
  }

  bool PutZeros(std::int64_t length) {
    while (length > 0) {
      const std::size_t room = kPieceBytes - _buffer.size();
      const std::size_t n = std::min<std::size_t>(room, static_cast<std::size_t>(length));
      _buffer.resize(_buffer.size() + n, 0);
      length -= static_cast<std::int64_t>(n);
      if (_buffer.size() == kPieceBytes && !Drain()) return false;
    }
    return true;
  }

  // Appends `length` bytes of the original from `offset`, read straight
  // into the output buffer.
  bool Copy(std::int64_t offset, std::int64_t length) {
    while (length > 0) {
      const std::size_t room = kPieceBytes - _buffer.size();
      const std::size_t n = std::min<std::size_t>(room, static_cast<std::size_t>(length));
      const std::size_t at = _buffer.size();
      _buffer.resize(at + n);
      if (!ReadAt(offset, &_buffer[at], static_cast<std::int64_t>(n))) {
        return Failed("cannot read " + _path);
      }
      offset += static_cast<std::int64_t>(n);
      length -= static_cast<std::int64_t>(n);
      if (_buffer.size() == kPieceBytes && !Drain()) return false;
    }
    return true;
  }

  bool Drain() {
    if (_buffer.empty()) return true;
    if (_target->Write(_buffer.data(), _buffer.size()) != _buffer.size()) {
      return Failed("cannot write " + _out->temporary());
    }
    _buffer.clear();
    return true;
  }

  bool ReadAt(std::int64_t offset, void* buffer, std::int64_t length) {
    if (_source->Seek(offset) != 0) return false;
    auto* p = static_cast<unsigned char*>(buffer);
    std::int64_t done = 0;
    for (int calls = 0; done < length && calls < 10; ++calls) {
      done += static_cast<std::int64_t>(
          _source->Read(p + done, static_cast<std::size_t>(length - done)));
    }
    return done == length;
  }

  // Drops the temporary file after a failure; the summary is already set.
  void Abandon() {
    _target = nullptr;
    _source.reset();
    if (!_out) return;
    const std::string temporary = _out->temporary();
    _out.reset();
    platform::FileId id;
    if (!temporary.empty() && _env->Identify(temporary.c_str(), &id)) {
      _result.summary += "; the temporary file " + temporary + " could not be removed";
    }
  }

  bool Busy(const std::string& why) {
    _result.status = CompactStatus::kBusy;
    _result.summary = "busy: " + why;
    return false;
  }
  bool Unreadable(const std::string& why) {
    _result.status = CompactStatus::kUnreadable;
    _result.summary = "unreadable: " + why;
    return false;
  }
  bool Damaged(std::int64_t offset, const std::string& text) {
    _result.status = CompactStatus::kDamaged;
    _result.summary = "damaged: offset " + Str(offset) + ": " + text;
    return false;
  }
  bool Failed(const std::string& why) {
    _result.status = CompactStatus::kFailed;
    _result.summary = "failed: " + why;
    _result.after = CompactFigures();
    return false;
  }
  void Fail(const std::string& why) {
    Failed(why);
    Abandon();
  }

  std::string _path;
  CompactResult& _result;
  WriterClaim* const _claim;
  const CompactOptions _options;
  bool _checksums = false;  // the new store keeps payload checksums
  std::unique_ptr<WriterClaim> _own_claim;
  bool _open_locked = false;
  bool _write_locked = false;
  platform::Env* _env = nullptr;
  Plan _plan;
  bool _header_usable = false;
  bool _mendable = false;
  bool _mended = false;
  FilePtr _source;
  // The new file, and its open file while it is written.
  std::unique_ptr<NewFile> _out;
  platform::File* _target = nullptr;
  std::vector<unsigned char> _buffer;
};

}  // namespace

namespace {

CompactResult Compact(const char* path, WriterClaim* claim, const CompactOptions& options) {
  CompactResult result;
  if (path == nullptr) {
    result.summary = "unreadable: no file name";
    return result;
  }
  try {
    Compactor(path, claim, options, &result).Run();
  } catch (const std::bad_alloc&) {
    // The compactor's files are closed and its temporary file removed as
    // the compactor unwinds.
    result = CompactResult();
    result.status = CompactStatus::kFailed;
    result.summary = "failed: out of memory";
  }
  return result;
}

}  // namespace

CompactResult CompactStore(const char* path) { return Compact(path, nullptr, CompactOptions()); }

CompactResult CompactStore(const char* path, WriterClaim& claim) {
  return Compact(path, &claim, CompactOptions());
}

CompactResult CompactStore(const char* path, const CompactOptions& options) {
  return Compact(path, nullptr, options);
}

const char* CompactStatusName(CompactStatus status) {
  switch (status) {
    case CompactStatus::kCompacted:
      return "compacted";
    case CompactStatus::kDamaged:
      return "damaged";
    case CompactStatus::kFailed:
      return "failed";
    case CompactStatus::kBusy:
      return "busy";
    case CompactStatus::kUnreadable:
      break;
  }
  return "unreadable";
}

}  // namespace korveth
