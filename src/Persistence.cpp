// The store: its lifecycle, its header and index ring, and writing a slot.
//
// The rest lives beside it: the records and the file's format
// (StoreFormat.h/.cpp), the checked file operations and the write batch
// (FileOperations.cpp, WriteBatch.h), the free list (FreeList.cpp), the
// search of the ring, positioning and reading (ReadingPass.cpp), extraction
// (Extract.cpp), the recovery after an interrupted write (Recovery.cpp), the
// rules a reopened store must keep (Inspect.h, Structure.h), the writers'
// lock (WriteLock.h) and the messages (Trace.h/.cpp).
#include "korveth/Persistence.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "FailureScope.h"
#include "FreeIndex.h"
#include "Trace.h"
#include "WriteBatch.h"
#include "WriteLock.h"
#include "korveth/NewFile.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"

namespace korveth {
namespace ulv {

using platform::File;
using platform::OpenMode;

namespace {

using format::kChunkHeaderSize;
using format::kHeaderSize;
using format::kMaxTotalTime;
using format::kSlotSize;

// A new store is sound when its ring has at least one slot of a positive
// interval, covers the total time exactly, and its offsets fit in 64 bits.
bool sound_new_store(std::int64_t total_time, int interval) {
  return interval > 0 && total_time > 0 && total_time % interval == 0 &&
         total_time <= kMaxTotalTime;
}

thread_local std::string t_refusal;

// Throws, with both numbers, when the new store in `name` would be larger
// than the sane limit or than the room left on its file system.
void refuse_oversized(const std::string& name, std::int64_t total_time) {
  const std::int64_t bytes = format::NewStoreBytes(total_time);
  std::int64_t free_bytes = 0;
#ifdef _WIN32
  const std::size_t slash = name.find_last_of("/\\:");
#else
  const std::size_t slash = name.find_last_of('/');
#endif
  const std::string where = slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
  if (bytes > format::kMaxNewStoreBytes) {
    t_refusal = "a store of total time " + std::to_string(total_time) + " s needs " +
                std::to_string(bytes) + " bytes, more than the largest new store (" +
                std::to_string(format::kMaxNewStoreBytes) + " bytes)";
  } else if (platform::CurrentEnv()->FreeBytes(where.c_str(), &free_bytes) == 0 &&
             bytes > free_bytes) {
    t_refusal = "a store of total time " + std::to_string(total_time) + " s needs " +
                std::to_string(bytes) + " bytes, more than the " + std::to_string(free_bytes) +
                " bytes free on its file system";
  } else {
    return;
  }
  // The library's failures are C strings: this one lives until the next
  // refusal on this thread.
  throw t_refusal.c_str();
}


// How often an opening follows its file name to a file that replaced the
// one it opened; a name replaced again and again is refused rather than
// followed for ever.
constexpr int kReopenAttempts = 8;

// Bounds the loads of a record that a writer may be storing while it is copied.
// Slots are loaded until two loads agree as headers are.
constexpr int kStableLoads = format::kHeaderLoads;

}  // namespace

// ---------------------------------------------------------------------------
// Records and constants

const int Persistence::TIME_LIMIT;
const int Persistence::TEST_LIMIT;
const int Persistence::INTERVAL_TIME;

// ---------------------------------------------------------------------------
// Lifecycle

Persistence::Persistence(std::string file_name, unopened, std::int64_t total_time, int interval)
    : _file_name(std::move(file_name)),
      _env(platform::CurrentEnv()),
      _header(total_time, interval) {}

Persistence::Persistence(NewFile& target, std::int64_t total_time, int interval)
    : Persistence(target, total_time, interval, Options()) {}

Persistence::Persistence(NewFile& target, std::int64_t total_time, int interval,
                         const Options& options)
    : Persistence(target.temporary(), unopened{}, total_time, interval) {
  // Failures name the file the new store is for, not its temporary name.
  const failure_scope failure(target.target(), "create");
  if (!sound_new_store(total_time, interval)) throw "Invalid total time or interval.";
  if (options.checksums) _header._reserved2 = format::kChecksumsCrc32c;
  refuse_oversized(target.temporary(), total_time);
  _file = target.file();
  if (!_file) throw "Can't open file for creation.";
  _borrowed = true;
  try {
    write_lock lock(_file, _quiet);
    create_file(total_time);
  } catch (...) {
    close_file();
    throw;
  }
  _writable = true;
}

Persistence::Persistence(std::string file_name, open_type mode, std::int64_t total_time,
                         int interval)
    : Persistence(std::move(file_name), mode, total_time, interval, nullptr, nullptr, false,
                  Options()) {}

Persistence::Persistence(std::string file_name, open_type mode, std::int64_t total_time,
                         int interval, const WriterClaim& claim)
    : Persistence(std::move(file_name), mode, total_time, interval, &claim, nullptr, false,
                  Options()) {}

Persistence::Persistence(std::string file_name, open_type mode, std::int64_t total_time,
                         int interval, const WriterClaim& claim, const Options& options)
    : Persistence(std::move(file_name), mode, total_time, interval, &claim, nullptr, false,
                  options) {}

Persistence::Persistence(std::string file_name, open_type mode, std::int64_t total_time,
                         int interval, platform::Env* env_, bool quiet)
    : Persistence(std::move(file_name), mode, total_time, interval, nullptr, env_, quiet,
                  Options()) {}

Persistence::Persistence(std::string file_name, open_type mode, std::int64_t total_time,
                         int interval, const Options& options)
    : Persistence(std::move(file_name), mode, total_time, interval, nullptr, nullptr, false,
                  options) {}

Persistence::Persistence(std::string file_name, open_type mode, std::int64_t total_time,
                         int interval, const WriterClaim* claim, platform::Env* env_, bool quiet,
                         const Options& options)
    : _file_name(std::move(file_name)),
      _env(env_ ? env_ : platform::CurrentEnv()),
      _header(total_time, interval),
      _quiet(quiet),
      _opening_claim(claim),
      _wait_timeout(options.wait_timeout),
      _interrupted(options.interrupted) {
  TRACE("Segundos que se piden: " LD "\n", total_time);
  TRACE("Tama\xF1os de estructuras.\n");
  TRACE("reg_idx_header: %d\n", static_cast<int>(sizeof(reg_idx_header)));
  TRACE("reg_idx:        %d\n", static_cast<int>(sizeof(reg_idx)));
  TRACE("reg_data:       %d\n", static_cast<int>(sizeof(reg_data)));

  const failure_scope failure(_file_name, mode == create_mode   ? "create"
                                          : mode == append_mode ? "open for append"
                                          : mode == read_mode   ? "open for reading"
                                                                : "open");
  // Only a store created here takes it: an opened one loads its own header.
  if (options.checksums) _header._reserved2 = format::kChecksumsCrc32c;

  platform::Env* env = _env;
  const char* name = _file_name.c_str();
  try {
    switch (mode) {
      case create_mode:
        if (!sound_new_store(total_time, interval)) throw "Invalid total time or interval.";
        refuse_oversized(_file_name, total_time);
        // Written aside and renamed over what the name names, under that
        // file's writer claim: a store being written is never emptied.
        create_at_name(total_time, true);
        for (int attempt = 0;; ++attempt) {
          _file = env->Open(name, OpenMode::kUpdate).release();
          if (!_file) throw "Can't open file for creation.";
          if (!hold_open_lock("Can't open file for creation.")) break;
          if (attempt + 1 >= kReopenAttempts) throw "Can't open file for creation.";
        }
        _writable = true;
        remember_name();
        break;
      case append_mode: {
        bool created = false;
        for (int attempt = 0;; ++attempt) {
          created = false;
          errno = 0;
          _file = env->Open(name, OpenMode::kUpdate).release();
          if (!_file) {
            // Only a name that names nothing gets a new store; one that
            // cannot be opened for another reason is left as it is.
            const int error = errno != 0 ? errno : platform::LastOsError().error;
            if (error != ENOENT) throw "Can't open file for append or creation.";
            platform::FileKind there;
            if (env->Look(name, &there) == 0) {
              // A link that names nothing: nothing is made through it.
              if (there.type == platform::FileKind::kLink)
                platform::NoteOsError("open", 0, "a link to a file that does not exist");
              throw "Can't open file for append or creation.";
            }
            if (!sound_new_store(total_time, interval)) throw "Invalid total time or interval.";
            refuse_oversized(_file_name, total_time);
            // Made aside and put at the name only where nothing is: of two
            // openers that meet here one creates the store, and the other
            // opens it.
            created = create_at_name(total_time, false);
            _file = env->Open(name, OpenMode::kUpdate).release();
            if (!_file) throw "Can't open file for append or creation.";
          }
          if (!hold_open_lock("Can't open file for append or creation.")) break;
          if (attempt + 1 >= kReopenAttempts) throw "Can't open file for append or creation.";
        }
        write_lock lock(_claim_hold ? nullptr : _file, _quiet);
        // A file left empty by a creation that a crash cut short is made
        // afresh.
        if (!created && _file->Size() == 0) {
          if (!sound_new_store(total_time, interval)) throw "Invalid total time or interval.";
          _header = reg_idx_header(total_time, interval);
          if (options.checksums) _header._reserved2 = format::kChecksumsCrc32c;
          fseek(0);
          create_file(total_time);
        } else if (created) {
          // The store this object has just written is in place.
        } else if (complete_creation(total_time, interval)) {
          TRACE("Completed a store whose creation stopped part way.\n");
        } else {
          load_header();
          if (only_zeros()) {
            // A creation whose header never reached the file.
            if (!sound_new_store(total_time, interval)) throw "Invalid total time or interval.";
            _header = reg_idx_header(total_time, interval);
            fseek(0);
            create_file(total_time);
            _writable = true;
            remember_name();
            break;
          }
          if (_header._interval_time != interval) throw "Interval times not match with file.";
          recover_on_open();
          fill_free_info_items_map();
          write_header();
        }
        _writable = true;
        remember_name();
        break;
      }
      case read_mode:
        _file = env->Open(name, OpenMode::kRead).release();
        if (!_file) throw "Can't open file for read.";
        load_header();
        if (_header._interval_time != interval) throw "Interval times not match with file.";
        check_header(_file->Size());
        break;
      default:
        throw "Unkown mode.";
    }
  } catch (...) {
    // No object comes out of a throwing constructor, so nobody else could
    // ever release the stream.
    close_file();
    _opening_claim = nullptr;
    throw;
  }
  _opening_claim = nullptr;
}

Persistence::~Persistence() {
  try {
    TRACE("Persistence::~Persistence\n");
    TRACE("Free sizes statistics.\n");
    for (const auto& entry : _free_info_items) {
      TRACE("item: " LD " (repeats " LD " times).\n", entry.first, entry.second);
    }
    TRACE("Requested sizes statistics.\n");
    note_requested_size(-1);
    for (const auto& entry : _requested_sizes) {
      TRACE("size " LD " has been requested " LD ".\n", entry.first, entry.second);
    }
    if (_requests_untraced > 0)
      TRACE(LD " writes of other sizes, made while tracing was off, are not counted by size.\n",
            _requests_untraced);
  } catch (...) {
    // A failing log sink must not take the process down from a destructor.
  }
  close();
}

void Persistence::close() {
  // A policy that promises durability keeps it for the last writes too.
  if (_file && _writable && _sync.kind != SyncPolicy::kNone && _unsynced) {
    _file->Flush();
    _file->Sync();
    _unsynced = false;
  }
  close_file();
}

void Persistence::SetSyncPolicy(SyncPolicy policy) {
  if (policy.kind == SyncPolicy::kInterval && policy.seconds < 1) throw "Invalid sync policy.";
  _sync = policy;
  _last_sync = platform::Time64();
}

bool Persistence::sync_due() {
  if (_sync.kind == SyncPolicy::kNone) return false;
  if (_sync.kind == SyncPolicy::kEveryWrite) return true;
  const std::int64_t now = platform::Time64();
  return !(now - _last_sync < _sync.seconds && now >= _last_sync);
}

void Persistence::sync_after_write() {
  _unsynced = true;
  if (!sync_due()) return;
  if (_file->Sync() != 0) throw "Can't sync the file.";
  _last_sync = platform::Time64();
  _unsynced = false;
}

bool Persistence::create_at_name(std::int64_t total_time, bool replace) {
  // Declared outside the try: the handlers let go of its file while it
  // still owns it.
  std::unique_ptr<NewFile> out;
  try {
    out.reset(new NewFile(_file_name));
    _file = out->file();
    _borrowed = true;
    create_file(total_time);
    close_file();
    _borrowed = false;
    try {
      if (replace) {
        out->Commit();
      } else {
        out->CommitNew();
      }
    } catch (const FileError& e) {
      if (!replace && e.error() == EEXIST) return false;
      throw;
    }
    return true;
  } catch (const FileError& e) {
    _file = nullptr;
    _borrowed = false;
    // The failure record says why; the message is the mode's.
    static thread_local std::string reason;
    const std::string& text = e.what();
    reason = text.compare(0, e.path().size() + 2, e.path() + ": ") == 0
                 ? text.substr(e.path().size() + 2)
                 : text;
    if (e.error() == EBUSY || e.error() == EMLINK || e.error() == 0) {
      platform::NoteOsError("rename", 0, reason.c_str());
      if (e.error() == EBUSY) throw "Another writer holds the store.";
    } else {
      platform::NoteOsError("create", e.error());
    }
    throw replace ? "Can't open file for creation." : "Can't open file for append or creation.";
  } catch (...) {
    // The NewFile closes its file and removes it.
    _file = nullptr;
    _borrowed = false;
    throw;
  }
}

void Persistence::remember_name() {
  _check_name = !_borrowed && _file && _file->Identity(&_named);
  _name_checked = std::chrono::steady_clock::now();
}

void Persistence::check_name() {
  if (!_check_name) return;
  const auto at = std::chrono::steady_clock::now();
  if (at - _name_checked < kNameCheckEvery) return;
  _name_checked = at;
  platform::FileId now;
  const bool named = _env->Identify(_file_name.c_str(), &now);
  if (named && now == _named) return;
  // Told once: the object writes on into its file, which may still be the
  // caller's to read through another name.
  _check_name = false;
  const std::int64_t links = _file->LinkCount();
  const char* what = named ? (links == 0 ? "the file was replaced: its name now names another file"
                                         : "the file was renamed, and its name now names another "
                                           "file")
                           : (links == 0 ? "the file was removed" : "the file was renamed away");
  platform::NoteOsError("name", 0, what);
  throw "The store's name no longer names its file.";
}

bool Persistence::wait_for_writers() {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  for (;;) {
    const File::LockResult got = _file->Lock(format::kOpenLockAt, false, false);
    if (got != File::LockResult::kBusy) return got == File::LockResult::kLocked;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
    if (_wait_timeout && waited >= *_wait_timeout) break;
    if (_interrupted && _interrupted()) {
      platform::NoteOsError("lock", EINTR);
      throw "Interrupted while waiting for another writer.";
    }
    std::chrono::milliseconds step(10);
    if (_wait_timeout && *_wait_timeout - waited < step) step = *_wait_timeout - waited;
    std::this_thread::sleep_for(step);
  }
  // Who holds it, for the message: a claim names its holder's process.
  static thread_local std::string reason;
  const std::int64_t owner = _file->FindLock(format::kClaimOwnerAt, format::kClaimOwnerSpan);
  reason = "held by another writer";
  if (owner > format::kClaimOwnerAt)
    reason += " (pid " + std::to_string(owner - format::kClaimOwnerAt) + ")";
  reason += " for all of its writes";
  if (_wait_timeout && _wait_timeout->count() > 0) {
    char waited[48];
    std::snprintf(waited, sizeof waited, "; gave up after %g s",
                  static_cast<double>(_wait_timeout->count()) / 1000.0);
    reason += waited;
  }
  platform::NoteOsError("lock", 0, reason.c_str());
  throw "Another writer holds the store.";
}

bool Persistence::hold_open_lock(const char* refusal) {
  if (_opening_claim) {
    // Under a claim that keeps every other writer out, the claim holds the
    // open writers' lock itself, and no compaction can replace the file.
    bool taken = false;
    _claim_hold = _opening_claim->share_with(_file, &taken);
    if (_claim_hold) return false;
    if (taken) throw refusal;
  }
  // Shared: writers in turn never conflict on it; an operation that replaces
  // the file can tell by it that a writer still has the file open. It holds
  // the lock exclusively until the new file has its name, so this waits.
  if (!wait_for_writers()) {
    tell_no_lock(_quiet);
    return false;
  }
  // A compaction that ran while this waited has renamed a new file over the
  // one held here; writes to the held one would be lost. Open the name
  // again. Only a name that is told to name another file counts.
  platform::FileId held, named;
  if (!_file->Identity(&held) || !_env->Identify(_file_name.c_str(), &named) ||
      held == named) {
    return false;
  }
  close_file();
  return true;
}

void Persistence::close_file() {
  if (_file && _borrowed) {
    // The NewFile keeps its file open until it is committed.
    _file->Flush();
    _file = nullptr;
  }
  if (_file) {
    _file->Flush();
    _file->Close();
    delete _file;
    _file = nullptr;
  }
  // Other writers may come in once the file is closed.
  WriterClaim::give_back(_claim_hold);
}

// ---------------------------------------------------------------------------
// Header: the messages that show it, creating, loading, checking, storing

void Persistence::dump_header(header_dump kind) {
  if (_quiet || !g_logger.Enabled(0)) return;
  const reg_idx_header& h = _header;
  TRACE("_header_size:          " LD "\n", h._header_size);
  TRACE("_total_time:           " LD "\n", h._total_time);
  if (kind == header_dump::reload) {
    TRACE("_begin_index_offset    " LD "\n", h._begin_index_offset);
  } else {
    TRACE("_begin_index_offset:   " LD "\n", h._begin_index_offset);
  }
  TRACE("_end_index_offset:     " LD "\n", h._end_index_offset);
  TRACE("_index_offset:         " LD "\n", h._index_offset);
  TRACE("_first_free_space:     " LD "\n", h._first_free_space);
  TRACE("_recycling:            " LD "\n", h._recycling);
  TRACE("_first_time:           " LD "\n", h._first_time);
  TRACE("_last_time:            " LD "\n", h._last_time);
  if (kind == header_dump::position) return;
  TRACE("_free_list:            " LD "\n", h._free_list);
  if (kind == header_dump::creation) {
    TRACE("_interval_time:        %d\n", static_cast<int>(h._interval_time));
  }
}

void Persistence::create_file(std::int64_t slots) {
  TRACE("Persistence::create_file\n");
  TRACE("Datos iniciales de cabecera.\n");
  dump_header(header_dump::creation);
  fwrite(reinterpret_cast<const char*>(&_header), kHeaderSize);
  // The empty ring is zeros: the file is extended over it where it can be
  // (without taking room where the file system allows), else they go out in
  // large pieces rather than a slot at a time. At least one slot is made.
  std::int64_t remaining = (slots > 1 ? slots : 1) * kSlotSize;
  if (!_batch && _file->Extend(kHeaderSize + remaining) == 0) return;
  const std::int64_t piece = 1 << 20;
  std::vector<char> zeros(static_cast<std::size_t>(remaining < piece ? remaining : piece), 0);
  while (remaining > 0) {
    std::int64_t n = remaining < piece ? remaining : piece;
    fwrite(zeros.data(), n);
    remaining -= n;
  }
}

bool Persistence::only_zeros() {
  static const reg_idx_header kZero = [] {
    reg_idx_header z(0, 1);
    std::memset(static_cast<void*>(&z), 0, sizeof z);
    return z;
  }();
  if (std::memcmp(&_header, &kZero, sizeof kZero) != 0) return false;
  return zeros_between(kHeaderSize, _file->Size());
}

bool Persistence::zeros_between(std::int64_t from, std::int64_t to) {
  std::vector<char> block(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(to - from, 0), 1 << 16)));
  if (from < to && _file->Seek(from) != 0) return false;
  for (std::int64_t at = from; at < to;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), to - at));
    if (_file->Read(block.data(), n) != n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (block[i] != 0) return false;
    at += static_cast<std::int64_t>(n);
  }
  return true;
}

bool Persistence::complete_creation(std::int64_t total_time, int interval) {
  // A process that died while it created the store left its file shorter
  // than the ring, holding (a start of) the header a new store of this
  // geometry has: no write has happened, so nothing is lost by finishing
  // the creation. Any other short file is damage and is refused as such.
  if (!sound_new_store(total_time, interval)) return false;
  reg_idx_header fresh(total_time, interval);
  // With the checksums this opening would give a new store, unless the file
  // holds the creation's own choice.
  fresh._reserved2 = _header._reserved2;
  const std::int64_t size = _file->Size();
  if (size < 0 || size >= fresh._end_index_offset) return false;
  const std::int64_t head = size < kHeaderSize ? size : kHeaderSize;
  char bytes[sizeof fresh];
  if (head > 0 && (_file->Seek(0) != 0 || _file->Read(bytes, static_cast<std::size_t>(head)) !=
                                              static_cast<std::size_t>(head))) {
    return false;
  }
  constexpr std::int64_t kOptionsEnd = format::at::kChecksums + 8;
  if (head >= kOptionsEnd) {
    std::int64_t chosen = 0;
    std::memcpy(&chosen, bytes + format::at::kChecksums, sizeof chosen);
    if (chosen == 0 || chosen == format::kChecksumsCrc32c) fresh._reserved2 = chosen;
  }
  if (head > 0 && std::memcmp(bytes, &fresh, static_cast<std::size_t>(head)) != 0) return false;
  // The part of the ring that reached the file holds the zeros a creation
  // writes: a slot with anything else in it is damage, refused as it is,
  // and the new ring is not laid over it.
  if (!zeros_between(kHeaderSize, size)) return false;
  refuse_oversized(_file_name, total_time);
  _header = fresh;
  fseek(0);
  create_file(total_time);
  return true;
}

void Persistence::check_header(std::int64_t file_size) const {
  if (!format::JudgeHeader(_header, file_size).Sound()) throw "Damaged store header.";
}

void Persistence::load_header() {
  TRACE("Persistence::read_header\n");
  // A writer may be storing the header while it is copied: two loads that
  // agree are one write's header.
  alignas(8) unsigned char bytes[kHeaderSize];
  format::LoadSettledHeader(
      [&](unsigned char* into) {
        fseek(0);
        fread(reinterpret_cast<const char*>(into), kHeaderSize);
        return true;
      },
      bytes);
  format::LoadRecord(bytes, &_header);
  TRACE("Lectura de datos de cabecera.\n");
  dump_header(header_dump::reload);
}

void Persistence::read_header() {
  _chunk_cache._known_at = 0;
  load_header();
  // Another object may have rewritten the file since it was opened; what the
  // operations compute from the header must stay inside the file's regions.
  check_header(-1);
}

void Persistence::write_header() {
  TRACE("Persistence::write_header\n");
  fseek(0);
  fwrite(reinterpret_cast<const char*>(&_header), kHeaderSize);
  if (!_batch && _file->Flush() != 0) throw "Can't read all data";
  TRACE("Grabacion de datos de cabecera.\n");
  dump_header(header_dump::reload);
}

// ---------------------------------------------------------------------------
// Index ring

std::int64_t Persistence::ring_slots() const { return format::Ring(_header).Slots(); }

void Persistence::read_slot(std::int64_t offset, reg_idx& slot) {
  fseek(offset);
  fread(reinterpret_cast<const char*>(&slot), kSlotSize);
  // As for the header: a slot caught mid-write is loaded again.
  for (int i = 0; i < kStableLoads; ++i) {
    reg_idx again;
    fseek(offset);
    fread(reinterpret_cast<const char*>(&again), kSlotSize);
    if (again._timestamp == slot._timestamp && again._offset == slot._offset) break;
    slot = again;
  }
}

void Persistence::read_index() {
  TRACE("Persistence::read_index\n");
  // Whatever count a reading pass held was loaded before some other slot.
  _pass._mark_known = false;
  _pass._idx_at = _header._index_offset;
  read_slot(_header._index_offset, _idx);
}

void Persistence::write_index() {
  TRACE("Persistence::write_index\n");
  const format::Ring ring(_header);
  const std::int64_t next = ring.Next(ring.Cursor());
  // A lap whose count of writes would not fit is refused before the slot is
  // stored: the header rules call such a wrap count damage.
  if (next == ring.Begin() && (_header._recycling == INT64_MAX ||
                               !format::LapCountFits(_header._recycling + 1, ring.Slots())))
    throw "Damaged store header.";
  fseek(_header._index_offset);
  fwrite(reinterpret_cast<const char*>(&_idx), kSlotSize);
  _header._index_offset = next;
  if (_header._index_offset == ring.Begin()) _header._recycling += 1;
  _header._last_time = _idx._timestamp;
  _header._first_time = get_first_timestamp();
}

std::int64_t Persistence::get_first_timestamp() {
  if (_ahead._next_at != 0 && _ahead._next_at == _header._index_offset) {
    // As read_index leaves it, with the slot loaded at the start of this
    // write (nobody else stores it, and this write stored another).
    _pass._mark_known = false;
    _pass._idx_at = _header._index_offset;
    _idx = _ahead._next;
    if (_idx._timestamp != 0) return _idx._timestamp;
    if (_ahead._first_at != 0 && _ahead._first_at == _header._begin_index_offset) {
      return _ahead._first._timestamp;
    }
    reg_idx oldest;
    read_slot(_header._begin_index_offset, oldest);
    return oldest._timestamp;
  }
  read_index();
  // A slot never written under the cursor means the ring has not wrapped,
  // and the oldest slot is the first one.
  if (_idx._timestamp != 0) return _idx._timestamp;
  reg_idx oldest;
  read_slot(_header._begin_index_offset, oldest);
  return oldest._timestamp;
}

bool Persistence::timestamp_in_file(std::int64_t time) const {
  return _header._first_time <= time && time <= _header._last_time;
}

std::int64_t Persistence::FirstTime() {
  const failure_scope failure(_file_name, "first time");
  read_header();
  return _header._first_time;
}

// ---------------------------------------------------------------------------
// Chunk headers, through the chunk cache

void Persistence::read_stored_chunk(std::int64_t offset, reg_data& chunk) {
  // A chunk that the writer rewrites must lie whole inside the data area;
  // otherwise a damaged slot or free item would make it write over other
  // records.
  const std::int64_t end = _header._end_index_offset;
  const std::int64_t limit = _header._first_free_space;
  if (offset < end || offset > limit - kChunkHeaderSize) throw "Damaged data chunk.";
  if (offset == _chunk_cache._known_at) {
    // This write has just read or written that header itself.
    chunk = _chunk_cache._known;
  } else if (offset == _ahead._cursor_chunk_at) {
    // Loaded at the start of this write, and not stored since.
    chunk = _ahead._cursor_chunk;
    _chunk_cache._known = chunk;
    _chunk_cache._known_at = offset;
  } else {
    _chunk_cache._known_at = 0;
    fseek(offset);
    fread(reinterpret_cast<const char*>(&chunk), kChunkHeaderSize);
    _chunk_cache._known = chunk;
    _chunk_cache._known_at = offset;
  }
  if (chunk._total_data_len < 0 || chunk._total_data_len > limit - kChunkHeaderSize - offset) {
    throw "Damaged data chunk.";
  }
}

void Persistence::write_chunk(std::int64_t offset, const reg_data& chunk, const char* data,
                              std::int64_t size) {
  _chunk_cache._known_at = 0;
  if (offset == _ahead._cursor_chunk_at) _ahead._cursor_chunk_at = 0;
  reg_data stored(chunk);
  // The sum goes out in the same write as the payload it covers.
  if (format::HasChecksums(_header)) {
    stored._reserved = static_cast<std::int32_t>(format::ChunkChecksum(stored, data, size));
  }
  fseek(offset);
  fwrite2(reinterpret_cast<const char*>(&stored), kChunkHeaderSize, data, size);
  _stored_chunk = true;
  _chunk_cache._known = stored;
  _chunk_cache._known_at = offset;
}

// ---------------------------------------------------------------------------
// Writing a slot

namespace {

// The start of a write that no other writer can interleave with, by loads
// from the file in place under one guard: whether the file holds the header
// and the cursor's slot this object's last write left, byte for byte, and
// then the records the write reads before it stores anything, which nobody
// else can store meanwhile.
struct left_in_place {
  const format::Header* _header;
  const format::Slot* _cursor;
  bool _same = false;
  bool _chunk_loaded = false;
  format::Chunk _chunk;
  std::int64_t _next_at = 0;
  format::Slot _next;
  std::int64_t _first_at = 0;
  format::Slot _first;
};

std::int64_t left_in_place_body(const char* base, std::int64_t length, void* context) {
  left_in_place& r = *static_cast<left_in_place*>(context);
  // The header was sound when this object wrote it: its ring lies where it
  // says, the cursor in it.
  const format::Header& h = *r._header;
  const std::int64_t cursor = h._index_offset;
  if (length < kHeaderSize || cursor > length - kSlotSize) return 0;
  if (std::memcmp(base, &h, kHeaderSize) != 0 ||
      std::memcmp(base + cursor, r._cursor, kSlotSize) != 0) {
    return 0;
  }
  r._same = true;
  // Only what read_stored_chunk would accept; it judges the rest itself.
  const std::int64_t chunk_at = r._cursor->_offset;
  if (chunk_at >= h._end_index_offset && chunk_at <= h._first_free_space - kChunkHeaderSize &&
      chunk_at <= length - kChunkHeaderSize) {
    format::LoadRecord(base + chunk_at, &r._chunk);
    r._chunk_loaded = true;
  }
  // The write stores the cursor's slot; the slots the first time comes from
  // are loaded here only where they are others.
  const format::Ring ring(h);
  const std::int64_t next = ring.Next(cursor);
  if (next != cursor && next <= length - kSlotSize) {
    format::LoadRecord(base + next, &r._next);
    r._next_at = next;
  }
  const std::int64_t first = ring.Begin();
  if ((r._next_at == 0 || r._next._timestamp == 0) && first != cursor &&
      first <= length - kSlotSize) {
    format::LoadRecord(base + first, &r._first);
    r._first_at = first;
  }
  return 0;
}

}  // namespace

bool Persistence::start_from_left() {
  if (_batch) return false;
  left_in_place r;
  r._header = &_left_header;
  r._cursor = &_left_cursor;
  const bool loaded = _file->LoadInPlace(left_in_place_body, &r);
  // Under a claim of all writers nobody else can have written since: where
  // the file cannot be loaded in place, what this object left is the file's.
  if (loaded ? !r._same : !_claim_hold) return false;
  // As read_header and read_index leave it.
  _chunk_cache._known_at = 0;
  _header = _left_header;
  _pass._mark_known = false;
  _pass._idx_at = _header._index_offset;
  _idx = _left_cursor;
  if (r._chunk_loaded) {
    _ahead._cursor_chunk = r._chunk;
    _ahead._cursor_chunk_at = _idx._offset;
  }
  _ahead._alone = true;
  _ahead._next_at = r._next_at;
  _ahead._next = r._next;
  _ahead._first_at = r._first_at;
  _ahead._first = r._first;
  return true;
}

std::int64_t Persistence::take_stamp() {
  // Positioning and reading need the ring's times sorted from the oldest
  // slot on, so a clock that has stepped back stamps the newest stored time.
  // A stamp of 0 marks a slot never written: a clock at or before the epoch
  // stamps 1.
  if (_given_stamp != 0) return _given_stamp;
  std::int64_t now = platform::Time64();
  if (now < 1) now = 1;
  return now < _header._last_time ? _header._last_time : now;
}

std::int64_t Persistence::Write(const char* data, std::int64_t size) {
  return in_failure_scope(_file_name, "write", [&] { return write(data, size); });
}

std::int64_t Persistence::Write(const char* data, std::int64_t size, std::int64_t stamp) {
  return in_failure_scope(_file_name, "write", [&] {
    // Refused before the write starts, as far as this object knows the
    // newest stamp; write_slot checks again against the header it loads.
    if (stamp < 1 || stamp < _header._last_time) throw "Invalid stamp.";
    struct given {
      std::int64_t& stamp;
      ~given() { stamp = 0; }
    } reset{_given_stamp};
    _given_stamp = stamp;
    return write(data, size);
  });
}

std::int64_t Persistence::write(const char* data, std::int64_t size) {
  if (size < 0) throw "Invalid data size.";
  if (size > 0 && !data) throw "Invalid data buffer.";
  check_name();
  // Under a claim that keeps every other writer out there is nobody to take
  // turns with.
  write_lock lock(_writable && !_claim_hold ? _file : nullptr, _quiet);
  // Nobody else can store anything in the file until this write ends.
  const bool alone = _claim_hold || lock.held();
  const bool left_known = _left_known && alone;
  _left_known = false;
  _ahead.drop();
  if (_needs_recovery) recover_after_failure();
  std::int64_t stamp;
  try {
    // Traced writes load as always, so that their messages stay the same.
    stamp = write_slot(data, size, left_known && !tracing());
    _ahead.drop();
    if (alone) {
      _left_header = _header;
      _left_cursor = _idx;
      _left_known = true;
    }
  } catch (...) {
    _ahead.drop();
    // What the failed write left in the file is mended at once when the file
    // lets it, so that the store stays sound; otherwise before the next write.
    end_free_index_operation(false);
    _needs_recovery = _writable;
    if (_needs_recovery) {
      try {
        recover_after_failure();
      } catch (...) {
      }
    }
    // The current slot goes back to what the file holds: the failed write's
    // stamp and offset must not reach the next ReadChunk.
    try {
      read_index();
    } catch (...) {
    }
    release_newest_lock();
    throw;
  }
  release_newest_lock();
  sync_after_write();
  return stamp;
}

void Persistence::release_newest_lock() {
  if (!_newest_locked) return;
  _newest_locked = false;
  _file->Unlock(format::kWriteLockAt);
}

void Persistence::note_requested_size(std::int64_t size) {
  // The statistics by size are for the destructor's trace: while nothing
  // could print them, a size first seen once the map is full is only
  // counted, so that a stream of ever new sizes keeps the memory flat.
  if (size >= 0 && size != _run_size && !tracing() &&
      _requested_sizes.size() + (_run_count > 0 ? 1 : 0) >= kExactStatistics &&
      _requested_sizes.find(size) == _requested_sizes.end()) {
    ++_requests_untraced;
    return;
  }
  if (size == _run_size) {
    ++_run_count;
    return;
  }
  if (_run_count > 0) _requested_sizes[_run_size] += _run_count;
  _run_size = size;
  _run_count = size < 0 ? 0 : 1;
}

std::int64_t Persistence::write_slot(const char* data, std::int64_t size, bool left_known) {
  TRACE("==========================================\n");
  TRACE("Persistence::write\n");
  note_requested_size(size);
  reg_free item;
  if (left_known && start_from_left()) {
    // The file holds the header and the cursor's slot this object's last
    // Write left, as read_header and read_index would load them.
  } else if (!start_write_in_place()) {
    read_header();
    read_index();
  }
  // Another writer may have stored a later slot since the stamp was checked.
  if (_given_stamp != 0 && _given_stamp < _header._last_time) throw "Invalid stamp.";
  // The free-list index holds only while the header is the one this object
  // left: any other header means another object wrote.
  if (_index_valid && std::memcmp(&_header, &_index_header, sizeof _header) != 0) {
    _index_valid = false;
  }
  _index_checked = false;
  TRACE("Trying to store " LD " bytes of data.\n", size);
  // Under a claim writes take no lock, but one that overwrites a slot
  // stamped as the newest (a ring of one slot, or one lapped within one
  // second) does: a reader copying that slot cannot tell the write from the
  // stamps, only from the lock (ReadChunk's confirmation).
  if (_claim_hold && _writable && !_newest_locked && _idx._timestamp != 0 &&
      _idx._timestamp >= _header._last_time) {
    _newest_locked =
        _file->Lock(format::kWriteLockAt, true, true) == platform::File::LockResult::kLocked;
  }
  _stored_chunk = false;

  if (_idx._offset == 0) {
    TRACE("The offset of index is 0.\n");
    if (size == 0) {
      update_idx_to_zero_data();
    } else if (_header._free_list != 0) {
      TRACE("There is a free list.\n");
      if (look_for_free_chunk(item, size)) {
        TRACE("There is a free chunk to store the data.\n");
        take_free_item(item);
        store_data_at_free_pos(data, size, item);
        _idx._offset = item._data;
      } else {
        TRACE("[1] There is NO free chunk, store the data at end.\n");
        add_new_data_at_end(data, size);
      }
    } else {
      TRACE("There is NO free list, adding data to end.\n");
      add_new_data_at_end(data, size);
    }
  } else {
    TRACE("The offset of index is NOT 0.\n");
    if (size == 0) {
      if (_header._free_list == 0) create_free_list();
      save_free_chunk();
      update_idx_to_zero_data();
    } else if (verify_chunk_size(size)) {
      TRACE("The data fits in the current chunk.\n");
      store_data_at_current_pos(data, size);
    } else {
      TRACE("The data does NOT fit in the current chunk.\n");
      if (_header._free_list != 0) {
        TRACE("There is a free list.\n");
        if (look_for_free_chunk(item, size)) {
          take_free_item(item);
          TRACE("There is a free chunk to store the data.\n");
          store_data_at_free_pos(data, size, item);
          // The found item is empty now, so the old chunk refills an item
          // and the list keeps its links.
          save_free_chunk();
          _idx._offset = item._data;
        } else {
          TRACE("[2] There is NO free chunk, store the data at end.\n");
          save_free_chunk();
          add_new_data_at_end(data, size);
        }
      } else {
        TRACE("There is NO free list, creating one.\n");
        create_free_list();
        save_free_chunk();
        add_new_data_at_end(data, size);
      }
    }
  }

  // A write the policy syncs hands what it stored in the data area to the
  // device before the slot and the header that name it: pages reach the
  // device in any order until a sync returns, and a slot must never arrive
  // ahead of its chunk.
  if (_stored_chunk && sync_due() && _file->Sync() != 0) throw "Can't sync the file.";
  _stored_chunk = false;
  write_index();
  write_header();
  end_free_index_operation(true);
  return _write_time;
}

void Persistence::take_free_item(const reg_free& item) {
  const auto entry = _free_info_items.emplace(item._size, 0).first;
  const std::int64_t count = entry->second -= 1;
  TRACE("UNMARK size " LD " in the free list (" LD " times)\n", item._size, count);
  // A size none of whose items is left is kept only for the traces that
  // show it (the searches' and the destructor's): untraced, sizes that come
  // and go would make the summary grow without bound.
  if (count == 0 && _free_info_items.size() > kExactStatistics && !tracing())
    _free_info_items.erase(entry);
}

// Stores `size` bytes in the chunk at `offset`, which keeps its capacity and
// gets the new stamp.
void Persistence::rewrite_chunk(std::int64_t offset, const char* data, std::int64_t size) {
  reg_data chunk;
  read_stored_chunk(offset, chunk);
  if (chunk._total_data_len < size) throw "Damaged data chunk.";
  std::int64_t stamp = take_stamp();
  chunk._timestamp = stamp;
  _idx._timestamp = stamp;
  _write_time = stamp;
  chunk._type = 0;
  chunk._data_len = size;
  write_chunk(offset, chunk, data, size);
}

bool Persistence::verify_chunk_size(std::int64_t size) {
  reg_data chunk;
  read_stored_chunk(_idx._offset, chunk);
  TRACE("the stored data in " LD " is " LD " bytes long.\n", _idx._offset, chunk._total_data_len);
  return chunk._total_data_len >= size;
}

void Persistence::store_data_at_current_pos(const char* data, std::int64_t size) {
  TRACE("Persistence::store_data_at_current_pos\n");
  rewrite_chunk(_idx._offset, data, size);
}

void Persistence::store_data_at_free_pos(const char* data, std::int64_t size, reg_free item) {
  TRACE("Persistence::store_data_at_free_pos\n");
  TRACE("store the " LD " bytes data at " LD " (from " LD ")\n", size, item._data, item._offset);
  rewrite_chunk(item._data, data, size);
  item._data = 0;
  item._size = 0;
  write_free_item(item);
  free_index_wrote(item);
}

void Persistence::add_new_data_at_end(const char* data, std::int64_t size) {
  TRACE("Persistence::add_new_data_at_end\n");
  reg_data chunk;
  std::int64_t stamp = take_stamp();
  chunk._timestamp = stamp;
  _idx._timestamp = stamp;
  _write_time = stamp;
  chunk._type = 0;
  chunk._data_len = size;
  chunk._total_data_len = size;
  _idx._offset = _header._first_free_space;
  write_chunk(_header._first_free_space, chunk, data, size);
  _header._first_free_space += kChunkHeaderSize + size;
}

void Persistence::update_idx_to_zero_data() {
  TRACE("Persistence::add_only_header_data\n");
  std::int64_t stamp = take_stamp();
  _idx._timestamp = stamp;
  _write_time = stamp;
  _idx._offset = 0;
}

}  // namespace ulv
}  // namespace korveth
