// korveth::Follower: the slots a live store gains, as a writer stores them.
//
//   korveth::Follower follow("cam.ulv", last_seen);
//   for (;;) {
//     try {
//       follow.Poll([](const korveth::FollowedSlot& s) { use(s.bytes()); return true; });
//     } catch (const std::exception&) {  // StoreSystemError, StoreError, ...
//       // unreadable for a moment (a write in progress, a file being
//       // replaced); give up once it lasts
//     }
//     std::this_thread::sleep_for(follow.interval() / 4);
//   }
//
// Each Poll looks at the store once and hands on, oldest first, every slot
// that was stored since the last slot handed on. A follower never hands on a
// slot twice nor skips one the file still holds; slots that the writer
// overwrote before a Poll could read them are reported as a gap instead.
#ifndef KORVETH_FOLLOW_H
#define KORVETH_FOLLOW_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korveth/Export.h"
#include "korveth/Store.h"

namespace korveth {

namespace detail {
class FollowState;
}

// One slot a follower hands on. `data` is valid during the call only.
struct FollowedSlot {
  std::int64_t seconds = 0;  // the slot's stamp
  const char* data = nullptr;  // the payload, null when `size` is 0
  std::size_t size = 0;
  // 1 for the first slot handed on with this stamp, 2 for the next one, ...
  // (a writer may store more than one slot in a second).
  std::int64_t ordinal = 1;

  Seconds time() const { return Seconds(std::chrono::seconds(seconds)); }
  std::string_view bytes() const { return std::string_view(data ? data : "", size); }
};

// Slots that were overwritten before the follower could read them: those
// stored after the slot stamped `after`. `lost` is how many when the
// follower could count them (the ring was lapped between two polls of one
// file); otherwise it is 0 and `resumed` is the stamp of the oldest slot the
// store still held, from which following goes on.
struct FollowGap {
  std::int64_t after = 0;
  std::int64_t lost = 0;
  std::int64_t resumed = 0;
};

// The header of the followed store broke a rule when a Poll read it: a torn
// header that a write in progress leaves for a moment, or damage when it
// lasts. offset() and text() name the broken rule as the inspection layer
// does (korveth/StoreFormat.h, HeaderViolation).
class KORVETH_EXPORT BrokenHeaderError : public DamagedStoreError {
 public:
  BrokenHeaderError(const std::string& path, std::int64_t offset, const std::string& text);
  std::int64_t offset() const noexcept { return _offset; }
  const std::string& text() const noexcept { return _text; }

 private:
  std::int64_t _offset;
  std::string _text;
};

class KORVETH_EXPORT Follower {
 public:
  // Returns false to stop: Poll returns at once, and the next Poll goes on
  // after this slot.
  using SlotSink = std::function<bool(const FollowedSlot&)>;
  using GapSink = std::function<void(const FollowGap&)>;

  // Follows the store at `path`: hands on the slots stamped after `after`
  // and, of the slots stamped `after`, those past the first `seen_at_after`
  // (0 hands on all of them). Opens nothing yet; the first Poll does.
  explicit Follower(std::string path, std::int64_t after = 0, std::int64_t seen_at_after = 0);
  Follower(Follower&&) noexcept;
  Follower& operator=(Follower&&) noexcept;
  ~Follower();

  const std::string& path() const noexcept;
  // The interval of the store as the last Poll read it; a second before.
  std::chrono::seconds interval() const noexcept;
  // The stamp of the last slot handed on (or `after`), and how many slots
  // with that stamp have been handed on.
  std::int64_t after() const noexcept;
  std::int64_t seen_at_after() const noexcept;

  // Looks at the store once and calls `take` with each slot stored since the
  // last one handed on, oldest first, and `gap` (when given) where slots were
  // overwritten unread. Returns false when `take` asked to stop, true
  // otherwise (also when there was nothing new).
  //
  // The file is the one the path names at this Poll, and stays open from one
  // Poll to the next. When another file has taken the path (a compaction, a
  // new store renamed into place), what the old file still holds is handed
  // on first, then the new file is followed from the last slot handed on; a
  // slot of the old file that the new one holds again is not handed on
  // twice.
  //
  // A writer may store slots during a Poll, lap the ring, hold the write
  // lock, or hold a whole-run claim: the follower reads without a lock and
  // takes the writer's count of writes from the header, so a slot that the
  // writer overtook during the pass is left for the next Poll (which finds
  // it, or reports it as a gap) rather than handed on torn or twice.
  //
  // Throws when the store cannot be read this time; the slots handed on
  // before the throw stay handed on, and a later Poll goes on after them.
  // Such a failure may last only a moment (a header or chunk torn by a write
  // in progress, a file missing while it is being replaced): a caller gives
  // up once it lasts. StoreSystemError
  // for a path that names no file ("the file is gone", ENOENT) or a file
  // that cannot be opened ("cannot open the store"); StoreError for a file
  // too short to hold a header ("cannot read the header");
  // BrokenHeaderError for a header that breaks a rule; and the facade's
  // exceptions for what the reading pass meets (message() is the store's
  // own text: "Damaged data chunk.", "Can't read all data"; a store whose
  // geometry the reader refuses: StoreArgumentError).
  //
  // The follower owns the file it keeps open and its reader; `take` and
  // `gap` are only called during Poll. Used by one thread at a time.
  bool Poll(const SlotSink& take, const GapSink& gap = GapSink());

 private:
  std::unique_ptr<detail::FollowState> _state;
};

}  // namespace korveth

#endif  // KORVETH_FOLLOW_H
