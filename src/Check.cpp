// Integrity check of a store file: reads the file record by record and
// collects every violation of the store's invariants.
#include "korveth/Check.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <utility>

#include "korveth/Platform.h"

namespace korveth {
namespace {

const std::int64_t kHeaderSize = 104;
const std::int64_t kSlotSize = 16;
const std::int64_t kChunkHeaderSize = 48;
const std::int64_t kFreeItemSize = 32;
const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t Load64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<std::int64_t>(v);
}

std::int32_t Load32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<std::int32_t>(v);
}

struct Header {
  std::int64_t header_size, total_time, begin, end, index, first_free, recycling;
  std::int64_t first_time, last_time, free_list;
  std::int32_t interval;
};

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
  explicit Checker(CheckResult* result) : r_(*result) {}

  void Run(const char* path) {
    if (path == nullptr) return Unreadable("no file name");
    std::unique_ptr<platform::File, void (*)(platform::File*)> file(
        platform::CurrentEnv()->Open(path, platform::OpenMode::kRead), [](platform::File* f) {
          if (f != nullptr) {
            f->Close();
            delete f;
          }
        });
    if (!file) return Unreadable("cannot open the file for reading");
    file_ = file.get();
    size_ = file_->Size();
    r_.file_size = size_ < 0 ? 0 : size_;
    if (size_ < 0) return Unreadable("cannot tell the size of the file");
    if (size_ < kHeaderSize) return Unreadable("file is shorter than a store header (104 bytes)");
    unsigned char raw[kHeaderSize];
    if (!ReadAt(0, raw, kHeaderSize)) return Unreadable("cannot read the header");
    h_.header_size = Load64(raw + 8);
    h_.total_time = Load64(raw + 16);
    h_.begin = Load64(raw + 24);
    h_.end = Load64(raw + 32);
    h_.index = Load64(raw + 40);
    h_.first_free = Load64(raw + 48);
    h_.recycling = Load64(raw + 56);
    h_.first_time = Load64(raw + 72);
    h_.last_time = Load64(raw + 80);
    h_.free_list = Load64(raw + 88);
    h_.interval = Load32(raw + 96);
    r_.status = CheckStatus::kSound;
    if (CheckHeader()) {
      CheckRing();
      CheckFreeList();
      CheckOverlaps();
    }
    if (io_failed_) return Unreadable("a read failed inside the file");
    Summarize();
  }

 private:
  void Unreadable(const char* why) {
    r_.status = CheckStatus::kUnreadable;
    r_.summary = std::string("unreadable: ") + why;
  }

  void Find(std::int64_t offset, const std::string& text) {
    r_.status = CheckStatus::kDamaged;
    ++r_.total_findings;
    if (r_.findings.size() < CheckResult::kMaxFindings) r_.findings.push_back({offset, text});
  }

  bool ReadAt(std::int64_t offset, void* buffer, std::int64_t length) {
    if (offset < 0 || length < 0 || offset > size_ || length > size_ - offset) return false;
    if (file_->Seek(offset) != 0) {
      io_failed_ = true;
      return false;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    std::int64_t done = 0;
    for (int calls = 0; done < length && calls < 10; ++calls)
      done +=
          static_cast<std::int64_t>(file_->Read(p + done, static_cast<std::size_t>(length - done)));
    if (done < length) io_failed_ = true;
    return done == length;
  }

  // True when the ring's geometry can be trusted enough to check the rest.
  bool CheckHeader() {
    bool geometry = true;
    if (h_.header_size != kHeaderSize)
      Find(8, "header size is " + Str(h_.header_size) + ", not 104");
    if (h_.begin != kHeaderSize) {
      Find(24, "first slot offset is " + Str(h_.begin) + ", not 104");
      geometry = false;
    }
    if (h_.interval <= 0) {
      Find(96, "interval is " + Str(h_.interval) + ", not positive");
      geometry = false;
    }
    if (h_.total_time <= 0 || (h_.interval > 0 && h_.total_time % h_.interval != 0)) {
      Find(16, "total time " + Str(h_.total_time) + " is not a positive multiple of the interval");
    }
    if (!geometry) return false;
    if (h_.total_time > 0 && h_.total_time <= (kMax - kHeaderSize) / kSlotSize) {
      std::int64_t expected = kHeaderSize + h_.total_time * kSlotSize / h_.interval;
      if (h_.end != expected)
        Find(32, "end of the ring is " + Str(h_.end) + ", total time and interval give " +
                     Str(expected));
    }
    if (h_.end <= h_.begin || (h_.end - h_.begin) % kSlotSize != 0) {
      Find(32, "end of the ring " + Str(h_.end) + " does not close a ring of whole slots");
      geometry = false;
    } else if (h_.end > size_) {
      Find(32, "ring ends at " + Str(h_.end) + ", past the end of the file (" + Str(size_) + ")");
      geometry = false;
    }
    if (!geometry) return false;
    if (h_.index < h_.begin || h_.index >= h_.end || (h_.index - h_.begin) % kSlotSize != 0) {
      Find(40, "cursor " + Str(h_.index) + " is not a slot of the ring");
      geometry = false;
    }
    if (h_.first_free < h_.end || h_.first_free > size_) {
      Find(48, "end of the data area " + Str(h_.first_free) + " lies outside " + Str(h_.end) +
                   ".." + Str(size_));
      geometry = false;
    }
    if (h_.recycling < 0) Find(56, "wrap count " + Str(h_.recycling) + " is negative");
    if (geometry && h_.free_list != 0 &&
        (h_.free_list < h_.end || h_.free_list > h_.first_free - kFreeItemSize)) {
      Find(88, "free list head " + Str(h_.free_list) + " lies outside the data area");
    }
    return geometry;
  }

  // Reads a chunk header named by `referrer`, or reports why it cannot be.
  bool LoadChunk(std::int64_t offset, std::int64_t referrer, const char* who, Chunk* c) {
    if (offset < h_.end || offset > h_.first_free - kChunkHeaderSize) {
      Find(referrer, std::string(who) + " names chunk " + Str(offset) + ", outside the data area " +
                         Str(h_.end) + ".." + Str(h_.first_free));
      return false;
    }
    unsigned char raw[kChunkHeaderSize];
    if (!ReadAt(offset, raw, kChunkHeaderSize)) return false;
    c->timestamp = Load64(raw + 8);
    c->total_len = Load64(raw + 24);
    c->data_len = Load64(raw + 32);
    bool ok = true;
    if (c->total_len < 0 || c->total_len > h_.first_free - offset - kChunkHeaderSize) {
      Find(offset, "chunk capacity " + Str(c->total_len) + " runs past the data area (ends at " +
                       Str(h_.first_free) + ")");
      ok = false;
    }
    if (c->data_len < 0 || c->data_len > c->total_len) {
      Find(offset, "chunk holds " + Str(c->data_len) + " bytes, outside 0.." + Str(c->total_len));
      ok = false;
    }
    return ok;
  }

  void CheckRing() {
    const std::int64_t n = (h_.end - h_.begin) / kSlotSize;
    r_.slots = n;
    const bool wrapped = h_.recycling > 0;
    // The slots in age order: from the cursor when wrapped, from the first
    // slot otherwise; written ones first.
    const std::int64_t start = wrapped ? (h_.index - h_.begin) / kSlotSize : 0;
    const std::int64_t written = wrapped ? n : (h_.index - h_.begin) / kSlotSize;
    std::int64_t previous_time = 0, previous_offset = 0;
    std::int64_t oldest = 0, newest = 0;
    bool order_reported = false;
    const std::int64_t kBlock = 4096;
    std::vector<unsigned char> block;
    for (std::int64_t base = 0; base < n; base += kBlock) {
      std::int64_t count = std::min(kBlock, n - base);
      block.resize(static_cast<std::size_t>(count * kSlotSize));
      if (!ReadAt(h_.begin + base * kSlotSize, block.data(), count * kSlotSize)) return;
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t k = base + i;
        const std::int64_t at = h_.begin + k * kSlotSize;
        const std::int64_t ts = Load64(&block[i * kSlotSize]);
        const std::int64_t off = Load64(&block[i * kSlotSize + 8]);
        const std::int64_t age = (k - start + n) % n;  // 0 for the oldest
        if (age < written) {
          if (ts == 0) Find(at, "slot in the written part of the ring has never been written");
        } else if (ts != 0) {
          Find(at, "slot past the cursor of a ring that has not wrapped is written");
        }
        if (ts == 0) {
          if (off != 0) Find(at, "unwritten slot names chunk " + Str(off));
          continue;
        }
        ++r_.written_slots;
        ages_.emplace_back(age, std::make_pair(at, ts));
        if (off == 0) continue;
        ++r_.slots_with_data;
        Chunk c;
        if (LoadChunk(off, at, "slot", &c)) {
          if (c.timestamp != ts)
            Find(off, "chunk stamp " + Str(c.timestamp) + " differs from its slot's (" + Str(ts) +
                          " at " + Str(at) + ")");
          extents_.push_back({off, off + kChunkHeaderSize + c.total_len, at, false});
        }
      }
    }
    std::sort(ages_.begin(), ages_.end());
    for (std::size_t i = 0; i < ages_.size(); ++i) {
      const std::int64_t at = ages_[i].second.first, ts = ages_[i].second.second;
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
    if (h_.first_time != oldest)
      Find(72,
           "first time " + Str(h_.first_time) + " is not the oldest slot's (" + Str(oldest) + ")");
    if (h_.last_time != newest)
      Find(80,
           "last time " + Str(h_.last_time) + " is not the newest slot's (" + Str(newest) + ")");
  }

  void CheckFreeList() {
    std::set<std::int64_t> seen;
    std::int64_t at = h_.free_list, from = 88;
    // A sound list cannot hold more items than fit in the data area.
    const std::int64_t bound = (h_.first_free - h_.end) / kFreeItemSize + 1;
    while (at != 0) {
      if (at < h_.end || at > h_.first_free - kFreeItemSize) {
        if (from != 88) Find(from, "free item links to " + Str(at) + ", outside the data area");
        return;  // the header's own head was reported with the header
      }
      if (!seen.insert(at).second || static_cast<std::int64_t>(seen.size()) > bound) {
        Find(from, "free list links back to item " + Str(at) + ": it is a cycle");
        return;
      }
      unsigned char raw[kFreeItemSize];
      if (!ReadAt(at, raw, kFreeItemSize)) return;
      FreeItem item{Load64(raw), Load64(raw + 8), Load64(raw + 16), Load64(raw + 24)};
      ++r_.free_items;
      extents_.push_back({at, at + kFreeItemSize, at, true});
      if (item.offset != at) Find(at, "free item records its offset as " + Str(item.offset));
      if (item.data == 0) {
        if (item.size != 0) Find(at, "empty free item has size " + Str(item.size));
      } else {
        ++r_.filled_free_items;
        Chunk c;
        if (LoadChunk(item.data, at, "free item", &c)) {
          if (c.total_len != item.size)
            Find(at, "free item records size " + Str(item.size) + " for chunk " + Str(item.data) +
                         " of capacity " + Str(c.total_len));
          extents_.push_back({item.data, item.data + kChunkHeaderSize + c.total_len, at, false});
        }
      }
      from = at;
      at = item.next;
    }
  }

  void CheckOverlaps() {
    std::sort(extents_.begin(), extents_.end(), [](const Extent& a, const Extent& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.referrer < b.referrer;
    });
    // Compare each record with the one reaching furthest among those before it.
    std::size_t reach = 0;
    for (std::size_t i = 1; i < extents_.size(); ++i) {
      const Extent& a = extents_[reach];
      const Extent& b = extents_[i];
      if (b.begin < a.end) {
        if (a.begin == b.begin && !a.is_item && !b.is_item) {
          Find(b.begin, "chunk is named twice, by " + Name(a) + " and by " + Name(b));
        } else {
          Find(b.begin, Kind(b) + " overlaps " + Kind(a) + " at " + Str(a.begin));
        }
      }
      if (b.end > a.end) reach = i;
    }
  }

  std::string Name(const Extent& e) const {
    return (e.referrer >= h_.end ? "free item " : "slot ") + Str(e.referrer);
  }
  std::string Kind(const Extent& e) const {
    return e.is_item ? "free item" : "chunk named by " + Name(e);
  }

  void Summarize() {
    std::ostringstream s;
    s << CheckStatusName(r_.status) << ": ";
    if (r_.status == CheckStatus::kDamaged)
      s << r_.total_findings << (r_.total_findings == 1 ? " problem" : " problems") << " found; ";
    s << r_.slots << " slots (" << r_.written_slots << " written, " << r_.slots_with_data
      << " with data), " << r_.free_items << " free items (" << r_.filled_free_items
      << " filled), data area " << h_.end << ".." << h_.first_free << " of " << size_ << " bytes";
    r_.summary = s.str();
  }

  template <typename T>
  static std::string Str(T v) {
    return std::to_string(v);
  }

  CheckResult& r_;
  platform::File* file_ = nullptr;
  std::int64_t size_ = 0;
  Header h_{};
  bool io_failed_ = false;
  std::vector<Extent> extents_;
  std::vector<std::pair<std::int64_t, std::pair<std::int64_t, std::int64_t>>> ages_;
};

}  // namespace

CheckResult CheckStore(const char* path) {
  CheckResult result;
  try {
    Checker(&result).Run(path);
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
