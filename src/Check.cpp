// The checker: the inspection layer's full judgement of a store file, as a
// report. The structural check that the store runs before it writes into a
// store it reopened is the same judgement with the structural rules only.
#include "korveth/Check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

#include "Structure.h"
#include "korveth/Inspect.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace korveth {
namespace {

// Returns nothing so that Run can end with `return Unreadable(...)`. Only the status and summary
// change: a file size or `not_a_store` text set earlier stays in the result.
void Unreadable(CheckResult* result, const char* why) {
  result->status = CheckStatus::kUnreadable;
  result->summary = std::string("unreadable: ") + why;
}

// Opens the file, judges it, copies the figures and builds the summary last. `*loaded` is written
// only once the judgement is complete, so after an unreadable result the caller still holds its
// placeholder header and must not use it.
void Run(const char* path, inspect::Scope scope, CheckResult* result, format::Header* loaded) {
  if (path == nullptr) return Unreadable(result, "no file name");
  inspect::OpenStatus status;
  std::unique_ptr<inspect::Inspection> look =
      inspect::Inspection::Open(path, &status, &result->file_size);
  if (!look) {
    // A file too short for a header is reported as no store as well as unreadable. The other ways
    // an open can fail say nothing about what the file holds, so they leave `not_a_store` alone.
    if (status == inspect::OpenStatus::kTooShort)
      result->not_a_store = inspect::OpenStatusText(status);
    return Unreadable(result, inspect::OpenStatusText(status));
  }
  // The first violation that marks the file as no store gives the text. The judgement below still
  // runs, so such a file gets its findings too.
  for (const format::HeaderViolation& v : look->header_verdict().violations) {
    if (format::DescribesNoStore(v)) {
      result->not_a_store = v.text;
      break;
    }
  }
  result->file_size = look->file_size();
  const inspect::Judgement j = look->Judge(scope, CheckResult::kMaxFindings);
  // One failed read makes the whole verdict unreadable, and this is settled before any finding is
  // copied: a judgement with bytes missing is not passed off as damage.
  for (const inspect::Violation& v : j.violations)
    if (v.rule == inspect::Rule::kReadFailed)
      return Unreadable(result, "a read failed inside the file");
  result->status = j.Sound() ? CheckStatus::kSound : CheckStatus::kDamaged;
  result->total_findings = j.total;
  std::int64_t mismatches = 0;
  for (const inspect::Violation& v : j.violations) {
    result->findings.push_back({v.offset, v.text, inspect::RuleName(v.rule)});
    if (v.rule == inspect::Rule::kChunkChecksum) ++mismatches;
  }
  result->slots = j.slots;
  result->written_slots = j.written_slots;
  result->slots_with_data = j.slots_with_data;
  result->free_items = j.free_items;
  result->filled_free_items = j.filled_free_items;
  result->payloads_compared = j.payloads_compared;

  const format::Header& h = look->header();
  *loaded = h;
  // Damage other than payloads that do not match: counted first, the
  // mismatches said after the figures.
  const std::int64_t others = result->total_findings - mismatches;
  std::ostringstream s;
  s << CheckStatusName(result->status) << ": ";
  // With two structural problems the summary starts "damaged: 2 problems found; " and the figures
  // follow. With none, but one payload mismatch, it starts "damaged: 1 chunk does not match its
  // checksum; " instead.
  if (others > 0)
    s << others << (others == 1 ? " problem" : " problems") << " found; ";
  const std::string what =
      std::to_string(mismatches) +
      (mismatches == 1 ? " chunk does" : " chunks do") + " not match its checksum";
  if (others == 0 && mismatches > 0) s << what << "; ";
  s << result->slots << " slots (" << result->written_slots << " written, "
    << result->slots_with_data << " with data), " << result->free_items << " free items ("
    << result->filled_free_items << " filled), data area " << h._end_index_offset << ".."
    << h._first_free_space << " of " << look->file_size() << " bytes";
  if (scope == inspect::Scope::kPayloads) {
    // The ring is asked about first, because without a usable one no payload can be reached,
    // whether or not the store keeps checksums.
    if (!look->RingUsable()) {
      s << "; payloads not compared (the header does not describe a usable ring)";
    } else if (!format::HasChecksums(h)) {
      s << "; no checksums to compare payloads with (created with --no-checksums, or before "
           "they were the default)";
    } else if (mismatches == 0) {
      s << "; every payload matches its checksum (" << j.payloads_compared
        << (j.payloads_compared == 1 ? " chunk)" : " chunks)");
    } else if (others > 0) {
      // Only the mixed case needs the mismatches here. When they are the sole damage, they were
      // already named ahead of the figures.
      s << "; " << what;
    }
  }
  result->summary = s.str();
}

// A view of the current Env's files in which writes stay in memory, page by
// page, over the file's bytes: a dry run of a writer leaves the file as it
// was. Locks are granted at once (nobody else sees these writes); nothing
// can be created, renamed or removed.
class DryEnv : public platform::Env {
 public:
  // What has been written to one file name. It belongs to the DryEnv and not to an open file, so
  // what one DryFile writes is still there when the name is opened again. A size of -1 means that
  // no DryFile has been made for the name yet.
  struct Pages {
    std::map<std::int64_t, std::vector<unsigned char>> pages;
    std::int64_t size = -1;
  };
  static constexpr std::int64_t kPage = 4096;

  explicit DryEnv(platform::Env* base) : _base(base) {}

  // Owns the base file it is given but only refers to the Pages, so it must not outlive its
  // DryEnv. Opening further names does not move those Pages, since a std::map keeps its elements
  // in place.
  class DryFile : public platform::File {
   public:
    DryFile(platform::File* base, Pages* pages)
        : _base(base), _pages(*pages), _base_size(base->Size()) {
      // Only the first open takes the size from the file. A later one keeps the size that earlier
      // writes or an Extend left.
      if (_pages.size < 0) _pages.size = _base_size;
    }
    ~DryFile() override { delete _base; }
    int Seek(std::int64_t offset) override {
      if (offset < 0) return -1;
      _pos = offset;
      return 0;
    }
    // Gives the bytes up to the overlay's size or, when the base cannot be read, 0 with the
    // position unmoved. A read of 10 bytes at 4090 takes 6 from page 0 and 4 from page 1, each
    // from memory if that page was written, else from the file.
    std::size_t Read(void* buffer, std::size_t length) override {
      if (_pages.size < 0 || _pos >= _pages.size) return 0;
      std::int64_t n =
          std::min<std::int64_t>(static_cast<std::int64_t>(length), _pages.size - _pos);
      auto* out = static_cast<unsigned char*>(buffer);
      for (std::int64_t done = 0; done < n;) {
        const std::int64_t at = _pos + done, page = at / kPage, in = at % kPage;
        const std::int64_t piece = std::min(n - done, kPage - in);
        auto it = _pages.pages.find(page);
        if (it != _pages.pages.end()) {
          std::memcpy(out + done, it->second.data() + in, static_cast<std::size_t>(piece));
        } else {
          // Past the file's own end lie zeros that a write beyond made.
          const std::int64_t from_base =
              std::max<std::int64_t>(0, std::min(piece, _base_size - at));
          // With a base of 5000 bytes, a piece of 4096 at 4096 takes 904 bytes from the file and
          // 3192 zeros. A piece that starts past 5000 has a negative remainder, raised to 0, and
          // is all zeros.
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
        // The first write to a page copies the whole page from the file, so that the bytes around
        // a partial write keep their values. With a base of 5000 bytes, page 1 loads 904 bytes and
        // keeps zeros after them; page 2 loads nothing.
        if (it == _pages.pages.end()) {
          std::vector<unsigned char> bytes(static_cast<std::size_t>(kPage), 0);
          const std::int64_t base_end = std::min(_base_size, (page + 1) * kPage);
          if (base_end > page * kPage &&
              !ReadBase(page * kPage, bytes.data(), base_end - page * kPage))
            return 0;
          it = _pages.pages.emplace(page, std::move(bytes)).first;
        }
        std::memcpy(it->second.data() + off, in + done, static_cast<std::size_t>(piece));
        done += piece;
      }
      _pos += n;
      // A write inside the file leaves the size alone, and one past the end grows it. Any gap left
      // by a seek beyond the end has no page and reads as zeros.
      _pages.size = std::max(_pages.size, _pos);
      return length;
    }
    int Flush() override { return 0; }
    int Sync() override { return 0; }
    int Close() override { return 0; }
    std::int64_t Size() override { return _pages.size; }
    // Past the file's own end a read gives zeros: growing costs no page.
    int Extend(std::int64_t size) override {
      // Only growth is accepted; a smaller size is refused and changes nothing.
      if (size < _pages.size) return -1;
      _pages.size = size;
      return 0;
    }
    bool Identity(platform::FileId* id) override { return _base->Identity(id); }
    std::int64_t LinkCount() override { return _base->LinkCount(); }
    LockResult Lock(std::int64_t, bool, bool) override { return LockResult::kLocked; }
    void Unlock(std::int64_t) override {}

   private:
    // Seeks on every call, because the base's own position has nothing to do with `_pos`. Short
    // reads are continued, and the limit of ten calls ends the loop when the base keeps returning
    // 0.
    bool ReadBase(std::int64_t at, unsigned char* into, std::int64_t length) {
      if (_base->Seek(at) != 0) return false;
      std::int64_t done = 0;
      for (int calls = 0; done < length && calls < 10; ++calls)
        done += static_cast<std::int64_t>(
            _base->Read(into + done, static_cast<std::size_t>(length - done)));
      return done == length;
    }
    platform::File* _base;
    Pages& _pages;
    std::int64_t _base_size;
    std::int64_t _pos = 0;
  };

  // Whatever mode is asked for, the real file is opened for reading only, and creation is refused.
  // Pages are found by the name as spelled, so a reopening must use the same spelling to see
  // earlier writes.
  std::unique_ptr<platform::File> Open(const char* name, platform::OpenMode mode) override {
    if (mode == platform::OpenMode::kCreate) return nullptr;
    platform::File* f = _base->Open(name, platform::OpenMode::kRead).release();
    if (!f) return nullptr;
    return std::unique_ptr<platform::File>(new DryFile(f, &_files[name]));
  }
  int Look(const char* name, platform::FileKind* kind) override { return _base->Look(name, kind); }
  bool Identify(const char* name, platform::FileId* id) override {
    return _base->Identify(name, id);
  }
  std::int64_t Time64() override { return _base->Time64(); }
  double Now() override { return _base->Now(); }
  std::uint32_t ThreadId() override { return _base->ThreadId(); }

 private:
  platform::Env* _base;
  std::map<std::string, Pages> _files;
};

// Whether reopening the store in `path` for writing, and one write, leave a
// sound store, tried on a DryEnv.
bool MendedByNextWriter(const char* path, const format::Header& header) {
  DryEnv env(platform::CurrentEnv());
  try {
    // The store gets its own total and interval times from the header, and `&env`, which keeps its
    // writes in memory. Any exception from the opening, the write or the close counts as not
    // mended.
    ulv::Persistence store(path, ulv::Persistence::append_mode, header._total_time,
                           header._interval_time, &env, true);
    // The next writer also writes: a slot left unwritten under the cursor
    // of a wrapped ring (its first write was lost) is what it fills.
    store.Write(nullptr, 0);
    store.close();
  } catch (...) {
    return false;
  }
  // Opened through the same DryEnv and under the same path, so the reads below see what the dry
  // run wrote and not the file as it is on disk.
  std::unique_ptr<platform::File> file = env.Open(path, platform::OpenMode::kRead);
  if (!file) return false;
  const std::int64_t size = file->Size();
  unsigned char raw[format::kHeaderSize];
  if (size < format::kHeaderSize || file->Seek(0) != 0 ||
      file->Read(raw, format::kHeaderSize) != format::kHeaderSize)
    return false;
  format::Header mended{1, 1};
  format::LoadRecord(raw, &mended);
  // The header is judged against the overlay's size, which the dry run may have grown, before
  // anything relies on the offsets in it.
  if (!format::JudgeHeader(mended, size).Sound()) return false;
  // The callback changes nothing: reads through this file already include the dry run's writes.
  return structure::Sound(file.get(), mended, size, [](std::int64_t, void*, std::int64_t) {});
}

}  // namespace

namespace structure {

// Asks for a single violation, since the caller learns only which part is at fault. A failed read
// counts as a chunk fault even when it happened in the free list.
Fault CheckStructure(platform::File* file, const format::Header& header, std::int64_t file_size,
                     const Overlay& overlay) {
  inspect::Inspection look(file, header, file_size, overlay);
  const inspect::Judgement j = look.Judge(inspect::Scope::kStructure, 1);
  if (j.Sound()) return Fault::kNone;
  const inspect::Violation first = j.First();
  return first.of_free_list && first.rule != inspect::Rule::kReadFailed ? Fault::kFreeList
                                                                        : Fault::kChunk;
}

// Applies every scope of rules, unlike CheckStructure, and reduces the answer to yes or no.
bool Sound(platform::File* file, const format::Header& header, std::int64_t file_size,
           const Overlay& overlay) {
  inspect::Inspection look(file, header, file_size, overlay);
  return look.Judge(inspect::Scope::kAll, 1).Sound();
}

}  // namespace structure

CheckResult CheckStore(const char* path) { return CheckStore(path, inspect::Scope::kAll); }

CheckResult CheckStore(const char* path, inspect::Scope scope) {
  CheckResult result;
  try {
    format::Header header{1, 1};
    Run(path, scope, &result, &header);
    // No writer makes a payload match its sum.
    bool payload_damage = false;
    for (const CheckFinding& f : result.findings)
      payload_damage = payload_damage || f.rule == inspect::RuleName(inspect::Rule::kChunkChecksum);
    // The dry run is made only for damage that a reopening might mend. An unreadable result never
    // gets here, which matters because its header was not loaded.
    if (result.status == CheckStatus::kDamaged && !payload_damage)
      result.interrupted_write = MendedByNextWriter(path, header);
  } catch (const std::bad_alloc&) {
    // Starts from a fresh result, so that no findings or figures from the unfinished check stay
    // beside the summary.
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
  // Reached for kUnreadable and also for a value outside the enumeration, so the name is never
  // null.
  return "unreadable";
}

}  // namespace korveth
