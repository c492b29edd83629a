// ulvstore check s3://BUCKET/PREFIX: every object of an archive downloaded
// and verified (its checksum, its store, its slots' place in its span),
// and the archive's gaps, overlaps and lost spans named.
#include <openssl/evp.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive_layout.h"
#include "archive_scratch.h"
#include "commands.h"
#include "common.h"
#include "korveth/Check.h"
#include "korveth/Platform.h"
#include "korveth/Store.h"
#include "korveth/Time.h"
#include "read_loop.h"
#include "s3.h"
#include "store_file.h"

namespace ulvstore {

using namespace korveth::civil;

namespace {

// Writes each byte as two lowercase digits, high nibble first, so 0xaf becomes "af". The results
// are compared as plain text with the sha256 metadata and the ETag, so the case and the width of
// each byte matter.
std::string Hex(const unsigned char* bytes, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) (out += hex[bytes[i] >> 4]) += hex[bytes[i] & 15];
  return out;
}

// What is wrong with one segment, "" when nothing is.
std::string VerifySegment(s3::Client& client, const s3::Location& where, const Segment& segment,
                          const std::string& path) {
  // Cheap tests run before costly ones: size, sha256, ETag, store structure, then a read of all
  // slots. Returned text becomes one entry in the caller's list and the check goes on to the next
  // segment, while a ToolError ends the whole run.
  std::int64_t size = 0;
  std::map<std::string, std::string> meta;
  std::string etag;
  if (!client.Head(where._bucket, segment._key, &size, &meta, &etag)) return "gone while checked";
  korveth::platform::Env* env = korveth::platform::CurrentEnv();
  // The caller passes the same scratch path for each segment, so whatever lies there is cleared
  // before the file is created anew.
  env->Remove(path.c_str());
  std::unique_ptr<korveth::platform::File> out =
      env->Open(path.c_str(), korveth::platform::OpenMode::kCreateNew);
  if (!out) throw ToolError{path + ": cannot make the download: " + std::strerror(errno)};
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  std::int64_t got = 0;
  bool write_failed = false;
  try {
    client.Get(
        where._bucket, segment._key,
        [&](const char* data, std::size_t n) {
          EVP_DigestUpdate(sha, data, n);
          EVP_DigestUpdate(md5, data, n);
          got += static_cast<std::int64_t>(n);
          // This test stands before the write, so the file never grows past the size from Head.
          // Together with the later `got != size` test, the file that is checked holds exactly the
          // object's bytes, even after a restarted download.
          if (got > size) throw ToolError{"s3://" + where._bucket + "/" + segment._key +
                                          ": longer than its size " + std::to_string(size)};
          write_failed = write_failed || out->Write(data, n) != n;
        },
        [&] {
          // The digests are initialised nowhere else, so Get has to call this before the first
          // bytes of each attempt. A restart must reset digests, count and file position together,
          // or bytes of the broken attempt would be counted twice.
          EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
          EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
          got = 0;
          out->Seek(0);
        });
  } catch (...) {
    // The contexts are raw pointers, so a throw from Get or from the callbacks has to free them
    // here before it passes on.
    EVP_MD_CTX_free(sha);
    EVP_MD_CTX_free(md5);
    throw;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // Sets `len` to the digest's real length: 32 bytes for SHA-256, giving 64 hex digits, and 16 for
  // MD5, giving 32.
  EVP_DigestFinal_ex(sha, digest, &len);
  const std::string sha_hex = Hex(digest, len);
  EVP_DigestFinal_ex(md5, digest, &len);
  const std::string md5_hex = Hex(digest, len);
  EVP_MD_CTX_free(sha);
  EVP_MD_CTX_free(md5);
  // The file must be flushed and closed before CheckStore and Store::Open open it again by its
  // path.
  if (write_failed || out->Flush() != 0 || out->Close() != 0)
    throw ToolError{path + ": cannot write the download: " + std::strerror(errno)};
  if (got != size) return "holds " + std::to_string(got) + " bytes, not " + std::to_string(size);
  if (meta.count("sha256") == 0) return "no sha256 in its metadata";
  if (meta["sha256"] != sha_hex)
    return "its bytes do not match their sha256 (" + sha_hex + ", metadata " + meta["sha256"] + ")";
  // S3 gives a multipart upload an ETag with a dash in it, which is not the MD5 of the bytes, so
  // only an ETag without one is compared.
  if (etag.find('-') == std::string::npos && !etag.empty() && etag != md5_hex)
    return "its bytes do not match their ETag " + etag;
  const korveth::CheckResult r = korveth::CheckStore(path.c_str());
  if (r.status != korveth::CheckStatus::kSound)
    return "not a sound store: " +
           (r.findings.empty() ? r.summary : r.findings.front().text);
  // Every payload read through the library (which compares it with its
  // checksum where the store keeps them), every stamp within the span.
  std::int64_t slots = 0, first = 0, last = 0;
  std::string wrong;
  try {
    korveth::Store lib = korveth::Store::Open(path, korveth::Store::Mode::kRead);
    ReadSlots(lib, INT64_MIN, INT64_MAX, [&](std::int64_t time, const char*, std::int64_t) {
      if (slots == 0) first = time;
      last = time;
      ++slots;
      // The span is half-open: for 10:00:00 to 11:00:00 a slot at 10:59:59 belongs and one at
      // 11:00:00 does not. Only the first stray slot is kept for the message, but the reading goes
      // on so that the slot count is complete.
      if ((time < segment._start || time >= segment._end) && wrong.empty())
        wrong = "a slot at " + ShowTime(time) + " outside its span";
      return true;
    });
    lib.Close();
  } catch (const korveth::StoreError& e) {
    return "damaged store: " + e.message();
  } catch (const korveth::StoreSystemError& e) {
    return "cannot be read: " + e.message();
  }
  if (!wrong.empty()) return wrong;
  // Slot count and stamps are compared only when the metadata has them, unlike sha256, whose
  // absence is itself reported above.
  if (meta.count("slots") != 0 && std::to_string(slots) != meta["slots"])
    return "holds " + std::to_string(slots) + " slots, its metadata says " + meta["slots"];
  if (slots > 0 && meta.count("first-stamp") != 0 &&
      (std::to_string(first) != meta["first-stamp"] || std::to_string(last) != meta["last-stamp"]))
    return "its stamps are not those of its metadata";
  env->Remove(path.c_str());
  return "";
}

}  // namespace

// Damage found by VerifySegment goes into `problems` and decides the exit code. Overlaps, gaps and
// lost spans go into `notes`, which are printed but leave the archive "sound".
int CheckArchive(const CheckOptions& o) {
  const s3::Location where = s3::ParseUrl(o._file);
  if (o._repair) throw ToolError{"--repair mends a local store; not an archive", kExitUsage};
  s3::Client client(s3::ConfigFromEnvironment());
  const std::vector<Segment> segments = ListSegments(client, where);
  ScratchDir scratch;
  std::vector<std::pair<std::string, std::string>> problems;  // key, what
  std::vector<std::string> notes;
  std::int64_t checked = 0, bytes = 0, lost = 0, overlaps = 0;
  // Points to the segment that reaches furthest so far, not simply the one before. With spans
  // 10-13, 11-12 and 12-14, the third is compared with the first and reported as an overlap;
  // against the second it would be missed.
  const Segment* previous = nullptr;
  for (const Segment& s : segments) {
    const std::string name = "s3://" + where._bucket + "/" + s._key;
    if (previous != nullptr && s._start < previous->_end) {
      ++overlaps;
      notes.push_back("overlap: " + name + " begins before " + previous->_key + " ends");
    }
    if (previous == nullptr || s._end > previous->_end) previous = &s;
    if (s._lost) {
      ++lost;
      // The end is excluded, so one second less shows the last second of the span: 10:00:00 to
      // 10:59:59 for an hour. The gaps below are shown the same way.
      notes.push_back("lost: " + ShowSpan(s._start, s._end - 1));
      continue;
    }
    const std::string why = VerifySegment(client, where, s, scratch.File());
    // VerifySegment removes its download only when it finds nothing wrong. This removes it after
    // the early returns too, so at most one segment lies on disk at a time.
    korveth::platform::CurrentEnv()->Remove(scratch.File().c_str());
    ++checked;
    bytes += s._size;
    if (!why.empty()) problems.emplace_back(name, why);
  }
  const ArchiveSummary sum = Summarize(segments);
  for (const auto& [a, b] : sum._gaps) notes.push_back("gap: " + ShowSpan(a, b - 1));
  const bool ok = problems.empty();
  std::string summary = std::string(ok ? "sound" : "damaged") + ": " + std::to_string(checked) +
                        " segments (" + std::to_string(bytes) + " bytes) verified";
  if (!ok) summary += ", " + std::to_string(problems.size()) + " damaged";
  summary += ", " + std::to_string(lost) + " lost spans, " + std::to_string(sum._gaps.size()) +
             " gaps, " + std::to_string(overlaps) + " overlaps";
  if (o._json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array(), n = nlohmann::ordered_json::array();
    for (const auto& [key, what] : problems) list.push_back({{"object", key}, {"text", what}});
    for (const std::string& line : notes) n.push_back(line);
    std::cout << nlohmann::ordered_json{{"archive", where.Url()},
                                        {"ok", ok},
                                        {"status", ok ? "sound" : "damaged"},
                                        {"summary", summary},
                                        {"problems", list},
                                        {"notes", n}}
                     .dump(2)
              << "\n";
  } else {
    for (const auto& [key, what] : problems) std::printf("%s: %s\n", key.c_str(), what.c_str());
    for (const std::string& line : notes) std::printf("%s: %s\n", where.Url().c_str(), line.c_str());
    std::printf("%s: %s\n", where.Url().c_str(), summary.c_str());
  }
  std::fflush(stdout);
  return ok ? kExitOk : kExitDamaged;
}

}  // namespace ulvstore
