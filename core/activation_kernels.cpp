// The element-wise loops of the core's activations (core/activation_kernels.h).
// The table is defined in namespace vek::activations::VEK_KERNEL_ISA (default
// `native`); a portable build compiles the file again for wider instruction
// sets (CMakeLists.txt), and everything else here has internal linkage, so no
// copy built for a wider set can stand in for a baseline one at link time.
// Plain loops over raw pointers: the compiler vectorises them for the copy's
// instruction set, and the exact functions run on the copy's Eigen packets.
#include "core/activation_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/FastMath.h"
#include "common/KernelCopySource.h"
#include "common/Simd.h"

// Eigen's packets are SIMD types whose alignment attributes do not take part
// in template arguments; that is intended here, as in Eigen itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace vek::activations::VEK_KERNEL_ISA {
namespace {

namespace ei = Eigen::internal;

// --- vector forms of the exact functions ---------------------------------------
//
// The exact tanh, sigmoid and SiLU run on whole SIMD packets. "Exact" means
// the functions themselves, not the fast approximation: each result is within
// a few ulp of the scalar formula (the maths library's tanhf, 1 / (expf(-x) +
// 1)), with the same overflow to 0 and 1, infinities and NaN. A run's tail is
// computed in a padded packet, so an element's value never depends on its
// position in the run (and a stream's output not on how it is cut). The
// multiply-adds are the packet's own (fused where the copy has FMA), so every
// copy with FMA gives the same bits.

using Packet = ei::packet_traits<float>::type;
constexpr size_t kLanes = ei::unpacket_traits<Packet>::size;

// e^x for a packet. x = n ln2 + r with n = round(x / ln2) and |r| <= ln2 / 2
// (ln2 split in two parts, so n ln2 is exact to float precision); e^r is the
// degree-6 minimax polynomial of the Cephes library's expf (about 1 ulp), then
// scaled by 2^n, which overflows to infinity and underflows through the
// subnormals to 0 as expf does. NaN stays NaN.
inline Packet exp_packet(const Packet& x) {
  const Packet clamped = ei::pmax(ei::pmin(x, ei::pset1<Packet>(89.0f)), ei::pset1<Packet>(-104.0f));
  const Packet n = ei::pfloor(ei::pmadd(clamped, ei::pset1<Packet>(1.44269504088896341f), ei::pset1<Packet>(0.5f)));
  Packet r = ei::pmadd(n, ei::pset1<Packet>(-0.693359375f), clamped);
  r = ei::pmadd(n, ei::pset1<Packet>(2.12194440e-4f), r);
  Packet p = ei::pset1<Packet>(1.9875691500e-4f);
  p = ei::pmadd(p, r, ei::pset1<Packet>(1.3981999507e-3f));
  p = ei::pmadd(p, r, ei::pset1<Packet>(8.3334519073e-3f));
  p = ei::pmadd(p, r, ei::pset1<Packet>(4.1665795894e-2f));
  p = ei::pmadd(p, r, ei::pset1<Packet>(1.6666665459e-1f));
  p = ei::pmadd(p, r, ei::pset1<Packet>(5.0000001201e-1f));
  p = ei::pmadd(p, ei::pmul(r, r), ei::padd(r, ei::pset1<Packet>(1.0f)));
  const Packet e = ei::pldexp(p, n);
  return ei::pselect(ei::pcmp_eq(x, x), e, x);
}

// 1 / (e^-x + 1).
inline Packet sigmoid_packet(const Packet& x) {
  const Packet one = ei::pset1<Packet>(1.0f);
  return ei::pdiv(one, ei::padd(exp_packet(ei::pnegate(x)), one));
}

// tanh: below |x| = 0.625 the odd minimax polynomial of the Cephes library's
// tanhf; above, 1 - 2 / (e^2|x| + 1) with the sign of x (no cancellation
// there, since the result is above 0.55).
inline Packet tanh_packet(const Packet& x) {
  const Packet a = ei::pabs(x);
  const Packet z = ei::pmul(x, x);
  Packet p = ei::pset1<Packet>(-5.70498872745e-3f);
  p = ei::pmadd(p, z, ei::pset1<Packet>(2.06390887954e-2f));
  p = ei::pmadd(p, z, ei::pset1<Packet>(-5.37397155531e-2f));
  p = ei::pmadd(p, z, ei::pset1<Packet>(1.33314422036e-1f));
  p = ei::pmadd(p, z, ei::pset1<Packet>(-3.33332819422e-1f));
  const Packet small = ei::pmadd(ei::pmul(p, z), x, x);
  const Packet one = ei::pset1<Packet>(1.0f);
  const Packet e = exp_packet(ei::padd(a, a));
  const Packet large_abs = ei::psub(one, ei::pdiv(ei::pset1<Packet>(2.0f), ei::padd(e, one)));
  // The sign of x onto the large form (a NaN stays NaN through e).
  const Packet large = ei::por(large_abs, ei::pand(x, ei::pset1<Packet>(-0.0f)));
  return ei::pselect(ei::pcmp_lt(a, ei::pset1<Packet>(0.625f)), small, large);
}

inline Packet silu_packet(const Packet& x) { return ei::pmul(sigmoid_packet(x), x); }

// Applies a packet function in place: whole packets, then the tail in one
// padded packet.
template <Packet (*F)(const Packet&)>
void map_packets(float* data, size_t n) {
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) ei::pstoreu(data + i, F(ei::ploadu<Packet>(data + i)));
  const size_t rest = n - i;
  if (rest == 0) return;
  alignas(64) float tail[kLanes] = {};
  std::copy_n(data + i, rest, tail);
  ei::pstore(tail, F(ei::pload<Packet>(tail)));
  std::copy_n(tail, rest, data + i);
}

// --- the other functions: exact operations, vectorised by the compiler ---------

void fast_tanh(float* data, size_t n) { Ravlin::FastMath::Tanh(data, n); }

void hard_tanh(float* __restrict data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const float x = data[i];
    data[i] = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  }
}

void relu(float* __restrict data, size_t n) {
  for (size_t i = 0; i < n; ++i) data[i] = data[i] > 0.0f ? data[i] : 0.0f;
}

void leaky_relu(float* __restrict data, size_t n, float slope) {
  for (size_t i = 0; i < n; ++i) data[i] = data[i] > 0.0f ? data[i] : data[i] * slope;
}

// One period of the slope list at a time, so the inner loop has no modulo.
void prelu(float* __restrict data, size_t n, const float* __restrict slopes, size_t num_slopes) {
  for (size_t start = 0; start < n; start += num_slopes) {
    float* __restrict run = data + start;
    const size_t m = std::min(num_slopes, n - start);
    for (size_t k = 0; k < m; ++k) run[k] = run[k] > 0.0f ? run[k] : run[k] * slopes[k];
  }
}

void hard_swish(float* __restrict data, size_t n) {
  constexpr float c = 0.16666667f;  // multiplied, not divided by 6
  for (size_t i = 0; i < n; ++i) {
    const float x = data[i];
    const float t = x + 3.0f;
    data[i] = t < 0.0f ? (x * 0.0f) * c : (std::min(t, 6.0f) * x) * c;
  }
}

void leaky_hard_tanh(float* __restrict data, size_t n, float min_val, float max_val, float min_slope,
                     float max_slope) {
  for (size_t i = 0; i < n; ++i) {
    const float x = data[i];
#if VEK_HARDWARE_FMA
    // Both sides computed and one picked: a loop without branches, on vectors.
    const float below = std::fma(min_slope, x - min_val, min_val);
    const float above = std::fma(max_slope, x - max_val, max_val);
    data[i] = x < min_val ? below : (x > max_val ? above : x);
#else
    // std::fma is a library call here: made only where its value is used.
    if (x < min_val) {
      data[i] = std::fma(min_slope, x - min_val, min_val);
    } else if (x > max_val) {
      data[i] = std::fma(max_slope, x - max_val, max_val);
    }
#endif
  }
}

void softsign(float* __restrict data, size_t n) {
  for (size_t i = 0; i < n; ++i) data[i] = data[i] / (std::fabs(data[i]) + 1.0f);
}

// --- gated and blended layers, head sums -------------------------------------

void gate(float* z, ptrdiff_t z_stride, const float* primary, const float* secondary, size_t rows, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    float* __restrict top = z + static_cast<ptrdiff_t>(j) * z_stride;
    const float* __restrict p = primary + j * rows;
    const float* __restrict s = secondary + j * rows;
    for (size_t r = 0; r < rows; ++r) top[r] = s[r] * p[r];
  }
}

void blend(float* z, ptrdiff_t z_stride, const float* raw, const float* activated, const float* alpha, size_t rows,
           size_t n) {
  for (size_t j = 0; j < n; ++j) {
    float* __restrict top = z + static_cast<ptrdiff_t>(j) * z_stride;
    const float* __restrict rj = raw + j * rows;
    const float* __restrict act = activated + j * rows;
    const float* __restrict al = alpha + j * rows;
    for (size_t r = 0; r < rows; ++r) top[r] = std::fma(al[r], act[r], (1.0f - al[r]) * rj[r]);
  }
}

void add_block(float* to, ptrdiff_t to_stride, const float* from, ptrdiff_t from_stride, size_t rows, size_t n) {
  const auto R = static_cast<ptrdiff_t>(rows);
  if (to_stride == R && from_stride == R) {  // one contiguous run
    float* __restrict t = to;
    const float* __restrict f = from;
    for (size_t k = 0; k < rows * n; ++k) t[k] += f[k];
    return;
  }
  for (size_t j = 0; j < n; ++j) {
    float* __restrict t = to + static_cast<ptrdiff_t>(j) * to_stride;
    const float* __restrict f = from + static_cast<ptrdiff_t>(j) * from_stride;
    for (size_t r = 0; r < rows; ++r) t[r] += f[r];
  }
}

}  // namespace
}  // namespace vek::activations::VEK_KERNEL_ISA

namespace Ravlin::kernels::VEK_KERNEL_ISA {
template <>
const vek::activations::ActivationKernels& CopyTable<vek::activations::ActivationKernels>() {
  namespace copy = vek::activations::VEK_KERNEL_ISA;
  static const vek::activations::ActivationKernels table{VEK_KERNEL_ISA_NAME,
                                                         &copy::fast_tanh,
                                                         &copy::map_packets<copy::tanh_packet>,
                                                         &copy::map_packets<copy::sigmoid_packet>,
                                                         &copy::map_packets<copy::silu_packet>,
                                                         &copy::hard_tanh,
                                                         &copy::relu,
                                                         &copy::leaky_relu,
                                                         &copy::prelu,
                                                         &copy::hard_swish,
                                                         &copy::leaky_hard_tanh,
                                                         &copy::softsign,
                                                         &copy::gate,
                                                         &copy::blend,
                                                         &copy::add_block};
  return table;
}
}  // namespace Ravlin::kernels::VEK_KERNEL_ISA

#pragma GCC diagnostic pop
