/*
 * Gives the tool one set of calls for the standard streams, pipes, signals and service-manager
 * messages, built on the Windows C runtime or on POSIX. The one variable kept between calls is
 * g_stop: StopOnInterrupt puts the caller's flag there, and OnSignal sets that flag when a signal
 * comes, so the caller has to look at it to stop. What the Windows side does not offer returns
 * false or does nothing, so callers need no platform test.
 */
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#endif

namespace ulvstore {
namespace console {

namespace {

// Not owned. The flag must outlive the handlers, which can run at any moment once installed.
std::atomic<bool>* g_stop = nullptr;

void OnSignal(int) {
  if (g_stop != nullptr) g_stop->store(true);
}

}  // namespace

#ifdef _WIN32

bool IsTerminal(int fd) { return ::_isatty(fd) != 0; }

void SetBinary(std::FILE* file) { ::_setmode(::_fileno(file), _O_BINARY); }
void SetBinary(int fd) { ::_setmode(fd, _O_BINARY); }

int OpenPipe(int fds[2]) { return ::_pipe(fds, 65536, _O_BINARY); }

std::int64_t Read(int fd, void* buffer, std::size_t length) {
  // _read takes an unsigned count and returns an int, so a request is cut to 1 GiB. One for 3 GiB
  // returns at most 1 GiB, and the caller must loop for the rest.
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

bool IsJournal(int) { return false; }

bool Notify(const char*) { return false; }

#else  // POSIX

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
  // Set before the handlers go in, so that a signal arriving at once finds the flag.
  g_stop = stop;
  struct sigaction sa;
  // Zeroed flags leave out SA_RESTART, so a signal makes a blocked read fail with EINTR and the
  // caller gets a chance to see the flag.
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool OutputClosed(std::FILE* file) {
  struct pollfd p;
  p.fd = ::fileno(file);
  // poll reports POLLERR and POLLHUP unasked, so no events are requested; its zero timeout makes
  // it return at once.
  p.events = 0;
  p.revents = 0;
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

bool IsJournal(int fd) {
  // systemd names the stream it connected as "DEVICE:INODE"; a descriptor
  // redirected elsewhere since is not it.
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st;
  // An inode number is unique only within its device, so both must match.
  return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

bool Notify(const char* state) {
  // The service manager's socket: a path, or "@name" in the abstract
  // namespace. One datagram, as sd_notify(3) sends it.
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@') || name[1] == '\0') return false;
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  // Refused rather than cut short, since a shortened name would address another socket.
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name, length);
  // An abstract name starts with a zero byte: "@abc" becomes a zero and "abc", still 4 bytes.
  if (name[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The address length ends with the name, because in the abstract namespace trailing zeros would
  // count as part of it.
  const ssize_t sent =
      ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length));
  ::close(fd);
  return sent >= 0;
}

#endif

}  // namespace console
}  // namespace ulvstore
