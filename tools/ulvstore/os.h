// The few operating-system services the tool needs beyond standard C++, with
// a POSIX and a Windows side. Failures set errno, so that callers can report
// them with std::strerror.
#ifndef KORVETH_TOOLS_ULVSTORE_OS_H
#define KORVETH_TOOLS_ULVSTORE_OS_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ulvstore {
namespace os {

struct PathStatus {
  bool _is_directory = false;
  bool _is_regular = false;  // a plain file, not a directory, device, pipe or socket
  std::int64_t _size = 0;    // 64 bits on every platform
};

// Looks up `path`; false (with errno set) when it cannot.
bool Stat(const std::string& path, PathStatus* status);

// Whether `path` names an existing file or directory.
bool FileExists(const std::string& path);

// Whether this process may write to `path`, and for a directory create
// files in it; false with errno set when not.
bool CanWrite(const std::string& path, bool directory);

// Whether `a` and `b` name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

// Renames `from` to `to`, replacing a file at `to` in one step. 0 on
// success, else -1 with errno set.
int Rename(const std::string& from, const std::string& to);

// Removes the file `path`; 0 on success, else -1 with errno set.
int Remove(const std::string& path);

// Hands the written bytes of the file `path` to the storage device; 0 on
// success, else -1 with errno set.
int SyncFile(const std::string& path);

// Makes a rename in the directory `dir` durable (a no-op where the file
// system needs no such step); 0 on success, else -1 with errno set.
int SyncDirectory(const std::string& dir);

// The process id.
long ProcessId();

// The directory part of `path` ("." when it has none).
std::string DirectoryOf(const std::string& path);

// Positions `file` at byte `offset`, which may lie past 4 GiB; 0 on success.
int Seek(std::FILE* file, std::int64_t offset);

// Makes a new, uniquely named directory "<temporary directory>/<prefix>XXXXXX"
// and returns its path; throws ToolError when it cannot.
std::string MakeTempDirectory(const std::string& prefix);

// Makes the directory `path` (its parent must exist); false with errno set.
bool MakeDirectory(const std::string& path);

// Whether the file descriptor `fd` is a terminal (or a console).
bool IsTerminal(int fd);

// Stops the C runtime from translating line ends on `file`, so that bytes
// pass through unchanged (a no-op where there is no such translation).
void SetBinary(std::FILE* file);
void SetBinary(int fd);

// Opens a pipe of binary bytes: fds[0] reads, fds[1] writes. 0 on success.
int OpenPipe(int fds[2]);

// read(), write() and close() on a file descriptor.
std::int64_t Read(int fd, void* buffer, std::size_t length);
std::int64_t Write(int fd, const void* buffer, std::size_t length);
int Close(int fd);

// Sets `*stop` to true when the user interrupts the process (SIGINT, SIGTERM;
// on Windows Ctrl+C and Ctrl+Break).
void StopOnInterrupt(std::atomic<bool>* stop);

// Whether the reader of `file` (a pipe) has gone away, so that nothing
// written to it will be read; false where this cannot be told.
bool OutputClosed(std::FILE* file);

// Makes a write to a pipe without a reader fail with EPIPE instead of
// ending the process (a no-op where there is no such signal).
void IgnoreBrokenPipe();

}  // namespace os
}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_OS_H
