// korveth::Store: the store for new C++ code.
//
// A thin layer over ulv::Persistence that owns the object, reads the
// geometry of an existing store from its file, throws exceptions derived from
// the standard ones with the file's path and the system's reason, takes
// std::chrono times or epoch seconds, iterates slots with a range-for and
// answers plainly where Persistence answers -1 or takes 1 for "the oldest".
//
//   auto store = korveth::Store::Open("cam.ulv", korveth::Store::Mode::kAppend,
//                                     {std::chrono::hours(31), std::chrono::seconds(1)});
//   store.Write(frame.data(), frame.size());
//   for (const korveth::Slot& slot : store.Slots(from, to)) use(slot.time(), slot.bytes());
//
// A Store opened for writing is its file's only writer while it is open (a
// whole-run claim; StoreOptions::shared_writer opens it to share the file
// with other writers, a lock per write). What a concurrent reader or writer
// sees is what Persistence.h says: each
// pass of Slots() reads through an object of its own, so passes do not
// disturb each other nor the store's writes. A Store is used by one thread at
// a time; it may be moved, not copied. A SlotRange may be used on another
// thread than its store's: ranges of one store share nothing but the idle
// reader that a finished pass leaves for the next (mapping a file afresh
// costs more than a pass), which they take and give back under a lock. Each
// pass reads the file that the path names as the pass begins: once a
// compaction or a rename has put another file there, the idle reader of the
// file it replaced is dropped.
#ifndef KORVETH_STORE_H
#define KORVETH_STORE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "korveth/Export.h"

namespace korveth {
class NewFile;
class WriterClaim;
namespace ulv {
class Persistence;
}
namespace detail {
class ReaderPool;
class DamageScan;
}

// Times of the store: whole seconds since the Unix epoch, UTC.
using Clock = std::chrono::system_clock;
using Seconds = std::chrono::time_point<Clock, std::chrono::seconds>;

namespace detail {
// A std::filesystem::path given where the facade takes a file name; a
// string or a string literal goes to the std::string form.
template <class P>
using if_path = std::enable_if_t<std::is_same_v<P, std::filesystem::path>, int>;
// The first whole second at or after `t`, and the last one at or before it:
// a range of finer times keeps what lies within it.
template <class Duration>
Seconds ceil_seconds(std::chrono::time_point<Clock, Duration> t) {
  return std::chrono::ceil<std::chrono::seconds>(t);
}
template <class Duration>
Seconds floor_seconds(std::chrono::time_point<Clock, Duration> t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}
}  // namespace detail

// A failure of the store that is not the system's: what() is "PATH: why".
// message() is the library's own text ("Damaged data chunk."), path() the
// file.
class KORVETH_EXPORT StoreError : public std::runtime_error {
 public:
  StoreError(const std::string& path, const std::string& message, const std::string& why);
  const std::string& path() const noexcept { return _path; }
  const std::string& message() const noexcept { return _message; }

 private:
  std::string _path;
  std::string _message;
};

// The file holds no sound store: not a store file, cut short, or damaged.
// `ulvstore check` tells what is wrong, `ulvstore salvage` saves what can be.
class KORVETH_EXPORT DamagedStoreError : public StoreError {
 public:
  using StoreError::StoreError;
};

// The system refused: code() is the errno (std::generic_category), what()
// "PATH: the system's text". message() is the library's own text.
class KORVETH_EXPORT StoreSystemError : public std::system_error {
 public:
  StoreSystemError(const std::string& path, int error, const std::string& message);
  const std::string& path() const noexcept { return _path; }
  const std::string& message() const noexcept { return _message; }

 private:
  std::string _path;
  std::string _message;
};

// Another writer has the store: a whole-run claim (a Store opened for
// writing, `ulvstore record`, a compaction) or, for a Store that would
// claim it, any object open for writing. what() is "PATH: the store is busy
// (why)", with why such as "s.ulv is open for writing elsewhere"; message()
// is "busy".
class KORVETH_EXPORT StoreBusyError : public StoreError {
 public:
  using StoreError::StoreError;
};

// A value the store refuses: a geometry, a range, a geometry that differs
// from the store's, the store's own file as a target. what() says which.
class KORVETH_EXPORT StoreArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// What a store covers: `total_time` in slots of `interval`. Zero in an
// argument means "the store's own" for an existing store.
struct Geometry {
  std::chrono::seconds total_time{0};
  std::chrono::seconds interval{0};
};

// When a writing store hands its writes to the storage device, so that a
// power cut cannot take them. kNone leaves that to the operating system (a
// power cut may take any write not yet written back, and the next writer
// drops the slots it touched); kEveryWrite syncs after each Write, which
// then returns only once the slot is durable; kInterval syncs after a Write
// once `every` has passed on the store's clock since the last sync, so that
// a power cut takes at most the writes of that span. A policy other than
// kNone also syncs when the store closes.
struct SyncPolicy {
  enum class Kind { kNone, kEveryWrite, kInterval };
  Kind kind = Kind::kNone;
  std::chrono::seconds every{0};  // for kInterval: at least a second
};

// How a store is opened, and what a new store is created with.
struct StoreOptions {
  // A new store keeps a CRC-32C in every chunk, checked wherever a payload
  // is read (a chunk that does not match is a DamagedStoreError), unless
  // this is set to false. An existing store keeps what it was created with.
  bool checksums = true;
  // When the writes reach the device (a store opened kRead ignores it). A
  // Write whose sync fails throws StoreSystemError after the slot was stored.
  SyncPolicy sync;
  // A store opened for writing (kAppend, kCreate, kReplace) is the only
  // writer of its file while it is open: it holds a whole-run claim of all
  // writers (WriterClaim::Scope::kAllWriters), so that its writes take no
  // lock each. While another object or program has the file open for
  // writing or claimed, opening it waits as `wait_timeout` says, then is
  // refused with StoreBusyError; meanwhile every other writer (a Persistence, a shared Store, a tool
  // command) waits as it opens until this store closes, and compaction is
  // refused as busy. With `shared_writer` the store is opened as Persistence
  // opens it: each write takes the writers' lock for its own span, and
  // other writers write in turn with it.
  bool shared_writer = false;
  // A claim that the caller holds on the file (korveth/WriterClaim.h), for a
  // store opened kAppend on an existing file; the other modes ignore it.
  // Given, the store does not claim the file itself.
  // When the claim is of Scope::kAllWriters, held, and on the file this
  // opens, the store writes under it: no other writer gets in while the
  // store is open, even when the claim is released first, and its writes
  // take no lock of their own; a second store opened under the same claim
  // meanwhile is refused (StoreSystemError or StoreError, the file's "Can't
  // open file ..." message). Otherwise the store opens as without it. The
  // claim is only read while Open runs; the caller keeps it.
  const WriterClaim* claim = nullptr;
  // How long Open (kAppend, kCreate, kReplace) waits for another writer
  // (a recorder's claim, a compaction, a claimed Store): 0 refuses at once,
  // nullopt waits until it ends. Past it Open throws StoreBusyError "PATH:
  // the store is busy (PATH is claimed by another writer (pid N); gave up
  // after T s)"; a `shared_writer` store, which waits only for a whole-run
  // claim, StoreError "PATH: held by another writer (pid N) for all of its
  // writes; gave up after T s" (message() "Another writer holds the
  // store."). Replacing a file (kReplace, NewStore::Commit) never waits:
  // while a program writes or claims it, StoreError "PATH: busy: claimed by
  // another writer (pid N)" at once.
  std::optional<std::chrono::milliseconds> wait_timeout = std::chrono::milliseconds(5000);
  // Asked about every 10 ms while Open waits; true ends the wait with
  // StoreSystemError EINTR. For a caller that handles signals itself.
  std::function<bool()> interrupted;
};

// One slot of a pass. `data` stays valid until the pass moves on.
struct Slot {
  std::int64_t seconds = 0;  // the slot's stamp
  const char* data = nullptr;
  std::size_t size = 0;

  Seconds time() const { return Seconds(std::chrono::seconds(seconds)); }
  std::string_view bytes() const { return std::string_view(data ? data : "", size); }
};

// A payload that SlotRange::Next handed out: it owns the buffer the store
// read the payload into, and stays valid for as long as it lives, whatever
// the range or the store do meanwhile. Move-only.
class KORVETH_EXPORT Payload {
 public:
  Payload() = default;
  Payload(Payload&& other) noexcept;
  Payload& operator=(Payload&& other) noexcept;
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
  ~Payload();

  // Null for a slot without data.
  const char* data() const noexcept { return _data; }
  std::size_t size() const noexcept { return _size; }
  std::string_view bytes() const { return std::string_view(_data ? _data : "", _size); }

 private:
  friend class SlotRange;
  char* _data = nullptr;
  std::size_t _size = 0;
};

// One slot from SlotRange::Next, its payload owned.
struct OwnedSlot {
  std::int64_t seconds = 0;  // the slot's stamp
  Payload payload;

  Seconds time() const { return Seconds(std::chrono::seconds(seconds)); }
};

// A slot that a pass reading past damage (ReadOptions::skip_damaged) left
// out: its stamp and place, and the rule it breaks.
struct SkippedSlot {
  std::int64_t seconds = 0;  // the slot's stamp
  std::int64_t rank = 0;     // its place in the ring, 0 for the first slot
  std::int64_t offset = 0;   // file offset of its slot record
  std::string rule;          // as inspect::RuleName names it: "chunk-stamp"
  std::string why;           // what is wrong, in a sentence

  Seconds time() const { return Seconds(std::chrono::seconds(seconds)); }
};

// How a pass reads.
struct ReadOptions {
  // Read past damage instead of failing at it: the pass returns every slot
  // of the range that the library's scan of a damaged store (korveth/
  // Salvage.h, what `ulvstore cat --skip-damaged` and salvage read) finds
  // intact, in age order, and names each slot of the range it leaves out
  // (SlotRange::Skipped, and `on_skipped` as the pass comes to it). The
  // scan reads the file as it finds it, without the confirmations a pass
  // beside a writer makes: meant for a store no writer is at. It holds an
  // entry per stamped slot of the ring. A file in which no ring can be
  // found at all still throws DamagedStoreError.
  bool skip_damaged = false;
  // Called, on the thread that moves the pass, for each slot left out,
  // before the pass returns the next slot or ends. May be empty. What it
  // throws ends the pass and leaves it.
  std::function<void(const SkippedSlot&)> on_skipped;
};

// The slots of a time range, oldest first, for a range-for or for Next().
// Store::Slots positions the pass (and throws what opening and positioning
// a reader throw); the slots are read as the pass goes, and a failure to
// read one is thrown as the exceptions above.
class KORVETH_EXPORT SlotRange {
 public:
  // A single-pass input iterator (a C++20 std::input_iterator, so that
  // range adaptors such as std::views::filter compose with it). A
  // default-made iterator is the end.
  class KORVETH_EXPORT iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::input_iterator_tag;
    using value_type = Slot;
    using difference_type = std::ptrdiff_t;
    using pointer = const Slot*;
    using reference = const Slot&;

    iterator() = default;
    const Slot& operator*() const { return _range->_slot; }
    const Slot* operator->() const { return &_range->_slot; }
    iterator& operator++() {
      _range->Advance();
      return *this;
    }
    // As for any input iterator, the slot shown before the step is gone.
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return done() == other.done(); }
    bool operator!=(const iterator& other) const { return !(*this == other); }

   private:
    friend class SlotRange;
    explicit iterator(SlotRange* range) : _range(range) {}
    bool done() const { return !_range || _range->_done; }
    SlotRange* _range = nullptr;
  };

  SlotRange(SlotRange&&) noexcept;
  SlotRange& operator=(SlotRange&&) noexcept;
  ~SlotRange();

  // One pass: begin() reads the first slot; a second begin() goes on from
  // where the pass is. The slot an iterator shows is valid until it moves.
  iterator begin();
  iterator end() { return iterator(nullptr); }

  // Reads the next slot of the pass into `slot`, handing its payload over;
  // false, with `slot` untouched, once the pass is over. Goes on from where
  // the pass is, after the slot a range-for shows.
  bool Next(OwnedSlot* slot);
  // Whether the pass is over: the last Next() or iterator step found no slot.
  bool Done() const noexcept { return _done; }
  // Slots the pass read past so far because they hold nothing to return:
  // a slot never written inside the written part of the ring, or the slot
  // under the writer's cursor caught in a write (Persistence::SlotsReadPast).
  // 0 on a sound store; otherwise the store may be what an interrupted write
  // left, which CheckStore tells.
  // With ReadOptions::skip_damaged always 0: the scan passes over a slot
  // never written without counting it.
  std::int64_t ReadPast() const noexcept { return _read_past; }
  // The slots of the range left out so far, in the order the pass came to
  // them; empty unless ReadOptions::skip_damaged.
  const std::vector<SkippedSlot>& Skipped() const noexcept { return _skipped; }

 private:
  friend class Store;
  SlotRange(std::string path, std::int64_t from, std::int64_t to,
            std::shared_ptr<detail::ReaderPool> pool, ReadOptions options = ReadOptions());
  void Start();
  void start_scan();
  bool read_scanned(char** buffer, std::int64_t* size, std::int64_t* time);
  void Advance();
  bool read_next(char** buffer, std::int64_t* size, std::int64_t* time);
  void finish();

  std::string _path;
  std::int64_t _from;
  std::int64_t _to;
  std::shared_ptr<detail::ReaderPool> _pool;
  std::unique_ptr<ulv::Persistence> _reader;
  // The file `_reader` reads (platform::FileId), which a later pass reuses
  // it for only while the path still names that file.
  std::uint64_t _reader_device = 0;
  std::uint64_t _reader_inode = 0;
  std::int64_t _left = 0;  // slots the pass may still read: the ring's size
  char* _buffer = nullptr;
  Slot _slot;
  bool _begun = false;
  bool _done = false;
  std::int64_t _read_past = 0;
  ReadOptions _options;
  std::unique_ptr<detail::DamageScan> _scan;  // with skip_damaged, once started
  std::vector<SkippedSlot> _skipped;
};

// What an extraction made.
struct ExtractResult {
  // Slots copied into the target; 0 when the store held none in the range,
  // and then no target was made.
  std::int64_t slots = 0;
  // Slots the copy read past because they hold nothing to copy, as
  // SlotRange::ReadPast counts them.
  std::int64_t read_past = 0;
};

class KORVETH_EXPORT Store {
 public:
  enum class Mode {
    kRead,     // an existing store, read only
    kAppend,   // an existing store, or a new one with the geometry given
    kCreate,   // a new store; an existing file is refused (EEXIST)
    kReplace,  // a new store in place of an existing file
  };
  // kCreate and kReplace write the new store into a temporary file and put
  // it in place whole (as NewStore does): no reader sees it half made, and a
  // failed creation leaves nothing. kCreate puts it only where nothing is
  // by then, so a file or link that another process puts at `path`
  // meanwhile stays as it is (EEXIST); kAppend on a missing path creates
  // the same way, and opens the store another opener made first. kReplace
  // takes the place of what the path names (a link itself, never the file
  // it names), under that file's writer claim (NewFile::Commit): while a
  // program writes it, StoreError "Another writer holds the store." naming
  // the holder's pid; a file with several hard links is refused too.
  // A reader that opened the replaced file goes on reading that file.

  // Opens `path`. For an existing store the geometry comes from its file;
  // a geometry given must then match it (StoreArgumentError naming both
  // otherwise). A new store needs both figures (StoreArgumentError). Throws
  // StoreSystemError for a file the system refuses (missing for kRead: ENOENT
  // as std::errc::no_such_file_or_directory; a directory: EISDIR),
  // StoreError for one that is not a regular file, DamagedStoreError for a
  // file that holds no sound store, StoreBusyError for a writer refused
  // because another writer has the store (see StoreOptions::shared_writer).
  // A shared writer (or a reader) waits as Persistence's constructor does
  // while a compaction or a whole-run claim holds the store.
  //
  // kAppend on an existing store judges only the fields its geometry rests
  // on first, and leaves the rest to the opening for writing, which mends
  // what an interrupted write left (a write that a crash or power cut cut
  // short) and refuses other damage as DamagedStoreError.
  static Store Open(const std::string& path, Mode mode, Geometry geometry = Geometry());
  // The same with `options` (see StoreOptions). Throws StoreArgumentError,
  // opening nothing, for a kInterval sync policy of less than a second.
  static Store Open(const std::string& path, Mode mode, Geometry geometry,
                    const StoreOptions& options);
  template <class P, detail::if_path<P> = 0>
  static Store Open(const P& path, Mode mode, Geometry geometry = Geometry(),
                    const StoreOptions& options = StoreOptions()) {
    return Open(path.string(), mode, geometry, options);
  }

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  // Closes the store; errors are not reported (call Close to see them).
  ~Store();

  const std::string& path() const noexcept { return _path; }
  Mode mode() const noexcept { return _mode; }
  Geometry geometry() const noexcept { return _geometry; }
  // Whether the store keeps payload checksums.
  bool checksums() const;

  // Stores one slot (see Persistence::Write) and returns its stamp. Throws
  // StoreError on a store opened kRead (nothing is written), and the
  // system's refusal ("No space left on device") as StoreSystemError.
  Seconds Write(const void* data, std::size_t size);
  Seconds Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
  // Any contiguous container of bytes (std::vector<std::uint8_t>,
  // std::array, std::span<const std::byte>); a C array of char, a string
  // literal, goes to the string_view form, without its terminating NUL.
  template <class Bytes,
            class = std::enable_if_t<!std::is_array_v<Bytes> &&
                                     sizeof(*std::data(std::declval<const Bytes&>())) == 1>>
  Seconds Write(const Bytes& bytes) {
    return Write(static_cast<const void*>(std::data(bytes)), std::size(bytes));
  }

  // Stores one slot as Write does, stamped `stamp` (rounded down to its
  // second) instead of the clock's: for a copy that keeps the stamps its
  // slots had elsewhere. Throws StoreArgumentError, writing nothing, for a
  // stamp before the newest stored one or at or before the epoch.
  Seconds Write(const void* data, std::size_t size, Seconds stamp);
  Seconds Write(std::string_view bytes, Seconds stamp) {
    return Write(bytes.data(), bytes.size(), stamp);
  }
  template <class Duration>
  Seconds Write(const void* data, std::size_t size, std::chrono::time_point<Clock, Duration> stamp) {
    return Write(data, size, detail::floor_seconds(stamp));
  }
  template <class Duration>
  Seconds Write(std::string_view bytes, std::chrono::time_point<Clock, Duration> stamp) {
    return Write(bytes.data(), bytes.size(), detail::floor_seconds(stamp));
  }

  // The stamps of the oldest and newest stored slots as the file holds them
  // now; nullopt for a store that holds none.
  std::optional<Seconds> FirstTime() const;
  std::optional<Seconds> LastTime() const;
  // Slots written so far.
  std::int64_t Size() const;

  // The stored slots from `from` to `to`, both included; a range reaching
  // past either end keeps what the store holds. Empty when `to` is before
  // `from`. Each range reads through a reader of its own, positioned here:
  // throws DamagedStoreError for a store that holds no sound header, and
  // what opening a reader throws.
  SlotRange Slots() const;
  SlotRange Slots(Seconds from, Seconds to) const;
  SlotRange Slots(std::int64_t from, std::int64_t to) const;
  // The same, read as `options` says (ReadOptions::skip_damaged: past
  // damage). With skip_damaged, throws StoreSystemError for a file that
  // cannot be opened or read, DamagedStoreError for one in which no ring can
  // be found.
  SlotRange Slots(std::int64_t from, std::int64_t to, const ReadOptions& options) const;
  SlotRange Slots(Seconds from, Seconds to, const ReadOptions& options) const;
  // Times of any duration: the slots stamped within [from, to], so `from`
  // rounds up and `to` down to whole seconds.
  template <class D1, class D2>
  SlotRange Slots(std::chrono::time_point<Clock, D1> from,
                  std::chrono::time_point<Clock, D2> to) const {
    return Slots(detail::ceil_seconds(from), detail::floor_seconds(to));
  }

  // Copies exactly the stored slots stamped from `from` to `to`, both
  // included, into a new store at `target`; a range that holds no slot (an
  // empty store, a range outside it or in a gap of the recording) copies
  // nothing and makes no target. Refuses an existing target
  // (StoreSystemError, EEXIST) unless `overwrite`, the store's own file, and
  // `to` before `from` (StoreArgumentError). Damage the copy meets throws
  // DamagedStoreError, and no target is made. The target keeps payload
  // checksums unless `checksums` is false and this store has none.
  ExtractResult Extract(Seconds from, Seconds to, const std::string& target,
                        bool overwrite = false, bool checksums = true) const;
  ExtractResult Extract(std::int64_t from, std::int64_t to, const std::string& target,
                        bool overwrite = false, bool checksums = true) const;
  template <class D1, class D2>
  ExtractResult Extract(std::chrono::time_point<Clock, D1> from,
                        std::chrono::time_point<Clock, D2> to, const std::string& target,
                        bool overwrite = false, bool checksums = true) const {
    return Extract(detail::ceil_seconds(from), detail::floor_seconds(to), target, overwrite,
                   checksums);
  }
  template <class D1, class D2>
  ExtractResult Extract(std::chrono::time_point<Clock, D1> from,
                        std::chrono::time_point<Clock, D2> to,
                        const std::filesystem::path& target, bool overwrite = false,
                        bool checksums = true) const {
    return Extract(detail::ceil_seconds(from), detail::floor_seconds(to), target.string(),
                   overwrite, checksums);
  }

  // Closes the file and drops the idle reader. A second call does nothing;
  // later calls of the other operations throw StoreError. Ranges made
  // before go on through readers of their own, which are not kept after.
  void Close();

 private:
  Store(std::string path, Mode mode, Geometry geometry, std::unique_ptr<ulv::Persistence> store);
  ulv::Persistence& open_store() const;

  std::string _path;
  Mode _mode;
  Geometry _geometry;
  std::unique_ptr<ulv::Persistence> _store;
  std::shared_ptr<detail::ReaderPool> _readers;
};

// A new store that appears at its path only once it is whole, for a program
// that fills a store before anyone may see it (a restore, a copy) or makes
// an empty one that must never be seen half made. It is written into a
// temporary file beside `path` (korveth/NewFile.h: created by this process
// alone, never through a link, private to its owner), and Commit syncs it,
// gives it the permissions of the file it replaces and renames it onto
// `path` in one step. Until then `path` is untouched, and no reader or
// writer sees the new store; on every other path the temporary file is
// removed. A file at `path` is replaced; a link there is replaced itself,
// not written through. Used by one thread at a time; it may be moved, not
// copied.
class KORVETH_EXPORT NewStore {
 public:
  // Writes the new, empty store into the temporary file, with
  // `options.checksums` (the other options do not apply: the file is synced
  // as it is put in place). Throws StoreArgumentError for a geometry a new
  // store cannot have, StoreSystemError (or StoreError, without a reason of
  // the system's) naming `path` when no temporary file can be made beside
  // it, and what writing the empty ring throws (a full disk:
  // StoreSystemError).
  NewStore(const std::string& path, Geometry geometry,
           const StoreOptions& options = StoreOptions());
  NewStore(const std::filesystem::path& path, Geometry geometry,
           const StoreOptions& options = StoreOptions())
      : NewStore(path.string(), geometry, options) {}
  NewStore(const char* path, Geometry geometry, const StoreOptions& options = StoreOptions())
      : NewStore(std::string(path), geometry, options) {}
  NewStore(NewStore&& other) noexcept;
  NewStore& operator=(NewStore&& other) noexcept;
  // Removes the temporary file unless Commit put it in place; reports nothing.
  ~NewStore();

  // Where the store appears.
  const std::string& path() const noexcept { return _path; }
  Geometry geometry() const noexcept { return _geometry; }

  // Stores one slot as Store::Write does, stamped by the store's clock, or
  // with `stamp` as Store's stamped Write does (a copy that keeps its slots'
  // stamps), and returns the stamp. Throws as Store::Write, and StoreError
  // once Commit was called.
  Seconds Write(const void* data, std::size_t size);
  Seconds Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
  Seconds Write(const void* data, std::size_t size, Seconds stamp);
  Seconds Write(std::string_view bytes, Seconds stamp) {
    return Write(bytes.data(), bytes.size(), stamp);
  }

  // Closes the new store and puts it in place at `path`. A second call does
  // nothing. Throws StoreSystemError or StoreError naming `path` when the
  // store cannot be closed, synced or renamed; the temporary file is
  // removed then, `path` is as it was, and a later Commit throws StoreError.
  // What is at `path` is replaced as Store::Mode::kReplace says: a link
  // itself, a regular file only under its writer claim (StoreError
  // "Another writer holds the store." while a program writes it).
  void Commit();
  // Commit only where nothing is at `path` by then, in one step that never
  // replaces: StoreSystemError EEXIST otherwise, `path` as it was.
  void CommitNew();

 private:
  void commit(bool only_new);
  void abandon() noexcept;

  std::string _path;
  Geometry _geometry;
  std::unique_ptr<NewFile> _out;  // outlives _store, which writes through it
  std::unique_ptr<ulv::Persistence> _store;
  bool _committed = false;
};

// Turns a failure thrown by ulv::Persistence as `message`, with the calling
// thread's failure record (korveth/Failure.h), into the exception above that
// fits it, and throws it. For code that calls Persistence itself.
[[noreturn]] KORVETH_EXPORT void ThrowStoreFailure(const char* message);

}  // namespace korveth

#endif  // KORVETH_STORE_H
