/*
 * Records what a program does to its files and then works out which states a crash could leave on
 * disk. Files opened through CrashEnv are wrapped, so that each successful create, write, sync,
 * rename and remove joins one ordered event list, beside a snapshot of the starting files taken by
 * Start. The image builders run afterwards: they replay prefixes of that list on an in-memory file
 * system and leave out, cut or mix the writes that no sync of the same file has covered. Files are
 * tracked by node number, so a write still reaches its file after a rename. Start must come before
 * the recorded work, since it clears the list.
 */
#include "support/crash_env.h"

#include "support/forwarding_file.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

namespace korveth {
namespace test {

// Follows the file position itself, because a write event needs its absolute offset and the write
// calls carry none.
class CrashFile : public ForwardingFile {
 public:
  CrashFile(CrashEnv* env, platform::File* base, std::uint64_t node)
      : ForwardingFile(std::unique_ptr<platform::File>(base)), _env(env), _node(node) {}

  int Seek(std::int64_t offset) override {
    const int rc = _base->Seek(offset);
    // A failed seek leaves the position as it was, so the next write is recorded where the last
    // good call left off.
    if (rc == 0) _position = offset;
    return rc;
  }
  std::size_t Read(void* buffer, std::size_t length) override {
    const std::size_t n = _base->Read(buffer, length);
    _position += static_cast<std::int64_t>(n);
    return n;
  }
  std::size_t Write(const void* data, std::size_t length) override {
    const platform::Piece piece{data, length};
    return Record(&piece, 1, _base->Write(data, length));
  }
  std::size_t Write2(const void* first, std::size_t first_length, const void* second,
                     std::size_t second_length) override {
    const platform::Piece pieces[2] = {{first, first_length}, {second, second_length}};
    // Copied first: the pieces may be views of this very file.
    CrashBytes bytes = Join(pieces, 2);
    const std::size_t n = _base->Write2(first, first_length, second, second_length);
    return Keep(std::move(bytes), n);
  }
  std::size_t WriteGathered(const platform::Piece* pieces, std::size_t count) override {
    // Joined before the base call for the same reason as in Write2. The pieces become one event,
    // so a gathered write is lost or torn as a whole and counts once towards a window of writes.
    CrashBytes bytes = Join(pieces, count);
    return Keep(std::move(bytes), _base->WriteGathered(pieces, count));
  }
  const void* View(std::int64_t offset, std::size_t length) override {
    return _base->View(offset, length);
  }
  int Sync() override {
    const int rc = _base->Sync();
    // A failed sync leaves no event: the writes before it still count as unsynced, and the
    // builders may go on losing them.
    if (rc == 0) {
      CrashEvent e{CrashEvent::kSync, _node, "", "", 0, {}};
      _env->_events.push_back(std::move(e));
    }
    return rc;
  }
  bool Holds(std::int64_t end) override { return _base->Holds(end); }

 private:
  static CrashBytes Join(const platform::Piece* pieces, std::size_t count) {
    CrashBytes bytes;
    for (std::size_t i = 0; i < count; ++i) {
      const auto* p = static_cast<const unsigned char*>(pieces[i].data);
      bytes.insert(bytes.end(), p, p + pieces[i].length);
    }
    return bytes;
  }
  std::size_t Record(const platform::Piece* pieces, std::size_t count, std::size_t written) {
    return Keep(Join(pieces, count), written);
  }
  // Only the bytes the call reports as handed over are recorded.
  std::size_t Keep(CrashBytes bytes, std::size_t written) {
    // After a short write, the record matches what the base took: of 100 bytes with 60 reported
    // written, the event holds the first 60 and the position moves on by 60.
    bytes.resize(std::min(bytes.size(), written));
    // A write event thus has at least one byte. ForEachGrainImage relies on that when it takes the
    // last byte of a write as offset + size - 1.
    if (!bytes.empty()) {
      CrashEvent e{CrashEvent::kWrite, _node, "", "", _position, std::move(bytes)};
      _env->_events.push_back(std::move(e));
    }
    _position += static_cast<std::int64_t>(written);
    return written;
  }

  // Not owned. Writes and syncs append to this object's event list, so it must outlive the file.
  CrashEnv* _env;
  // Fixed when the file is opened: a rename moves the name, while later writes through this handle
  // still belong to the same node.
  std::uint64_t _node;
  std::int64_t _position = 0;
};

CrashEnv::CrashEnv(platform::Env* base) : _base(base ? base : platform::DefaultEnv()) {}

void CrashEnv::Start(const std::vector<std::string>& names) {
  _events.clear();
  _start.clear();
  _nodes.clear();
  for (const std::string& name : names) {
    std::unique_ptr<platform::File> f = _base->Open(name.c_str(), platform::OpenMode::kRead);
    // A name that can't be opened is left out of the snapshot, so the replay starts without that
    // file instead of with an empty one.
    if (!f) continue;
    CrashBytes bytes(static_cast<std::size_t>(std::max<std::int64_t>(0, f->Size())));
    std::size_t done = 0;
    // Read may return less than asked, hence the loop. A file that ends early is cut to the bytes
    // really read.
    while (done < bytes.size()) {
      const std::size_t n = f->Read(bytes.data() + done, bytes.size() - done);
      if (n == 0) break;
      done += n;
    }
    bytes.resize(done);
    f->Close();
    _start[name] = std::move(bytes);
    _nodes[name] = _next_node++;
  }
}

std::uint64_t CrashEnv::NodeOf(const std::string& name, bool fresh) {
  auto it = _nodes.find(name);
  if (it != _nodes.end() && !fresh) return it->second;
  if (it != _nodes.end()) return it->second;
  return _nodes[name] = _next_node++;
}

std::unique_ptr<platform::File> CrashEnv::Open(const char* name, platform::OpenMode mode) {
  platform::File* f = _base->Open(name, mode).release();
  if (!f) return nullptr;
  const bool creates =
      mode == platform::OpenMode::kCreate || mode == platform::OpenMode::kCreateNew;
  const std::uint64_t node = NodeOf(name, creates);
  // Opening an existing file in another mode changes nothing on disk and leaves no event. A
  // creation does, and the replay empties the node when it meets one.
  if (creates) {
    CrashEvent e{CrashEvent::kCreate, node, name, "", 0, {}};
    _events.push_back(std::move(e));
  }
  return std::unique_ptr<platform::File>(new CrashFile(this, f, node));
}

bool CrashEnv::Identify(const char* name, platform::FileId* id) {
  return _base->Identify(name, id);
}

int CrashEnv::Rename(const char* from, const char* to) {
  const int rc = _base->Rename(from, to);
  if (rc == 0) {
    // The node goes with the file to its new name. A file the record has not met yet gets a number
    // here, so that the event can still name a node.
    auto it = _nodes.find(from);
    const std::uint64_t node = it != _nodes.end() ? it->second : _next_node++;
    if (it != _nodes.end()) _nodes.erase(it);
    _nodes[to] = node;
    CrashEvent e{CrashEvent::kRename, node, from, to, 0, {}};
    _events.push_back(std::move(e));
  }
  return rc;
}

int CrashEnv::Remove(const char* name) {
  const int rc = _base->Remove(name);
  if (rc == 0) {
    // Forgetting the name gives a file created there later a new node, apart from the removed one,
    // which open handles may still write to.
    _nodes.erase(name);
    CrashEvent e{CrashEvent::kRemove, 0, name, "", 0, {}};
    _events.push_back(std::move(e));
  }
  return rc;
}

std::int64_t CrashEnv::Time64() { return _base->Time64(); }
double CrashEnv::Now() { return _base->Now(); }
std::uint32_t CrashEnv::ThreadId() { return _base->ThreadId(); }

const char* CrashClassName(CrashImage::Class c) {
  switch (c) {
    case CrashImage::kPrefix:
      return "prefix";
    case CrashImage::kLostWrite:
      return "lost write";
    case CrashImage::kTorn:
      return "torn write";
    case CrashImage::kLostWrites:
      return "two lost writes";
    case CrashImage::kPages:
      return "pages";
    case CrashImage::kSectors:
      return "sectors";
    case CrashImage::kLostName:
      return "lost name";
  }
  return "?";
}

// `prefix` counts events applied, so the last one looked at has index prefix - 1. With a write at
// index 3 and a sync of its node at index 5, the write is synced for prefix 6 but not for prefix
// 5.
bool CrashWriteSynced(const std::vector<CrashEvent>& events, std::size_t index,
                      std::size_t prefix) {
  for (std::size_t i = index + 1; i < prefix && i < events.size(); ++i) {
    if (events[i].kind == CrashEvent::kSync && events[i].node == events[index].node) return true;
  }
  return false;
}

namespace {

// Files by name, as nodes that renames move.
struct FsState {
  std::map<std::string, std::uint64_t> names;
  // Bytes stay here when a name is removed or replaced, so writes through a handle that is still
  // open have a node to go to.
  std::map<std::uint64_t, CrashBytes> nodes;

  // Replays one event. `length` matters to writes alone: a torn write passes less than the event
  // holds, and it must not pass more.
  void Apply(const CrashEvent& e, std::size_t length) {
    switch (e.kind) {
      case CrashEvent::kCreate:
        names[e.name] = e.node;
        nodes[e.node].clear();
        break;
      case CrashEvent::kWrite: {
        CrashBytes& b = nodes[e.node];
        const std::size_t end = static_cast<std::size_t>(e.offset) + length;
        // A write past the end fills the gap with zeros: 20 bytes at offset 100 of a 50-byte file
        // make it 120 bytes, with 50 to 99 zero. That is also what a lost append leaves under a
        // later one.
        if (b.size() < end) b.resize(end);
        if (length > 0) std::memcpy(b.data() + e.offset, e.data.data(), length);
        break;
      }
      case CrashEvent::kSync:
        break;
      case CrashEvent::kRename:
        names.erase(e.name);
        names[e.to] = e.node;
        break;
      case CrashEvent::kRemove:
        names.erase(e.name);
        break;
    }
  }
  void Apply(const CrashEvent& e) { Apply(e, e.data.size()); }
  // Nodes without a name are left out, as nobody could open them after the crash.
  std::map<std::string, CrashBytes> Files() const {
    std::map<std::string, CrashBytes> files;
    for (const auto& n : names) {
      auto it = nodes.find(n.second);
      files[n.first] = it != nodes.end() ? it->second : CrashBytes();
    }
    return files;
  }
};

}  // namespace

// For each chosen prefix this gives the plain state after it, that state with one unsynced write
// missing, and, where the prefix ends in a write, that write torn. All images are returned
// together, each with full copies of its files.
std::vector<CrashImage> BuildCrashImages(const CrashEnv& env, std::size_t lost_window,
                                         std::size_t stride) {
  const std::vector<CrashEvent>& events = env.events();
  FsState initial;
  {
    std::uint64_t node = 1;
    for (const auto& f : env.start()) {
      initial.names[f.first] = node;
      initial.nodes[node] = f.second;
      ++node;
    }
  }
  std::vector<CrashImage> images;
  // The state after each of the last events, for the images that leave out
  // or tear one of them.
  std::deque<std::pair<std::size_t, FsState>> recent;
  FsState state = initial;
  if (stride == 0) stride = 1;
  for (std::size_t prefix = 0; prefix <= events.size(); ++prefix) {
    if (prefix > 0) state.Apply(events[prefix - 1]);
    recent.emplace_back(prefix, state);
    // Keep enough states to reach back over `lost_window` writes.
    std::size_t writes = 0;
    // The walk goes back one write further than `lost_window`. So the state before every write the
    // loops below ask for is still kept, and with a window of 0 the torn images still find the
    // state before the newest write.
    std::size_t keep_from = prefix;
    for (std::size_t i = prefix; i > 0 && writes <= lost_window; --i) {
      keep_from = i - 1;
      if (events[i - 1].kind == CrashEvent::kWrite) ++writes;
    }
    while (!recent.empty() && recent.front().first < keep_from) recent.pop_front();
    // The stride thins out images, not states: it is tested after the state has been applied and
    // kept, so later prefixes still find what they replay from. The full record gets its images
    // whatever the stride.
    if (prefix % stride != 0 && prefix != events.size()) continue;

    CrashImage plain;
    plain.kind = CrashImage::kPrefix;
    plain.prefix = prefix;
    plain.files = state.Files();
    images.push_back(std::move(plain));

    // The state before event `i`, replayed without it up to the prefix.
    const auto before = [&](std::size_t i) -> const FsState& {
      // State number i is the one after i events, which is the one before event i.
      for (const auto& r : recent)
        if (r.first == i) return r.second;
      return recent.front().second;
    };
    std::size_t counted = 0;
    for (std::size_t i = prefix; i > 0 && counted < lost_window; --i) {
      const std::size_t j = i - 1;
      if (events[j].kind != CrashEvent::kWrite) continue;
      // Synced writes and the newest one use up the window too: with a window of 3 and three
      // unsynced writes in a row, two images come out.
      ++counted;
      if (j + 1 == prefix) continue;  // the same as the shorter prefix
      if (CrashWriteSynced(events, j, prefix)) continue;
      FsState s = before(j);
      // Later events are replayed on top, so a later write to the same bytes hides the loss, and a
      // later append leaves zeros where the lost one was.
      for (std::size_t k = j + 1; k < prefix; ++k) s.Apply(events[k]);
      CrashImage lost;
      lost.kind = CrashImage::kLostWrite;
      lost.prefix = prefix;
      lost.lost = j;
      lost.files = s.Files();
      images.push_back(std::move(lost));
    }
    if (prefix > 0 && events[prefix - 1].kind == CrashEvent::kWrite) {
      for (std::size_t tear : {std::size_t{512}, std::size_t{4096}}) {
        // A write no longer than the tear would arrive whole, which is the plain image. A write of
        // 4096 bytes is torn at 512 alone, one of 5000 bytes at both sizes.
        if (events[prefix - 1].data.size() <= tear) continue;
        FsState s = before(prefix - 1);
        s.Apply(events[prefix - 1], tear);
        CrashImage torn;
        torn.kind = CrashImage::kTorn;
        torn.prefix = prefix;
        torn.torn = tear;
        torn.files = s.Files();
        images.push_back(std::move(torn));
      }
    }
  }
  return images;
}

namespace {

// The initial state of a record.
FsState StartState(const CrashEnv& env) {
  FsState initial;
  std::uint64_t node = 1;
  for (const auto& f : env.start()) {
    initial.names[f.first] = node;
    initial.nodes[node] = f.second;
    ++node;
  }
  return initial;
}

// Depends on its argument alone, so the same record and options sample the same masks in every
// run.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The file `node` as a device may hold it when the writes of `window` (all
// of that node, none synced) arrived only in the pieces `mask` names: `old`
// without them, `now` with them.
CrashBytes Pieces(const CrashBytes& old, const CrashBytes& now, const std::vector<std::int64_t>& pieces,
                  std::int64_t grain, std::uint64_t mask, bool size_bit) {
  const std::size_t size = size_bit ? now.size() : old.size();
  CrashBytes b = old;
  // Grown to the larger size first, so that a piece beyond the old end has room, and cut to the
  // chosen size last. With old 4000 bytes, new 9000, grain 4096 and only piece 1 arrived, the new
  // size gives zeros at 4000 to 4095, new bytes up to 8191, then zeros; the old size gives the old
  // file.
  b.resize(std::max(old.size(), now.size()), 0);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Bit i stands for the i-th entry of `pieces`, not for piece number i of the file.
    if (!(mask >> i & 1)) continue;
    const std::size_t from = static_cast<std::size_t>(pieces[i] * grain);
    const std::size_t to = std::min(now.size(), from + static_cast<std::size_t>(grain));
    for (std::size_t k = from; k < to; ++k) b[k] = now[k];
  }
  b.resize(size);
  return b;
}

}  // namespace

// Images go to `each` one at a time instead of into a vector, as there may be very many. The
// reference is good during the call only; a caller that keeps an image must copy it.
void ForEachGrainImage(const CrashEnv& env, const GrainOptions& options,
                       const std::function<void(const CrashImage&)>& each) {
  const std::vector<CrashEvent>& events = env.events();
  // The states after the last prefixes, and before each creation.
  constexpr std::size_t kKept = 256;
  // Each state copies every file, so the number kept is bounded. A window that begins before the
  // oldest kept state yields no image.
  std::deque<std::pair<std::size_t, FsState>> recent;
  std::map<std::size_t, FsState> before_create;
  FsState current = StartState(env);
  recent.emplace_back(0, current);
  const auto state_at = [&](std::size_t i) -> const FsState* {
    for (const auto& r : recent)
      if (r.first == i) return &r.second;
    return nullptr;
  };
  const std::size_t stride = options.stride == 0 ? 1 : options.stride;
  for (std::size_t prefix = 1; prefix <= events.size(); ++prefix) {
    // Taken before the event is applied, while the name still shows what the creation replaces.
    // The lost names at the end need these states long after `recent` has dropped them.
    if (events[prefix - 1].kind == CrashEvent::kCreate) before_create[prefix - 1] = current;
    current.Apply(events[prefix - 1]);
    recent.emplace_back(prefix, current);
    while (recent.size() > kKept) recent.pop_front();
    const CrashEvent& last = events[prefix - 1];
    if (last.kind != CrashEvent::kWrite) continue;
    if (prefix % stride != 0 && prefix != events.size()) continue;
    const std::uint64_t node = last.node;
    // The window: the node's last unsynced writes, back to a sync or its
    // creation; no other event of the node lies inside it.
    std::vector<std::size_t> writes;
    std::size_t begin = prefix - 1;
    for (std::size_t i = prefix; i > 0; --i) {
      const CrashEvent& e = events[i - 1];
      // Events of other files are stepped over. For write 7, sync 7, write 7, write 9, write 7
      // (numbers are nodes), the window holds indexes 4 and 2 and begins at 2, because the sync at
      // 1 stops the walk.
      if (e.node != node) continue;
      if (e.kind != CrashEvent::kWrite) break;
      if (writes.size() >= options.writes) break;
      writes.push_back(i - 1);
      begin = i - 1;
    }
    const FsState& now_state = current;
    const auto name_of = [&](std::uint64_t n) -> std::string {
      for (const auto& kv : now_state.names)
        if (kv.second == n) return kv.first;
      return std::string();
    };
    const std::string name = name_of(node);
    // The file was removed or replaced while a handle still wrote to it; no image could show the
    // difference.
    if (name.empty()) continue;
    const CrashBytes& now = now_state.nodes.at(node);
    const FsState* begin_state = state_at(begin);
    if (!begin_state) continue;
    const auto old_it = begin_state->nodes.find(node);
    const CrashBytes old = old_it != begin_state->nodes.end() ? old_it->second : CrashBytes();
    for (const std::int64_t grain : {std::int64_t{4096}, std::int64_t{512}}) {
      if (grain == 512 && !options.sectors) continue;
      std::vector<std::int64_t> pieces;
      for (std::size_t w : writes) {
        const CrashEvent& e = events[w];
        // A write touches each piece from its first byte's to its last byte's: 200 bytes at offset
        // 4000 with grain 4096 end at 4199 and touch pieces 0 and 1.
        for (std::int64_t p = e.offset / grain;
             p <= (e.offset + static_cast<std::int64_t>(e.data.size()) - 1) / grain; ++p)
          pieces.push_back(p);
      }
      std::sort(pieces.begin(), pieces.end());
      pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
      // Only the pieces whose bytes differ can tell old from new.
      std::vector<std::int64_t> differ;
      for (std::int64_t p : pieces) {
        const std::size_t from = static_cast<std::size_t>(p * grain);
        bool d = false;
        for (std::size_t k = from; k < from + static_cast<std::size_t>(grain) && !d; ++k) {
          // Past the end counts as -1, which no byte equals, so growth by zero bytes still shows
          // as a difference.
          const int a = k < old.size() ? old[k] : -1;
          const int b = k < now.size() ? now[k] : -1;
          d = a != b;
        }
        if (d) differ.push_back(p);
      }
      // With the size bit this leaves at most 63 bits, so the shifts below stay inside 64.
      // Differing pieces past the 62nd keep their old bytes in these images.
      if (differ.size() > 62) differ.resize(62);
      const bool sized = old.size() != now.size();
      const std::size_t bits = differ.size() + (sized ? 1 : 0);
      const std::uint64_t all = bits >= 64 ? ~0ull : (1ull << bits);
      std::vector<std::uint64_t> masks;
      // Three differing pieces and a changed size make 4 bits and 16 masks. If `per_prefix` allows
      // 16, all are tried, and 14 images remain once the all-old and all-new masks are skipped.
      if (all <= options.per_prefix) {
        for (std::uint64_t m = 0; m < all; ++m) masks.push_back(m);
      } else {
        // A sample, which may repeat a mask or hit a skipped one, so fewer distinct images than
        // `per_prefix` can come out.
        for (std::size_t k = 0; k < options.per_prefix; ++k)
          masks.push_back(Mix(prefix * 1315423911ull + k * 2654435761ull + grain) % all);
      }
      for (std::uint64_t m : masks) {
        // Every piece old (with the old size) and every piece new are the
        // prefix images.
        const std::uint64_t piece_mask = m & ((1ull << differ.size()) - 1);
        const bool size_bit = sized ? (m >> differ.size() & 1) != 0 : true;
        if (m == 0 || m == all - 1) continue;
        CrashImage img;
        img.kind = grain == 4096 ? CrashImage::kPages : CrashImage::kSectors;
        img.prefix = prefix;
        img.window = begin;
        img.arrived = m;
        img.files = now_state.Files();
        // Only this file is mixed; the others stay as they are after the whole prefix.
        img.files[name] = Pieces(old, now, differ, grain, piece_mask, size_bit);
        each(img);
      }
    }
    // Two unsynced writes left out.
    std::vector<std::size_t> unsynced;
    for (std::size_t i = prefix; i > 0 && unsynced.size() < options.lost_window; --i) {
      const CrashEvent& e = events[i - 1];
      // Writes of all files count here, and synced ones don't use up the window, unlike in
      // BuildCrashImages.
      if (e.kind == CrashEvent::kWrite && !CrashWriteSynced(events, i - 1, prefix))
        unsynced.push_back(i - 1);
    }
    for (std::size_t a = 0; a < unsynced.size(); ++a) {
      for (std::size_t b = a + 1; b < unsynced.size(); ++b) {
        // The list runs from newest to oldest, so the later entry is the earlier event. The replay
        // must start from the state before that one.
        const std::size_t first = unsynced[b], second = unsynced[a];
        const FsState* from = state_at(first);
        if (!from) continue;
        FsState s = *from;
        for (std::size_t k = first + 1; k < prefix; ++k)
          if (k != second) s.Apply(events[k]);
        CrashImage img;
        img.kind = CrashImage::kLostWrites;
        img.prefix = prefix;
        img.lost = first;
        img.lost2 = second;
        img.files = s.Files();
        each(img);
      }
    }
  }
  // Names created in place since the last rename in their directory.
  const auto dir_of = [](const std::string& n) {
    const std::size_t slash = n.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : n.substr(0, slash);
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != CrashEvent::kCreate) continue;
    bool durable = false;
    // A later rename into the same directory is taken to make the name durable; a sync of the file
    // itself is not. Directories are compared as text.
    for (std::size_t k = i + 1; k < events.size() && !durable; ++k)
      durable = events[k].kind == CrashEvent::kRename && dir_of(events[k].to) == dir_of(events[i].name);
    if (durable) continue;
    // Before the creation, whatever was at the name before is what stays.
    CrashImage img;
    img.kind = CrashImage::kLostName;
    img.prefix = events.size();
    img.lost = i;
    img.files = current.Files();
    // Present for every creation, because the main loop stores it before any of its early exits.
    const FsState& was = before_create.at(i);
    const auto before = was.names.find(events[i].name);
    if (before != was.names.end()) {
      img.files[events[i].name] = was.nodes.at(before->second);
    } else {
      img.files.erase(events[i].name);
    }
    each(img);
  }
}

}  // namespace test
}  // namespace korveth
