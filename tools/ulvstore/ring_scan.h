// The library's scan of a damaged store (korveth/Salvage.h) over a file the
// tool opened, its failures named as every command names them. Used by
// `salvage` and `cat --skip-damaged`.
#ifndef KORVETH_TOOLS_ULVSTORE_RING_SCAN_H
#define KORVETH_TOOLS_ULVSTORE_RING_SCAN_H

#include <memory>
#include <string>

#include "korveth/Platform.h"
#include "korveth/Salvage.h"

namespace ulvstore {

using ScannedSlot = korveth::inspect::ScannedSlot;
using DistrustedField = korveth::inspect::DistrustedField;

class RingScan {
 public:
  // Opens `path` and scans it. Throws ToolError when the file cannot be
  // read, is no store, or the ring cannot be found.
  explicit RingScan(const std::string& path);
  ~RingScan();
  RingScan(const RingScan&) = delete;
  RingScan& operator=(const RingScan&) = delete;

  const korveth::inspect::RingScan& scan() const { return *_scan; }
  const korveth::inspect::RingScan* operator->() const { return _scan.get(); }
  // The bytes of the intact slot `s` into `*out`. Throws ToolError.
  void ReadPayload(const ScannedSlot& s, std::string* out);

 private:
  std::string _path;
  std::unique_ptr<korveth::platform::File> _file;
  std::unique_ptr<korveth::inspect::RingScan> _scan;
};

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_RING_SCAN_H
