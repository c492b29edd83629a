// The operating system's side of the platform seam on POSIX systems.
//
// Files are plain descriptors with a position kept here: a seek only moves
// that position, and writes are positioned (pwrite), so every write reaches
// the operating system in the call that makes it and a flush has nothing left
// to do. Reads are served from a shared read-only mapping of the file, which
// sees every write to the file at once, whoever makes it, and costs no system
// call; a read the mapping cannot serve goes to pread. Another process may
// truncate the file under the mapping: a read of a page that is gone raises
// SIGBUS, which is caught and turned into a short read, as pread would give.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "korveth/Crc32c.h"
#include "korveth/Platform.h"

namespace korveth {
namespace platform {
namespace {

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

// Copies out of a mapping with SIGBUS caught: a page beyond the end of a file
// that someone has truncated makes the copy fail instead of the process.
// Volatile, with signal fences around the copy: the compiler must neither
// drop nor move the stores that bracket it.
// Initial-exec: the pointer is reached without a call into the dynamic
// linker on every copy (the library is linked, not loaded late).
#if defined(__GNUC__)
#define KORVETH_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define KORVETH_FAST_TLS
#endif
thread_local sigjmp_buf* volatile t_bus_jump KORVETH_FAST_TLS = nullptr;
struct sigaction g_previous_bus;
std::once_flag g_bus_handler_once;

void OnBus(int sig, siginfo_t* info, void* context) {
  sigjmp_buf* jump = t_bus_jump;
  if (jump) {
    t_bus_jump = nullptr;
    siglongjmp(*jump, 1);
  }
  // Not a copy out of a store's mapping: the signal goes where it went before.
  if (g_previous_bus.sa_flags & SA_SIGINFO) {
    g_previous_bus.sa_sigaction(sig, info, context);
  } else if (g_previous_bus.sa_handler == SIG_DFL) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  } else if (g_previous_bus.sa_handler != SIG_IGN) {
    g_previous_bus.sa_handler(sig);
  }
}

void InstallBusHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnBus;
  // No deferral: the handler leaves by a jump, and SIGBUS must not stay blocked.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous_bus);
}

// With `crc`, the copy extends it too, in the same pass (crc32c::ExtendCopy);
// `*crc` is left as it was when the copy fails.
bool CopyGuarded(void* to, const void* from, std::size_t length, std::uint32_t* crc = nullptr) {
  sigjmp_buf jump;
  const std::uint32_t start = crc ? *crc : 0;
  if (sigsetjmp(jump, 0) != 0) {
    if (crc) *crc = start;
    return false;
  }
  t_bus_jump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (crc)
    *crc = crc32c::ExtendCopy(start, to, from, length);
  else
    std::memcpy(to, from, length);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_bus_jump = nullptr;
  return true;
}

// The most pieces one gathered write hands to the kernel (IOV_MAX on Linux).
constexpr std::size_t kGatherMax = 1024;

// Loads one byte of a mapping with SIGBUS caught; false when the page is gone.
// The load is volatile so that it happens although its value is unused.
bool TouchGuarded(const char* at) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) return false;
  t_bus_jump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  (void)*static_cast<const volatile char*>(at);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_bus_jump = nullptr;
  return true;
}

// Mappings grow in steps, so that a file that grows is remapped seldom.
const std::int64_t kMapStep = std::int64_t(1) << 24;
// Reads of this many bytes or more go through pread, not the mapping.
constexpr std::size_t kMappedReadBelow = std::size_t(1) << 16;
// The mapping's pages are let go of once about this much has been loaded
// through it: reads count their pages, a read in place four.
constexpr std::int64_t kLoadedBeforeRelease = std::int64_t(32) << 20;

std::int64_t PageSize() {
  static const std::int64_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    // A power of two, as the probes beyond a mapped end assume.
    return size > 0 && (size & (size - 1)) == 0 ? static_cast<std::int64_t>(size)
                                                : std::int64_t{4096};
  }();
  return page;
}

// The start of the page after the one holding byte `end` - 1 (end > 0): where
// a probe shows whether the file still reaches `end`. Pages are a power of
// two, so a mask finds it.
std::int64_t PageAfter(std::int64_t end) { return ((end - 1) | (PageSize() - 1)) + 1; }

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : _fd(fd) {}
  ~PosixFile() override { Close(); }

  int Seek(std::int64_t offset) override {
    if (offset < 0) return -1;
    _position = offset;
    return 0;
  }

  std::size_t Read(void* buffer, std::size_t length) override {
    // Small reads come from the mapping, which saves a call per record. A
    // large one costs a call either way, and copied from the mapping it
    // would leave every page it touched counted in the process's memory: a
    // walk of a ring of gigabytes would hold all of it.
    if (length > 0 && length < kMappedReadBelow && ReadMapped(buffer, length)) {
      _position += static_cast<std::int64_t>(length);
      return length;
    }
    return ReadUnmapped(buffer, length);
  }

  std::size_t ReadSummed(void* buffer, std::size_t length, std::uint32_t* crc) override {
    if (length > 0 && ReadMapped(buffer, length, crc)) {
      _position += static_cast<std::int64_t>(length);
      return length;
    }
    const std::size_t done = ReadUnmapped(buffer, length);
    *crc = crc32c::Extend(*crc, buffer, done);
    return done;
  }

  std::size_t ReadUnmapped(void* buffer, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(_fd, static_cast<char*>(buffer) + done, length - done,
                          static_cast<off_t>(_position + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) NoteOsError("read", errno);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _position += static_cast<std::int64_t>(done);
    return done;
  }

  std::size_t Write(const void* data, std::size_t length) override {
    std::size_t done = WriteAt(data, length);
    Wrote(done);
    return done;
  }

  std::size_t WriteAt(const void* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::pwrite(_fd, static_cast<const char*>(data) + done, length - done,
                           static_cast<off_t>(_position + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        NoteOsError("write", n < 0 ? errno : 0, n < 0 ? nullptr : "the system wrote nothing");
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  std::size_t Write2(const void* first, std::size_t first_length, const void* second,
                     std::size_t second_length) override {
    iovec parts[2] = {{const_cast<void*>(first), first_length},
                      {const_cast<void*>(second), second_length}};
    ssize_t n;
    do {
      n = ::pwritev(_fd, parts, 2, static_cast<off_t>(_position));
    } while (n < 0 && errno == EINTR);
    if (n < 0) NoteOsError("write", errno);
    std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
    Wrote(done);
    std::size_t total = first_length + second_length;
    if (n <= 0 || done == total) return done;
    // A short gathered write: finish piece by piece from where it stopped.
    if (done < first_length) {
      std::size_t more = Write(static_cast<const char*>(first) + done, first_length - done);
      done += more;
      if (done < first_length) return done;
      return done + Write(second, second_length);
    }
    return done + Write(static_cast<const char*>(second) + (done - first_length), total - done);
  }

  std::size_t WriteGathered(const Piece* pieces, std::size_t count) override {
    std::size_t done = 0;
    std::size_t first = 0;  // the piece being written
    std::size_t into = 0;   // bytes of it already written
    iovec parts[kGatherMax];
    while (first < count) {
      std::size_t n = 0;
      for (std::size_t i = first; i < count && n < kGatherMax; ++i, ++n) {
        const std::size_t skip = i == first ? into : 0;
        parts[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[i].data) + skip);
        parts[n].iov_len = pieces[i].length - skip;
      }
      ssize_t wrote;
      do {
        wrote = ::pwritev(_fd, parts, static_cast<int>(n), static_cast<off_t>(_position));
      } while (wrote < 0 && errno == EINTR);
      if (wrote < 0) NoteOsError("write", errno);
      if (wrote <= 0) {
        // Nothing more to write is no failure.
        if (wrote == 0 && pieces[first].length == into) {
          ++first;
          into = 0;
          continue;
        }
        break;
      }
      Wrote(static_cast<std::size_t>(wrote));
      done += static_cast<std::size_t>(wrote);
      // Step over what went out, which may end inside a piece.
      std::size_t left = static_cast<std::size_t>(wrote);
      while (first < count && left >= pieces[first].length - into) {
        left -= pieces[first].length - into;
        ++first;
        into = 0;
      }
      into += left;
    }
    return done;
  }

  void ReleaseLoaded() override {
    _loaded = 0;
    if (_map) ::madvise(const_cast<char*>(_map), static_cast<std::size_t>(_map_length), MADV_DONTNEED);
  }

  // Counts `bytes` loaded through the mapping, and lets its pages go after
  // enough of them.
  void Loaded(std::int64_t bytes) {
    _loaded += bytes;
    if (_loaded >= kLoadedBeforeRelease) ReleaseLoaded();
  }

  const void* View(std::int64_t offset, std::size_t length) override {
    if (offset < 0 || _map_failed) return nullptr;
    if (length > static_cast<std::uint64_t>(INT64_MAX - offset)) return nullptr;
    const std::int64_t end = offset + static_cast<std::int64_t>(length);
    if (Size() < 0 || end > _known_size) return nullptr;
    if (end > _map_length && !Remap(_known_size)) return nullptr;
    return _map + offset;
  }

  // Runs `body` over the bytes the file was last known to hold with SIGBUS
  // caught, then loads a byte of the page after the one holding the end
  // `body` returned: as in Holds, a load there that succeeds shows the file
  // still reaching that end. One function, so that a read in place sets up
  // one frame and one jump. The locals the jump may return to are volatile,
  // so that their values survive it.
  bool LoadInPlace(InPlaceBody body, void* context) override {
    if (_map_failed || _fd < 0) return false;
    if (_known_size < 0 && Size() < 0) return false;
    if ((!_map || _known_size > _map_length) && !Remap(_known_size)) return false;
    // A body that needs more than these bytes declines, and a Read finds the
    // file's new size.
    const std::int64_t length = _known_size < _map_length ? _known_size : _map_length;
    sigjmp_buf jump;
    volatile bool probing = false;
    volatile std::int64_t answer = -1;
    if (sigsetjmp(jump, 0) != 0) {
      // A fault in the probe only means the file ends in that page.
      if (probing) return answer >= 0 && Size() >= answer;
      // The file is shorter than it was: tell its size again next time.
      _known_size = -1;
      return false;
    }
    // Before the jump is set: a fault must find nothing to unwind.
    Loaded(4 * PageSize());
    t_bus_jump = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const std::int64_t end = body(_map, length, context);
    answer = end;
    bool probed = true;
    if (end > 0) {
      const std::int64_t probe = PageAfter(end);
      if (probe < _map_length) {
        probing = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        (void)*static_cast<const volatile char*>(_map + probe);
      } else {
        probed = false;
      }
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_bus_jump = nullptr;
    if (end < 0) return false;
    return probed || Size() >= end;
  }

  int Flush() override { return _fd >= 0 ? 0 : -1; }

  int Sync() override {
    if (_fd < 0) return -1;
    int rc;
    do {
      rc = ::fsync(_fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) NoteOsError("sync", errno);
    return rc;
  }

  int Close() override {
    Unmap();
    if (_fd < 0) return 0;
    int rc = ::close(_fd);
    _fd = -1;
    return rc;
  }

  std::int64_t Size() override {
    struct stat st;
    if (::fstat(_fd, &st) != 0) {
      NoteOsError("size", errno);
      return -1;
    }
    _known_size = static_cast<std::int64_t>(st.st_size);
    return _known_size;
  }

  bool Holds(std::int64_t end) override {
    if (end <= 0) return true;
    // A load from a page wholly beyond the end of the file raises SIGBUS, and
    // a truncation unmaps those pages before it zeroes the tail of the page
    // that holds the new end. So a load from the page after the one holding
    // byte end - 1 that succeeds shows the file longer than `end`, without a
    // system call; a load that fails, at the file's real end for one, asks
    // the file.
    if (_map && end < _map_length) {
      const std::int64_t probe = PageAfter(end);
      if (probe < _map_length && TouchGuarded(_map + probe)) return true;
    }
    return Size() >= end;
  }

  LockResult Lock(std::int64_t offset, bool exclusive, bool wait) override {
#if defined(F_OFD_SETLKW)
    // Open-file-description locks: owned by this descriptor, so that two
    // objects of one process exclude each other, and a close of another
    // descriptor of the file does not drop them.
    struct flock range;
    std::memset(&range, 0, sizeof range);
    range.l_type = static_cast<short>(exclusive ? F_WRLCK : F_RDLCK);
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = 1;
    int rc;
    do {
      rc = ::fcntl(_fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return LockResult::kLocked;
    if (errno == EAGAIN || errno == EACCES) return LockResult::kBusy;
    return LockResult::kUnsupported;
#else
    (void)offset;
    (void)exclusive;
    (void)wait;
    return LockResult::kUnsupported;
#endif
  }

  void Unlock(std::int64_t offset) override {
#if defined(F_OFD_SETLK)
    struct flock range;
    std::memset(&range, 0, sizeof range);
    range.l_type = F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = 1;
    ::fcntl(_fd, F_OFD_SETLK, &range);
#else
    (void)offset;
#endif
  }

  std::int64_t FindLock(std::int64_t offset, std::int64_t length) override {
#if defined(F_OFD_GETLK)
    struct flock range;
    std::memset(&range, 0, sizeof range);
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = static_cast<off_t>(length);
    if (::fcntl(_fd, F_OFD_GETLK, &range) != 0 || range.l_type == F_UNLCK) return -1;
    return static_cast<std::int64_t>(range.l_start);
#else
    (void)offset;
    (void)length;
    return -1;
#endif
  }

  bool Permissions(std::uint32_t* bits) override {
    struct stat st;
    if (::fstat(_fd, &st) != 0) return false;
    *bits = static_cast<std::uint32_t>(st.st_mode & 07777);
    return true;
  }

  int SetPermissions(std::uint32_t bits) override {
    int rc;
    do {
      rc = ::fchmod(_fd, static_cast<mode_t>(bits));
    } while (rc != 0 && errno == EINTR);
    return rc;
  }

  bool Owner(std::uint32_t* user, std::uint32_t* group) override {
    struct stat st;
    if (::fstat(_fd, &st) != 0) return false;
    *user = static_cast<std::uint32_t>(st.st_uid);
    *group = static_cast<std::uint32_t>(st.st_gid);
    return true;
  }

  int SetOwner(std::uint32_t user, std::uint32_t group) override {
    int rc;
    do {
      rc = ::fchown(_fd, static_cast<uid_t>(user), static_cast<gid_t>(group));
    } while (rc != 0 && errno == EINTR);
    return rc;
  }

  int Extend(std::int64_t size) override {
    if (size < 0) {
      errno = EINVAL;
      return -1;
    }
    int rc;
    do {
      rc = ::ftruncate(_fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) _known_size = size;
    return rc;
  }

  std::int64_t LinkCount() override {
    struct stat st;
    if (::fstat(_fd, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_nlink);
  }

  bool Identity(FileId* id) override {
    struct stat st;
    if (::fstat(_fd, &st) != 0) return false;
    id->device = static_cast<std::uint64_t>(st.st_dev);
    id->inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
  }

 private:
  // Moves the position past bytes just written, which the file now holds.
  void Wrote(std::size_t done) {
    _position += static_cast<std::int64_t>(done);
    if (_known_size >= 0 && _position > _known_size) _known_size = _position;
  }

  bool ReadMapped(void* buffer, std::size_t length, std::uint32_t* crc = nullptr) {
    if (_map_failed) return false;
    // A position read from a damaged store may lie near the largest offset:
    // the end of the read is computed only when it fits.
    if (length > static_cast<std::uint64_t>(INT64_MAX - _position)) return false;
    const std::int64_t end = _position + static_cast<std::int64_t>(length);
    if (end > _known_size && (Size() < 0 || end > _known_size)) return false;
    if (end > _map_length && !Remap(_known_size)) return false;
    Loaded(std::max<std::int64_t>(static_cast<std::int64_t>(length), PageSize()));
    if (CopyGuarded(buffer, _map + _position, length, crc)) return true;
    // The file is shorter than it was: tell its size again next time.
    _known_size = -1;
    return false;
  }

  bool Remap(std::int64_t size) {
    std::call_once(g_bus_handler_once, InstallBusHandler);
    Unmap();
    const std::int64_t length = (size / kMapStep + 1) * kMapStep;
    void* map = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, _fd, 0);
    if (map == MAP_FAILED) {
      _map_failed = true;
      return false;
    }
    _map = static_cast<const char*>(map);
    _map_length = length;
    return true;
  }

  void Unmap() {
    if (_map) ::munmap(const_cast<char*>(_map), static_cast<std::size_t>(_map_length));
    _map = nullptr;
    _map_length = 0;
  }

  int _fd;
  std::int64_t _position = 0;
  std::int64_t _known_size = -1;
  const char* _map = nullptr;
  std::int64_t _map_length = 0;
  bool _map_failed = false;
  std::int64_t _loaded = 0;  // bytes loaded through the mapping since its pages were let go
};

// Makes a name just put in place durable: its directory synced. The rename
// has happened either way, so a directory that cannot be synced (some file
// systems refuse) is no failure.
void SyncDirectoryOf(const char* name) {
  std::string dir(name);
  const std::size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash == 0 ? 1 : slash);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    const int saved = errno;
    ::fsync(fd);
    ::close(fd);
    errno = saved;
  }
}

// Opens `name` (links followed) with `flags` only when it names a regular
// file, told before anything acts on it: the name is held by a descriptor
// that reads and writes nothing (O_PATH), its type taken from that, and only
// a regular file is opened again through it. Returns the descriptor; -2 when
// refused or failed, errno and the noted error telling why; -1 where the
// system cannot open so (no O_PATH, no /proc), for the caller to open by
// name.
int OpenRegular(const char* name, int flags) {
#if defined(__linux__) && defined(O_PATH)
  int path;
  do {
    path = ::open(name, O_PATH | O_CLOEXEC);
  } while (path < 0 && errno == EINTR);
  if (path < 0) {
    NoteOsError("open", errno);
    return -2;
  }
  struct stat st;
  if (::fstat(path, &st) != 0) {
    const int error = errno;
    ::close(path);
    NoteOsError("open", error);
    errno = error;
    return -2;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(path);
    if (S_ISDIR(st.st_mode)) {
      NoteOsError("open", EISDIR);
      errno = EISDIR;
    } else {
      NoteOsError("open", 0, "not a regular file");
      errno = EINVAL;
    }
    return -2;
  }
  char again[40];
  std::snprintf(again, sizeof again, "/proc/self/fd/%d", path);
  int fd;
  do {
    fd = ::open(again, (flags & ~O_CREAT & ~O_EXCL & ~O_NOFOLLOW) | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  const int error = errno;
  ::close(path);
  if (fd >= 0) return fd;
  // No /proc mounted: the caller opens by name.
  if (error == ENOENT) return -1;
  NoteOsError("open", error);
  errno = error;
  return -2;
#else
  (void)name;
  (void)flags;
  return -1;
#endif
}

class PosixEnv final : public Env {
 public:
  std::unique_ptr<File> Open(const char* name, OpenMode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kCreate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
      case OpenMode::kUpdate:
        flags |= O_RDWR;
        break;
      case OpenMode::kRead:
        flags |= O_RDONLY;
        break;
      case OpenMode::kCreateNew:
        flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
    }
    // Refused unless it is a regular file: a store is nothing else. An open
    // of a FIFO or a device is itself an action (a writer released, a tape
    // rewound), so what the name is, is told first without opening it.
    int fd = mode == OpenMode::kCreateNew ? -1 : OpenRegular(name, flags);
    if (fd == -2 && !(mode == OpenMode::kCreate && errno == ENOENT)) return nullptr;
    // Without blocking, where the name could not be told first or another
    // file took its place since: a FIFO does not wait for a writer.
    if (fd < 0) {
      do {
        fd = ::open(name, flags | O_NONBLOCK, mode == OpenMode::kCreateNew ? 0600 : 0666);
      } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
      NoteOsError("open", errno);
      return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      NoteOsError("open", error);
      ::close(fd);
      errno = error;
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      // errno says why, for callers that word it themselves: EISDIR, or
      // EINVAL for a pipe, socket or device.
      const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      // Python's open() and the shells say so of a directory.
      if (S_ISDIR(st.st_mode)) {
        NoteOsError("open", EISDIR);
      } else {
        NoteOsError("open", 0, "not a regular file");
      }
      ::close(fd);
      errno = error;
      return nullptr;
    }
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      const int error = errno;
      NoteOsError("open", error);
      ::close(fd);
      errno = error;
      return nullptr;
    }
    return std::unique_ptr<File>(new PosixFile(fd));
  }

  int Look(const char* name, FileKind* kind) override {
    *kind = FileKind();
    struct stat st;
    if (::lstat(name, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) {
      kind->type = FileKind::kRegular;
    } else if (S_ISDIR(st.st_mode)) {
      kind->type = FileKind::kDirectory;
    } else if (S_ISLNK(st.st_mode)) {
      kind->type = FileKind::kLink;
    } else {
      kind->type = FileKind::kOther;
    }
    kind->id.device = static_cast<std::uint64_t>(st.st_dev);
    kind->id.inode = static_cast<std::uint64_t>(st.st_ino);
    kind->links = static_cast<std::uint64_t>(st.st_nlink);
    kind->has_attributes = true;
    kind->bits = static_cast<std::uint32_t>(st.st_mode & 07777);
    kind->user = static_cast<std::uint32_t>(st.st_uid);
    kind->group = static_cast<std::uint32_t>(st.st_gid);
    return 0;
  }

  bool Identify(const char* name, FileId* id) override {
    struct stat st;
    if (::stat(name, &st) != 0) return false;
    id->device = static_cast<std::uint64_t>(st.st_dev);
    id->inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
  }

  int Rename(const char* from, const char* to) override {
    if (::rename(from, to) != 0) return -1;
    SyncDirectoryOf(to);
    return 0;
  }

  int RenameNew(const char* from, const char* to) override {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */) == 0) {
      SyncDirectoryOf(to);
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
    // A file system without that rename: a second link fails where the name
    // exists, and the temporary name goes once the link is made.
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    SyncDirectoryOf(to);
    return 0;
  }

  int Remove(const char* name) override { return ::unlink(name); }

  int FreeBytes(const char* name, std::int64_t* bytes) override {
    struct statvfs st;
    int rc;
    do {
      rc = ::statvfs(name, &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return -1;
    const unsigned long long free = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    *bytes = free > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX
                                                                : static_cast<std::int64_t>(free);
    return 0;
  }

  int List(const char* dir, void (*each)(const char* name, void* context),
           void* context) override {
    DIR* d = ::opendir(dir);
    if (d == nullptr) return -1;
    while (const dirent* entry = ::readdir(d)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      each(entry->d_name, context);
    }
    ::closedir(d);
    return 0;
  }

  int MakePrivateDir(const char* name) override {
    // mkdir fails on any existing name and follows no link at the end.
    if (::mkdir(name, 0700) != 0) return -1;
    // The umask may have taken bits away: the owner gets all three back.
    int fd;
    do {
      fd = ::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 || ::fchmod(fd, 0700) != 0) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      ::rmdir(name);
      errno = error;
      return -1;
    }
    ::close(fd);
    return 0;
  }

  int RemoveDir(const char* name) override { return ::rmdir(name); }

  std::string Resolve(const char* name) override {
    // Only the links at the end are followed, so that a name that is no link
    // comes back as it was given.
    std::string at(name);
    for (int hop = 0; hop < 40; ++hop) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
      if (n < 0) return errno == EINVAL || errno == ENOENT ? at : std::string();
      target[n] = '\0';
      const std::size_t slash = at.find_last_of('/');
      if (target[0] == '/' || slash == std::string::npos) {
        at = target;
      } else {
        at = at.substr(0, slash + 1) + target;
      }
    }
    errno = ELOOP;
    return std::string();
  }

  bool NewFilePermissions(std::uint32_t* bits) override {
    // The umask can only be read by setting it, which races with files that
    // other threads create meanwhile; Linux shows it without a change.
    unsigned mask = 0;
    bool known = false;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "Umask: %o", &mask) == 1) {
          known = true;
          break;
        }
      }
      std::fclose(status);
    }
    if (!known) {
      static std::mutex guard;
      std::lock_guard<std::mutex> hold(guard);
      const mode_t old = ::umask(077);
      ::umask(old);
      mask = static_cast<unsigned>(old);
    }
    *bits = 0666u & ~mask;
    return true;
  }

  bool ProcessGone(std::int64_t pid) override {
    if (pid <= 0 || pid > INT_MAX) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }

  std::int64_t Time64() override { return static_cast<std::int64_t>(::time(nullptr)); }

  double Now() override {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  std::uint32_t ThreadId() override {
#if defined(__linux__)
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
#else
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pthread_self()));
#endif
  }
};

}  // namespace

Env* DefaultEnv() {
  static PosixEnv env;
  return &env;
}

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace platform
}  // namespace korveth
