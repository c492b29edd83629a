#include "stamped_store.h"

#include "korveth/Platform.h"
#include "tool_error.h"

namespace ulvstore {

namespace {

std::int64_t g_stamp = 0;
std::int64_t Stamp() { return g_stamp; }

}  // namespace

StampedStore::StampedStore(const std::string& target, std::int64_t total, std::int64_t interval,
                           bool checksums)
    : _out(target) {
  korveth::ulv::Persistence::Options options;
  options.checksums = checksums;
  _store = std::make_unique<korveth::ulv::Persistence>(_out.file(), total,
                                                       static_cast<int>(interval), options);
  korveth::platform::SetTimeSource(Stamp);
}

StampedStore::~StampedStore() {
  korveth::platform::SetTimeSource(nullptr);
  if (_store) {
    try {
      _store->close();
    } catch (const char*) {
      // The temporary file is removed anyway.
    }
  }
}

void StampedStore::Write(std::int64_t time, const char* data, std::int64_t size) {
  g_stamp = time;
  const std::int64_t stamp = _store->Write(size == 0 ? nullptr : data, size);
  if (stamp != time)
    throw ToolError{_out.target() + ": slot " + std::to_string(_written) + " stamped " +
                    std::to_string(time) + " came before the slot stamped " +
                    std::to_string(stamp)};
  ++_written;
}

void StampedStore::Commit() {
  _store->close();
  _store.reset();
  korveth::platform::SetTimeSource(nullptr);
  _out.Commit();
}

}  // namespace ulvstore
