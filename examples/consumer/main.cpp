// Writes a few chunks into a new store, reads them back and extracts them
// into a second store. Usage: consumer DIR
#include <korveth/Persistence.h>

#include <cstdint>
#include <cstdio>
#include <string>

using korveth::ulv::Persistence;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  try {
    // A store that keeps 60 seconds, one slot per second.
    Persistence store(dir + "/consumer.ulv", Persistence::create_mode, 60, 1);
    const std::string chunks[] = {"first", "", "third chunk"};
    std::int64_t first_time = 0, last_time = 0;
    for (const std::string& chunk : chunks) {
      last_time = store.Write(chunk.data(), static_cast<std::int64_t>(chunk.size()));
      if (first_time == 0) first_time = last_time;
    }

    // Read every slot from the oldest (time 1 stands for it) on.
    if (!store.SetInitialTime(1)) return 1;
    char* data = nullptr;
    std::int64_t size = 0, time = 0;
    int read = 0;
    while (store.ReadChunk(&data, size, time)) {
      std::string got = data == nullptr ? "" : std::string(data, static_cast<std::size_t>(size));
      if (read > 2 || got != chunks[read]) {
        std::fprintf(stderr, "slot %d holds unexpected bytes\n", read);
        return 1;
      }
      ++read;
    }
    store.FreeMemory(data);
    if (read != 3) {
      std::fprintf(stderr, "read %d slots, expected 3\n", read);
      return 1;
    }

    // Copy the whole range into a second store.
    if (store.ExtractFile(first_time, last_time, (dir + "/copy.ulv").c_str()) != 1) return 1;
    store.close();
    std::printf("consumer: wrote, read back and extracted 3 slots\n");
  } catch (const char* message) {
    std::fprintf(stderr, "consumer: %s\n", message);
    return 1;
  }
  return 0;
}
