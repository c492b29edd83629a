// Writes a store with chosen stamps through the library, for the S3 suite:
// unlike restore it lets the ring wrap, as a recorder's does.
//   s3_write_store FILE TOTAL INTERVAL [checksums] < slots
// Each slot on standard input is a line "TIME SIZE" and then SIZE bytes.
// An existing FILE is appended to.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korveth/Persistence.h"
#include "support/fake_clock.h"

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "checksums")) {
    std::fprintf(stderr, "usage: s3_write_store FILE TOTAL INTERVAL [checksums] < slots\n");
    return 2;
  }
  using korveth::ulv::Persistence;
  const std::string file = argv[1];
  const std::int64_t total = std::atoll(argv[2]);
  const int interval = std::atoi(argv[3]);
  try {
    korveth::test::FakeClock clock(0);
    std::FILE* exists = std::fopen(file.c_str(), "rb");
    if (exists != nullptr) std::fclose(exists);
    Persistence::Options options;
    options.checksums = argc == 5;
    Persistence store(file, exists != nullptr ? Persistence::append_mode : Persistence::create_mode,
                      total, interval, options);
    long long time = 0, size = 0;
    std::vector<char> data;
    while (std::scanf("%lld %lld", &time, &size) == 2) {
      std::getchar();  // the line feed
      data.resize(static_cast<std::size_t>(size));
      if (size > 0 && std::fread(data.data(), 1, data.size(), stdin) != data.size()) return 1;
      clock.Set(time);
      store.Write(data.data(), size);
    }
    store.close();
  } catch (const char* message) {
    std::fprintf(stderr, "s3_write_store: %s\n", message);
    return 1;
  }
  return 0;
}
