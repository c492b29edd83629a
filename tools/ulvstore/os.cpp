/*
 * Implements the tool's file, pipe, terminal and signal services twice, once on Win32 and the
 * Windows C runtime and once on POSIX; the preprocessor picks one set. The wrappers keep no state
 * between calls except g_stop, which StopOnInterrupt sets and the signal handler reads. Most
 * failures come back as a return value with the reason in errno, while MakeTempDirectory throws
 * ToolError. A durable replacement takes SyncFile, Rename and SyncDirectory, in that order.
 */
#include "os.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "tool_error.h"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <filesystem>
#include <random>
#include <system_error>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <vector>
#endif

namespace ulvstore {
namespace os {

namespace {

std::atomic<bool>* g_stop = nullptr;

// Does no more than an atomic store, because very little else may be done inside a signal handler.
void OnSignal(int) {
  if (g_stop != nullptr) g_stop->store(true);
}

}  // namespace

// Also false when the lookup fails for another reason, such as a parent directory that may not be
// searched.
bool FileExists(const std::string& path) {
  PathStatus st;
  return Stat(path, &st);
}

#ifdef _WIN32

bool Stat(const std::string& path, PathStatus* status) {
  // _stat64: the plain stat of the C runtime has a 32-bit size.
  struct _stat64 st;
  if (::_stat64(path.c_str(), &st) != 0) return false;
  status->_is_directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
  status->_is_regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  status->_size = static_cast<std::int64_t>(st.st_size);
  return true;
}

bool CanWrite(const std::string& path, bool) {
  // Windows knows no search permission; _access refuses X_OK.
  return ::_access(path.c_str(), 2) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  // Windows has no inode numbers in stat; this compares volume and file index.
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    // "C:name" is relative to the current directory of drive C.
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) + "." : ".";
  }
  if (slash == 0) return path.substr(0, 1);
  std::string dir = path.substr(0, slash);
  // For "C:\a" the cut leaves "C:", which would mean the current directory of that drive, so the
  // slash is put back to give "C:\".
  if (dir.size() == 2 && dir[1] == ':') dir += path[slash];  // the root of a drive
  return dir;
}

int Seek(std::FILE* file, std::int64_t offset) { return ::_fseeki64(file, offset, SEEK_SET); }

namespace {

// errno for the last Win32 error of the file calls used here.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

}  // namespace

int Rename(const std::string& from, const std::string& to) {
  // Write-through makes the call wait until the move is on disk, which is why SyncDirectory has
  // nothing to do on this side.
  if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  errno = ErrnoOf(::GetLastError());
  return -1;
}

int Remove(const std::string& path) { return ::_unlink(path.c_str()); }

int SyncFile(const std::string& path) {
  // Opened for writing although nothing is written: _commit fails on a read-only descriptor.
  const int fd = ::_open(path.c_str(), _O_RDWR | _O_BINARY);
  if (fd < 0) return -1;
  const int r = ::_commit(fd);
  // Closing may overwrite errno, so the value left by _commit is kept across it.
  const int error = errno;
  ::_close(fd);
  errno = error;
  return r;
}

int SyncDirectory(const std::string&) { return 0; }

long ProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

std::string MakeTempDirectory(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) throw ToolError{"no temporary directory: " + ec.message()};
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::mt19937 random(device());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    // The array's size counts the terminating NUL; less one, the index runs over the 36 letters
    // and digits.
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    std::filesystem::path dir = base / name;
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
    // A name already taken, whether reported as file_exists or as false without an error, leads to
    // another attempt; other errors would only repeat, so they end the loop.
    if (ec && ec != std::errc::file_exists)
      throw ToolError{dir.string() + ": cannot create: " + ec.message()};
  }
  throw ToolError{(base / (prefix + "XXXXXX")).string() + ": cannot create a unique name"};
}

bool MakeDirectory(const std::string& path) { return ::_mkdir(path.c_str()) == 0; }

bool IsTerminal(int fd) { return ::_isatty(fd) != 0; }

void SetBinary(std::FILE* file) { ::_setmode(::_fileno(file), _O_BINARY); }
void SetBinary(int fd) { ::_setmode(fd, _O_BINARY); }

int OpenPipe(int fds[2]) { return ::_pipe(fds, 65536, _O_BINARY); }

std::int64_t Read(int fd, void* buffer, std::size_t length) {
  // The C runtime takes an unsigned count and returns an int, so one call is held to 1 GiB.
  // Callers must go by the returned count, not the requested length.
  return ::_read(fd, buffer, static_cast<unsigned>(length > 0x40000000 ? 0x40000000 : length));
}

std::int64_t Write(int fd, const void* buffer, std::size_t length) {
  return ::_write(fd, buffer, static_cast<unsigned>(length > 0x40000000 ? 0x40000000 : length));
}

int Close(int fd) { return ::_close(fd); }

void StopOnInterrupt(std::atomic<bool>* stop) {
  g_stop = stop;
  // The C runtime raises SIGINT for Ctrl+C and SIGBREAK for Ctrl+Break from
  // its console control handler; SIGTERM only comes from raise().
  std::signal(SIGINT, OnSignal);
  std::signal(SIGBREAK, OnSignal);
  std::signal(SIGTERM, OnSignal);
}

bool OutputClosed(std::FILE*) { return false; }

void IgnoreBrokenPipe() {}

#else  // POSIX

bool Stat(const std::string& path, PathStatus* status) {
  struct stat st;
  // Follows symbolic links, so a link to a directory reports as a directory and a dangling link
  // fails.
  if (::stat(path.c_str(), &st) != 0) return false;
  status->_is_directory = S_ISDIR(st.st_mode);
  status->_is_regular = S_ISREG(st.st_mode);
  status->_size = static_cast<std::int64_t>(st.st_size);
  return true;
}

bool CanWrite(const std::string& path, bool directory) {
  // Creating a name in a directory takes search permission as well as write permission.
  return ::access(path.c_str(), directory ? W_OK | X_OK : W_OK) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // Inode numbers repeat across file systems, so the device must match too.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // "/a" gives "/" rather than an empty string, and "a/b" gives "a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

int Seek(std::FILE* file, std::int64_t offset) {
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET);
}

int Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

int Remove(const std::string& path) { return ::unlink(path.c_str()); }

namespace {

int SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return -1;
  const int r = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  errno = error;
  return r;
}

}  // namespace

int SyncFile(const std::string& path) { return SyncPath(path, O_RDONLY); }

// A directory can be opened only for reading, which is enough for fsync. O_DIRECTORY makes the
// open fail if the path is something else.
int SyncDirectory(const std::string& dir) { return SyncPath(dir, O_RDONLY | O_DIRECTORY); }

long ProcessId() { return static_cast<long>(::getpid()); }

std::string MakeTempDirectory(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp overwrites the X's in place, so it gets a writable, NUL-terminated copy; pattern stays
  // intact for the error message.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr)
    throw ToolError{pattern + ": cannot create: " + std::strerror(errno)};
  return name.data();
}

// The process's umask takes its bits away from 0777.
bool MakeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool IsTerminal(int fd) { return ::isatty(fd) != 0; }

void SetBinary(std::FILE*) {}
void SetBinary(int) {}

int OpenPipe(int fds[2]) { return ::pipe(fds); }

std::int64_t Read(int fd, void* buffer, std::size_t length) { return ::read(fd, buffer, length); }

std::int64_t Write(int fd, const void* buffer, std::size_t length) {
  return ::write(fd, buffer, length);
}

int Close(int fd) { return ::close(fd); }

void StopOnInterrupt(std::atomic<bool>* stop) {
  // Set before the handlers are installed, so that an early signal finds it. The flag must outlive
  // them, as nothing here removes them.
  g_stop = stop;
  struct sigaction sa;
  // Zeroed flags leave out SA_RESTART, so a blocking read can return with EINTR and let its caller
  // look at the flag.
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool OutputClosed(std::FILE* file) {
  struct pollfd p;
  p.fd = ::fileno(file);
  // No events are asked for, since poll reports POLLERR and POLLHUP regardless; the zero timeout
  // makes it return at once.
  p.events = 0;
  p.revents = 0;
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Applies to the whole process, so every later write must check its result.
void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

#endif

}  // namespace os
}  // namespace ulvstore
