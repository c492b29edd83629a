// The count of releases that readers do not see themselves (ReadBuffer.h).
#include "ReadBuffer.h"

namespace korveth {
namespace ulv {

std::atomic<std::uint64_t> g_foreign_releases{0};

}  // namespace ulv
}  // namespace korveth
