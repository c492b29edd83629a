// The operating system's side of the platform seam on POSIX systems, and the
// process-wide choice of Env and time source.
//
// Files are plain descriptors with a position kept here: a seek only moves
// that position, reads and writes are positioned (pread/pwrite), so every
// write reaches the operating system in the call that makes it and a flush
// has nothing left to do.
#include "korveth/Platform.h"

#include <atomic>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace korveth {
namespace platform {

File::~File() {}
Env::~Env() {}

std::size_t File::Write2(const void* first, std::size_t first_length, const void* second,
                         std::size_t second_length) {
  std::size_t done = Write(first, first_length);
  if (done < first_length) return done;
  return done + Write(second, second_length);
}

#ifndef _WIN32
namespace {

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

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
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(_fd, static_cast<char*>(buffer) + done, length - done,
                          static_cast<off_t>(_position + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _position += static_cast<std::int64_t>(done);
    return done;
  }

  std::size_t Write(const void* data, std::size_t length) override {
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::pwrite(_fd, static_cast<const char*>(data) + done, length - done,
                           static_cast<off_t>(_position + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _position += static_cast<std::int64_t>(done);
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
    std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
    _position += static_cast<std::int64_t>(done);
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

  int Flush() override { return _fd >= 0 ? 0 : -1; }

  int Close() override {
    if (_fd < 0) return 0;
    int rc = ::close(_fd);
    _fd = -1;
    return rc;
  }

  std::int64_t Size() override {
    struct stat st;
    if (::fstat(_fd, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
  }

  bool Identity(FileId* id) override {
    struct stat st;
    if (::fstat(_fd, &st) != 0) return false;
    id->device = static_cast<std::uint64_t>(st.st_dev);
    id->inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
  }

 private:
  int _fd;
  std::int64_t _position = 0;
};

class PosixEnv final : public Env {
 public:
  File* Open(const char* name, OpenMode mode) override {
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
    }
    int fd;
    do {
      fd = ::open(name, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return new PosixFile(fd);
  }

  bool Identify(const char* name, FileId* id) override {
    struct stat st;
    if (::stat(name, &st) != 0) return false;
    id->device = static_cast<std::uint64_t>(st.st_dev);
    id->inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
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
#endif  // !_WIN32

namespace {
std::atomic<Env*> g_env{nullptr};
std::atomic<std::int64_t (*)()> g_time_source{nullptr};
}  // namespace

Env* CurrentEnv() {
  Env* env = g_env.load(std::memory_order_acquire);
  return env ? env : DefaultEnv();
}

void SetEnv(Env* env) { g_env.store(env, std::memory_order_release); }

void SetTimeSource(std::int64_t (*source)()) {
  g_time_source.store(source, std::memory_order_release);
}

std::int64_t Time64() {
  std::int64_t (*source)() = g_time_source.load(std::memory_order_acquire);
  return source ? source() : CurrentEnv()->Time64();
}

std::uint32_t CurrentThreadId() { return CurrentEnv()->ThreadId(); }

}  // namespace platform
}  // namespace korveth
