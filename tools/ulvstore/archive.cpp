// ulvstore archive STORE s3://BUCKET/PREFIX: ships each complete segment of
// the store to object storage, once.
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_layout.h"
#include "commands.h"
#include "common.h"
#include "console.h"
#include "file_access.h"
#include "korveth/Store.h"
#include "korveth/Platform.h"
#include "korveth/Time.h"
#include "s3.h"
#include "store_file.h"

namespace ulvstore {

using namespace korveth::civil;


namespace {

std::atomic<bool> g_stop{false};

// A private directory for the segments being cut, made through the
// library's Env under $TMPDIR (else /tmp) and removed with what it holds.
class ScratchDir {
 public:
  ScratchDir() {
    korveth::platform::Env* env = korveth::platform::CurrentEnv();
    const char* tmp = std::getenv("TMPDIR");
    const std::string base =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/ulvstore-archive-";
    static const char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937_64 pick((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
    // A name someone already holds (or put a link at) is passed over.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = base;
      for (int i = 0; i < 6; ++i) name += kLetters[pick() % (sizeof kLetters - 1)];
      if (env->MakePrivateDir(name.c_str()) == 0) {
        _path = name;
        return;
      }
      if (errno != EEXIST)
        throw ToolError{name + ": cannot make a temporary directory: " + std::strerror(errno)};
    }
    throw ToolError{base + "XXXXXX: cannot make a temporary directory: no free name"};
  }
  ~ScratchDir() {
    // Whatever a pass left (a segment cut short by a stop or a failure).
    korveth::platform::Env* env = korveth::platform::CurrentEnv();
    std::vector<std::string> names;
    env->List(
        _path.c_str(),
        [](const char* name, void* into) {
          static_cast<std::vector<std::string>*>(into)->push_back(name);
        },
        &names);
    for (const std::string& name : names) env->Remove((_path + "/" + name).c_str());
    env->RemoveDir(_path.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The one segment file at a time.
  std::string File() const { return _path + "/segment.ulv"; }

 private:
  std::string _path;
};

struct Cut {
  std::int64_t _slots = 0, _first = 0, _last = 0, _size = 0;
  std::int64_t _total = 0, _interval = 0;
  std::string _sha256;
};

std::string Hex(const unsigned char* bytes, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

// Reads exactly `n` bytes of `file` at `offset`; false on a short read.
bool ReadExactly(korveth::platform::File& file, std::int64_t offset, char* into, std::size_t n) {
  if (file.Seek(offset) != 0) return false;
  std::size_t done = 0;
  while (done < n) {
    const std::size_t got = file.Read(into + done, n - done);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

// The SHA-256 of the file, read in pieces.
std::string Sha256(const std::string& path) {
  FileHandle file = OpenForReading(path, kExitFailure);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 16);
  const std::int64_t size = file->Size();
  bool failed = size < 0 || file->Seek(0) != 0;
  for (std::int64_t at = 0; !failed && at < size;) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size - at));
    failed = !ReadExactly(*file, at, buffer.data(), n);
    if (!failed) EVP_DigestUpdate(ctx, buffer.data(), n);
    at += static_cast<std::int64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  if (failed) throw ToolError{path + ": cannot read the cut segment"};
  return Hex(digest, len);
}

// The first and last stamps in [start, end) that the store holds now; false
// for none.
bool StampsWithin(const std::string& file, std::int64_t start, std::int64_t end,
                  std::int64_t* first, std::int64_t* last) {
  StoreFile store(file);
  bool any = false;
  for (const SlotInfo& s : store.SlotsInOrder()) {
    if (s._time < start || s._time >= end) continue;
    *first = any ? std::min(*first, s._time) : s._time;
    *last = any ? std::max(*last, s._time) : s._time;
    any = true;
  }
  return any;
}

// Cuts the slots stamped [start, end) out of the store into `path` through
// the library's extraction. False when the store no longer holds any.
bool CutSegment(const ArchiveOptions& o, const Header&, std::int64_t start, std::int64_t end,
                const std::string& path, Cut* cut) {
  // The extraction is asked for stamps the store holds: given a `to` without
  // a slot it would take the next slot too, which is the next segment's. A
  // writer may overwrite the first of them meanwhile; then again with what is left.
  std::int64_t copied = 0;
  for (int attempt = 0; attempt < 3 && copied == 0; ++attempt) {
    std::int64_t first = 0, last = 0;
    if (!StampsWithin(o._file, start, end, &first, &last)) return false;
    std::remove(path.c_str());
    copied = WithExtraction(o._file, path, [&] {
      korveth::Store lib = korveth::Store::Open(o._file, korveth::Store::Mode::kRead);
      const std::int64_t n = lib.Extract(first, last, path, true).slots;
      lib.Close();
      return n;
    });
  }
  if (copied == 0)
    throw ToolError{o._file + ": the library refused to cut " + ShowSpan(start, end - 1)};
  StoreFile segment(path);
  const std::vector<SlotInfo> slots = segment.SlotsInOrder();
  if (slots.empty()) return false;
  for (const SlotInfo& s : slots)
    if (s._time < start || s._time >= end)
      throw ToolError{o._file + ": the cut of " + ShowSpan(start, end - 1) + " holds a slot at " +
                      ShowTime(s._time)};
  cut->_slots = static_cast<std::int64_t>(slots.size());
  cut->_first = slots.front()._time;
  cut->_last = slots.back()._time;
  cut->_size = segment.file_size();
  cut->_total = segment.header()._total_time;
  cut->_interval = segment.header()._interval_time;
  cut->_sha256 = Sha256(path);
  return true;
}

// Aborts the uploads pending under `prefix` that `drop` picks.
template <typename Drop>
void AbortPending(s3::Client& client, const std::string& bucket, const std::string& prefix,
                  Drop drop) {
  for (const s3::PendingUpload& u : client.PendingUploads(bucket, prefix))
    if (drop(u)) client.AbortUpload(bucket, u._key, u._upload_id);
}

// Uploads the cut segment: in one request up to the part size, in parts of
// that size above it, so that memory stays within one part.
void Upload(s3::Client& client, const s3::Location& where, const std::string& key,
            const std::string& path, const Cut& cut, std::int64_t part_size) {
  const std::map<std::string, std::string> metadata{
      {"first-stamp", std::to_string(cut._first)}, {"last-stamp", std::to_string(cut._last)},
      {"slots", std::to_string(cut._slots)},       {"total-time", std::to_string(cut._total)},
      {"interval", std::to_string(cut._interval)}, {"sha256", cut._sha256}};
  FileHandle in = OpenForReading(path, kExitFailure);
  if (cut._size <= part_size) {
    std::string body(static_cast<std::size_t>(cut._size), '\0');
    if (!ReadExactly(*in, 0, body.data(), body.size()))
      throw ToolError{path + ": cannot read the cut segment"};
    client.Put(where._bucket, key, body, metadata);
    return;
  }
  const std::string id = client.BeginUpload(where._bucket, key, metadata);
  try {
    std::vector<char> part(static_cast<std::size_t>(part_size));
    std::vector<std::string> etags;
    for (std::int64_t sent = 0; sent < cut._size;) {
      const std::int64_t n = std::min(part_size, cut._size - sent);
      if (!ReadExactly(*in, sent, part.data(), static_cast<std::size_t>(n)))
        throw ToolError{path + ": cannot read the cut segment"};
      etags.push_back(client.UploadPart(where._bucket, key, id, static_cast<int>(etags.size() + 1),
                                        part.data(), static_cast<std::size_t>(n)));
      sent += n;
    }
    try {
      client.CompleteUpload(where._bucket, key, id, etags);
    } catch (const ToolError&) {
      // A retried completion whose first reply was lost finds the upload gone:
      // the object is there whole, with this segment's checksum.
      std::int64_t size = 0;
      std::map<std::string, std::string> found;
      if (g_stop.load() || !client.Head(where._bucket, key, &size, &found) ||
          size != cut._size || found["sha256"] != cut._sha256)
        throw;
    }
  } catch (...) {
    try {
      client.SetStop(nullptr);
      client.AbortUpload(where._bucket, key, id);
    } catch (const ToolError&) {
      // The next run's sweep of unfinished uploads removes it.
    }
    client.SetStop(&g_stop);
    throw;
  }
  // A retried initiation whose first reply was lost leaves an upload the
  // server still holds: none of this key's may outlive the segment.
  AbortPending(client, where._bucket, key, [&](const s3::PendingUpload& u) {
    return u._key == key && u._upload_id != id;
  });
}

struct PassResult {
  std::int64_t _shipped = 0, _present = 0, _bytes = 0;
  bool _lost = false;
};

std::int64_t Floor(std::int64_t t, std::int64_t every) {
  std::int64_t q = t / every;
  if (t % every < 0) --q;
  return q * every;
}

PassResult Pass(const ArchiveOptions& o, s3::Client& client, const s3::Location& where,
                const ScratchDir& scratch) {
  PassResult result;
  std::vector<std::int64_t> times;
  Header h{1, 1};
  {
    StoreFile store(o._file);
    h = store.header();
    for (const SlotInfo& s : store.SlotsInOrder()) times.push_back(s._time);
  }
  if (o._every % h._interval_time != 0)
    throw ToolError{"--every must be a whole number of the store's interval (" +
                        std::to_string(h._interval_time) + " s)",
                    kExitUsage};
  if (times.empty()) return result;
  std::int64_t newest = 0, oldest = times.front();
  std::set<std::int64_t> starts;
  for (std::int64_t t : times) {
    newest = std::max(newest, t);
    oldest = std::min(oldest, t);
    starts.insert(Floor(t, o._every));
  }
  const std::vector<Segment> archived = ListSegments(client, where);
  std::set<std::int64_t> present;
  std::int64_t shipped_before = 0;  // the end of the last span archived before the store's oldest
  for (const Segment& s : archived) {
    present.insert(s._start);
    if (s._start < oldest) shipped_before = std::max(shipped_before, s._end);
  }

  // What left the store, wrapped, before it could be shipped: said once, and
  // marked in the archive so that readers see the hole for what it is.
  const std::int64_t first_start = *starts.begin();
  if (h._recycling > 0 && shipped_before != 0 && shipped_before < oldest) {
    if (shipped_before < first_start)
      client.Put(where._bucket, where.Key(SegmentName(shipped_before, first_start, true)), "", {});
    std::fprintf(stderr, "ulvstore: lost: %s was overwritten in %s before it was archived\n",
                 ShowSpan(shipped_before, oldest - 1).c_str(), o._file.c_str());
    result._lost = true;
  }

  const std::int64_t now = NowSeconds();
  for (std::int64_t start : starts) {
    if (g_stop.load()) break;
    const std::int64_t end = start + o._every;
    // Complete once the writer has stored past it, or its time has passed.
    if (!(newest >= end || now >= end + h._interval_time)) continue;
    if (present.count(start) != 0) {
      ++result._present;
      continue;
    }
    Cut cut;
    const std::string key = where.Key(SegmentName(start, end));
    if (!CutSegment(o, h, start, end, scratch.File(), &cut)) {
      std::fprintf(stderr, "ulvstore: lost: %s was overwritten in %s before it was archived\n",
                   ShowSpan(start, end - 1).c_str(), o._file.c_str());
      client.Put(where._bucket, where.Key(SegmentName(start, end, true)), "", {});
      result._lost = true;
      continue;
    }
    Upload(client, where, key, scratch.File(), cut, o._part_size);
    korveth::platform::CurrentEnv()->Remove(scratch.File().c_str());
    std::int64_t size = 0;
    if (!client.Head(where._bucket, key, &size, nullptr) || size != cut._size)
      throw ToolError{"s3://" + where._bucket + "/" + key + ": the upload did not arrive whole"};
    std::printf("%s  %lld slots  %lld bytes\n", key.c_str(), (long long)cut._slots,
                (long long)cut._size);
    std::fflush(stdout);
    ++result._shipped;
    result._bytes += cut._size;
  }
  return result;
}

// Parts that a stopped run left behind, under the archive's own names.
void SweepUnfinished(s3::Client& client, const s3::Location& where) {
  const std::string prefix = where._prefix.empty() ? "" : where._prefix + "/";
  AbortPending(client, where._bucket, prefix, [&](const s3::PendingUpload& u) {
    Segment s;
    return u._key.size() > prefix.size() && ParseSegmentName(u._key.substr(prefix.size()), &s);
  });
}

}  // namespace

int Archive(const ArchiveOptions& o) {
  const s3::Location where = s3::ParseUrl(o._url);
  if (o._every <= 0) throw ToolError{"--every must be positive", kExitUsage};
  if (o._part_size < (std::int64_t{5} << 20))
    throw ToolError{"--part-size must be at least 5M (the smallest part S3 takes)", kExitUsage};
  { StoreFile check(o._file); }
  s3::Client client(s3::ConfigFromEnvironment());
  console::StopOnInterrupt(&g_stop);
  client.SetStop(&g_stop);
  ScratchDir scratch;
  SweepUnfinished(client, where);
  bool lost = false;
  PassResult total;
  for (;;) {
    try {
      PassResult r = Pass(o, client, where, scratch);
      total._shipped += r._shipped;
      total._bytes += r._bytes;
      total._present = r._present;
      lost = lost || r._lost;
    } catch (const ToolError& e) {
      if (!o._follow || g_stop.load() || e._code == kExitUsage) {
        if (g_stop.load()) break;
        throw;
      }
      // Following goes on: the endpoint may be back at the next pass.
      std::fprintf(stderr, "ulvstore: %s (trying again)\n", e._message.c_str());
    }
    if (!o._follow || g_stop.load()) break;
    // Short segments are looked for more often than the usual poll.
    const std::int64_t poll =
        std::min<std::int64_t>(o._poll, std::max<std::int64_t>(1, o._every / 2));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(poll);
    while (!g_stop.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (g_stop.load()) break;
  }
  std::fprintf(stderr, "ulvstore: archived %lld segment%s (%lld bytes) to %s%s\n",
               (long long)total._shipped, total._shipped == 1 ? "" : "s", (long long)total._bytes,
               where.Url().c_str(), g_stop.load() ? ", stopped" : "");
  return lost ? kExitFailure : kExitOk;
}

}  // namespace ulvstore
