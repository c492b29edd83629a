// The process services the tool needs beyond standard C++ that are not
// file access (files go through the library's Env, see file_access.h): the
// standard streams, pipes and signals, with a POSIX and a Windows side.
// Failures set errno, so that callers can report them with std::strerror.
#ifndef KORVETH_TOOLS_ULVSTORE_CONSOLE_H
#define KORVETH_TOOLS_ULVSTORE_CONSOLE_H

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace ulvstore {
namespace console {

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

// Whether `fd` is the stream that systemd connected to its journal
// (JOURNAL_STREAM), where a line may start with its priority, "<6>".
bool IsJournal(int fd);

// Tells the service manager `state` ("READY=1", "WATCHDOG=1") when it asked
// for it (NOTIFY_SOCKET); false when it did not or the message was refused.
bool Notify(const char* state);

}  // namespace console
}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_CONSOLE_H
