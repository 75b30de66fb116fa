#include "route/tool/random_seed.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

std::uint64_t Random_seed() {
  std::uint64_t seed = 0;
  for (;;) {
    const ssize_t got = ::getrandom(&seed, sizeof seed, 0);
    if (got == static_cast<ssize_t>(sizeof seed)) return seed;
    if (got < 0 && errno != EINTR) break;
  }
  // The kernel refused: the clock and the process id still vary between runs.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
         static_cast<std::uint64_t>(::getpid());
}
