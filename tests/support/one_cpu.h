#pragma once

#include <sched.h>

namespace quorl::test {

// Keeps the calling thread, and the threads that it starts from now on, on the first CPU that it may run
// on; false where it can't.
inline bool keep_to_one_cpu() {
  cpu_set_t allowed{};
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one{};
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

}  // namespace quorl::test
