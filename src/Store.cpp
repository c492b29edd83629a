// korveth::Store over ulv::Persistence: the geometry read through the
// inspection layer, the library's messages turned into exceptions with the
// failure record's path and reason.
#include "korveth/Store.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "ReadBuffer.h"
#include "korveth/Failure.h"
#include "korveth/Inspect.h"
#include "korveth/NewFile.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"
#include "korveth/Salvage.h"
#include "korveth/StoreFormat.h"
#include "korveth/WriterClaim.h"

namespace korveth {

using ulv::Persistence;

namespace {

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string joined(const std::string& path, const std::string& why) {
  return path.empty() ? why : path + ": " + why;
}

[[noreturn]] void throw_failure(const char* thrown, const std::string& fallback_path) {
  const Failure& failure = LastFailure();
  const std::string path = failure.path.empty() ? fallback_path : failure.path;
  const std::string message = thrown ? thrown : "";
  if (failure.error != 0) throw StoreSystemError(path, failure.error, message);
  if (starts_with(message, "Invalid") || starts_with(message, "Interval times not match") ||
      starts_with(message, "Unkown mode") || starts_with(message, "a store of total time ")) {
    throw StoreArgumentError(joined(path, message));
  }
  if (starts_with(message, "Damaged")) throw DamagedStoreError(path, message, message);
  // A read that found the file ending before the data its header names: the
  // store was cut short.
  if (starts_with(message, "Can't read all data") && failure.call == "read") {
    throw DamagedStoreError(path, message, failure.reason.empty() ? message : failure.reason);
  }
  throw StoreError(path, message, failure.reason.empty() ? message : failure.reason);
}

// Runs `call` on Persistence, turning its failures into exceptions.
template <class Call>
auto guarded(const std::string& path, Call&& call) -> decltype(call()) {
  ClearLastFailure();
  try {
    return call();
  } catch (const char* message) {
    throw_failure(message, path);
  } catch (const FileError& e) {
    // A file being written: the holder is named in the reason.
    if (e.error() == EBUSY || e.error() == EMLINK) {
      const std::string text = e.what();
      const std::string lead = e.path() + ": ";
      throw StoreError(e.path(),
                       e.error() == EBUSY ? "Another writer holds the store."
                                          : "The file has more than one name.",
                       text.compare(0, lead.size(), lead) == 0 ? text.substr(lead.size()) : text);
    }
    if (e.error() != 0) throw StoreSystemError(e.path(), e.error(), e.what());
    throw StoreError(e.path(), e.what(), e.what());
  }
}

// A stamped write through `call`, its refusal said in words that tell what
// a stamp must be.
template <class Call>
Seconds stamped_write(const std::string& path, Call&& call, std::int64_t stamp) {
  try {
    return Seconds(std::chrono::seconds(guarded(path, call)));
  } catch (const StoreArgumentError& e) {
    if (std::strstr(e.what(), "Invalid stamp.") == nullptr) throw;
    throw StoreArgumentError(joined(
        path, "stamp " + std::to_string(stamp) +
                  " refused: a stamp is at least 1 and not before the newest stored stamp"));
  }
}

// The system's reason why the last open of the Env failed, as an exception.
[[noreturn]] void throw_open_refused(const std::string& path, const char* message) {
  const platform::OsError os = platform::LastOsError();
  if (os.call && os.error != 0) throw StoreSystemError(path, os.error, message);
  throw StoreError(path, message, os.call && os.reason ? os.reason : "cannot be opened");
}

std::int64_t seconds_of(std::chrono::seconds s) { return static_cast<std::int64_t>(s.count()); }

// Whether `v` breaks a rule that the geometry of the store rests on: the
// file is no store, or its total time, interval or ring cannot be trusted.
bool breaks_geometry(const format::HeaderViolation& v) {
  namespace at = format::at;
  return format::DescribesNoStore(v) || v.offset == at::kInterval ||
         v.offset == at::kTotalTime || v.offset == at::kEndIndex;
}

// The header of an existing store at `path`, judged. False when there is no
// file there (ENOENT); throws for a file that cannot be read or holds no
// sound header. With `writing`, only the rules of the geometry are judged:
// the opening for writing that follows mends what an interrupted write left
// in the other fields, and refuses the damage it cannot mend.
bool read_header(const std::string& path, format::Header* header, bool writing = false,
                 bool* cut_short = nullptr) {
  inspect::OpenStatus status;
  platform::ClearOsError();
  std::unique_ptr<inspect::Inspection> seen = inspect::Inspection::Open(path.c_str(), &status);
  if (!seen) {
    if (status == inspect::OpenStatus::kCannotOpen) {
      const platform::OsError os = platform::LastOsError();
      if (os.call && os.error == ENOENT) return false;
      throw_open_refused(path, "Can't open file for read.");
    }
    // A file shorter than a header is what a creation cut short leaves: an
    // opening for writing completes it as a new store of the caller's
    // geometry, or refuses it in the library's words.
    if (writing && cut_short && status == inspect::OpenStatus::kTooShort) {
      *cut_short = true;
      return false;
    }
    throw DamagedStoreError(path, "Damaged store header.",
                            std::string("not a store file (") +
                                inspect::OpenStatusText(status) + ")");
  }
  const format::HeaderVerdict& verdict = seen->header_verdict();
  // A ring that runs past the end of the file, of a header sound in
  // itself: a creation cut short, which the opening for writing completes
  // (or a file cut short, which it refuses).
  const bool short_ring = writing && format::JudgeHeader(seen->header(), -1).Sound();
  for (const format::HeaderViolation& v : verdict.violations) {
    if (writing && !breaks_geometry(v)) continue;
    if (short_ring && v.offset == format::at::kEndIndex) continue;
    // A header that describes no store at all is no store; any other broken
    // rule is damage to one, named by its field as the tool names it.
    throw DamagedStoreError(path, "Damaged store header.",
                            format::DescribesNoStore(v)
                                ? "not a store file (" + v.text + ")"
                                : "damaged store: header at offset " + std::to_string(v.offset) +
                                      ": " + v.text);
  }
  *header = seen->header();
  return true;
}

// A store whose newest slot is stamped before its oldest (a writer whose
// clock stepped back) holds its stamps out of order: no time positions a
// pass in it, and a reader that found none would hide every slot. Refused
// as the damage it is, as a pass fails on stamps out of order.
void refuse_reversed_times(const std::string& path, const format::Header& header) {
  if (format::Ring(header).Written() > 0 && header._first_time > header._last_time)
    throw DamagedStoreError(path, "Damaged data chunk.",
                            "the newest slot is stamped before the oldest (stamps out of order)");
}

// Writes a new store into a file of its own and puts it at `path` whole:
// only where nothing is (EEXIST otherwise), or, with `replace`, in the place
// of the file the path names.
void make_new_store(const std::string& path, const Geometry& geometry, const StoreOptions& options,
                    bool replace) {
  guarded(path, [&] {
    NewFile out(path);
    {
      Persistence::Options created;
      created.checksums = options.checksums;
      Persistence made(out, seconds_of(geometry.total_time),
                       static_cast<int>(seconds_of(geometry.interval)), created);
      made.close();
    }
    try {
      if (replace) {
        out.Commit();
      } else {
        out.CommitNew();
      }
    } catch (const FileError& e) {
      if (!replace && e.error() == EEXIST)
        throw StoreSystemError(path, EEXIST, "Can't open file for creation.");
      throw;
    }
  });
}

format::Header current_header(const std::string& path) {
  format::Header header(1, 1);
  if (!read_header(path, &header)) {
    throw StoreSystemError(path, ENOENT, "Can't open file for read.");
  }
  return header;
}

void check_geometry_matches(const std::string& path, const format::Header& header,
                            const Geometry& wanted) {
  const std::int64_t total = seconds_of(wanted.total_time);
  const std::int64_t interval = seconds_of(wanted.interval);
  if (total != 0 && total != header._total_time) {
    throw StoreArgumentError(joined(path, "total time " + std::to_string(total) +
                                              " s differs from the store's " +
                                              std::to_string(header._total_time) + " s"));
  }
  if (interval != 0 && interval != header._interval_time) {
    throw StoreArgumentError(joined(path, "interval " + std::to_string(interval) +
                                              " s differs from the store's " +
                                              std::to_string(header._interval_time) + " s"));
  }
}

void check_new_geometry(const std::string& path, const Geometry& geometry) {
  const std::int64_t total = seconds_of(geometry.total_time);
  const std::int64_t interval = seconds_of(geometry.interval);
  if (total <= 0 || interval <= 0) {
    throw StoreArgumentError(
        joined(path, "a new store needs a positive total time and interval"));
  }
  if (interval > std::numeric_limits<int>::max() || total % interval != 0) {
    throw StoreArgumentError(joined(path, "Invalid total time or interval."));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Exceptions

StoreError::StoreError(const std::string& path, const std::string& message,
                       const std::string& why)
    : std::runtime_error(joined(path, why)), _path(path), _message(message) {}

StoreSystemError::StoreSystemError(const std::string& path, int error, const std::string& message)
    : std::system_error(std::error_code(error, std::generic_category()), path),
      _path(path),
      _message(message) {}

void ThrowStoreFailure(const char* message) { throw_failure(message, std::string()); }

// ---------------------------------------------------------------------------
// Readers kept between passes

namespace detail {

// The idle reader of a store, kept for its next pass, with the file it reads.
class ReaderPool {
 public:
  // The idle reader, when it reads the file `named`; an idle reader of
  // another file is dropped.
  std::unique_ptr<Persistence> Take(const platform::FileId& named) {
    std::unique_ptr<Persistence> reader;
    std::lock_guard<std::mutex> guard(_lock);
    reader = std::move(_idle);
    if (reader && _idle_id != named) reader.reset();
    return reader;
  }
  // Keeps `reader` of the file `id` for the next pass, unless the store is
  // closed.
  void Give(std::unique_ptr<Persistence> reader, const platform::FileId& id) {
    std::unique_ptr<Persistence> dropped;
    std::lock_guard<std::mutex> guard(_lock);
    if (_closed) {
      dropped = std::move(reader);
    } else {
      dropped = std::exchange(_idle, std::move(reader));
      _idle_id = id;
    }
  }
  void Close() {
    std::unique_ptr<Persistence> idle;
    std::lock_guard<std::mutex> guard(_lock);
    _closed = true;
    idle = std::move(_idle);
  }

 private:
  std::mutex _lock;
  std::unique_ptr<Persistence> _idle;
  platform::FileId _idle_id;
  bool _closed = false;
};

// The scan of a pass that reads past damage, over the file it keeps open.
class DamageScan {
 public:
  DamageScan(std::unique_ptr<platform::File> file)
      : _file(std::move(file)), _scan(_file.get()) {}
  ~DamageScan() { _file->Close(); }

  std::unique_ptr<platform::File> _file;
  inspect::RingScan _scan;
  std::size_t _next = 0;  // the scanned slot the pass comes to next
  std::string _payload;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Payloads

Payload::Payload(Payload&& other) noexcept
    : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)) {}

Payload& Payload::operator=(Payload&& other) noexcept {
  if (this != &other) {
    ulv::release_foreign_buffer(_data);
    _data = std::exchange(other._data, nullptr);
    _size = std::exchange(other._size, 0);
  }
  return *this;
}

// What Persistence::FreeMemory does with a buffer of ReadChunk, without the
// reader, which the payload may outlive.
Payload::~Payload() { ulv::release_foreign_buffer(_data); }

// ---------------------------------------------------------------------------
// Slot ranges

SlotRange::SlotRange(std::string path, std::int64_t from, std::int64_t to,
                     std::shared_ptr<detail::ReaderPool> pool, ReadOptions options)
    : _path(std::move(path)),
      _from(from),
      _to(to),
      _pool(std::move(pool)),
      _options(std::move(options)) {}

SlotRange::SlotRange(SlotRange&& other) noexcept
    : _path(std::move(other._path)),
      _from(other._from),
      _to(other._to),
      _pool(std::move(other._pool)),
      _reader(std::move(other._reader)),
      _reader_device(other._reader_device),
      _reader_inode(other._reader_inode),
      _left(other._left),
      _buffer(std::exchange(other._buffer, nullptr)),
      _slot(other._slot),
      _begun(other._begun),
      _done(std::exchange(other._done, true)),
      _read_past(other._read_past),
      _options(std::move(other._options)),
      _scan(std::move(other._scan)),
      _skipped(std::move(other._skipped)) {}

SlotRange& SlotRange::operator=(SlotRange&& other) noexcept {
  if (this != &other) {
    finish();
    _path = std::move(other._path);
    _from = other._from;
    _to = other._to;
    _pool = std::move(other._pool);
    _reader = std::move(other._reader);
    _reader_device = other._reader_device;
    _reader_inode = other._reader_inode;
    _left = other._left;
    _buffer = std::exchange(other._buffer, nullptr);
    _slot = other._slot;
    _begun = other._begun;
    _done = std::exchange(other._done, true);
    _read_past = other._read_past;
    _options = std::move(other._options);
    _scan = std::move(other._scan);
    _skipped = std::move(other._skipped);
  }
  return *this;
}

SlotRange::~SlotRange() { finish(); }

// Ends the pass: the buffer goes, the reader back to the pool.
void SlotRange::finish() {
  _done = true;
  _slot = Slot();
  if (_scan) {
    ulv::release_foreign_buffer(std::exchange(_buffer, nullptr));
    _scan.reset();
  }
  if (!_reader) return;
  _read_past = _reader->SlotsReadPast();
  _reader->FreeMemory(std::exchange(_buffer, nullptr));
  platform::FileId id;
  id.device = _reader_device;
  id.inode = _reader_inode;
  if (_pool) _pool->Give(std::move(_reader), id);
  _reader.reset();
}

SlotRange::iterator SlotRange::begin() {
  if (!_begun) {
    _begun = true;
    Advance();
  }
  return iterator(this);
}

void SlotRange::Start() {
  _done = true;
  if (_to < _from) return;
  if (_options.skip_damaged) return start_scan();
  const format::Header header = current_header(_path);
  const format::Ring ring(header);
  refuse_reversed_times(_path, header);
  if (ring.Written() == 0 || _from > header._last_time || _to < header._first_time) return;
  // The file the path names now; a reader made for it is taken to read it
  // (a file that takes the name meanwhile is seen by the next pass).
  platform::FileId named;
  if (!platform::CurrentEnv()->Identify(_path.c_str(), &named)) named = platform::FileId();
  if (_pool) _reader = _pool->Take(named);
  _reader_device = named.device;
  _reader_inode = named.inode;
  if (!_reader) {
    _reader = guarded(_path, [&] {
      return std::make_unique<Persistence>(_path, Persistence::read_mode, header._total_time,
                                           header._interval_time);
    });
  }
  // 1 stands for the oldest stored time.
  const std::int64_t at = _from <= header._first_time ? 1 : _from;
  bool positioned = false;
  try {
    positioned = guarded(_path, [&] { return _reader->SetInitialTime(at); });
  } catch (...) {
    // A reader that failed is not kept for another pass.
    _reader.reset();
    throw;
  }
  if (!positioned) return finish();
  // A guard against a ring whose slots all carry one time.
  _left = ring.Slots();
  _done = false;
}

// A pass past damage: the scan finds the ring from whichever header fields
// agree, so a header damaged since the store was opened is read past too.
void SlotRange::start_scan() {
  errno = 0;
  std::unique_ptr<platform::File> file = platform::CurrentEnv()->Open(_path.c_str(),
                                                                      platform::OpenMode::kRead);
  if (!file) throw StoreSystemError(_path, errno != 0 ? errno : EIO, "Can't open file for read.");
  auto scan = std::make_unique<detail::DamageScan>(std::move(file));
  switch (scan->_scan.status()) {
    case inspect::ScanStatus::kScanned:
      break;
    case inspect::ScanStatus::kTooShort:
      throw DamagedStoreError(_path, "Damaged store header.", "shorter than a header");
    case inspect::ScanStatus::kNoRing:
      throw DamagedStoreError(_path, "Damaged store header.",
                              "cannot find the ring: " + scan->_scan.failure());
    case inspect::ScanStatus::kCannotRead:
      throw StoreSystemError(_path, EIO, "Can't open file for read.");
  }
  _scan = std::move(scan);
  _done = false;
}

// The next intact slot of the range from the scan; each damaged one on the
// way is recorded and handed to the callback first.
bool SlotRange::read_scanned(char** buffer, std::int64_t* size, std::int64_t* time) {
  ulv::release_foreign_buffer(std::exchange(*buffer, nullptr));
  detail::DamageScan& d = *_scan;
  const std::vector<inspect::ScannedSlot>& found = d._scan.slots();
  while (d._next < found.size()) {
    const inspect::ScannedSlot& s = found[d._next++];
    if (s.time < _from || s.time > _to) continue;
    std::string why = s.why;
    inspect::Rule rule = s.rule;
    if (s.Intact()) {
      if (d._scan.ReadPayload(s, &d._payload)) {
        if (s.size > 0) {
          *buffer = new char[static_cast<std::size_t>(s.size)];
          std::memcpy(*buffer, d._payload.data(), static_cast<std::size_t>(s.size));
        }
        *size = s.size;
        *time = s.time;
        return true;
      }
      why = "cannot read the chunk at " + std::to_string(s.chunk);
      rule = inspect::Rule::kReadFailed;
    }
    SkippedSlot skipped;
    skipped.seconds = s.time;
    skipped.rank = s.rank;
    skipped.offset = s.slot_offset;
    skipped.rule = inspect::RuleName(rule);
    skipped.why = std::move(why);
    _skipped.push_back(skipped);
    if (_options.on_skipped) {
      try {
        _options.on_skipped(_skipped.back());
      } catch (...) {
        finish();
        throw;
      }
    }
  }
  finish();
  return false;
}

// The next slot in the range into `*buffer` (which the reader releases or
// reuses first); false, ending the pass, when there is none.
bool SlotRange::read_next(char** buffer, std::int64_t* size, std::int64_t* time) {
  if (_scan) return !_done && read_scanned(buffer, size, time);
  while (!_done) {
    if (_left-- <= 0) break;
    bool more = false;
    try {
      more = guarded(_path, [&] { return _reader->ReadChunk(buffer, *size, *time); });
    } catch (...) {
      _reader->FreeMemory(std::exchange(*buffer, nullptr));
      _reader.reset();
      finish();
      throw;
    }
    _read_past = _reader->SlotsReadPast();
    if (!more || *time > _to) break;
    // The position may be the last slot before `from`.
    if (*time < _from) continue;
    return true;
  }
  _reader->FreeMemory(std::exchange(*buffer, nullptr));
  finish();
  return false;
}

void SlotRange::Advance() {
  if (_done) return;
  std::int64_t size = 0, time = 0;
  if (!read_next(&_buffer, &size, &time)) return;
  _slot.seconds = time;
  _slot.data = _buffer;
  _slot.size = static_cast<std::size_t>(size);
}

bool SlotRange::Next(OwnedSlot* slot) {
  _begun = true;
  if (_done) return false;
  char* data = nullptr;
  std::int64_t size = 0, time = 0;
  if (!read_next(&data, &size, &time)) return false;
  // The slot that a range-for showed goes: the pass has moved on.
  _slot = Slot();
  slot->seconds = time;
  slot->payload = Payload();
  slot->payload._data = data;
  slot->payload._size = static_cast<std::size_t>(size);
  return true;
}

// ---------------------------------------------------------------------------
// Store

Store::Store(std::string path, Mode mode, Geometry geometry,
             std::unique_ptr<ulv::Persistence> store)
    : _path(std::move(path)),
      _mode(mode),
      _geometry(geometry),
      _store(std::move(store)),
      _readers(std::make_shared<detail::ReaderPool>()) {}

Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    if (_readers) _readers->Close();
    _path = std::move(other._path);
    _mode = other._mode;
    _geometry = other._geometry;
    _store = std::move(other._store);
    _readers = std::move(other._readers);
  }
  return *this;
}

Store::~Store() {
  // Persistence's destructor closes the file and reports nothing.
  if (_readers) _readers->Close();
}

Store Store::Open(const std::string& path, Mode mode, Geometry geometry) {
  return Open(path, mode, geometry, StoreOptions());
}

Store Store::Open(const std::string& path, Mode mode, Geometry geometry,
                  const StoreOptions& options) {
  Persistence::SyncPolicy sync;
  switch (options.sync.kind) {
    case SyncPolicy::Kind::kNone:
      break;
    case SyncPolicy::Kind::kEveryWrite:
      sync.kind = Persistence::SyncPolicy::kEveryWrite;
      break;
    case SyncPolicy::Kind::kInterval:
      if (options.sync.every < std::chrono::seconds(1)) {
        throw StoreArgumentError(joined(path, "Invalid sync policy."));
      }
      sync.kind = Persistence::SyncPolicy::kInterval;
      sync.seconds = seconds_of(options.sync.every);
      break;
  }
  format::Header header(1, 1);
  bool existing = false;
  Persistence::open_type type = Persistence::read_mode;
  // The file a creation put at `path`, while this call may still fail.
  bool made = false;
  platform::FileId made_id;
  switch (mode) {
    case Mode::kRead:
    case Mode::kAppend: {
      bool cut_short = false;
      const bool present = read_header(path, &header, mode == Mode::kAppend, &cut_short);
      // A file a creation cut short is there to claim, and is completed
      // with the options of a new store.
      existing = present || cut_short;
      if (present) {
        check_geometry_matches(path, header, geometry);
        geometry.total_time = std::chrono::seconds(header._total_time);
        geometry.interval = std::chrono::seconds(header._interval_time);
      } else if (mode == Mode::kRead) {
        throw StoreSystemError(path, ENOENT, "Can't open file for read.");
      } else {
        check_new_geometry(path, geometry);
      }
      type = mode == Mode::kRead ? Persistence::read_mode : Persistence::append_mode;
      break;
    }
    case Mode::kCreate:
    case Mode::kReplace: {
      check_new_geometry(path, geometry);
      const bool only_new = mode == Mode::kCreate;
      platform::FileId id;
      if (only_new && platform::CurrentEnv()->Identify(path.c_str(), &id)) {
        throw StoreSystemError(path, EEXIST, "Can't open file for creation.");
      }
      // The new store appears whole or not at all, and is then opened as an
      // existing one. A creation puts it only where nothing is, also if
      // another process made a file there since the check above; a
      // replacement takes the place of what the path names (a link itself,
      // never the file it names), under that file's writer claim.
      make_new_store(path, geometry, options, !only_new);
      made = platform::CurrentEnv()->Identify(path.c_str(), &made_id);
      type = Persistence::append_mode;
      break;
    }
  }
  // A writer holds the whole-run claim of all writers unless it shares the
  // store: its writes then take no lock, and nobody else writes meanwhile.
  std::unique_ptr<WriterClaim> own_claim;
  const WriterClaim* claim = mode == Mode::kAppend && existing ? options.claim : nullptr;
  std::unique_ptr<Persistence> store;
  try {
    if (mode != Mode::kRead && options.claim == nullptr && !options.shared_writer) {
      // The claim is on a file: a store kAppend makes is made whole first, as
      // kCreate makes it, unless another process makes it meanwhile.
      if (!existing && mode == Mode::kAppend) {
        try {
          make_new_store(path, geometry, options, false);
          made = platform::CurrentEnv()->Identify(path.c_str(), &made_id);
        } catch (const StoreSystemError& e) {
          if (e.code().value() != EEXIST) throw;
          if (!read_header(path, &header, true)) throw;
          check_geometry_matches(path, header, geometry);
          geometry.total_time = std::chrono::seconds(header._total_time);
          geometry.interval = std::chrono::seconds(header._interval_time);
        }
      }
      // Another writer's claim is waited for as long as the options say.
      bool stopped = false;
      own_claim = guarded(path, [&] {
        return std::make_unique<WriterClaim>(
            path, WriterClaim::Scope::kAllWriters, options.wait_timeout, [&] {
              stopped = options.interrupted && options.interrupted();
              return stopped;
            });
      });
      if (!own_claim->Held()) {
        if (stopped)
          throw StoreSystemError(path, EINTR, "Interrupted while waiting for another writer.");
        std::string why = own_claim->Refusal();
        if (options.wait_timeout && options.wait_timeout->count() > 0) {
          char waited[48];
          std::snprintf(waited, sizeof waited, "; gave up after %g s",
                        static_cast<double>(options.wait_timeout->count()) / 1000.0);
          why += waited;
        }
        throw StoreBusyError(path, "busy", "the store is busy (" + why + ")");
      }
      claim = own_claim.get();
    }
    Persistence::Options created;
    created.checksums = options.checksums;
    created.wait_timeout = options.wait_timeout;
    created.interrupted = options.interrupted;
    const std::int64_t total = seconds_of(geometry.total_time);
    const int interval = static_cast<int>(seconds_of(geometry.interval));
    store = guarded(path, [&] {
      // A claim only covers a file that is there; a store this call creates
      // is made with the options instead.
      if (claim != nullptr)
        return std::make_unique<Persistence>(path, type, total, interval, *claim, created);
      return std::make_unique<Persistence>(path, type, total, interval, created);
    });
  } catch (const StoreBusyError&) {
    // Another writer holds the store this call made: it is theirs now.
    throw;
  } catch (...) {
    // A creation that fails leaves no file: the store this call put in
    // place goes again, unless another file has taken the name since.
    own_claim.reset();
    platform::FileId now;
    if (made && platform::CurrentEnv()->Identify(path.c_str(), &now) && now == made_id)
      platform::CurrentEnv()->Remove(path.c_str());
    throw;
  }
  if (mode != Mode::kRead) guarded(path, [&] { store->SetSyncPolicy(sync); });
  return Store(path, mode, geometry, std::move(store));
}

bool Store::checksums() const { return open_store().HasChecksums(); }

ulv::Persistence& Store::open_store() const {
  if (!_store) throw StoreError(_path, "closed", "the store is closed");
  return *_store;
}

Seconds Store::Write(const void* data, std::size_t size) {
  Persistence& store = open_store();
  if (_mode == Mode::kRead) {
    throw StoreError(_path, "read-only", "the store is open for reading only");
  }
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    throw StoreArgumentError(joined(_path, "Invalid data size."));
  }
  const std::int64_t stamp = guarded(_path, [&] {
    return store.Write(static_cast<const char*>(data), static_cast<std::int64_t>(size));
  });
  return Seconds(std::chrono::seconds(stamp));
}

Seconds Store::Write(const void* data, std::size_t size, Seconds stamp) {
  Persistence& store = open_store();
  if (_mode == Mode::kRead) {
    throw StoreError(_path, "read-only", "the store is open for reading only");
  }
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    throw StoreArgumentError(joined(_path, "Invalid data size."));
  }
  const std::int64_t at = static_cast<std::int64_t>(stamp.time_since_epoch().count());
  return stamped_write(_path, [&] {
    return store.Write(static_cast<const char*>(data), static_cast<std::int64_t>(size), at);
  }, at);
}

std::optional<Seconds> Store::FirstTime() const {
  open_store();
  const format::Header header = current_header(_path);
  if (format::Ring(header).Written() == 0) return std::nullopt;
  return Seconds(std::chrono::seconds(header._first_time));
}

std::optional<Seconds> Store::LastTime() const {
  open_store();
  const format::Header header = current_header(_path);
  if (format::Ring(header).Written() == 0) return std::nullopt;
  return Seconds(std::chrono::seconds(header._last_time));
}

std::int64_t Store::Size() const {
  open_store();
  return format::Ring(current_header(_path)).Written();
}

SlotRange Store::Slots() const {
  return Slots(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

SlotRange Store::Slots(Seconds from, Seconds to) const {
  return Slots(static_cast<std::int64_t>(from.time_since_epoch().count()),
               static_cast<std::int64_t>(to.time_since_epoch().count()));
}

SlotRange Store::Slots(std::int64_t from, std::int64_t to) const {
  return Slots(from, to, ReadOptions());
}

SlotRange Store::Slots(std::int64_t from, std::int64_t to, const ReadOptions& options) const {
  open_store();
  SlotRange range(_path, from, to, _readers, options);
  range.Start();
  return range;
}

SlotRange Store::Slots(Seconds from, Seconds to, const ReadOptions& options) const {
  return Slots(static_cast<std::int64_t>(from.time_since_epoch().count()),
               static_cast<std::int64_t>(to.time_since_epoch().count()), options);
}

ExtractResult Store::Extract(Seconds from, Seconds to, const std::string& target,
                             bool overwrite, bool checksums) const {
  return Extract(static_cast<std::int64_t>(from.time_since_epoch().count()),
                 static_cast<std::int64_t>(to.time_since_epoch().count()), target, overwrite,
                 checksums);
}

ExtractResult Store::Extract(std::int64_t from, std::int64_t to, const std::string& target,
                             bool overwrite, bool checksums) const {
  Persistence& store = open_store();
  if (to < from) throw StoreArgumentError(joined(_path, "the range ends before it begins"));
  platform::Env* env = platform::CurrentEnv();
  platform::FileId own, other;
  const bool exists = env->Identify(target.c_str(), &other);
  if (exists && env->Identify(_path.c_str(), &own) && own == other) {
    throw StoreArgumentError(joined(target, "the target is the store's own file"));
  }
  if (exists && !overwrite) throw StoreSystemError(target, EEXIST, "Can't open file for creation.");
  const format::Header header = current_header(_path);
  refuse_reversed_times(_path, header);
  if (format::Ring(header).Written() == 0 || from > header._last_time ||
      to < header._first_time) {
    return ExtractResult();
  }
  // A range that reaches past either end keeps what the store holds; 1
  // stands for the oldest stored time.
  if (from <= header._first_time) from = 1;
  if (to > header._last_time) to = header._last_time;
  // The copy appears at the target only once it is whole: a failure (a full
  // disk) leaves no store that looks like a clip.
  // The range is exact: a range that holds no slot (one in a gap of the
  // recording) makes no target, as a range outside the store makes none.
  std::int64_t slots = 0;
  const int made = guarded(_path, [&] {
    NewFile out(target);
    const int copied = store.ExtractFile(from, to, out, &slots, checksums);
    if (copied == 1 && slots > 0) {
      if (overwrite) {
        out.Commit();
      } else {
        out.CommitNew();
      }
    }
    return copied;
  });
  ExtractResult result;
  result.read_past = store.SlotsReadPast();
  if (made != 1 || slots == 0) return result;
  format::Header copied(1, 1);
  if (read_header(target, &copied)) result.slots = format::Ring(copied).Written();
  return result;
}

void Store::Close() {
  if (!_store) return;
  std::unique_ptr<Persistence> store = std::move(_store);
  if (_readers) _readers->Close();
  guarded(_path, [&] { store->close(); });
}

// ---------------------------------------------------------------------------
// New stores

NewStore::NewStore(const std::string& path, Geometry geometry, const StoreOptions& options)
    : _path(path), _geometry(geometry) {
  check_new_geometry(path, geometry);
  guarded(path, [&] {
    _out = std::make_unique<NewFile>(path);
    Persistence::Options created;
    created.checksums = options.checksums;
    _store = std::make_unique<Persistence>(*_out, seconds_of(geometry.total_time),
                                           static_cast<int>(seconds_of(geometry.interval)),
                                           created);
  });
}

NewStore::NewStore(NewStore&& other) noexcept
    : _path(std::move(other._path)),
      _geometry(other._geometry),
      _out(std::move(other._out)),
      _store(std::move(other._store)),
      _committed(other._committed) {}

NewStore& NewStore::operator=(NewStore&& other) noexcept {
  if (this != &other) {
    abandon();
    _path = std::move(other._path);
    _geometry = other._geometry;
    _out = std::move(other._out);
    _store = std::move(other._store);
    _committed = other._committed;
  }
  return *this;
}

NewStore::~NewStore() { abandon(); }

// The store goes before the temporary file it writes through.
void NewStore::abandon() noexcept {
  if (_store) {
    try {
      _store->close();
    } catch (...) {
      // The temporary file is removed anyway.
    }
    _store.reset();
  }
  _out.reset();
}

Seconds NewStore::Write(const void* data, std::size_t size) {
  if (!_store) throw StoreError(_path, "closed", "the new store is closed");
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    throw StoreArgumentError(joined(_path, "Invalid data size."));
  }
  const std::int64_t stamp = guarded(_path, [&] {
    return _store->Write(static_cast<const char*>(data), static_cast<std::int64_t>(size));
  });
  return Seconds(std::chrono::seconds(stamp));
}

Seconds NewStore::Write(const void* data, std::size_t size, Seconds stamp) {
  if (!_store) throw StoreError(_path, "closed", "the new store is closed");
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    throw StoreArgumentError(joined(_path, "Invalid data size."));
  }
  const std::int64_t at = static_cast<std::int64_t>(stamp.time_since_epoch().count());
  return stamped_write(_path, [&] {
    return _store->Write(static_cast<const char*>(data), static_cast<std::int64_t>(size), at);
  }, at);
}

void NewStore::Commit() { commit(false); }

void NewStore::CommitNew() { commit(true); }

void NewStore::commit(bool only_new) {
  if (_committed) return;
  if (!_out) throw StoreError(_path, "closed", "the new store was given up after a failure");
  try {
    guarded(_path, [&] {
      _store->close();
      _store.reset();
      try {
        if (only_new) {
          _out->CommitNew();
        } else {
          _out->Commit();
        }
      } catch (const FileError& e) {
        if (only_new && e.error() == EEXIST)
          throw StoreSystemError(_path, EEXIST, "Can't open file for creation.");
        throw;
      }
    });
  } catch (...) {
    abandon();
    throw;
  }
  _out.reset();
  _committed = true;
}

}  // namespace korveth
