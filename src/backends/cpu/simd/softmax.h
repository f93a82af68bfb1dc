#pragma once

// Softmax and log-softmax over rows that follow each other in memory, for float and double, at the best
// instruction-set level that Highway allows at the moment of the call.
//
// Each call handles `rows` rows of `n` >= 1 elements. The row maximum stays in the element type and the
// exponentials are summed in double, so a double row is exact to its own precision. A row that holds a NaN
// gives NaN in every element, although the vector exponential would turn the NaN into 0.
namespace quorl::cpu::detail {

/// y = exp(x - max) / sum exp(x - max), row by row. `y` may be `x`.
template <class T>
void softmax_rows(const T* x, T* y, long rows, long n);

/// The rows of one strip of `softmax_side_by_side`: two cache lines across.
template <class T>
inline constexpr long kSideBySideRows = 128 / long{sizeof(T)};

/// The longest rows that `softmax_side_by_side` takes: a strip of them stays in a core's second-level cache.
template <class T>
inline constexpr long kSideBySideLongest = (long{512} << 10) / long{sizeof(T)} / kSideBySideRows<T>;

/// As `softmax_rows` and `log_softmax_rows`, bit for bit, of rows that lie side by side: element j of row r
/// at x[r + j * step], n at most `kSideBySideLongest`. The rows go through in strips of `kSideBySideRows`,
/// each strip's lines read once; y is dense.
template <class T>
void softmax_side_by_side(const T* x, long step, T* y, long rows, long n);
template <class T>
void log_softmax_side_by_side(const T* x, long step, T* y, long rows, long n);

/// out = y * (g - sum y * g), row by row: the gradient of softmax from its result y and the incoming g. Each
/// product y * g is rounded to T before the sum in double, and a float result is formed in double.
template <class T>
void softmax_grad_rows(const T* y, const T* g, T* out, long rows, long n);

/// y = (x - max) - log sum exp(x - max), row by row. `y` may be `x`.
template <class T>
void log_softmax_rows(const T* x, T* y, long rows, long n);

/// out = g - exp(y) * sum g, row by row: the gradient of log-softmax from its result y and the incoming g.
template <class T>
void log_softmax_grad_rows(const T* y, const T* g, T* out, long rows, long n);

}  // namespace quorl::cpu::detail
