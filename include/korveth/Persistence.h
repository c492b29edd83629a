// A time-slot store: a rolling window of binary chunks, one per interval, in
// one file of fixed time capacity.
//
// The file holds a header, an index ring of one slot per interval, and a data
// area of chunks. `Write` stores one buffer in the slot under the writer's
// cursor and moves the cursor on; once the ring is full each write
// overwrites the oldest slot, and space that is given up is recycled through
// a free list kept in the file. A reader positions with `SetInitialTime` and
// then gets the chunks oldest first with `ReadChunk`. `ExtractFile` copies a
// time range into a new store file.
//
// Failures are thrown as `const char*` pointing to a constant message. An
// object is used by one thread at a time; several objects, in this process or
// others, may work on the same file, and each sees every complete write of
// the others. Writers take turns under an advisory lock on the file; readers
// take none and never wait. A reading pass returns slots in non-decreasing
// time order, each at most once, every payload exactly as one Write stored
// it: a slot that a writer overwrites while it is copied, or rewrote behind
// the reader before the pass reached it, is skipped (logged at severity 1),
// so a pass can miss the slots overwritten behind it. Each copy is confirmed
// by the writer's count of writes loaded before and after it, so this holds
// for a ring lapped within one second too, whose rewritten slots carry the
// stamps the pass expects (where the platform cannot tell who holds the
// write lock, as on Windows, the slot the next write stores is judged by its
// stamps). A slot stamped 0 was never written and ends a pass. A file cut
// short or re-created under a reader gives "Can't read all data" or
// "Damaged data chunk.", or a pass that ends; never zeros.
#ifndef KORVETH_PERSISTENCE_H
#define KORVETH_PERSISTENCE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "korveth/BinarySearch.h"
#include "korveth/Export.h"
#include "korveth/Platform.h"
#include "korveth/StoreFormat.h"
#include "korveth/WriterClaim.h"

namespace korveth {
class NewFile;
namespace platform {
class Env;
class File;
}

namespace inspect {
struct Judgement;
}

namespace ulv {

class WriteBatch;
class FreeIndex;

class KORVETH_EXPORT Persistence {
 public:
  // How the constructor opens the file.
  enum open_type {
    create_mode = 0,  // create the file, or empty an existing one, and write a new store
    append_mode = 1,  // go on writing an existing store; create it when missing
    read_mode = 2,    // read an existing store
  };

  // Total times and an interval, in seconds, that callers may pass.
  static const int TIME_LIMIT = 111600;  // 31 hours
  static const int TEST_LIMIT = 25200;   // 7 hours
  static const int INTERVAL_TIME = 1;

  // The file's records, defined with the format (korveth/StoreFormat.h):
  // the header at offset 0, an index slot, a chunk header, a free item.
  using reg_idx_header = format::Header;
  using reg_idx = format::Slot;
  using reg_data = format::Chunk;
  using reg_free = format::FreeItem;

  // The search of the index ring in the file by time. It reads one slot per
  // probe through the store and leaves the store's cursor on the last slot
  // probed.
  class KORVETH_EXPORT ULVBinarySearch : public BinarySearch {
   public:
    explicit ULVBinarySearch(Persistence& store) : _store(store) {}
    ULVBinarySearch(const ULVBinarySearch& other) : BinarySearch(other), _store(other._store) {}
    ~ULVBinarySearch() override;

    // Compare the signed 64-bit integers at the start of each object
    // (a slot's `_timestamp`, or a time): 1, -1 or 0.
    std::int64_t CompareFunction(const void* first, const void* second) override;
    std::int64_t CompareFunctionKey(const void* first, const void* second) override;

    // Finds the slot whose `_timestamp` equals the time at `key` (an
    // int64_t), among the slots written so far, oldest first. Returns its file
    // offset, or CBSNotFound. Either way the store's cursor and current slot
    // are left on the last slot probed. Throws the store's I/O failures.
    std::int64_t Search(const void* key);

   private:
    ULVBinarySearch& operator=(const ULVBinarySearch&) { return *this; }
    Persistence& _store;
  };

  // Opens the store in `file_name` as `mode` says. A new store covers
  // `total_time` seconds in slots of `interval` seconds; an existing store
  // keeps its own total time, and its interval must equal `interval`.
  // Throws "Can't open file for creation.", "Can't open file for append or
  // creation.", "Can't open file for read.", "Interval times not match with
  // file.", "Unkown mode.", "Invalid total time or interval." (a new store
  // whose interval or total time is not positive, or whose total time is not
  // a multiple of the interval), "Damaged store header.", "Damaged free
  // list.", or an I/O failure. A constructor that throws has closed what it
  // opened. Reopening for writing also mends what a write that stopped part
  // way (a failure, or the end of the process) left in the file, and
  // append_mode finishes a creation that stopped part way (a file shorter
  // than its ring holding only the start of the new header of this total
  // time and interval, or nothing).
  //
  // A new store's empty ring is made by extending the file, without taking
  // room where the file system allows. Creation refuses, with a message
  // giving both numbers, a store larger than format::kMaxNewStoreBytes or
  // than the free space of its file system.
  //
  // Opening for writing waits while a compaction (`CompactStore`) or a
  // claim of WriterClaim::Scope::kAllWriters holds the store, and then
  // writes into the file that the name names by then: the compacted store,
  // never the file it replaced. A reader takes no lock: one that opened the
  // replaced file goes on reading that file's slots as they were.
  Persistence(std::string file_name, open_type mode, std::int64_t total_time, int interval);
  // The same through `env` instead of the current Env, silent when `quiet`.
  Persistence(std::string file_name, open_type mode, std::int64_t total_time, int interval,
              platform::Env* env, bool quiet);
  // Writes a new, empty store into the temporary file of `target`, as
  // create_mode does, and goes on writing it through `target`'s open file,
  // which it never closes: `target.Commit()` puts the store in place once
  // this object is closed. `target` must outlive this object.
  Persistence(NewFile& target, std::int64_t total_time, int interval);
  // Opens as above, for a program that holds `claim` on the file. When the
  // claim is of WriterClaim::Scope::kAllWriters, enforced by locks, and on
  // the file this opens, the object writes under it: no other object can
  // write the store meanwhile, so its operations take no lock of their own,
  // and the claim stays in force until this object closes, even when the
  // claim itself is released first. One object at a time writes under a
  // claim: opening a second one meanwhile throws the mode's "Can't open
  // file ..." message. With any other claim the object opens as above. A
  // read_mode object ignores the claim.
  Persistence(std::string file_name, open_type mode, std::int64_t total_time, int interval,
              const WriterClaim& claim);

  // What a new store is created with (an existing store keeps what it was
  // created with), and how long an opening waits for another writer.
  struct Options {
    // Each chunk carries a CRC-32C of its payload and header, checked
    // wherever a payload is handed on (see ReadChunk). Off: the store's
    // bytes are those of the constructor above.
    bool checksums = false;
    // How long opening for writing waits while another program holds the
    // store for all of its writes (a recorder's claim of Scope::kAllWriters,
    // a compaction, a replacement): 0 refuses at once, nullopt waits until
    // it ends. Past it the constructor throws "STORE is held by another
    // writer (pid N) for all of its writes; gave up after T s", with EBUSY
    // in the failure record.
    std::optional<std::chrono::milliseconds> wait_timeout = kDefaultWaitTimeout;
    // Asked about every 10 ms while the opening waits; true ends the wait
    // at once with "Interrupted while waiting for another writer." (EINTR in
    // the failure record). For a caller that handles signals itself (an
    // interpreter); unset, only the timeout ends the wait.
    std::function<bool()> interrupted;
  };
  static constexpr std::chrono::milliseconds kDefaultWaitTimeout{5000};
  // As the constructor above, with `options` for a store that this call
  // creates (create_mode, or append_mode on a missing file).
  Persistence(std::string file_name, open_type mode, std::int64_t total_time, int interval,
              const Options& options);
  // The claim constructor above, with `options` for a store that this call
  // creates or completes (a file a creation cut short left).
  Persistence(std::string file_name, open_type mode, std::int64_t total_time, int interval,
              const WriterClaim& claim, const Options& options);
  // The NewFile constructor above, with `options` for the new store.
  Persistence(NewFile& target, std::int64_t total_time, int interval, const Options& options);
  // Prints the statistics of requested and free sizes, and closes the file if
  // `close` has not.
  ~Persistence();
  Persistence(const Persistence&) = delete;
  Persistence& operator=(const Persistence&) = delete;

  // Flushes and closes the file. A second call does nothing.
  void close();

  // The stamp of the oldest stored slot, as the file holds it now. Reloads
  // the header, which also drops a reading position. Throws I/O failures.
  std::int64_t FirstTime();

  // Stores `size` bytes from `data` in the slot under the writer's cursor,
  // stamps it with the current second (never earlier than the newest stored
  // stamp), moves the cursor on and returns the stamp. A size of 0 stores a
  // slot without data, and `data` may then be null. Throws "Invalid data
  // size." for a negative size, "Invalid data buffer." for a null `data`
  // with a positive size (nothing is written then), and I/O failures. A
  // failed write mends the store before it throws, or before the next write.
  std::int64_t Write(const char* data, std::int64_t size);
  // Stores a slot as Write does, stamped `stamp` instead of the clock's
  // second: for a copy that keeps the stamps its slots had elsewhere (a
  // restore, a salvage, an archive read back). Throws "Invalid stamp.",
  // writing nothing, for a stamp below 1 (0 marks a slot never written) or
  // before the newest stored stamp (positioning needs the ring's times
  // sorted).
  std::int64_t Write(const char* data, std::int64_t size, std::int64_t stamp);

  // When a writing object hands its writes to the storage device (File::Sync)
  // so that a power cut cannot take them. kNone leaves that to the operating
  // system (a power cut may take any write not yet written back, and reopening
  // drops the slots they touched); kEveryWrite syncs after each Write, which
  // then returns only once the slot is durable; kInterval syncs after a Write
  // when at least `seconds` have passed on the store's clock since the last
  // sync, so that a power cut takes at most the writes of that span.
  struct SyncPolicy {
    enum Kind { kNone, kEveryWrite, kInterval };
    Kind kind = kNone;
    std::int64_t seconds = 0;
  };
  // Sets the sync policy of this object (kNone when it is opened). A policy
  // other than kNone also syncs when the object closes. Throws "Invalid sync
  // policy." for kInterval with seconds below 1. A Write whose sync fails
  // throws "Can't sync the file." after the slot was stored.
  void SetSyncPolicy(SyncPolicy policy);

  // Sets the reading position at `time`: the oldest slot stamped `time`, or,
  // when none is, a neighbouring slot. The time 1 stands for the oldest
  // stored time. Returns false, with no position, when `time` lies outside
  // the stored times. Reading only moves the in-memory cursor; the file is
  // not written. Throws I/O failures.
  bool SetInitialTime(std::int64_t time);

  // Returns the slot at the reading position and moves on to the next one.
  // The slot is the one positioned or reached last, also after FirstTime
  // (which moves the in-memory cursor) or a Write that failed (which leaves
  // the current slot as the file holds it).
  // A non-null `*data` must be a buffer that ReadChunk handed out and that
  // was not released since. When it is the one this object handed out last
  // and the slot's payload fits in it, the payload is copied into it and it
  // is handed out again; otherwise it is released first. On true, `*data`,
  // `size` and `time` are the slot's payload (a buffer the caller owns, null
  // for a slot without data), its length and its stamp. The caller releases
  // a buffer only by FreeMemory (of this or any other object) or by passing
  // it back to ReadChunk, never by `delete[]`: an object knows the buffer it
  // handed out by its address alone, and the address of a buffer released
  // unseen may come back as another, smaller one.
  // False ends a pass: there is no position (then `*data` is null and `size`
  // 0), the store holds no slot, or the slot read lies past the newest one
  // (its outputs are filled as for true, and `*data` must still be
  // released). Throws "Damaged data chunk." for a chunk header whose lengths
  // are impossible (nothing is allocated then), and, in a store with
  // checksums, for a chunk whose sum does not match its header and payload
  // in two copies (the position stays on that slot: SetInitialTime past it
  // to go on); and I/O failures.
  // A pass returns every intact slot or fails: with no write counted since
  // the position was set, a slot whose chunk carries another stamp, a slot
  // that names the chunk of the slot before it, and a slot stamped before
  // the one returned last (or after the newest stored stamp, before the
  // newest slot) throw "Damaged data chunk." at that slot. A slot stamped 0
  // inside the written part of the ring (a write that never arrived) holds
  // nothing and is read past, as is the slot under the writer's cursor when
  // its chunk no longer matches it (a write under way, or one interrupted);
  // SlotsReadPast counts them.
  bool ReadChunk(char** data, std::int64_t& size, std::int64_t& time);
  // Slots the pass since the last SetInitialTime read past as above: what
  // an interrupted write left, or a writer at work at the cursor. 0 on a
  // sound store that no writer is changing.
  std::int64_t SlotsReadPast() const { return _pass._passed; }
  // Releases a buffer that ReadChunk of this or any other object handed
  // out; null is accepted. Every object forgets the buffer for reuse.
  void FreeMemory(char* data);

  // Whether the store keeps payload checksums, as its header said when an
  // operation last loaded it.
  bool HasChecksums() const;

  // Copies the slots from `from` (1: the oldest stored time) to `to` into a
  // new store in `file_name`, each with its stamp and bytes, and returns 1.
  // Returns -1, creating nothing, when the range lies outside the stored
  // times, `to` is before `from`, or `file_name` is null or names this
  // store's own file. The new store has checksums when this one has. The
  // file is only read. Throws the constructor's, ReadChunk's and I/O
  // failures; the new store then keeps the slots copied before.
  int ExtractFile(std::int64_t from, std::int64_t to, const char* file_name);
  // The same into the temporary file of `target`, which the caller commits,
  // with the range exact: only the slots stamped `from` to `to`, both ends
  // included, are copied (not the slot the search finds before `from`, nor
  // the first slot after a `to` that no slot carries). `*copied`, when
  // given, is set to the slots copied. With `add_checksums` the new store
  // has checksums even when this one has none. Returns -1, writing nothing,
  // when `target.target()` is this store's own.
  int ExtractFile(std::int64_t from, std::int64_t to, NewFile& target,
                  std::int64_t* copied = nullptr, bool add_checksums = false);

 private:
  friend class PersistenceInspector;  // test access to the private state

  enum class header_dump { creation, reload, position };

  struct unopened {};
  // The members set, no file open yet.
  Persistence(std::string file_name, unopened, std::int64_t total_time, int interval);
  // ExtractFile's copy into the store that `open_target` makes for the
  // total time, interval and options it is given.
  // `exact`: the range of the NewFile overload; `*copied` the slots copied;
  // `add_checksums`: the target has checksums whether this store has or not.
  template <typename OpenTarget>
  int extract_into(std::int64_t from, std::int64_t to, OpenTarget open_target, bool exact,
                   std::int64_t* copied, bool add_checksums);

  Persistence(std::string file_name, open_type mode, std::int64_t total_time, int interval,
              const WriterClaim* claim, platform::Env* env, bool quiet, const Options& options);
  void create_file(std::int64_t slots);
  // Finishes a creation that stopped part way (a short file holding only the
  // new header's bytes); false, changing nothing, for any other file.
  bool complete_creation(std::int64_t total_time, int interval);
  bool fill_free_info_items_map();
  void check_header(std::int64_t file_size) const;
  void load_header();
  void read_header();
  void write_header();
  void dump_header(header_dump kind);
  void fseek(std::int64_t offset);
  void fread(const char* buffer, std::int64_t length);
  // fread that also returns the CRC-32C of the bytes read, computed as they
  // are copied.
  std::uint32_t fread_summed(char* buffer, std::int64_t length);
  void fwrite(const char* data, std::int64_t length);
  void write_through(const char* data, std::int64_t length);
  void read_through(char* into, std::int64_t length, std::uint32_t* crc = nullptr);
  void fwrite2(const char* first, std::int64_t first_length, const char* second,
               std::int64_t second_length);
  void close_file();
  // Takes the shared lock of an open writer on `_file`, or writes under the
  // offered claim. True when the file name has meanwhile come to name
  // another file: `_file` is then closed, for the caller to open the name
  // again. Throws `refusal` when another object writes under that claim.
  bool hold_open_lock(const char* refusal);
  // `held`: nothing reaches the file before end_batch (recovery's mends,
  // which are written only once the mended store is found sound).
  void begin_batch(bool held = false);
  void end_batch();
  void add_to_batch(const char* data, std::int64_t length);
  bool read_from_batch(char* into, std::int64_t length);
  void flush_batch();

  std::int64_t ring_slots() const;
  void read_slot(std::int64_t offset, reg_idx& slot);
  void read_index();
  void write_index();
  std::int64_t get_first_timestamp();
  bool timestamp_in_file(std::int64_t time) const;

  std::int64_t take_stamp();
  void read_stored_chunk(std::int64_t offset, reg_data& chunk);
  void write_chunk(std::int64_t offset, const reg_data& chunk, const char* data, std::int64_t size);
  void rewrite_chunk(std::int64_t offset, const char* data, std::int64_t size);
  bool verify_chunk_size(std::int64_t size);
  void store_data_at_current_pos(const char* data, std::int64_t size);
  void store_data_at_free_pos(const char* data, std::int64_t size, reg_free item);
  void add_new_data_at_end(const char* data, std::int64_t size);
  void update_idx_to_zero_data();
  void take_free_item(const reg_free& item);

  std::int64_t free_list_bound() const;
  void check_free_link(std::int64_t at, std::int64_t number, std::int64_t bound) const;
  void read_free_item(std::int64_t at, reg_free& item);
  void write_free_item(const reg_free& item);
  void create_free_list();
  void save_free_chunk();
  bool look_for_free_chunk(reg_free& item, std::int64_t size);

  // The writer's count of writes since the store was made (wraps x slots +
  // cursor rank) and the newest stored stamp, from the header as the file
  // holds it now.
  struct write_mark {
    std::int64_t _writes = 0;
    std::int64_t _rank = 0;  // `_writes` modulo the ring: the cursor's rank
    std::int64_t _last_time = 0;
  };
  bool load_write_mark(write_mark& mark);
  bool mark_of(const reg_idx_header& header, write_mark& mark) const;
  bool writer_kept_off(const write_mark& before, const write_mark& after, std::int64_t slot_at);
  // What the counts alone tell of writer_kept_off: `unless_writing` where
  // only a write under way now could have stored the slot.
  enum class kept_off { yes, no, unless_writing };
  kept_off kept_off_by_count(const write_mark& before, const write_mark& after,
                             std::int64_t slot_at) const;
  // Write, ReadChunk and SetInitialTime within their failure scopes.
  std::int64_t write(const char* data, std::int64_t size);
  // `in_place_tried`: ReadChunk has tried the read in place with the buffer
  // given back.
  bool read_chunk(char** data, std::int64_t& size, std::int64_t& time, bool in_place_tried);
  // Lets go of the lock a write under the claim took (`_newest_locked`).
  void release_newest_lock();
  bool set_initial_time(std::int64_t time);
  struct spare_buffer;
  // ReadChunk's common case, a slot with data that no writer disturbed, read
  // by loads from the file in place under one guard. False where the file
  // cannot be read so or the slot is any other case: nothing has changed
  // then (`spare` is still the caller's), and the read goes through the
  // file. `spare`: a buffer of `spare_capacity` bytes given back, which the
  // payload goes into when it fits; taken over (reused or released) when the
  // read succeeds.
  bool read_chunk_in_place(char* spare, std::int64_t spare_capacity, char** data,
                           std::int64_t& size, std::int64_t& time, bool& more);
  // The buffer that ReadChunk got back, as one to reuse (ReadBuffer.h) or
  // released.
  void take_back(char* data, spare_buffer& spare);
  void lend(char* data, std::int64_t capacity);
  // Whether `data` is still the buffer this object lent last: no release by
  // another since, after which its address could name another buffer.
  bool still_lent(const char* data) const;
  // SetInitialTime by loads from the file in place under one guard, where
  // the file can be read so and the ring holds written slots; false, with
  // nothing changed, otherwise. `positioned`: SetInitialTime's answer.
  bool position_in_place_of(std::int64_t time, bool& positioned);
  // read_header and read_index at the start of a write, by loads from the
  // file in place under one guard; false, with nothing changed, where the
  // file cannot be read so.
  bool start_write_in_place();
  // Whether this object's trace messages go out now.
  bool tracing() const;
  void keep_mark(const write_mark& mark, bool known);

  void step_back_over_equal_times(std::int64_t oldest, std::int64_t time);
  void advance_reading();
  bool still_one_write(std::int64_t chunk_at);
  // A chunk whose sum did not match, copied once more into `buffer`.
  enum class second_copy { matches, changed, damaged };
  second_copy copy_again(std::int64_t chunk_at, char* buffer, std::int64_t length);
  bool rewritten_behind(std::int64_t time) const;
  bool end_of_pass(std::int64_t time);
  // Whether no write has completed since the position was set, by the count
  // `after` loaded after a copy.
  bool quiet_since_start(const write_mark& after, bool after_known) const;
  // Whether the slot at `slot_at` lies in the written part of the ring as
  // the position found it, the oldest slot of a wrapped ring left out.
  bool inside_written_part(std::int64_t slot_at) const;
  std::int64_t count_slots_to_copy(std::int64_t from, std::int64_t to, bool exact);
  std::int64_t SecuencialWrite(const char* data, std::int64_t time, std::int64_t size);
  // Appends a slot of `time` whose chunk of `size` bytes goes at the end of
  // the data area: written here from `data`, or already `written` there.
  std::int64_t append_copied(const char* data, std::int64_t time, std::int64_t size, bool written);
  // ExtractFile's copy of up to `copies` slots from the position on, ending
  // after `to`, into `target`, whose batch is open.
  // With `exact`, slots before `from` are passed over and none after `to` is
  // taken. Returns the slots copied.
  std::int64_t copy_range(Persistence& target, std::int64_t copies, std::int64_t from,
                          std::int64_t to, bool exact);

  std::string _file_name;
  platform::Env* _env = nullptr;
  platform::File* _file = nullptr;
  reg_idx_header _header{0, 1};
  reg_idx _idx;
  reg_data _data_header;
  std::int64_t _steps = 0;
  std::int64_t _last_reached = 0;
  bool _valid_position = false;
  std::int64_t _last_free_item = 0;
  // How many sizes the statistics below keep whatever happens: beyond it,
  // while tracing is off, they keep only what bounds their memory.
  static constexpr std::size_t kExactStatistics = 1024;
  // Sizes that Write was asked for, with their counts, for the statistics
  // the destructor prints; the run of writes of one size goes on in
  // `_run_size` and `_run_count` until another size comes. While tracing is
  // off and the map holds kExactStatistics sizes, a write of a size not in
  // it is only counted, in `_requests_untraced`: the sizes listed keep
  // exact counts, and the map stays bounded in a long run.
  std::map<std::int64_t, std::int64_t> _requested_sizes;
  std::int64_t _run_size = -1;
  std::int64_t _run_count = 0;
  std::int64_t _requests_untraced = 0;
  void note_requested_size(std::int64_t size);
  // The sizes of the free list's filled items with their counts. A size
  // whose count comes back to 0 stays while tracing is on (the traces show
  // it) or the map is small; otherwise it goes, so that the map holds at
  // most one entry per filled item beyond kExactStatistics.
  std::map<std::int64_t, std::int64_t> _free_info_items;
  std::int64_t _write_time = 0;
  // The stamp a stamped Write gives its slot, 0 for the clock's.
  std::int64_t _given_stamp = 0;

  // The chunk cache. `_known` is the chunk header last read or written by
  // the operation in progress, at `_known_at` (0: none); it is dropped when
  // an operation reloads the header and before a chunk is written.
  struct chunk_cache {
    reg_data _known;
    std::int64_t _known_at = 0;
  };
  chunk_cache _chunk_cache;

  // A free item with the offset it was read from, for the walks that read
  // the whole list before they change it.
  struct free_entry {
    std::int64_t _at;
    reg_free _item;
  };

  // The write batch: while an extraction fills this store as its target,
  // or recovery mends it, writes collect in it as runs of bytes by offset,
  // and `_batch_position` is the offset the next file operation uses.
  // Created by begin_batch, flushed when full (unless `_batch_held`),
  // flushed and dropped by end_batch; null otherwise.
  std::unique_ptr<WriteBatch> _batch;
  std::int64_t _batch_position = 0;
  bool _batch_held = false;

  // The reading pass: slots returned since the position was set, and whether
  // the store held no written slot then. Reset by every new position.
  // `_idx_at` is the slot `_idx` was loaded from, which an operation that
  // reloads the header (FirstTime) does not move; `_mark` is the writer's
  // count loaded before `_idx` was, when `_mark_known`.
  struct reading_pass {
    std::int64_t _slots = 0;
    bool _empty = false;
    std::int64_t _last_time = 0;  // stamp of the slot returned last
    std::int64_t _idx_at = 0;
    write_mark _mark;
    bool _mark_known = false;
    // The writer's count when the position was set: while a count after a
    // copy still equals it, no write has completed since, and what the pass
    // meets outside the slot under the cursor holds still.
    write_mark _start;
    bool _start_known = false;
    // The chunk of the slot returned last (0 for none), and the slots read
    // past (SlotsReadPast).
    std::int64_t _last_chunk = 0;
    std::int64_t _passed = 0;
    // The slot returned or read past last, 0 for none: the stamps and
    // chunks of two slots are compared only where one follows the other in
    // the ring (FirstTime moves the position elsewhere).
    std::int64_t _last_at = 0;
    // The header as two agreeing loads last found it, for the counts.
    reg_idx_header _stable{0, 1};
    bool _stable_known = false;
    // The writer's count in `_stable` (mark_of's answer and mark) for the
    // ring `_header` had from `_stable_ring_end`, worked out once per
    // `_stable`; `_stable_marked` false when not yet.
    bool _stable_marked = false;
    bool _stable_mark_ok = false;
    write_mark _stable_mark;
    std::int64_t _stable_ring_begin = 0;
    std::int64_t _stable_ring_end = 0;
  };
  reading_pass _pass;

  // While true, this object emits no messages (a dry run of a reading pass,
  // a recovery).
  bool _quiet = false;

  // Recovery from a write that stopped part way (a failure or the end of the
  // process between its file operations): reopening in append_mode, and the
  // next Write after a failed one, bring the store back to a sound state.
  // `left_known`: the header and the cursor's slot are those this object's
  // last Write left (see `_left_known`), not loaded again.
  std::int64_t write_slot(const char* data, std::int64_t size, bool left_known);
  void recover_on_open();
  bool recover_lost_writes(std::int64_t file_size);
  // In a store with checksums, drops the newest and the oldest slots whose
  // payload does not match its sum; true when one was dropped.
  bool drop_torn_payloads();
  // Syncs recovery's mends, when there are any, before the header.
  void sync_mends(bool mends);
  void mend_creation(std::int64_t file_size);
  bool only_zeros();
  // Whether the file's bytes from `from` to `to` are all zeros, read in
  // pieces; false when a read fails.
  bool zeros_between(std::int64_t from, std::int64_t to);
  void sync_after_write();
  // Whether the sync policy syncs the write in progress.
  bool sync_due();
  void recover_interrupted_write();
  void recover_after_failure();
  bool read_chunk_within(std::int64_t offset, std::int64_t file_size, reg_data& chunk);
  void repair_free_list(std::int64_t file_size, std::int64_t in_flight_chunk);
  bool ring_in_order_after(std::int64_t at);
  // Judges the store with recovery's mends laid over it: true when it holds
  // every rule; otherwise throws the refusal of the first rule recovery does
  // not excuse (a structural one first), or returns false.
  bool confirm_mended(const reg_idx_header& loaded);
  inspect::Judgement judge_mended();
  void confirm_structure();
  void confirm_rules(const reg_idx_header& loaded, const inspect::Judgement& verdict);
  void count_free_items();
  // The file was opened for writing; a write failed and the store has not
  // been recovered since.
  bool _writable = false;
  bool _needs_recovery = false;
  // The file belongs to a NewFile: closing only lets go of it.
  bool _borrowed = false;

  SyncPolicy _sync;
  std::int64_t _last_sync = 0;  // the store clock's second of the last sync
  bool _unsynced = false;       // a write since the last sync
  bool _stored_chunk = false;   // the write in progress stored a chunk
  // The free-list index (FreeIndex.h): the list as this object last read or
  // wrote it, so that a write finds the item a walk would find without
  // walking. It is trusted only while `_index_valid` and while the header
  // the file holds at the start of an operation is `_index_header`, the
  // header this object last left in the file; then the items that an answer
  // rests on are checked against the file (FreeList.cpp says which and why).
  // `_index_checked`: the check ran in the operation in progress.
  // `_index_taken`: the position of the item the last search found.
  // `_index_off`: always walk the list (the reference the tests compare to).
  bool use_free_index();
  bool free_index_in_step();
  void rebuild_free_index();
  bool index_item_matches(std::int64_t position);
  // Whether the file holds what an answer of the index rests on: the item
  // `found` and the empty item `empty` with the item before it (kNone:
  // neither) as indexed, `empty` linked, and, once per operation, every
  // filled item larger than every filled item before it (FreeList.cpp says
  // why these).
  bool index_answer_holds(std::int64_t found, std::int64_t empty);
  void free_index_wrote(const reg_free& item);
  void end_free_index_operation(bool done);
  // The claim this object writes under (see the constructor), holding every
  // other writer out while it is set; `_opening_claim` is the claim offered
  // to the constructor, while it runs.
  std::shared_ptr<WriterClaim::hold> _claim_hold;
  // A write under the claim that stores a slot stamped as the newest holds
  // the writers' lock (kWriteLockAt) until it ends: only the lock tells a
  // reader beside it that the slot is being stored.
  bool _newest_locked = false;
  const WriterClaim* _opening_claim = nullptr;
  // Opening for writing: the wait for another writer's claim, and the
  // creation of a new store at the name through a NewFile.
  std::optional<std::chrono::milliseconds> _wait_timeout = kDefaultWaitTimeout;
  std::function<bool()> _interrupted;
  bool wait_for_writers();
  bool create_at_name(std::int64_t total_time, bool replace);
  // The file this object writes, as the name named it when it was opened:
  // a write first checks that the name still names it, at most once per
  // kNameCheckEvery (a look at the name costs about a sixth of a small
  // write), so a write that follows a change by more than that fails.
  platform::FileId _named;
  bool _check_name = false;
  std::chrono::steady_clock::time_point _name_checked;
  static constexpr std::chrono::milliseconds kNameCheckEvery{20};
  void remember_name();
  void check_name();
  std::unique_ptr<FreeIndex> _free_index;
  reg_idx_header _index_header{0, 1};
  bool _index_valid = false;
  bool _index_checked = false;
  // `_index_records_match`: the filled items larger than every filled item
  // before them were found as indexed in the operation in progress (or the
  // list was read whole in it, or a claim keeps every other writer out).
  bool _index_records_match = false;
  std::int64_t _index_taken = -1;
  bool _index_off = false;
  // The header and the slot under its cursor as this object's last Write
  // left them in the file, kept by a Write that no other writer could
  // interleave with (under the writers' lock or a claim of all writers)
  // (`_left_known`). The next such Write compares them with the file's bytes
  // and, where they match, takes them instead of loading and judging the
  // header again. Any failure drops them.
  bool _left_known = false;
  reg_idx_header _left_header{0, 1};
  reg_idx _left_cursor;
  // The buffer ReadChunk handed out last, while the caller holds it: its
  // address, its capacity and the count of releases made by others when it
  // was handed out (ReadBuffer.h). Null once taken back or released.
  char* _lent = nullptr;
  std::int64_t _lent_capacity = 0;
  std::uint64_t _lent_releases = 0;
  // What a Write that started from what it left loaded in the same guarded
  // section, for this write only: the slot after the cursor (`_next_at`, 0:
  // none) and the ring's first slot (`_first_at`, 0: none), which the first
  // time comes from, and the chunk header the cursor's slot names
  // (`_cursor_chunk_at`, 0: none). Nobody else can store them meanwhile; this
  // write drops the chunk header when it rewrites that chunk.
  struct write_ahead {
    std::int64_t _next_at = 0;
    reg_idx _next;
    std::int64_t _first_at = 0;
    reg_idx _first;
    std::int64_t _cursor_chunk_at = 0;
    reg_data _cursor_chunk;
    // The write started so: nobody else can store anything until it ends.
    bool _alone = false;
    void drop() {
      _next_at = _first_at = _cursor_chunk_at = 0;
      _alone = false;
    }
  };
  write_ahead _ahead;
  // Starts a Write from `_left_header` and `_left_cursor` when the file holds
  // them byte for byte (or, under a claim, when the file cannot be loaded in
  // place), filling `_ahead`; false, with nothing changed, otherwise.
  bool start_from_left();
};

}  // namespace ulv
}  // namespace korveth

#endif  // KORVETH_PERSISTENCE_H
