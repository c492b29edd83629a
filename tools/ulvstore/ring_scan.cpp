/*
 * Opens a store file, scans it for its ring of slots at construction, and later reads single
 * slots' payloads through that same scan, turning each failed status or read into an exception
 * that names the path.
 */
#include "ring_scan.h"

#include "common.h"
#include "store_file.h"
#include "tool_error.h"

namespace ulvstore {

namespace inspect = korveth::inspect;

RingScan::RingScan(const std::string& path) : _path(path) {
  _file = OpenForReading(path, 1);
  _scan = std::make_unique<inspect::RingScan>(_file.get());
  switch (_scan->status()) {
    case inspect::ScanStatus::kScanned:
      return;
    case inspect::ScanStatus::kTooShort:
      throw NotAStoreError(path, "shorter than a header");
    case inspect::ScanStatus::kNoRing:
      throw ToolError{path + ": damaged store: cannot find the ring: " + _scan->failure(),
                      kExitDamaged};
    // Leaves the switch for the throw below, so only kScanned lets construction finish.
    case inspect::ScanStatus::kCannotRead:
      break;
  }
  throw ToolError{path + ": cannot read the ring of slots"};
}

RingScan::~RingScan() {
  // The scan was built on the file's handle, so it goes before the file is closed.
  _scan.reset();
  if (_file) _file->Close();
}

void RingScan::ReadPayload(const ScannedSlot& s, std::string* out) {
  if (!_scan->ReadPayload(s, out))
    throw ToolError{_path + ": cannot read the chunk at " + std::to_string(s.chunk)};
}

}  // namespace ulvstore
