// The store's checked file operations, the only way it touches its file,
// and the write batch that an extraction's target and recovery's mends
// collect their writes in.
#include <cstdint>
#include <memory>

#include "WriteBatch.h"
#include "korveth/Crc32c.h"
#include "korveth/Persistence.h"
#include "korveth/Platform.h"

namespace korveth {
namespace ulv {

// ---------------------------------------------------------------------------
// Checked file operations: the only way the store touches its file

void Persistence::fseek(std::int64_t offset) {
  if (_batch) {
    if (!_file || offset < 0) throw "Can't fseek";
    _batch_position = offset;
    return;
  }
  if (!_file || _file->Seek(offset) != 0) throw "Can't fseek";
}

void Persistence::fread(const char* buffer, std::int64_t length) {
  if (!_file) throw "Can't read all data";
  char* into = const_cast<char*>(buffer);
  if (_batch) {
    if (read_from_batch(into, length)) return;
    if (_file->Seek(_batch_position) != 0) throw "Can't fseek";
    _batch_position += length;
  }
  read_through(into, length);
}

// With `crc`, the read also extends the sum of what it copies.
void Persistence::read_through(char* into, std::int64_t length, std::uint32_t* crc) {
  std::int64_t done = 0;
  int calls = 0;
  do {
    const std::size_t left = static_cast<std::size_t>(length - done);
    done += static_cast<std::int64_t>(crc != nullptr ? _file->ReadSummed(into + done, left, crc)
                                                     : _file->Read(into + done, left));
    ++calls;
    if (done < length && calls == 10) {
      if (!platform::LastOsError().call) {
        platform::NoteOsError("read", 0, "the file ends before the data it names");
      }
      throw "Can't read all data";
    }
  } while (done < length);
}

std::uint32_t Persistence::fread_summed(char* buffer, std::int64_t length) {
  if (!_file) throw "Can't read all data";
  if (_batch) {
    fread(buffer, length);
    return crc32c::Value(buffer, static_cast<std::size_t>(length));
  }
  std::uint32_t crc = 0;
  read_through(buffer, length, &crc);
  return crc;
}

void Persistence::fwrite(const char* data, std::int64_t length) {
  if (!_file) throw "Can't read all data";
  if (_batch) {
    add_to_batch(data, length);
    return;
  }
  write_through(data, length);
}

void Persistence::write_through(const char* data, std::int64_t length) {
  std::int64_t done = 0;
  int calls = 0;
  do {
    done += static_cast<std::int64_t>(
        _file->Write(data + done, static_cast<std::size_t>(length - done)));
    ++calls;
    if (done < length && calls == 10) throw "Can't read all data";
  } while (done < length);
  // A flush that fails leaves the bytes short of the operating system.
  if (_file->Flush() != 0) throw "Can't read all data";
}

void Persistence::fwrite2(const char* first, std::int64_t first_length, const char* second,
                          std::int64_t second_length) {
  if (!_file) throw "Can't read all data";
  if (_batch) {
    add_to_batch(first, first_length);
    add_to_batch(second, second_length);
    return;
  }
  const std::int64_t length = first_length + second_length;
  std::int64_t done = 0;
  int calls = 0;
  do {
    std::size_t n;
    if (done < first_length) {
      n = _file->Write2(first + done, static_cast<std::size_t>(first_length - done), second,
                        static_cast<std::size_t>(second_length));
    } else {
      n = _file->Write(second + (done - first_length), static_cast<std::size_t>(length - done));
    }
    done += static_cast<std::int64_t>(n);
    ++calls;
    if (done < length && calls == 10) throw "Can't read all data";
  } while (done < length);
  if (_file->Flush() != 0) throw "Can't read all data";
}

// ---------------------------------------------------------------------------
// Write batch of an extraction and of recovery's mends
//
// While a batch is open (an extraction fills its target so), writes collect
// in `_batch`, and reads of what it holds are served from there. The batch
// goes to the file in few large writes, from the data area down to the
// header, so that the file holds a complete store after each flush.
// Recovery holds its batch instead: its mends reach the file only once the
// mended store is found sound, so a store that is refused keeps its bytes.

void Persistence::begin_batch(bool held) {
  _batch.reset(new WriteBatch());
  _batch_position = 0;
  _batch_held = held;
}

void Persistence::end_batch() {
  flush_batch();
  _batch.reset();
}

void Persistence::add_to_batch(const char* data, std::int64_t length) {
  const std::int64_t start = _batch_position;
  _batch_position = start + length;
  _batch->Add(start, data, length);
  if (_batch->Full() && !_batch_held) flush_batch();
}

bool Persistence::read_from_batch(char* into, std::int64_t length) {
  switch (_batch->Read(_batch_position, into, length)) {
    case WriteBatch::Found::kAll:
      _batch_position += length;
      return true;
    case WriteBatch::Found::kPart:
      if (_batch_held && _batch_position <= _file->Size() - length) {
        // The file's bytes with the held ones laid over them: a held batch
        // reaches the file only when its holder decides so. Past the file's
        // end there is nothing to lay them over, and the file must have it
        // all first.
        if (_file->Seek(_batch_position) != 0) throw "Can't fseek";
        read_through(into, length);
        _batch->Overlay(_batch_position, into, length);
        _batch_position += length;
        return true;
      }
      // The file must have it all first.
      flush_batch();
      return false;
    case WriteBatch::Found::kNothing:
      break;
  }
  return false;
}

void Persistence::flush_batch() {
  _batch->Flush([this](std::int64_t offset, const char* data, std::int64_t length) {
    if (!_file || _file->Seek(offset) != 0) throw "Can't fseek";
    write_through(data, length);
  });
}


}  // namespace ulv
}  // namespace korveth
