#include "parallel.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>

namespace quorl {

int default_concurrency() { return tbb::info::default_concurrency(); }

void detail::run_pieces(long begin, long end, long grain, const void* body,
                        void (*call)(const void*, long, long)) {
  using Range = tbb::blocked_range<long>;
  tbb::parallel_for(Range(begin, end, grain),
                    [=](const Range& piece) { call(body, piece.begin(), piece.end()); });
}

}  // namespace quorl
