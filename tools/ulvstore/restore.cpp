#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "dump_format.h"
#include "file_access.h"
#include "progress.h"
#include "stamped_store.h"

namespace ulvstore {

using nlohmann::json;

namespace {

// The largest chunk a dump line may carry (1 GiB), and so the longest line:
// its base64 and the line's other fields. A longer line is refused as it is
// read, so that a line without an end cannot take all memory.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
constexpr std::size_t kMaxLine = (kMaxChunk + 2) / 3 * 4 + 256;
// The first line names the format and the geometry: a few hundred bytes. A
// longer one is no dump, told before gigabytes of it are read.
constexpr std::size_t kMaxHeadLine = 4096;

// The dump's lines, one at a time, with their number and the checksum of
// the lines before the current one.
class DumpReader {
 public:
  DumpReader(const std::string& name, std::istream& in) : _name(name), _in(in) {}

  // The next line, without its line end; false at the end of the input.
  // Read in pieces; a slot's line grows towards the length its "size" gives
  // as its bytes arrive, doubling but never past that length, so that a
  // large slot is not copied into twice its room, and a size that the input
  // does not back takes no memory ahead of the bytes.
  // A line longer than `longest` bytes is refused as it is read.
  bool Next(std::string* line, std::size_t longest = kMaxLine) {
    _crc = _pending_crc;
    line->clear();
    bool ended = false, sized = false;
    std::size_t expected = 0;
    while (!ended) {
      if (_at == _end) {
        _at = 0;
        _end = static_cast<std::size_t>(_in.rdbuf()->sgetn(_piece, sizeof _piece));
        if (_end == 0) break;
      }
      const char* start = _piece + _at;
      const void* newline = std::memchr(start, '\n', _end - _at);
      const std::size_t n =
          newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) : _end - _at;
      if (line->size() + n > longest) {
        ++_number;
        if (longest != kMaxLine)
          Fail("longer than " + std::to_string(longest) + " bytes, the longest first line of a dump");
        Fail("longer than " + std::to_string(kMaxLine) + " bytes, the longest line of a slot of " +
             std::to_string(kMaxChunk) + " bytes");
      }
      if (expected > line->size() && line->size() + n > line->capacity())
        line->reserve(std::min(expected, std::max(line->size() + n, 2 * line->capacity())));
      line->append(start, n);
      _at += n;
      if (newline) {
        ++_at;
        ended = true;
      }
      if (!sized && line->size() >= 64) {
        sized = true;
        expected = Expected(*line);
      }
    }
    if (!ended && line->empty()) return false;
    ++_number;
    // A last line without its line end was cut short.
    if (!ended) Fail("the line ends before its line end (the dump is truncated)");
    _pending_crc = dump::Crc32(_crc, line->data(), line->size());
    _pending_crc = dump::Crc32(_pending_crc, "\n", 1);
    return true;
  }

  // The checksum of every line before the one last read.
  std::uint32_t crc_before() const { return _crc; }
  std::int64_t number() const { return _number; }

  [[noreturn]] void Fail(const std::string& why) const {
    throw ToolError{_name + ": line " + std::to_string(_number) + ": " + why};
  }

 private:
  // The length of the line of a slot whose "size" is among its first bytes,
  // 0 when it gives none.
  static std::size_t Expected(const std::string& line) {
    const std::size_t key = line.find("\"size\":");
    if (key == std::string::npos || key > 48) return 0;
    std::size_t at = key + 7, size = 0;
    while (at < line.size() && at < key + 18 && line[at] >= '0' && line[at] <= '9')
      size = size * 10 + static_cast<std::size_t>(line[at++] - '0');
    return size <= kMaxChunk ? (size + 2) / 3 * 4 + 256 : 0;
  }

  std::string _name;
  std::istream& _in;
  char _piece[1 << 16];
  std::size_t _at = 0, _end = 0;
  std::int64_t _number = 0;
  std::uint32_t _crc = 0, _pending_crc = 0;
};

json ParseObject(const DumpReader& reader, const std::string& line) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) reader.Fail("not a JSON object");
  return j;
}

std::int64_t Integer(const DumpReader& reader, const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer())
    reader.Fail(std::string("no integer \"") + key + "\"");
  // JSON keeps integers up to 2^64 - 1; past 2^63 - 1 it is no 64-bit time
  // or size, and says so rather than coming out negative.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    reader.Fail(std::string("\"") + key + "\" " + std::to_string(it->get<std::uint64_t>()) +
                " is too large (at most " + std::to_string(INT64_MAX) + ")");
  return it->get<std::int64_t>();
}

std::string Text(const DumpReader& reader, const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) reader.Fail(std::string("no string \"") + key + "\"");
  return it->get<std::string>();
}

}  // namespace

int Restore(const RestoreOptions& o) {
  const bool from_stdin = o._dump == "-";
  const std::string name = from_stdin ? std::string("standard input") : o._dump;
  FileHandle file;
  std::unique_ptr<FileInput> input;
  std::unique_ptr<std::istream> stream;
  if (!from_stdin) {
    file = OpenForReading(o._dump, kExitFailure);
    input = std::make_unique<FileInput>(file.get());
    stream = std::make_unique<std::istream>(input.get());
  } else {
    console::SetBinary(stdin);
  }
  std::istream& in = from_stdin ? std::cin : *stream;
  if (!from_stdin && SameFile(o._dump, o._out)) throw ToolError{o._out + ": is the dump"};
  CheckNewFile(o._out, o._force);

  DumpReader reader(name, in);
  std::string line;
  if (!reader.Next(&line, kMaxHeadLine)) throw ToolError{name + ": empty, not a dump"};
  json head = ParseObject(reader, line);
  // Any JSON object may come here: a "format" of another type is no dump.
  const auto format = head.find("format");
  if (format == head.end() || !format->is_string() ||
      format->get<std::string>() != dump::kFormatName)
    reader.Fail(std::string("not a dump (no \"format\":\"") + dump::kFormatName + "\")");
  const std::int64_t version = Integer(reader, head, "version");
  if (version != dump::kVersion)
    reader.Fail("dump format version " + std::to_string(version) +
                "; this ulvstore reads version " + std::to_string(dump::kVersion));
  const std::int64_t total = Integer(reader, head, "total_time");
  const std::int64_t interval = Integer(reader, head, "interval");
  try {
    CheckTimes(total, interval);
  } catch (const ToolError& e) {
    reader.Fail(e._message);
  }
  const std::int64_t ring = total / interval;

  // A dump of a store with checksums says so; the restored store keeps them,
  // and gets them by default.
  const auto checksums = head.find("checksums");
  // Made inside a watch, as every write is: the creation of a large ring
  // can fail (a full disk, a file size limit), and the error names the file.
  std::unique_ptr<StampedStore> made = WithNewFile(o._out, [&] {
    return std::make_unique<StampedStore>(
        o._out, total, interval,
        o._checksums ||
            (checksums != head.end() && checksums->is_boolean() && checksums->get<bool>()));
  });
  StampedStore& target = *made;
  std::int64_t last_time = 0, bytes = 0;
  bool ended = false;
  std::string payload;
  Progress progress("restoring", 0, !o._quiet);
  WithFile(
      o._out,
      [&] {
        while (reader.Next(&line)) {
          if (ended) reader.Fail("a line after the checksum line");
          // A slot's bytes are decoded from the line where they are, and the
          // rest of the line parsed without them: no copy of the base64.
          const char* data = nullptr;
          std::size_t data_size = 0;
          const std::size_t key = line.rfind("\"data\":\"");
          if (key != std::string::npos && line.size() >= key + 10 &&
              line.compare(line.size() - 2, 2, "\"}") == 0 &&
              line.find_first_of("\"\\", key + 8) == line.size() - 2) {
            data = line.data() + key + 8;
            data_size = line.size() - 2 - (key + 8);
            if (!dump::Base64Decode(data, data_size, &payload)) reader.Fail("\"data\" is not base64");
            line.resize(key + 8);
            line += "\"}";
          }
          json j = ParseObject(reader, line);
          if (j.contains("end")) {
            const std::string crc = Text(reader, j, "crc32");
            if (crc != dump::Hex32(reader.crc_before()))
              reader.Fail("checksum " + crc + " does not match the lines before it (" +
                          dump::Hex32(reader.crc_before()) + "): the dump was altered");
            if (Integer(reader, j, "slots") != target.written() ||
                Integer(reader, j, "bytes") != bytes)
              reader.Fail("the slot or byte count does not match the lines before it");
            ended = true;
            continue;
          }
          const std::int64_t time = Integer(reader, j, "time");
          const std::int64_t size = Integer(reader, j, "size");
          if (time <= 0) reader.Fail("slot time " + std::to_string(time) + " is not positive");
          if (time < last_time) reader.Fail("slot time goes back from the line before");
          if (data == nullptr && !dump::Base64Decode(Text(reader, j, "data"), &payload))
            reader.Fail("\"data\" is not base64");
          if (data != nullptr) Text(reader, j, "data");
          if (size < 0 || static_cast<std::int64_t>(payload.size()) != size)
            reader.Fail("\"data\" holds " + std::to_string(payload.size()) +
                        " bytes, \"size\" says " + std::to_string(size));
          if (Text(reader, j, "crc32") !=
              dump::Hex32(dump::Crc32(0, payload.data(), payload.size())))
            reader.Fail("the slot's bytes do not match its checksum: the dump was altered");
          if (target.written() == ring)
            reader.Fail("more slots than the store's ring holds (" + std::to_string(ring) + ")");
          target.Write(time, payload.data(), size);
          last_time = time;
          bytes += size;
          progress.Step(target.written());
        }
      },
      &target);
  if (!ended)
    throw ToolError{name + ": line " + std::to_string(reader.number() + 1) +
                    ": the dump ends before its checksum line (truncated)"};
  target.Commit(o._force);
  progress.Done(target.written());
  std::printf("%s: %lld slots restored\n", o._out.c_str(), static_cast<long long>(target.written()));
  return kExitOk;
}

}  // namespace ulvstore
