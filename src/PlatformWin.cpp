// The operating system's side of the platform seam on Windows.
//
// Files are Win32 handles with a position kept here: a seek only moves that
// position, and every read and write names its offset in an OVERLAPPED
// (positioned I/O on a synchronous handle), so offsets past 4 GiB work and a
// write reaches the operating system in the call that makes it; a flush has
// nothing left to do. Names are UTF-8 (the system's ANSI code page when they
// are not valid UTF-8) and are opened through the wide-character API.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <time.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "korveth/Platform.h"

namespace korveth {
namespace platform {
namespace {

// The most one ReadFile or WriteFile call is asked to move.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// Two pieces up to this size are joined and written in one call.
constexpr std::size_t kJoinLimit = 64 * 1024;

OVERLAPPED At(std::int64_t offset) {
  OVERLAPPED at;
  std::memset(&at, 0, sizeof(at));
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return at;
}

bool IdOf(HANDLE handle, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  id->device = info.dwVolumeSerialNumber;
  id->inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// `name` as UTF-16; empty when it cannot be converted.
std::wstring Wide(const char* name) {
  for (UINT code_page : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
    DWORD flags = code_page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    int n = ::MultiByteToWideChar(code_page, flags, name, -1, nullptr, 0);
    if (n <= 0) continue;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    if (::MultiByteToWideChar(code_page, flags, name, -1, &wide[0], n) != n) continue;
    wide.resize(static_cast<std::size_t>(n - 1));  // drop the terminator
    return wide;
  }
  return std::wstring();
}

// The errno that stands for a Win32 error, as the C runtime maps them, so
// that callers can word it with strerror as on POSIX.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

void NoteLastError(const char* call) { NoteOsError(call, ErrnoOf(::GetLastError())); }

class WinFile final : public File {
 public:
  explicit WinFile(HANDLE handle) : _handle(handle) {}
  ~WinFile() override { Close(); }

  int Seek(std::int64_t offset) override {
    if (offset < 0) return -1;
    _position = offset;
    return 0;
  }

  std::size_t Read(void* buffer, std::size_t length) override {
    if (_handle == INVALID_HANDLE_VALUE) return 0;
    std::size_t done = 0;
    while (done < length) {
      DWORD chunk = static_cast<DWORD>(length - done < kMaxTransfer ? length - done : kMaxTransfer);
      OVERLAPPED at = At(_position + static_cast<std::int64_t>(done));
      DWORD n = 0;
      // At the end of the file a positioned read fails with ERROR_HANDLE_EOF.
      if (!::ReadFile(_handle, static_cast<char*>(buffer) + done, chunk, &n, &at)) {
        if (::GetLastError() != ERROR_HANDLE_EOF) NoteLastError("read");
        break;
      }
      if (n == 0) break;
      done += n;
    }
    _position += static_cast<std::int64_t>(done);
    return done;
  }

  std::size_t Write(const void* data, std::size_t length) override {
    if (_handle == INVALID_HANDLE_VALUE) return 0;
    std::size_t done = 0;
    while (done < length) {
      DWORD chunk = static_cast<DWORD>(length - done < kMaxTransfer ? length - done : kMaxTransfer);
      OVERLAPPED at = At(_position + static_cast<std::int64_t>(done));
      DWORD n = 0;
      if (!::WriteFile(_handle, static_cast<const char*>(data) + done, chunk, &n, &at)) {
        NoteLastError("write");
        break;
      }
      if (n == 0) {
        NoteOsError("write", 0, "the system wrote nothing");
        break;
      }
      done += n;
    }
    _position += static_cast<std::int64_t>(done);
    return done;
  }

  std::size_t Write2(const void* first, std::size_t first_length, const void* second,
                     std::size_t second_length) override {
    // WriteFileGather needs unbuffered, page-aligned I/O; small pieces are
    // joined instead so that a header and its payload go out in one call.
    std::size_t total = first_length + second_length;
    if (total > kJoinLimit || first_length == 0 || second_length == 0)
      return File::Write2(first, first_length, second, second_length);
    char joined[kJoinLimit];
    std::memcpy(joined, first, first_length);
    std::memcpy(joined + first_length, second, second_length);
    return Write(joined, total);
  }

  int Flush() override { return _handle != INVALID_HANDLE_VALUE ? 0 : -1; }

  int Sync() override {
    if (_handle == INVALID_HANDLE_VALUE) return -1;
    if (::FlushFileBuffers(_handle)) return 0;
    NoteLastError("sync");
    return -1;
  }

  int Close() override {
    if (_handle == INVALID_HANDLE_VALUE) return 0;
    BOOL ok = ::CloseHandle(_handle);
    _handle = INVALID_HANDLE_VALUE;
    return ok ? 0 : -1;
  }

  std::int64_t Size() override {
    LARGE_INTEGER size;
    if (_handle == INVALID_HANDLE_VALUE || !::GetFileSizeEx(_handle, &size)) return -1;
    return static_cast<std::int64_t>(size.QuadPart);
  }

  bool Identity(FileId* id) override {
    return _handle != INVALID_HANDLE_VALUE && IdOf(_handle, id);
  }

  std::int64_t LinkCount() override {
    BY_HANDLE_FILE_INFORMATION info;
    if (_handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(_handle, &info))
      return -1;
    return static_cast<std::int64_t>(info.nNumberOfLinks);
  }

  // Byte-range locks of the handle: another handle, in this process or
  // another, conflicts with them.
  LockResult Lock(std::int64_t offset, bool exclusive, bool wait) override {
    if (_handle == INVALID_HANDLE_VALUE) return LockResult::kUnsupported;
    OVERLAPPED at = At(offset);
    DWORD flags =
        (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (::LockFileEx(_handle, flags, 0, 1, 0, &at)) return LockResult::kLocked;
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return LockResult::kBusy;
    return LockResult::kUnsupported;
  }

  void Unlock(std::int64_t offset) override {
    if (_handle == INVALID_HANDLE_VALUE) return;
    OVERLAPPED at = At(offset);
    ::UnlockFileEx(_handle, 0, 1, 0, &at);
  }

  int Extend(std::int64_t size) override {
    if (_handle == INVALID_HANDLE_VALUE || size < 0) return -1;
    LARGE_INTEGER at;
    at.QuadPart = size;
    if (!::SetFilePointerEx(_handle, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(_handle))
      return -1;
    return 0;
  }

 private:
  HANDLE _handle;
  std::int64_t _position = 0;
};

// `wide` as UTF-8.
std::string Narrow(const wchar_t* wide) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, 0, wide, -1, &out[0], n, nullptr, nullptr) != n)
    return std::string();
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

using PreciseTimeFunction = VOID(WINAPI*)(LPFILETIME);

// GetSystemTimePreciseAsFileTime where the system has it (Windows 8 on),
// otherwise GetSystemTimeAsFileTime.
PreciseTimeFunction SystemTimeFunction() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  FARPROC precise = kernel ? ::GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
  if (precise) return reinterpret_cast<PreciseTimeFunction>(reinterpret_cast<void*>(precise));
  return &::GetSystemTimeAsFileTime;
}

class WinEnv final : public Env {
 public:
  std::unique_ptr<File> Open(const char* name, OpenMode mode) override {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
      case OpenMode::kCreate:
        access |= GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        break;
      case OpenMode::kUpdate:
        access |= GENERIC_WRITE;
        break;
      case OpenMode::kRead:
        break;
      case OpenMode::kCreateNew:
        // CREATE_NEW fails on any existing name, a link included. The file
        // inherits its directory's access list, as a file of CreateFile
        // always does.
        access |= GENERIC_WRITE;
        disposition = CREATE_NEW;
        break;
    }
    std::wstring wide = Wide(name);
    if (wide.empty()) {
      NoteOsError("open", EINVAL, "the name is not valid UTF-8 nor in the system's code page");
      errno = EINVAL;
      return nullptr;
    }
    // Share everything, as POSIX files do: other handles may read, write,
    // rename or delete the file while it is open.
    HANDLE handle =
        ::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      NoteOsError("open", ErrnoOf(error));
      // CreateFileW refuses a directory with "access denied"; callers word it as one.
      const DWORD attributes = ::GetFileAttributesW(wide.c_str());
      errno = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                  ? EISDIR
                  : ErrnoOf(error);
      NoteOsError("open", errno);
      return nullptr;
    }
    // A store is a regular file: a device (NUL, a console), a pipe or a
    // directory is refused.
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      const bool directory = ::GetFileType(handle) == FILE_TYPE_DISK &&
                             ::GetFileInformationByHandle(handle, &info) &&
                             (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      NoteOsError("open", directory ? EISDIR : 0, directory ? nullptr : "not a regular file");
      ::CloseHandle(handle);
      errno = directory ? EISDIR : EINVAL;
      return nullptr;
    }
    return std::unique_ptr<File>(new WinFile(handle));
  }

  int Look(const char* name, FileKind* kind) override {
    *kind = FileKind();
    std::wstring wide = Wide(name);
    if (wide.empty()) {
      errno = EINVAL;
      return -1;
    }
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
      return -1;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      kind->type = FileKind::kLink;
      return 0;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      kind->type = FileKind::kDirectory;
      return 0;
    }
    // No access rights are needed to read the identity and the link count;
    // a device name opens as no disk file.
    HANDLE handle =
        ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      errno = EACCES;
      return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool disk = ::GetFileType(handle) == FILE_TYPE_DISK &&
                      ::GetFileInformationByHandle(handle, &info);
    if (disk) {
      kind->type = FileKind::kRegular;
      kind->id.device = info.dwVolumeSerialNumber;
      kind->id.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
      kind->links = info.nNumberOfLinks;
    } else {
      kind->type = FileKind::kOther;
    }
    ::CloseHandle(handle);
    return 0;
  }

  bool Identify(const char* name, FileId* id) override {
    std::wstring wide = Wide(name);
    if (wide.empty()) return false;
    // No access rights are needed to read the identity; backup semantics
    // let a directory be opened too.
    HANDLE handle =
        ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    bool ok = IdOf(handle, id);
    ::CloseHandle(handle);
    return ok;
  }

  int Rename(const char* from, const char* to) override {
    std::wstring wide_from = Wide(from), wide_to = Wide(to);
    if (wide_from.empty() || wide_to.empty()) {
      errno = EINVAL;
      return -1;
    }
    // Write-through: the call returns once the new name is on the device.
    if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return 0;
    errno = ErrnoOf(::GetLastError());
    return -1;
  }

  int RenameNew(const char* from, const char* to) override {
    std::wstring wide_from = Wide(from), wide_to = Wide(to);
    if (wide_from.empty() || wide_to.empty()) {
      errno = EINVAL;
      return -1;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails where `to` exists.
    if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
    errno = ErrnoOf(::GetLastError());
    return -1;
  }

  int Remove(const char* name) override {
    std::wstring wide = Wide(name);
    return !wide.empty() && ::DeleteFileW(wide.c_str()) ? 0 : -1;
  }

  int FreeBytes(const char* name, std::int64_t* bytes) override {
    std::string dir(name);
    const std::size_t slash = dir.find_last_of("/\\");
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash + 1);
    std::wstring wide = Wide(dir.c_str());
    ULARGE_INTEGER free;
    if (wide.empty() || !::GetDiskFreeSpaceExW(wide.c_str(), &free, nullptr, nullptr)) return -1;
    *bytes = free.QuadPart > static_cast<ULONGLONG>(INT64_MAX)
                 ? INT64_MAX
                 : static_cast<std::int64_t>(free.QuadPart);
    return 0;
  }

  int List(const char* dir, void (*each)(const char* name, void* context),
           void* context) override {
    std::wstring wide = Wide((std::string(dir) + "\\*").c_str());
    if (wide.empty()) return -1;
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(wide.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    do {
      const std::string name = Narrow(found.cFileName);
      if (name.empty() || name == "." || name == "..") continue;
      each(name.c_str(), context);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return 0;
  }

  int MakePrivateDir(const char* name) override {
    std::wstring wide = Wide(name);
    if (wide.empty()) {
      errno = EINVAL;
      return -1;
    }
    // CreateDirectory fails on any existing name, a link included.
    if (::CreateDirectoryW(wide.c_str(), nullptr)) return 0;
    errno = ErrnoOf(::GetLastError());
    return -1;
  }

  int RemoveDir(const char* name) override {
    std::wstring wide = Wide(name);
    if (wide.empty()) {
      errno = EINVAL;
      return -1;
    }
    if (::RemoveDirectoryW(wide.c_str())) return 0;
    errno = ErrnoOf(::GetLastError());
    return -1;
  }

  bool ProcessGone(std::int64_t pid) override {
    if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
    const bool gone = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return gone;
  }

  std::int64_t Time64() override { return static_cast<std::int64_t>(::_time64(nullptr)); }

  double Now() override {
    // 100-nanosecond ticks since 1601-01-01; the Unix epoch is this many later.
    constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;
    static const PreciseTimeFunction system_time = SystemTimeFunction();
    FILETIME now;
    system_time(&now);
    std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    std::int64_t since_epoch =
        static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kUnixEpochTicks);
    return static_cast<double>(since_epoch / 10000000) +
           static_cast<double>(since_epoch % 10000000) / 1e7;
  }

  std::uint32_t ThreadId() override { return static_cast<std::uint32_t>(::GetCurrentThreadId()); }
};

}  // namespace

Env* DefaultEnv() {
  static WinEnv env;
  return &env;
}

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

}  // namespace platform
}  // namespace korveth
