// 4 MiB of thread-locals in the program's static TLS, which the C library carves out of the stack of every
// thread that it makes: the threads of oneTBB's, of the library's and of the program's must still start.

#include <cstring>

#include <tbb/global_control.h>

namespace {

thread_local char scratch[4 << 20];

// oneTBB asks for 4 MiB stacks for its workers, which the thread-locals alone would fill.
const tbb::global_control worker_stacks(tbb::global_control::thread_stack_size, std::size_t{16} << 20);

// Used on main as the program starts, so that no build drops it.
__attribute__((constructor)) void use_the_scratch() {
  std::memset(scratch, 1, sizeof scratch);
  asm volatile("" : : "r"(scratch) : "memory");
}

}  // namespace
