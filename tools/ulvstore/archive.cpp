// ulvstore archive STORE s3://BUCKET/PREFIX: ships each complete segment of
// the store to object storage, once.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include <nlohmann/json.hpp>

#include "archive_layout.h"
#include "archive_scratch.h"
#include "commands.h"
#include "common.h"
#include "console.h"
#include "file_access.h"
#include "korveth/Store.h"
#include "korveth/Platform.h"
#include "korveth/Time.h"
#include "progress.h"
#include "s3.h"
#include "store_file.h"

namespace ulvstore {

using namespace korveth::civil;


namespace {

std::atomic<bool> g_stop{false};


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
      // A segment keeps the store's own flag: the archive holds its slots
      // as the store wrote them.
      const std::int64_t n = lib.Extract(first, last, path, true, false).slots;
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

// "host:/absolute/path" of the store: the source named in each segment's
// metadata and the owner named in the lease.
std::string SourceOf(const std::string& file) {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  std::string path = korveth::platform::CurrentEnv()->Resolve(file.c_str());
  if (path.empty()) path = file;
  return std::string(host) + ":" + path;
}

// Uploads the cut segment: in one request up to the part size, in parts of
// that size above it, so that memory stays within one part. Each body goes
// with its MD5, which the server checks; returns the ETag the whole object
// must have.
std::string Upload(s3::Client& client, const s3::Location& where, const std::string& key,
                   const std::string& path, const Cut& cut, std::int64_t part_size,
                   const std::string& source) {
  const std::map<std::string, std::string> metadata{
      {"first-stamp", std::to_string(cut._first)}, {"last-stamp", std::to_string(cut._last)},
      {"slots", std::to_string(cut._slots)},       {"total-time", std::to_string(cut._total)},
      {"interval", std::to_string(cut._interval)}, {"sha256", cut._sha256},
      {"source", source}};
  FileHandle in = OpenForReading(path, kExitFailure);
  if (cut._size <= part_size) {
    std::string body(static_cast<std::size_t>(cut._size), '\0');
    if (!ReadExactly(*in, 0, body.data(), body.size()))
      throw ToolError{path + ": cannot read the cut segment"};
    return client.Put(where._bucket, key, body, metadata);
  }
  const std::string id = client.BeginUpload(where._bucket, key, metadata);
  std::vector<std::string> md5s;
  try {
    std::vector<char> part(static_cast<std::size_t>(part_size));
    std::vector<std::string> etags;
    for (std::int64_t sent = 0; sent < cut._size;) {
      const std::int64_t n = std::min(part_size, cut._size - sent);
      if (!ReadExactly(*in, sent, part.data(), static_cast<std::size_t>(n)))
        throw ToolError{path + ": cannot read the cut segment"};
      md5s.push_back(s3::Md5Hex(part.data(), static_cast<std::size_t>(n)));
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
      std::string etag;
      if (g_stop.load() || !client.Head(where._bucket, key, &size, &found, &etag) ||
          size != cut._size || found["sha256"] != cut._sha256 || etag != s3::MultipartEtag(md5s))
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
  return s3::MultipartEtag(md5s);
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

using Span = std::pair<std::int64_t, std::int64_t>;  // [start, end)

// The spans that the archive's objects (segments and markers) cover, merged.
std::vector<Span> Covered(const std::vector<Segment>& archived) {
  std::vector<Span> spans;
  for (const Segment& s : archived) spans.emplace_back(s._start, s._end);
  std::sort(spans.begin(), spans.end());
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (!merged.empty() && s.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, s.second);
    else
      merged.push_back(s);
  }
  return merged;
}

// The parts of [start, end) that no span of `covered` (sorted, disjoint)
// covers.
std::vector<Span> Uncovered(const std::vector<Span>& covered, std::int64_t start, std::int64_t end) {
  std::vector<Span> out;
  std::int64_t at = start;
  auto from = std::lower_bound(covered.begin(), covered.end(), Span{start, INT64_MIN});
  if (from != covered.begin()) --from;
  for (auto it = from; it != covered.end(); ++it) {
    const Span& c = *it;
    if (c.second <= at) continue;
    if (c.first >= end) break;
    if (c.first > at) out.emplace_back(at, c.first);
    at = std::max(at, c.second);
    if (at >= end) break;
  }
  if (at < end) out.emplace_back(at, end);
  return out;
}

void Report(const ArchiveOptions& o, const char* what, const std::string& key,
            std::int64_t from, std::int64_t to, std::int64_t slots, std::int64_t bytes,
            Progress* progress) {
  // A report line on the terminal of the progress line replaces it.
  if (console::IsTerminal(1)) progress->Clear();
  if (o._json) {
    std::printf("{\"%s\":\"%s\",\"from\":%lld,\"to\":%lld,\"slots\":%lld,\"bytes\":%lld}\n", what,
                key.c_str(), (long long)from, (long long)to, (long long)slots, (long long)bytes);
  } else if (std::strcmp(what, "shipped") == 0) {
    std::printf("%s  %lld slots  %lld bytes\n", key.c_str(), (long long)slots, (long long)bytes);
  }
  std::fflush(stdout);
}

// The archive's index as this archiver keeps it: written before an object
// of a longer span than it admits is stored, and after a pass that stored
// something newer.
struct Index {
  ArchiveIndex _index;
  bool _written = false;  // once, after the first listing
  std::string _stored;    // the newest key written into it

  void Admit(s3::Client& client, const s3::Location& where, std::int64_t span) {
    if (span <= _index._longest && _written) return;
    _index._longest = std::max(_index._longest, span);
    WriteIndex(client, where, _index);
    _written = true;
    _stored = _index._newest;
  }
  void Stored(const std::string& key) { _index._newest = std::max(_index._newest, key); }
  void Flush(s3::Client& client, const s3::Location& where) {
    if (_written && _stored == _index._newest) return;
    if (_index._newest.empty()) return;
    WriteIndex(client, where, _index);
    _written = true;
    _stored = _index._newest;
  }
};

// Marks [start, end) lost: said once on standard error, and kept in the
// archive as an empty object of the span's name ending in ".lost".
void MarkLost(const ArchiveOptions& o, s3::Client& client, const s3::Location& where,
              std::int64_t start, std::int64_t end, std::vector<Segment>* known, Index* index,
              PassResult* result, Progress* progress) {
  const std::string key = where.Key(SegmentName(start, end, true));
  index->Admit(client, where, end - start);
  client.Put(where._bucket, key, "", {});
  index->Stored(key);
  known->push_back(Segment{start, end, key, 0, "", true});
  progress->Clear();
  std::fprintf(stderr, "ulvstore: lost: %s was overwritten in %s before it was archived\n",
               ShowSpan(start, end - 1).c_str(), o._file.c_str());
  Report(o, "lost", key, start, end, 0, 0, progress);
  result->_lost = true;
}

// `known`: the archive's objects as the last pass left them, empty at first.
// The archiver holds the prefix's lease, so what is new sorts after them: a
// pass lists only that.
void Pass(const ArchiveOptions& o, s3::Client& client, const s3::Location& where,
          const ScratchDir& scratch, const std::string& source, std::vector<Segment>* known,
          Index* index, PassResult* result) {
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
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  std::int64_t newest = times.front(), oldest = times.front();
  std::set<std::int64_t> starts;
  for (std::int64_t t : times) {
    newest = std::max(newest, t);
    oldest = std::min(oldest, t);
    starts.insert(Floor(t, o._every));
  }
  if (known->empty())
    *known = ListSegments(client, where);
  else
    ListNewSegments(client, where, known);
  for (const Segment& s : *known) {
    index->_index._longest = std::max(index->_index._longest, s._end - s._start);
    index->Stored(s._key);
  }
  std::vector<Span> covered = Covered(*known);
  const std::int64_t now = NowSeconds();
  // The segments complete by now, shipped or found in the archive: the
  // pass's progress line counts them.
  auto complete = [&](std::int64_t start) {
    const std::int64_t end = start + o._every;
    return newest >= end || now >= end + h._interval_time;
  };
  const auto due = static_cast<std::int64_t>(std::count_if(starts.begin(), starts.end(), complete));
  Progress progress("archiving", due, !o._quiet, "segments");
  std::int64_t looked = 0;

  // What left the store, wrapped, after the archive's last object before
  // the store's oldest slot: said once, and marked in the archive with its
  // exact span so that readers see the hole for what it is.
  std::int64_t reached = INT64_MIN;
  for (const Span& c : covered)
    if (c.first < oldest) reached = std::max(reached, c.second);
  if (h._recycling > 0 && reached != INT64_MIN && reached < oldest) {
    MarkLost(o, client, where, reached, oldest, known, index, result, &progress);
    covered = Covered([&] {
      std::vector<Segment> all;
      for (const Span& c : covered) all.push_back(Segment{c.first, c.second, "", 0, "", false});
      all.push_back(Segment{reached, oldest, "", 0, "", true});
      return all;
    }());
  }

  for (std::int64_t start : starts) {
    if (g_stop.load()) break;
    const std::int64_t end = start + o._every;
    // Complete once the writer has stored past it, or its time has passed.
    if (!complete(start)) continue;
    progress.Step(looked++);
    // Only what no object covers yet: a prefix keeps one segmentation
    // whatever --every a run is given.
    const std::vector<Span> pieces = Uncovered(covered, start, end);
    if (pieces.empty()) {
      ++result->_present;
      continue;
    }
    for (const auto& [piece_start, piece_end] : pieces) {
      if (g_stop.load()) break;
      Cut cut;
      const std::string key = where.Key(SegmentName(piece_start, piece_end));
      if (!CutSegment(o, h, piece_start, piece_end, scratch.File(), &cut)) {
        // The store held slots of the piece when the pass began, and holds
        // none now: overwritten meanwhile.
        const auto at = std::lower_bound(times.begin(), times.end(), piece_start);
        const bool had = at != times.end() && *at < piece_end;
        if (had)
          MarkLost(o, client, where, piece_start, piece_end, known, index, result, &progress);
        continue;
      }
      // Slots of the piece that were there when the pass began and left the
      // store before the cut: the segment begins with its first slot, and
      // the time before it is marked lost.
      const auto at = std::lower_bound(times.begin(), times.end(), piece_start);
      const std::int64_t had_first = at != times.end() && *at < piece_end ? *at : INT64_MAX;
      std::string key_now = key;
      if (had_first < cut._first) {
        MarkLost(o, client, where, piece_start, cut._first, known, index, result, &progress);
        key_now = where.Key(SegmentName(cut._first, piece_end));
      }
      index->Admit(client, where, piece_end - piece_start);
      const std::string etag =
          Upload(client, where, key_now, scratch.File(), cut, o._part_size, source);
      index->Stored(key_now);
      korveth::platform::CurrentEnv()->Remove(scratch.File().c_str());
      // The object as stored: whole, of the bytes sent, with their checksum.
      std::int64_t size = 0;
      std::map<std::string, std::string> found;
      std::string stored;
      if (!client.Head(where._bucket, key_now, &size, &found, &stored) || size != cut._size ||
          found["sha256"] != cut._sha256 || (!stored.empty() && stored != etag))
        throw ToolError{"s3://" + where._bucket + "/" + key_now +
                        ": the object stored is not the segment sent (size " +
                        std::to_string(size) + " of " + std::to_string(cut._size) + ", ETag " +
                        stored.substr(0, 80) + " for " + etag + ")"};
      Report(o, "shipped", key_now, cut._first, cut._last, cut._slots, cut._size, &progress);
      ++result->_shipped;
      result->_bytes += cut._size;
      covered.emplace_back(piece_start, piece_end);
      std::sort(covered.begin(), covered.end());
      known->push_back(Segment{key_now == key ? piece_start : cut._first, piece_end, key_now,
                               cut._size, etag, false});
    }
  }
  // The run's summary, or the next pass, says what was shipped.
  progress.Clear();
}

// Parts that a stopped run left behind, under the archive's own names, over
// every page of the listing. Run by the lease's holder only: no other
// archiver of this prefix can have an upload in progress.
void SweepUnfinished(s3::Client& client, const s3::Location& where) {
  const std::string prefix = where._prefix.empty() ? "" : where._prefix + "/";
  AbortPending(client, where._bucket, prefix, [&](const s3::PendingUpload& u) {
    Segment s;
    return u._key.size() > prefix.size() && u._key.compare(0, prefix.size(), prefix) == 0 &&
           ParseSegmentName(u._key.substr(prefix.size()), &s);
  });
}

// The one archiver of a prefix holds its lease: PREFIX/.lease, naming the
// store, host and process and when it expires. Another run may take it only
// once it expired, or when its process is gone from this host.
class Lease {
 public:
  static constexpr std::int64_t kSeconds = 600;

  Lease(s3::Client& client, const s3::Location& where, std::string source)
      : _client(client), _where(where), _key(where.Key(".lease")), _source(std::move(source)) {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    _host = host;
  }
  ~Lease() {
    if (!_held) return;
    try {
      _client.SetStop(nullptr);
      Holder h;
      if (Read(&h) && h._host == _host && h._pid == getpid()) _client.Delete(_where._bucket, _key);
    } catch (const ToolError&) {
      // It expires.
    }
  }

  // Takes or renews it. Throws ToolError (`*refused` set) while another holds it.
  void Take(bool* refused) {
    const std::int64_t now = NowSeconds();
    if (_held && now < _expires - kSeconds / 2) return;
    // Expired while the endpoint was away: another may hold it by now.
    if (_held && now >= _expires) _held = false;
    Holder h;
    if (!_held && Read(&h) && h._expires > now && !(h._host == _host && h._pid == getpid())) {
      const bool gone = h._host == _host && korveth::platform::CurrentEnv()->ProcessGone(h._pid);
      if (!gone) {
        *refused = true;
        throw ToolError{_where.Url() + " is being archived from " + h._source + " (process " +
                        std::to_string(h._pid) + " on " + h._host + ") until " +
                        FormatIso(h._expires) + "; one archiver per prefix"};
      }
    }
    _expires = now + kSeconds;
    const std::string body = "{\"source\":\"" + Escape(_source) + "\",\"host\":\"" + Escape(_host) +
                             "\",\"pid\":" + std::to_string(getpid()) +
                             ",\"expires\":" + std::to_string(_expires) + "}\n";
    _client.Put(_where._bucket, _key, body, {});
    // Two runs that started together: the later write wins, the other leaves.
    if (!Read(&h) || h._host != _host || h._pid != getpid()) {
      *refused = true;
      throw ToolError{_where.Url() + " is being archived from " + h._source + " (process " +
                      std::to_string(h._pid) + " on " + h._host + "); one archiver per prefix"};
    }
    _held = true;
  }

 private:
  struct Holder {
    std::string _source, _host;
    std::int64_t _pid = 0, _expires = 0;
  };
  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    return out;
  }
  bool Read(Holder* h) {
    std::int64_t size = 0;
    if (!_client.Head(_where._bucket, _key, &size, nullptr)) return false;
    if (size <= 0 || size > 4096) return false;
    const std::string text = _client.GetRange(_where._bucket, _key, 0, size);
    try {
      const nlohmann::json j = nlohmann::json::parse(text);
      h->_source = j.value("source", "");
      h->_host = j.value("host", "");
      h->_pid = j.value("pid", std::int64_t{0});
      h->_expires = j.value("expires", std::int64_t{0});
    } catch (const nlohmann::json::exception&) {
      return false;  // not a lease: taken over
    }
    return true;
  }

  s3::Client& _client;
  const s3::Location& _where;
  const std::string _key, _source;
  std::string _host;
  bool _held = false;
  std::int64_t _expires = 0;
};

}  // namespace

int Archive(const ArchiveOptions& o) {
  const s3::Location where = s3::ParseUrl(o._url);
  if (o._every <= 0) throw ToolError{"--every must be positive", kExitUsage};
  if (o._part_size < (std::int64_t{5} << 20))
    throw ToolError{"--part-size must be at least 5M (the smallest part S3 takes)", kExitUsage};
  {
    StoreFile check(o._file);
    if (o._every > check.header()._total_time)
      std::fprintf(stderr,
                   "ulvstore: warning: --every %llds is longer than %s keeps (%llds): each "
                   "segment can hold only the end of its span\n",
                   (long long)o._every, o._file.c_str(), (long long)check.header()._total_time);
  }
  s3::Client client(s3::ConfigFromEnvironment());
  console::StopOnInterrupt(&g_stop);
  client.SetStop(&g_stop);
  ScratchDir scratch;
  const std::string source = SourceOf(o._file);
  Lease lease(client, where, source);
  bool swept = false, down = false;
  PassResult total;
  std::vector<Segment> known;
  Index index;
  for (;;) {
    bool refused = false;
    try {
      lease.Take(&refused);
      // Inside the retries: an endpoint down at the start is waited out too.
      if (!swept) SweepUnfinished(client, where);
      swept = true;
      Pass(o, client, where, scratch, source, &known, &index, &total);
      index.Flush(client, where);
      if (down) std::fprintf(stderr, "ulvstore: %s answers again\n", where.Url().c_str());
      down = false;
    } catch (const ToolError& e) {
      if (!o._follow || g_stop.load() || e._code == kExitUsage || refused) {
        if (g_stop.load()) break;
        throw;
      }
      // Following goes on: the endpoint may be back at the next pass. Said
      // once per outage.
      if (!down)
        std::fprintf(stderr, "ulvstore: %s (trying again until it answers)\n",
                     e._message.c_str());
      down = true;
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
  return total._lost ? kExitFailure : kExitOk;
}

}  // namespace ulvstore
