// Integrity check of a store file: reads the file record by record and
// collects every violation of the store's invariants.
#include "korveth/Check.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <utility>

#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "Structure.h"

namespace korveth {
namespace {

using format::Header;
using format::kChunkHeaderSize;
using format::kFreeItemSize;
using format::kHeaderSize;
using format::kSlotSize;
using format::Load64;
namespace field = format::at;

struct Chunk {
  std::int64_t timestamp, total_len, data_len;
};

struct FreeItem {
  std::int64_t next, offset, data, size;
};

// A record that some reference makes part of the store: its extent and who
// names it, for the overlap test.
struct Extent {
  std::int64_t begin;
  std::int64_t end;
  std::int64_t referrer;  // offset of the slot or free item naming it; the item itself for items
  bool is_item;
};

class Checker {
 public:
  explicit Checker(CheckResult* result) : _result(*result) {}

  // The structural rules only, on a store open in `file`, through `overlay`.
  structure::Fault RunStructure(platform::File* file, const Header& header, std::int64_t size,
                                const structure::Overlay& overlay) {
    _structural = true;
    _overlay = &overlay;
    _file = file;
    _size = size;
    _header = header;
    CheckRing();
    if (_fault == structure::Fault::kNone) CheckFreeList();
    if (_fault == structure::Fault::kNone) CheckOverlaps();
    if (_io_failed && _fault == structure::Fault::kNone) _fault = structure::Fault::kChunk;
    return _fault;
  }

  // Every rule, on a store open in `file` whose header is `header`.
  bool RunSound(platform::File* file, const Header& header, std::int64_t size,
                const structure::Overlay& overlay) {
    _overlay = &overlay;
    _file = file;
    _size = size;
    _header = header;
    _result.status = CheckStatus::kSound;
    if (CheckHeader()) {
      CheckRing();
      CheckFreeList();
      CheckOverlaps();
    }
    return !_io_failed && _result.status == CheckStatus::kSound;
  }

  void Run(const char* path, Header* loaded) {
    if (path == nullptr) return Unreadable("no file name");
    std::unique_ptr<platform::File, void (*)(platform::File*)> file(
        platform::CurrentEnv()->Open(path, platform::OpenMode::kRead), [](platform::File* f) {
          if (f != nullptr) {
            f->Close();
            delete f;
          }
        });
    if (!file) return Unreadable("cannot open the file for reading");
    _file = file.get();
    _size = _file->Size();
    _result.file_size = _size < 0 ? 0 : _size;
    if (_size < 0) return Unreadable("cannot tell the size of the file");
    if (_size < kHeaderSize) return Unreadable("file is shorter than a store header (104 bytes)");
    unsigned char raw[kHeaderSize];
    if (!ReadAt(0, raw, kHeaderSize)) return Unreadable("cannot read the header");
    format::LoadRecord(raw, &_header);
    *loaded = _header;
    _result.status = CheckStatus::kSound;
    if (CheckHeader()) {
      CheckRing();
      CheckFreeList();
      CheckOverlaps();
    }
    if (_io_failed) return Unreadable("a read failed inside the file");
    Summarize();
  }

 private:
  void Unreadable(const char* why) {
    _result.status = CheckStatus::kUnreadable;
    _result.summary = std::string("unreadable: ") + why;
  }

  void Find(std::int64_t offset, const std::string& text) {
    if (_structural) return;
    _result.status = CheckStatus::kDamaged;
    ++_result.total_findings;
    if (_result.findings.size() < CheckResult::kMaxFindings) _result.findings.push_back({offset, text});
  }

  bool ReadAt(std::int64_t offset, void* buffer, std::int64_t length) {
    if (offset < 0 || length < 0 || offset > _size || length > _size - offset) return false;
    if (_file->Seek(offset) != 0) {
      _io_failed = true;
      return false;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    std::int64_t done = 0;
    for (int calls = 0; done < length && calls < 10; ++calls)
      done +=
          static_cast<std::int64_t>(_file->Read(p + done, static_cast<std::size_t>(length - done)));
    if (done < length) _io_failed = true;
    if (done == length && _overlay) (*_overlay)(offset, buffer, length);
    return done == length;
  }

  // A finding of the structural rules: a chunk a slot names, or the free
  // list and what it names. The first one decides the structural verdict.
  void FindStructural(bool of_list, std::int64_t offset, const std::string& text) {
    if (_structural) {
      if (_fault == structure::Fault::kNone)
        _fault = of_list ? structure::Fault::kFreeList : structure::Fault::kChunk;
      return;
    }
    Find(offset, text);
  }

  // True when the ring's geometry can be trusted enough to check the rest.
  bool CheckHeader() {
    format::HeaderVerdict verdict = format::JudgeHeader(_header, _size);
    for (const format::HeaderViolation& v : verdict.violations) Find(v.offset, v.text);
    return verdict.ring_usable;
  }

  // Reads a chunk header named by `referrer`, or reports why it cannot be.
  bool LoadChunk(std::int64_t offset, std::int64_t referrer, const char* who, Chunk* c) {
    const bool of_list = std::strcmp(who, "slot") != 0;
    if (offset < _header._end_index_offset || offset > _header._first_free_space - kChunkHeaderSize) {
      FindStructural(of_list, referrer, std::string(who) + " names chunk " + Str(offset) + ", outside the data area " +
                         Str(_header._end_index_offset) + ".." + Str(_header._first_free_space));
      return false;
    }
    unsigned char raw[kChunkHeaderSize];
    if (!ReadAt(offset, raw, kChunkHeaderSize)) return false;
    c->timestamp = Load64(raw + field::kChunkTimestamp);
    c->total_len = Load64(raw + field::kChunkCapacity);
    c->data_len = Load64(raw + field::kChunkDataLen);
    bool ok = true;
    if (c->total_len < 0 || c->total_len > _header._first_free_space - offset - kChunkHeaderSize) {
      FindStructural(of_list, offset, "chunk capacity " + Str(c->total_len) + " runs past the data area (ends at " +
                       Str(_header._first_free_space) + ")");
      ok = false;
    }
    if (c->data_len < 0 || c->data_len > c->total_len) {
      FindStructural(of_list, offset, "chunk holds " + Str(c->data_len) + " bytes, outside 0.." + Str(c->total_len));
      ok = false;
    }
    return ok;
  }

  void CheckRing() {
    const format::Ring ring(_header);
    const std::int64_t n = ring.Slots();
    _result.slots = n;
    // The slots in age order: from the cursor when wrapped, from the first
    // slot otherwise; written ones first.
    const std::int64_t written = ring.Written();
    std::int64_t previous_time = 0, previous_offset = 0;
    std::int64_t oldest = 0, newest = 0;
    bool order_reported = false;
    const std::int64_t kBlock = 4096;
    std::vector<unsigned char> block;
    for (std::int64_t base = 0; base < n; base += kBlock) {
      std::int64_t count = std::min(kBlock, n - base);
      block.resize(static_cast<std::size_t>(count * kSlotSize));
      if (!ReadAt(ring.SlotAt(base), block.data(), count * kSlotSize)) return;
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t k = base + i;
        const std::int64_t at = ring.SlotAt(k);
        const std::int64_t ts = Load64(&block[i * kSlotSize + field::kSlotTimestamp]);
        const std::int64_t off = Load64(&block[i * kSlotSize + field::kSlotOffset]);
        const std::int64_t age = ring.AgeOf(at);  // 0 for the oldest
        if (age < written) {
          if (ts == 0) Find(at, "slot in the written part of the ring has never been written");
        } else if (ts != 0) {
          Find(at, "slot past the cursor of a ring that has not wrapped is written");
        }
        if (ts == 0 && !(_structural && off != 0)) {
          if (off != 0) Find(at, "unwritten slot names chunk " + Str(off));
          continue;
        }
        ++_result.written_slots;
        // A write takes the chunk of the slot under the cursor whatever its
        // stamp, so the structural rules count every chunk a slot names.
        if (!_structural) _ages.emplace_back(age, std::make_pair(at, ts));
        if (off == 0) continue;
        ++_result.slots_with_data;
        Chunk c;
        if (LoadChunk(off, at, "slot", &c)) {
          if (c.timestamp != ts && ts != 0)
            Find(off, "chunk stamp " + Str(c.timestamp) + " differs from its slot's (" + Str(ts) +
                          " at " + Str(at) + ")");
          _extents.push_back({off, off + kChunkHeaderSize + c.total_len, at, false});
        }
      }
    }
    if (_structural) return;
    std::sort(_ages.begin(), _ages.end());
    for (std::size_t i = 0; i < _ages.size(); ++i) {
      const std::int64_t at = _ages[i].second.first, ts = _ages[i].second.second;
      if (i == 0) oldest = ts;
      newest = ts;
      if (i > 0 && ts < previous_time && !order_reported) {
        Find(at, "slot time " + Str(ts) + " is earlier than the one before it (" +
                     Str(previous_time) + " at " + Str(previous_offset) + ")");
        order_reported = true;
      }
      previous_time = ts;
      previous_offset = at;
    }
    if (_header._first_time != oldest)
      Find(field::kFirstTime,
           "first time " + Str(_header._first_time) + " is not the oldest slot's (" + Str(oldest) + ")");
    if (_header._last_time != newest)
      Find(field::kLastTime,
           "last time " + Str(_header._last_time) + " is not the newest slot's (" + Str(newest) + ")");
  }

  void CheckFreeList() {
    std::set<std::int64_t> seen;
    std::int64_t at = _header._free_list, from = field::kFreeList;
    // A sound list cannot hold more items than fit in the data area.
    const std::int64_t bound = (_header._first_free_space - _header._end_index_offset) / kFreeItemSize + 1;
    while (at != 0) {
      if (at < _header._end_index_offset || at > _header._first_free_space - kFreeItemSize) {
        if (from != field::kFreeList) FindStructural(true, from, "free item links to " + Str(at) + ", outside the data area");
        return;  // the header's own head was reported with the header
      }
      if (!seen.insert(at).second || static_cast<std::int64_t>(seen.size()) > bound) {
        FindStructural(true, from, "free list links back to item " + Str(at) + ": it is a cycle");
        return;
      }
      unsigned char raw[kFreeItemSize];
      if (!ReadAt(at, raw, kFreeItemSize)) return;
      FreeItem item{Load64(raw + field::kFreeNext), Load64(raw + field::kFreeOffset), Load64(raw + field::kFreeData),
                    Load64(raw + field::kFreeSize)};
      ++_result.free_items;
      _extents.push_back({at, at + kFreeItemSize, at, true});
      if (item.offset != at) FindStructural(true, at, "free item records its offset as " + Str(item.offset));
      if (item.data == 0) {
        if (item.size != 0) FindStructural(true, at, "empty free item has size " + Str(item.size));
      } else {
        ++_result.filled_free_items;
        Chunk c;
        if (LoadChunk(item.data, at, "free item", &c)) {
          if (c.total_len != item.size)
            FindStructural(true, at, "free item records size " + Str(item.size) + " for chunk " + Str(item.data) +
                         " of capacity " + Str(c.total_len));
          _extents.push_back({item.data, item.data + kChunkHeaderSize + c.total_len, at, false});
        }
      }
      from = at;
      at = item.next;
    }
  }

  void CheckOverlaps() {
    std::sort(_extents.begin(), _extents.end(), [](const Extent& a, const Extent& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.referrer < b.referrer;
    });
    // Compare each record with the one reaching furthest among those before it.
    std::size_t reach = 0;
    for (std::size_t i = 1; i < _extents.size(); ++i) {
      const Extent& a = _extents[reach];
      const Extent& b = _extents[i];
      if (b.begin < a.end) {
        const bool of_list = OfList(a) || OfList(b);
        if (a.begin == b.begin && !a.is_item && !b.is_item) {
          FindStructural(of_list, b.begin,
                         "chunk is named twice, by " + Name(a) + " and by " + Name(b));
        } else {
          FindStructural(of_list, b.begin, Kind(b) + " overlaps " + Kind(a) + " at " + Str(a.begin));
        }
      }
      if (b.end > a.end) reach = i;
    }
  }

  bool OfList(const Extent& e) const {
    return e.is_item || e.referrer >= _header._end_index_offset;
  }
  std::string Name(const Extent& e) const {
    return (e.referrer >= _header._end_index_offset ? "free item " : "slot ") + Str(e.referrer);
  }
  std::string Kind(const Extent& e) const {
    return e.is_item ? "free item" : "chunk named by " + Name(e);
  }

  void Summarize() {
    std::ostringstream s;
    s << CheckStatusName(_result.status) << ": ";
    if (_result.status == CheckStatus::kDamaged)
      s << _result.total_findings << (_result.total_findings == 1 ? " problem" : " problems") << " found; ";
    s << _result.slots << " slots (" << _result.written_slots << " written, " << _result.slots_with_data
      << " with data), " << _result.free_items << " free items (" << _result.filled_free_items
      << " filled), data area " << _header._end_index_offset << ".." << _header._first_free_space << " of " << _size << " bytes";
    _result.summary = s.str();
  }

  template <typename T>
  static std::string Str(T v) {
    return std::to_string(v);
  }

  CheckResult& _result;
  platform::File* _file = nullptr;
  std::int64_t _size = 0;
  Header _header{1, 1};
  bool _io_failed = false;
  bool _structural = false;
  const structure::Overlay* _overlay = nullptr;
  structure::Fault _fault = structure::Fault::kNone;
  std::vector<Extent> _extents;
  std::vector<std::pair<std::int64_t, std::pair<std::int64_t, std::int64_t>>> _ages;
};

// A view of the current Env's files in which writes stay in memory, page by
// page, over the file's bytes: a dry run of a writer leaves the file as it
// was. Locks are granted at once (nobody else sees these writes); nothing
// can be created, renamed or removed.
class DryEnv : public platform::Env {
 public:
  struct Pages {
    std::map<std::int64_t, std::vector<unsigned char>> pages;
    std::int64_t size = -1;
  };
  static constexpr std::int64_t kPage = 4096;

  explicit DryEnv(platform::Env* base) : _base(base) {}

  class DryFile : public platform::File {
   public:
    DryFile(platform::File* base, Pages* pages)
        : _base(base), _pages(*pages), _base_size(base->Size()) {
      if (_pages.size < 0) _pages.size = _base_size;
    }
    ~DryFile() override { delete _base; }
    int Seek(std::int64_t offset) override {
      if (offset < 0) return -1;
      _pos = offset;
      return 0;
    }
    std::size_t Read(void* buffer, std::size_t length) override {
      if (_pages.size < 0 || _pos >= _pages.size) return 0;
      std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(length), _pages.size - _pos);
      auto* out = static_cast<unsigned char*>(buffer);
      for (std::int64_t done = 0; done < n;) {
        const std::int64_t at = _pos + done, page = at / kPage, in = at % kPage;
        const std::int64_t piece = std::min(n - done, kPage - in);
        auto it = _pages.pages.find(page);
        if (it != _pages.pages.end()) {
          std::memcpy(out + done, it->second.data() + in, static_cast<std::size_t>(piece));
        } else {
          // Past the file's own end lie zeros that a write beyond made.
          const std::int64_t from_base = std::max<std::int64_t>(0, std::min(piece, _base_size - at));
          if (from_base > 0 && !ReadBase(at, out + done, from_base)) break;
          std::memset(out + done + from_base, 0, static_cast<std::size_t>(piece - from_base));
        }
        done += piece;
        if (done == n) {
          _pos += n;
          return static_cast<std::size_t>(n);
        }
      }
      return 0;
    }
    std::size_t Write(const void* data, std::size_t length) override {
      const auto* in = static_cast<const unsigned char*>(data);
      const std::int64_t n = static_cast<std::int64_t>(length);
      for (std::int64_t done = 0; done < n;) {
        const std::int64_t at = _pos + done, page = at / kPage, off = at % kPage;
        const std::int64_t piece = std::min(n - done, kPage - off);
        auto it = _pages.pages.find(page);
        if (it == _pages.pages.end()) {
          std::vector<unsigned char> bytes(static_cast<std::size_t>(kPage), 0);
          const std::int64_t base_end = std::min(_base_size, (page + 1) * kPage);
          if (base_end > page * kPage && !ReadBase(page * kPage, bytes.data(), base_end - page * kPage))
            return 0;
          it = _pages.pages.emplace(page, std::move(bytes)).first;
        }
        std::memcpy(it->second.data() + off, in + done, static_cast<std::size_t>(piece));
        done += piece;
      }
      _pos += n;
      _pages.size = std::max(_pages.size, _pos);
      return length;
    }
    int Flush() override { return 0; }
    int Sync() override { return 0; }
    int Close() override { return 0; }
    std::int64_t Size() override { return _pages.size; }
    bool Identity(platform::FileId* id) override { return _base->Identity(id); }
    LockResult Lock(std::int64_t, bool, bool) override { return LockResult::kLocked; }
    void Unlock(std::int64_t) override {}

   private:
    bool ReadBase(std::int64_t at, unsigned char* into, std::int64_t length) {
      if (_base->Seek(at) != 0) return false;
      std::int64_t done = 0;
      for (int calls = 0; done < length && calls < 10; ++calls)
        done += static_cast<std::int64_t>(_base->Read(into + done, static_cast<std::size_t>(length - done)));
      return done == length;
    }
    platform::File* _base;
    Pages& _pages;
    std::int64_t _base_size;
    std::int64_t _pos = 0;
  };

  platform::File* Open(const char* name, platform::OpenMode mode) override {
    if (mode == platform::OpenMode::kCreate) return nullptr;
    platform::File* f = _base->Open(name, platform::OpenMode::kRead);
    if (!f) return nullptr;
    return new DryFile(f, &_files[name]);
  }
  bool Identify(const char* name, platform::FileId* id) override { return _base->Identify(name, id); }
  std::int64_t Time64() override { return _base->Time64(); }
  double Now() override { return _base->Now(); }
  std::uint32_t ThreadId() override { return _base->ThreadId(); }

 private:
  platform::Env* _base;
  std::map<std::string, Pages> _files;
};

// Whether reopening the store in `path` for writing, and one write, leave a
// sound store, tried on a DryEnv.
bool MendedByNextWriter(const char* path, const Header& header) {
  DryEnv env(platform::CurrentEnv());
  try {
    ulv::Persistence store(path, ulv::Persistence::append_mode, header._total_time,
                           header._interval_time, &env, true);
    // The next writer also writes: a slot left unwritten under the cursor
    // of a wrapped ring (its first write was lost) is what it fills.
    store.Write(nullptr, 0);
    store.close();
  } catch (...) {
    return false;
  }
  std::unique_ptr<platform::File> file(env.Open(path, platform::OpenMode::kRead));
  if (!file) return false;
  const std::int64_t size = file->Size();
  unsigned char raw[kHeaderSize];
  if (size < kHeaderSize || file->Seek(0) != 0 || file->Read(raw, kHeaderSize) != kHeaderSize)
    return false;
  Header mended{1, 1};
  format::LoadRecord(raw, &mended);
  if (!format::JudgeHeader(mended, size).Sound()) return false;
  return structure::Sound(file.get(), mended, size, [](std::int64_t, void*, std::int64_t) {});
}

}  // namespace

namespace structure {

Fault CheckStructure(platform::File* file, const format::Header& header, std::int64_t file_size,
                     const Overlay& overlay) {
  CheckResult unused;
  return Checker(&unused).RunStructure(file, header, file_size, overlay);
}

bool Sound(platform::File* file, const format::Header& header, std::int64_t file_size,
           const Overlay& overlay) {
  CheckResult unused;
  return Checker(&unused).RunSound(file, header, file_size, overlay);
}

}  // namespace structure

CheckResult CheckStore(const char* path) {
  CheckResult result;
  Header header{1, 1};
  try {
    Checker(&result).Run(path, &header);
    if (result.status == CheckStatus::kDamaged)
      result.interrupted_write = MendedByNextWriter(path, header);
  } catch (const std::bad_alloc&) {
    result = CheckResult();
    result.summary = "unreadable: out of memory";
  }
  return result;
}

const char* CheckStatusName(CheckStatus status) {
  switch (status) {
    case CheckStatus::kSound:
      return "sound";
    case CheckStatus::kDamaged:
      return "damaged";
    case CheckStatus::kUnreadable:
      break;
  }
  return "unreadable";
}

}  // namespace korveth
