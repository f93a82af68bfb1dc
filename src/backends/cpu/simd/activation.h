#pragma once

// The activation functions and their gradients over contiguous runs, at the best instruction-set level that
// Highway allows at the moment of the call.
//
// `forward` writes out[i] = f(in[i]); `backward` writes out[i] from the saved x[i] and the incoming
// gradient grad[i]. A call reads and writes exactly its n elements, so neighbouring runs may belong to other
// threads. `aligned` promises that every pointer lies on a vector boundary of the current level (see
// `vector_aligned`) and changes no result. Integers wrap; floating point is IEEE arithmetic in the element's
// own precision. Each is defined for float, double, int, unsigned, signed char and unsigned char, except
// `atan`, which is defined for float and double only.
namespace quorl::cpu::detail {

/// x where x > 0, else +0 (so NaN and -0 give +0); the gradient passes where x > 0 and is 0 elsewhere.
/// `slope` is not read.
struct relu {
  template <class T>
  static void forward(T* out, const T* in, T slope, long n, bool aligned);
  template <class T>
  static void backward(T* out, const T* x, const T* grad, T slope, long n, bool aligned);
};

/// x where x > 0, else slope × x; the gradient where x > 0, else slope × gradient.
struct leaky_relu {
  template <class T>
  static void forward(T* out, const T* in, T slope, long n, bool aligned);
  template <class T>
  static void backward(T* out, const T* x, const T* grad, T slope, long n, bool aligned);
};

/// A fixed rational approximation of 1 / (1 + e^-x), also in double: 0.5000017 at 0, within 6e-5 of the
/// exact value, never 0 or 1; NaN gives NaN. The gradient takes the forward result y: (1 - y) × y × grad.
/// Integer tensors give 0 forward. `slope` is not read.
struct sigmoid {
  template <class T>
  static void forward(T* out, const T* in, T slope, long n, bool aligned);
  template <class T>
  static void backward(T* out, const T* y, const T* grad, T slope, long n, bool aligned);
};

/// x × s(x) with s the sigmoid approximation, and its gradient s × (1 + x × (1 - s)) × grad, both with the
/// unclamped x, so they go on linearly beyond ±11.5. Integer tensors give 0. `slope` is not read.
struct silu {
  template <class T>
  static void forward(T* out, const T* in, T slope, long n, bool aligned);
  template <class T>
  static void backward(T* out, const T* x, const T* grad, T slope, long n, bool aligned);
};

/// The arctangent, and its gradient grad / (x × x + 1). `slope` is not read.
struct atan {
  template <class T>
  static void forward(T* out, const T* in, T slope, long n, bool aligned);
  template <class T>
  static void backward(T* out, const T* x, const T* grad, T slope, long n, bool aligned);
};

}  // namespace quorl::cpu::detail
