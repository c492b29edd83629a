// The buffers that ReadChunk hands out, and their reuse.
//
// A reader reuses the buffer it handed out last when the caller gives it
// back and it is large enough. It knows that buffer only by its address, and
// an address names another buffer once the first is released and the memory
// allocated again. So every release of a handed-out buffer that its reader
// does not make itself (another reader's FreeMemory or ReadChunk, a facade
// payload) is counted, process-wide, and a reader takes a buffer back for
// reuse only while the count is what it was when it handed the buffer out.
#ifndef KORVETH_SRC_READ_BUFFER_H
#define KORVETH_SRC_READ_BUFFER_H

#include <atomic>
#include <cstdint>

namespace korveth {
namespace ulv {

// Releases of handed-out buffers made by others than the reader that handed
// them out. Relaxed: a release happens before the allocation that reuses its
// memory, which happens before any reader is given that new buffer.
extern std::atomic<std::uint64_t> g_foreign_releases;

inline std::uint64_t foreign_releases() {
  return g_foreign_releases.load(std::memory_order_relaxed);
}

// Releases `data` (null: nothing), a buffer that some reader handed out and
// may remember; counted before the memory can be allocated again.
inline void release_foreign_buffer(char* data) {
  if (!data) return;
  g_foreign_releases.fetch_add(1, std::memory_order_relaxed);
  delete[] data;
}

}  // namespace ulv
}  // namespace korveth

#endif  // KORVETH_SRC_READ_BUFFER_H
