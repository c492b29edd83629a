// The Windows side of the platform seam, through DefaultEnv().
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <time.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "WinTestFiles.h"
#include "korveth/Platform.h"

namespace {

using korveth::platform::DefaultEnv;
using korveth::platform::File;
using korveth::platform::FileId;
using korveth::platform::OpenMode;

// Deleter for FilePtr: closes the file before deleting the object, also when a failed ASSERT
// leaves a test early. A test may have called Close itself, so this relies on a second Close doing
// nothing, which PositionedIoPastFourGiB checks.
struct Closer {
  void operator()(File* f) const {
    if (f) f->Close();
    delete f;
  }
};
using FilePtr = std::unique_ptr<File, Closer>;

// release() moves ownership out of the Env's own pointer type so that Closer runs at the end. A
// failed open comes back as a null FilePtr, which the tests check as false.
FilePtr Open(const std::string& name, OpenMode mode) {
  return FilePtr(DefaultEnv()->Open(name.c_str(), mode).release());
}

std::wstring Wide(const std::string& utf8) {
  // With length -1 the count includes the terminating zero: "a.bin" gives n = 6, and the last
  // resize cuts the string back to 5.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], n);
  wide.resize(static_cast<std::size_t>(n - 1));
  return wide;
}

// Moves the file's position, so a test must seek again before it writes through the same File. The
// result is cut to the count actually read, so a short read shows as a shorter string.
std::string ReadAt(File* f, std::int64_t offset, std::size_t length) {
  std::string out(length, '\0');
  EXPECT_EQ(0, f->Seek(offset));
  out.resize(f->Read(&out[0], length));
  return out;
}

class PlatformWinTest : public WinTestFiles {};

TEST_F(PlatformWinTest, PositionedIoPastFourGiB) {
  const std::string name = Path("large.bin");
  // A sparse file, so that a real NTFS volume does not fill 5 GiB with zeros.
  HANDLE h = ::CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD returned = 0;
  ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);

  // The handle above was opened with share mode 0, so it has to be closed before this open can
  // succeed. kUpdate takes the file as it is, already marked sparse.
  FilePtr f = Open(name, OpenMode::kUpdate);
  ASSERT_TRUE(f);
  const std::int64_t four_gib = std::int64_t{1} << 32;
  // 5368709123; an offset cut to 32 bits would land at 1073741827 instead.
  const std::int64_t beyond = 5 * (std::int64_t{1} << 30) + 3;

  ASSERT_EQ(0, f->Seek(beyond));
  ASSERT_EQ(4u, f->Write("tail", 4));
  EXPECT_EQ(beyond + 4, f->Size());
  // A write across the 4 GiB boundary, in two pieces.
  ASSERT_EQ(0, f->Seek(four_gib - 3));
  // "abc" fills the last three bytes below 4 GiB and "defg" starts exactly on the boundary.
  ASSERT_EQ(7u, f->Write2("abc", 3, "defg", 4));

  EXPECT_EQ("tail", ReadAt(f.get(), beyond, 4));
  EXPECT_EQ("abcdefg", ReadAt(f.get(), four_gib - 3, 7));
  // These bytes follow "defg" and were never written; the gap reads as zeros.
  EXPECT_EQ(std::string(4, '\0'), ReadAt(f.get(), four_gib + 4, 4));
  // Reads stop at the end of the file.
  EXPECT_EQ("il", ReadAt(f.get(), beyond + 2, 10));
  // Seeking past the end succeeds and the read then returns nothing; only a negative offset is
  // refused.
  EXPECT_EQ("", ReadAt(f.get(), beyond + 100, 10));
  EXPECT_EQ(-1, f->Seek(-1));
  EXPECT_EQ(0, f->Flush());
  EXPECT_EQ(0, f->Close());
  EXPECT_EQ(0, f->Close());  // a second close does nothing
}

TEST_F(PlatformWinTest, OpenModes) {
  const std::string name = Path("modes.bin");
  // Neither mode makes a file, so both opens must come before the first kCreate.
  EXPECT_FALSE(Open(name, OpenMode::kRead));
  EXPECT_FALSE(Open(name, OpenMode::kUpdate));
  {
    FilePtr f = Open(name, OpenMode::kCreate);
    ASSERT_TRUE(f);
    EXPECT_EQ(0, f->Size());
    ASSERT_EQ(6u, f->Write("abcdef", 6));
    EXPECT_EQ("abcdef", ReadAt(f.get(), 0, 6));  // kCreate reads too
  }
  {
    FilePtr f = Open(name, OpenMode::kUpdate);
    ASSERT_TRUE(f);
    EXPECT_EQ(6, f->Size());  // kept, not emptied
    ASSERT_EQ(0, f->Seek(2));
    ASSERT_EQ(2u, f->Write("XY", 2));
    EXPECT_EQ("abXYef", ReadAt(f.get(), 0, 6));
  }
  {
    FilePtr f = Open(name, OpenMode::kRead);
    ASSERT_TRUE(f);
    EXPECT_EQ("abXYef", ReadAt(f.get(), 0, 6));
    // ReadAt left the position at the end; going back to 0 aims the refused write at existing
    // bytes.
    ASSERT_EQ(0, f->Seek(0));
    EXPECT_EQ(0u, f->Write("zz", 2));  // read only
  }
  {
    FilePtr f = Open(name, OpenMode::kCreate);
    ASSERT_TRUE(f);
    EXPECT_EQ(0, f->Size());  // emptied
  }
  EXPECT_FALSE(Open(Path("missing-folder/x.bin"), OpenMode::kCreate));
}

// No Flush comes between a write and the read through the other handle, so bytes held back in a
// buffer of the writer's would fail the test.
TEST_F(PlatformWinTest, WritesAreSeenAtOnceByAnotherHandle) {
  const std::string name = Path("shared.bin");
  FilePtr writer = Open(name, OpenMode::kCreate);
  ASSERT_TRUE(writer);
  FilePtr reader = Open(name, OpenMode::kRead);
  ASSERT_TRUE(reader) << "a second handle on an open file must be allowed";
  ASSERT_EQ(5u, writer->Write("hello", 5));
  EXPECT_EQ("hello", ReadAt(reader.get(), 0, 5));
  // Large pieces are written one after the other, small ones joined.
  std::string big(100000, 'b');
  ASSERT_EQ(0, writer->Seek(5));
  ASSERT_EQ(big.size() + 1, writer->Write2(big.data(), big.size(), "!", 1));
  // No seek here: the pair continues at offset 100006, where the previous write ended, which
  // brings the size to 100008.
  ASSERT_EQ(2u, writer->Write2("x", 1, "y", 1));
  EXPECT_EQ(std::int64_t(5 + big.size() + 3), reader->Size());
  EXPECT_EQ(big + "!xy", ReadAt(reader.get(), 5, big.size() + 3));
}

TEST_F(PlatformWinTest, IdentityIsVolumeAndFileIndex) {
  const std::string a = Path("a.bin");
  const std::string b = Path("b.bin");
  FilePtr fa = Open(a, OpenMode::kCreate);
  FilePtr fb = Open(b, OpenMode::kCreate);
  ASSERT_TRUE(fa && fb);

  FileId by_handle, by_name, other;
  ASSERT_TRUE(fa->Identity(&by_handle));
  ASSERT_TRUE(DefaultEnv()->Identify(a.c_str(), &by_name));
  EXPECT_EQ(by_handle, by_name);
  ASSERT_TRUE(fb->Identity(&other));
  // Both files are still open, so neither identity can have been freed and given to the other.
  EXPECT_NE(by_handle, other);

  // Other spellings of the same file: backslashes, a detour, a hard link.
  std::string backslashed = a;
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  // Joining path parts touches no disk, so "sub" can be created afterwards.
  const std::string detour = (Dir() / "sub" / ".." / "a.bin").u8string();
  std::filesystem::create_directory(Dir() / "sub");
  const std::string link = Path("link.bin");
  // The new name comes first, the existing file second. A hard link is a second directory entry
  // for one file, so comparing path text could not match it; only the file's identity does.
  ASSERT_TRUE(::CreateHardLinkW(Wide(link).c_str(), Wide(a).c_str(), nullptr));
  for (const std::string& same : {backslashed, detour, link}) {
    FileId id;
    ASSERT_TRUE(DefaultEnv()->Identify(same.c_str(), &id)) << same;
    EXPECT_EQ(by_handle, id) << same;
  }
  FileId none;
  EXPECT_FALSE(DefaultEnv()->Identify(Path("missing.bin").c_str(), &none));
}

TEST_F(PlatformWinTest, Utf8Names) {
  const std::string name = Path("datos-\xC3\xB1-\xE2\x82\xAC.ulv");  // "datos-ñ-€.ulv"
  {
    FilePtr f = Open(name, OpenMode::kCreate);
    ASSERT_TRUE(f);
    ASSERT_EQ(3u, f->Write("abc", 3));
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  // Asks Windows directly with the UTF-16 name. If the Env decoded names wrongly, its own Identify
  // could repeat the mistake and still find the file.
  ASSERT_TRUE(::GetFileAttributesExW(Wide(name).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(3u, data.nFileSizeLow);
  FileId id;
  EXPECT_TRUE(DefaultEnv()->Identify(name.c_str(), &id));
}

TEST_F(PlatformWinTest, PrivateDirIsMadeOnlyWhereNothingIs) {
  const std::string name = Path("scratch");
  ASSERT_EQ(0, DefaultEnv()->MakePrivateDir(name.c_str()));
  const DWORD attributes = ::GetFileAttributesW(Wide(name).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set and would pass the directory test below, so it is
  // ruled out first.
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
  EXPECT_NE(0u, attributes & FILE_ATTRIBUTE_DIRECTORY);
  // Cleared so that EEXIST can only come from the call that follows.
  errno = 0;
  EXPECT_EQ(-1, DefaultEnv()->MakePrivateDir(name.c_str()));
  EXPECT_EQ(EEXIST, errno);
  {
    FilePtr f = Open(name + "\\f", OpenMode::kCreateNew);
    ASSERT_TRUE(f);
  }
  // A directory that still holds a file is not removed; once "f" is gone the same call succeeds.
  EXPECT_EQ(-1, DefaultEnv()->RemoveDir(name.c_str()));
  ASSERT_EQ(0, DefaultEnv()->Remove((name + "\\f").c_str()));
  EXPECT_EQ(0, DefaultEnv()->RemoveDir(name.c_str()));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(Wide(name).c_str()));
  // A plain file at the name is no directory to take.
  { ASSERT_TRUE(Open(name, OpenMode::kCreateNew)); }
  errno = 0;
  EXPECT_EQ(-1, DefaultEnv()->MakePrivateDir(name.c_str()));
  EXPECT_EQ(EEXIST, errno);
}

TEST(PlatformWinClock, TimeAndThreads) {
  std::int64_t before = static_cast<std::int64_t>(::_time64(nullptr));
  std::int64_t now = DefaultEnv()->Time64();
  double precise = DefaultEnv()->Now();
  std::int64_t after = static_cast<std::int64_t>(::_time64(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1600000000);  // after 2020, in seconds since 1970
  EXPECT_GE(precise, static_cast<double>(before));
  // The whole-second clock drops the fraction: with after = 100 the precise time may be 100.9,
  // hence the bound of after + 1.
  EXPECT_LT(precise, static_cast<double>(after + 1));

  EXPECT_EQ(static_cast<std::uint32_t>(::GetCurrentThreadId()), DefaultEnv()->ThreadId());
  std::uint32_t main_id = DefaultEnv()->ThreadId();
  std::uint32_t other_id = main_id;
  // join() makes the other thread's write visible before the comparison. The main thread is still
  // running, so its id cannot have been reused.
  std::thread([&] { other_id = DefaultEnv()->ThreadId(); }).join();
  EXPECT_NE(main_id, other_id);
}

}  // namespace
