// Which file a library failure came from, and the operating system's reason.
//
// The library reports a failure as a constant message ("Can't read all
// data") that names neither the file nor the cause. While a WatchedEnv is
// installed, every file the library opens goes through it, and it keeps the
// name and errno of the calls that fail, so that the tool can say
// "clip.ulv: No space left on device".
#ifndef KORVETH_TOOLS_ULVSTORE_WATCHED_ENV_H
#define KORVETH_TOOLS_ULVSTORE_WATCHED_ENV_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "korveth/Platform.h"

namespace ulvstore {

class WatchedEnv : public korveth::platform::Env {
 public:
  // Installs itself as the library's Env, wrapping the one in use.
  WatchedEnv();
  // Restores the Env that was in use.
  ~WatchedEnv() override;
  WatchedEnv(const WatchedEnv&) = delete;
  WatchedEnv& operator=(const WatchedEnv&) = delete;

  // Names every file whose name starts with `prefix` as `shown` in reports
  // (the temporary files of a target after the target).
  void Show(const std::string& prefix, const std::string& shown);

  // "FILE: <reason>" for the failure that most likely made the library
  // throw: the first failed write, flush or close, else the last failed
  // open or read; "" when no call failed with an errno.
  std::string Blame() const;

  std::unique_ptr<korveth::platform::File> Open(const char* name,
                                                korveth::platform::OpenMode mode) override;
  bool Identify(const char* name, korveth::platform::FileId* id) override;
  int Look(const char* name, korveth::platform::FileKind* kind) override;
  int Rename(const char* from, const char* to) override;
  int RenameNew(const char* from, const char* to) override;
  int Remove(const char* name) override;
  int FreeBytes(const char* name, std::int64_t* bytes) override;
  int List(const char* dir, void (*each)(const char* name, void* context),
           void* context) override;
  int MakePrivateDir(const char* name) override;
  int RemoveDir(const char* name) override;
  std::string Resolve(const char* name) override;
  bool NewFilePermissions(std::uint32_t* bits) override;
  bool ProcessGone(std::int64_t pid) override;
  std::int64_t Time64() override;
  double Now() override;
  std::uint32_t ThreadId() override;

  // Called by the watched files.
  void Failed(const std::string& name, int error, bool output);
  // Where the watched files report: null once this watch has ended.
  std::shared_ptr<WatchedEnv*> alive() const { return _alive; }

 private:
  struct Failure {
    std::string _name;
    int _error = 0;
  };
  std::string Describe(const Failure& f) const;

  // The watches are not always ended in the order they began (a new file's
  // watch outlives the watch around its creation): an ending watch takes
  // itself out of the chain wherever it is, and the files it opened stop
  // reporting to it.
  korveth::platform::Env* _base;
  std::shared_ptr<WatchedEnv*> _alive;
  std::map<std::string, std::string> _shown;
  Failure _first_output;  // the first failed write, flush or close
  Failure _last;          // the last failure of any call
};

}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_WATCHED_ENV_H
