// The fast fixed-layout WaveNet's loops (a2_fast_kernels.h) for the
// instruction set this file is compiled for. The table is defined in
// namespace vek::wavenet::a2_fast::detail::VEK_KERNEL_ISA (default `native`);
// a portable build compiles the file again for wider instruction sets
// (CMakeLists.txt), and everything else here has internal linkage, so no copy
// built for a wider set can stand in for a baseline one at link time. Plain
// loops over the arrays the model hands in: no container, string or
// exception.
//
// Every frame's sums run in one fixed order whatever group of frames it is
// computed in, so the way a stream is cut into blocks never changes a bit:
//   8 channels: z = 0, + taps k ascending (inputs j ascending), + bias,
//               + mixin; residual = (residual + 1x1 * a) + 1x1 bias.
//   3 channels: z = bias, + taps k ascending (inputs j ascending), + mixin;
//               residual = residual + (1x1 bias + 1x1 * a).
// Frames run side by side in groups, each frame's sum its own chain of
// multiply-adds, so that the chains cover the instruction's latency; the
// frames left over after the whole groups of a block run as one narrower
// group, not one at a time.
#include <cmath>
#include <cstddef>
#include <utility>

#include "common/KernelCopySource.h"
#include "common/MulAdd.h"
#include "core/wavenet/a2_fast_kernels.h"

// Eigen's packets are SIMD types whose alignment attributes do not take part
// in template arguments; that is intended here, as in Eigen itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace vek::wavenet::a2_fast::detail::VEK_KERNEL_ISA {
namespace {

namespace ei = Eigen::internal;

// The widest SIMD packet of at most 8 floats (8 with AVX, 4 with SSE or NEON).
using Packet = ei::find_best_packet<float, 8>::type;
constexpr int kPacketSize = ei::unpacket_traits<Packet>::size;

// a * b + c, fused where the hardware has it (always on 64-bit Arm), so that
// a build without FMA does not fall back to the slow library fma.
inline float madd(float a, float b, float c) { return Ravlin::simd::MulAdd<Ravlin::simd::kFastRounding>(a, b, c); }
// Eigen's packet multiply-add, rounding as this copy's packets do.
using Ravlin::simd::PacketMulAdd;

// Calls body.template operator()<F>() for the F in [1, Max) that equals r.
template <int Max, typename Body>
inline void with_count(int r, Body&& body) {
  [&]<int... Fs>(std::integer_sequence<int, Fs...>) {
    (void)((r == Fs + 1 ? (body.template operator()<Fs + 1>(), true) : false) || ...);
  }(std::make_integer_sequence<int, Max - 1>{});
}

void input_step(const InputCall& call, int ch) {
  for (int i = 0; i < call.n; ++i) {
    const float x = call.in[i];
    call.condition[i] = x;
    if (call.cond3 != nullptr) call.cond3[3 * i] = call.cond3[3 * i + 1] = call.cond3[3 * i + 2] = x;
    for (int c = 0; c < ch; ++c) call.residual[static_cast<size_t>(i) * ch + c] = call.rechannel[c] * x;
  }
  for (size_t k = 0; k < static_cast<size_t>(call.n) * ch; ++k) call.head_sum[k] = 0.0f;
}

template <int CH>
void input(const InputCall& call) {
  input_step(call, CH);
}

// Frames i .. i+F-1 of one layer without packets, channel-major temporaries
// with the frame index innermost, so that the compiler can run the F frames
// side by side in vector registers.
template <int CH, int K, int F>
void frames_scalar(const LayerCall& c, int i) {
  float z[CH][F];
  for (int o = 0; o < CH; ++o)
    for (int f = 0; f < F; ++f) z[o][f] = CH == 8 ? 0.0f : c.conv_bias[o];
  for (int k = 0; k < K; ++k) {
    const float* x = c.runs[k] + static_cast<size_t>(i) * CH;
    float X[CH][F];
    for (int f = 0; f < F; ++f)
      for (int j = 0; j < CH; ++j) X[j][f] = x[f * CH + j];
    const float* wk = c.conv + k * CH * CH;
    for (int j = 0; j < CH; ++j)
      for (int o = 0; o < CH; ++o) {
        const float wv = wk[j * CH + o];
        for (int f = 0; f < F; ++f) z[o][f] = madd(wv, X[j][f], z[o][f]);
      }
  }
  float a[CH][F];
  for (int o = 0; o < CH; ++o)
    for (int f = 0; f < F; ++f) {
      float v = CH == 8 ? z[o][f] + c.conv_bias[o] : z[o][f];
      v = madd(c.mixin[o], c.cond[i + f], v);
      a[o][f] = v >= 0.0f ? v : 0.01f * v;  // NaN stays NaN
    }
  float* head = c.head_sum + static_cast<size_t>(i) * CH;
  float* res = c.residual + static_cast<size_t>(i) * CH;
  for (int f = 0; f < F; ++f)
    for (int o = 0; o < CH; ++o) head[f * CH + o] += a[o][f];
  for (int o = 0; o < CH; ++o) {
    float mix[F];
    for (int f = 0; f < F; ++f) mix[f] = 0.0f;
    for (int j = 0; j < CH; ++j) {
      const float wv = c.w1x1[j * CH + o];
      for (int f = 0; f < F; ++f) mix[f] = madd(wv, a[j][f], mix[f]);
    }
    for (int f = 0; f < F; ++f) {
      float& r = res[f * CH + o];
      if constexpr (CH == 8)
        r = (r + mix[f]) + c.b1x1[o];
      else
        r += c.b1x1[o] + mix[f];
    }
  }
}

// The 8-channel step in packets, frames i .. i+F-1: one column of channels is
// NP packets; each weight column is loaded once per group of frames.
template <int K, int F>
void frames_packets8(const LayerCall& c, int i) {
  constexpr int CH = 8;
  constexpr int NP = CH / kPacketSize;
  // The arrays' addresses in locals, as in groups3.
  const float* const conv_bias = c.conv_bias;
  const float* const mixin = c.mixin;
  const float* const w1x1 = c.w1x1;
  const float* const b1x1 = c.b1x1;
  const float* const cond = c.cond;
  float* const head_sum = c.head_sum;
  float* const residual = c.residual;
  Packet z[F][NP];
  for (int f = 0; f < F; ++f)
    for (int p = 0; p < NP; ++p) z[f][p] = ei::pset1<Packet>(0.0f);
  for (int k = 0; k < K; ++k) {
    const float* x = c.runs[k] + static_cast<size_t>(i) * CH;
    const float* wk = c.conv + k * CH * CH;
    for (int j = 0; j < CH; ++j) {
      Packet wc[NP];
      for (int p = 0; p < NP; ++p) wc[p] = ei::ploadu<Packet>(wk + j * CH + p * kPacketSize);
      for (int f = 0; f < F; ++f) {
        const Packet xb = ei::pset1<Packet>(x[f * CH + j]);
        for (int p = 0; p < NP; ++p) z[f][p] = PacketMulAdd(wc[p], xb, z[f][p]);
      }
    }
  }
  const Packet zero = ei::pset1<Packet>(0.0f);
  const Packet slope = ei::pset1<Packet>(0.01f);
  alignas(64) float a[F][CH];
  for (int f = 0; f < F; ++f) {
    const size_t at = static_cast<size_t>(i + f) * CH;
    const Packet cv = ei::pset1<Packet>(cond[i + f]);
    for (int p = 0; p < NP; ++p) {
      Packet v = ei::padd(z[f][p], ei::ploadu<Packet>(conv_bias + p * kPacketSize));
      v = PacketMulAdd(ei::ploadu<Packet>(mixin + p * kPacketSize), cv, v);
      v = ei::pselect(ei::pcmp_lt(v, zero), ei::pmul(slope, v), v);  // NaN compares false and stays
      ei::pstoreu(a[f] + p * kPacketSize, v);
      float* h = head_sum + at + p * kPacketSize;
      ei::pstoreu(h, ei::padd(ei::ploadu<Packet>(h), v));
    }
  }
  // The 1x1 in the convolution's form: the frames side by side, each weight
  // column loaded once per group, every frame's sum its own chain.
  Packet mix[F][NP];
  for (int f = 0; f < F; ++f)
    for (int p = 0; p < NP; ++p) mix[f][p] = zero;
  for (int j = 0; j < CH; ++j) {
    Packet wc[NP];
    for (int p = 0; p < NP; ++p) wc[p] = ei::ploadu<Packet>(w1x1 + j * CH + p * kPacketSize);
    for (int f = 0; f < F; ++f) {
      const Packet aj = ei::pset1<Packet>(a[f][j]);
      for (int p = 0; p < NP; ++p) mix[f][p] = PacketMulAdd(wc[p], aj, mix[f][p]);
    }
  }
  for (int f = 0; f < F; ++f) {
    const size_t at = static_cast<size_t>(i + f) * CH;
    for (int p = 0; p < NP; ++p) {
      float* r = residual + at + p * kPacketSize;
      const Packet b = ei::ploadu<Packet>(b1x1 + p * kPacketSize);
      ei::pstoreu(r, ei::padd(ei::padd(ei::ploadu<Packet>(r), mix[f][p]), b));
    }
  }
}

// Three channels in packets without de-interleaving, NP packets of the
// frame-major run from frame i (6 packets are 2 x kPacketSize frames), lane m
// holding channel o = m mod 3 of frame m / 3. Lane m needs input channel j of
// its own frame, which lies s = j - o floats away, so each tap is five loads
// shifted by s = -2 .. 2, each masked to the lanes for which 0 <= o + s < 3
// (so no other frame's value, finite or not, enters a sum) and multiplied by
// the weight pattern W[k][o+s][o]. Every lane sums bias, taps k ascending, j
// ascending, mixin: the order of the scalar step.
//
// A group of fewer than 6 packets covers the frames left over at the end of a
// block: its last packet may hold lanes past the block's last frame. Those
// lanes are computed from whatever lies there (the arrays' slack) and stored
// into the slack or the frames past the block, which nothing reads before the
// next block writes them; the masks keep them out of every lane of the
// block's own frames.
template <int K, int NP>
void groups3(const LayerCall& c, int i) {
  constexpr int PS = kPacketSize;
  constexpr int CH = 3;
  // The arrays' addresses in locals: a packet store may alias anything, and
  // would otherwise make the compiler load them from the call again.
  const float* const masks = c.masks;
  const float* const flat_conv = c.flat_conv;
  const float* const flat_1x1 = c.flat_1x1;
  const float* const flat_mixin = c.flat_mixin;
  const float* const flat_b1 = c.flat_b1;
  Packet z[NP];
#pragma GCC unroll 6
  for (int q = 0; q < NP; ++q) z[q] = ei::ploadu<Packet>(c.flat_bias + (q % 3) * PS);
  for (int k = 0; k < K; ++k) {
    const float* x = c.runs[k] + static_cast<size_t>(i) * CH;
    const float* wk = flat_conv + static_cast<size_t>(k) * 15 * PS;
#pragma GCC unroll 5
    for (int sh = 0; sh < 5; ++sh) {
#pragma GCC unroll 6
      for (int q = 0; q < NP; ++q) {
        const int p = q % 3;
        Packet xs = ei::ploadu<Packet>(x + q * PS + sh - 2);
        if (sh != 2) xs = ei::pand(xs, ei::ploadu<Packet>(masks + (p * 5 + sh) * PS));
        z[q] = PacketMulAdd(ei::ploadu<Packet>(wk + (p * 5 + sh) * PS), xs, z[q]);
      }
    }
  }
  const Packet zero = ei::pset1<Packet>(0.0f);
  const Packet slope = ei::pset1<Packet>(0.01f);
  const float* c3 = c.cond3 + static_cast<size_t>(i) * CH;
  float* head = c.head_sum + static_cast<size_t>(i) * CH;
  float* res = c.residual + static_cast<size_t>(i) * CH;
  alignas(64) float a[2 + NP * PS + 2] = {};  // activations with a zero margin for the shifted loads
#pragma GCC unroll 6
  for (int q = 0; q < NP; ++q) {
    const Packet v = PacketMulAdd(ei::ploadu<Packet>(flat_mixin + (q % 3) * PS), ei::ploadu<Packet>(c3 + q * PS), z[q]);
    const Packet act = ei::pselect(ei::pcmp_lt(v, zero), ei::pmul(slope, v), v);  // NaN compares false and stays
    ei::pstoreu(a + 2 + q * PS, act);
    ei::pstoreu(head + q * PS, ei::padd(ei::ploadu<Packet>(head + q * PS), act));
  }
#pragma GCC unroll 6
  for (int q = 0; q < NP; ++q) {
    const int p = q % 3;
    Packet mix = zero;
#pragma GCC unroll 5
    for (int sh = 0; sh < 5; ++sh) {
      Packet as = ei::ploadu<Packet>(a + 2 + q * PS + sh - 2);
      if (sh != 2) as = ei::pand(as, ei::ploadu<Packet>(masks + (p * 5 + sh) * PS));
      mix = PacketMulAdd(ei::ploadu<Packet>(flat_1x1 + (p * 5 + sh) * PS), as, mix);
    }
    const Packet b = ei::ploadu<Packet>(flat_b1 + p * PS);
    ei::pstoreu(res + q * PS, ei::padd(ei::ploadu<Packet>(res + q * PS), ei::padd(b, mix)));
  }
}

// Leftover frames that fit one packet (one or two frames) run without
// packets: a packet's chain is five multiply-adds per tap long, the scalar
// step's three channels are three shorter chains.
constexpr int kScalarPackets3 = 1;

template <int K>
void layer3_k(const LayerCall& c) {
  const int n = c.n;
  int i = 0;
  if constexpr (kPacketSize >= 4) {
    constexpr int kGroupFrames = 2 * kPacketSize;  // 6 packets
    for (; i + kGroupFrames <= n; i += kGroupFrames) groups3<K, 6>(c, i);
    if (i < n) {
      const int packets = (3 * (n - i) + kPacketSize - 1) / kPacketSize;  // 1 .. 6
      if (packets <= kScalarPackets3) {
        for (; i < n; ++i) frames_scalar<3, K, 1>(c, i);
      } else {
        with_count<7>(packets, [&]<int NP>() { groups3<K, NP>(c, i); });
      }
    }
  } else {
    for (; i + 8 <= n; i += 8) frames_scalar<3, K, 8>(c, i);
    for (; i < n; ++i) frames_scalar<3, K, 1>(c, i);
  }
}

// Where a column of channels is one packet and the target has 32 vector
// registers (AVX-512), 16 frames' sums fit in registers at once: twice the
// independent multiply-add chains to cover the instruction's latency.
constexpr int kGroup8 = kPacketSize == 8 && VEK_VECTOR_REGISTERS >= 32 ? 16 : 8;

template <int K>
void layer8_k(const LayerCall& c) {
  const int n = c.n;
  int i = 0;
  if constexpr (kPacketSize >= 4 && 8 % kPacketSize == 0) {
    for (; i + kGroup8 <= n; i += kGroup8) frames_packets8<K, kGroup8>(c, i);
    if (i < n) with_count<kGroup8>(n - i, [&]<int F>() { frames_packets8<K, F>(c, i); });
  } else {
    for (; i + 8 <= n; i += 8) frames_scalar<8, K, 8>(c, i);
    for (; i < n; ++i) frames_scalar<8, K, 1>(c, i);
  }
}

template <int CH>
void layer(const LayerCall& c) {
  if (c.n <= 0) return;
  if constexpr (CH == 3) {
    if (c.kernel_size == 6)
      layer3_k<6>(c);
    else
      layer3_k<15>(c);
  } else {
    if (c.kernel_size == 6)
      layer8_k<6>(c);
    else
      layer8_k<15>(c);
  }
}

// Every frame sums from the bias over t, then c, ascending; the frames run
// side by side so that their chains overlap.
// The 8-channel head's frames i0 .. i0+7 in packets P of 8 floats: per tap,
// the 8 frames' columns transposed in registers, so that packet j holds
// channel j of the 8 frames, added in ascending order.
template <typename P>
void head8_packets(const HeadCall& c, int i0) {
  constexpr int CH = 8;
  const float* const weights = c.weights;
  const float* const* const runs = c.runs;
  P acc = ei::pset1<P>(c.bias);
  for (int t = 0; t < 16; ++t) {
    const float* x = runs[t] + static_cast<size_t>(i0) * CH;
    ei::PacketBlock<P, 8> block;
    for (int f = 0; f < 8; ++f) block.packet[f] = ei::ploadu<P>(x + f * CH);
    ei::ptranspose(block);
    for (int ch = 0; ch < CH; ++ch) acc = PacketMulAdd(ei::pset1<P>(weights[t * CH + ch]), block.packet[ch], acc);
  }
  ei::pstoreu(c.out + i0, ei::pmul(acc, ei::pset1<P>(c.scale)));
}

template <int CH>
void head(const HeadCall& c) {
  float* y = c.out;
  int i0 = 0;
  // 8 channels in packets of 8 frames where the packet multiply-add rounds
  // as madd does.
  if constexpr (CH == 8 && kPacketSize == 8 && Ravlin::simd::kPacketRounding == Ravlin::simd::kFastRounding) {
    for (; i0 + 8 <= c.n; i0 += 8) head8_packets<Packet>(c, i0);
  }
  for (int i = i0; i < c.n; ++i) y[i] = c.bias;
  for (int t = 0; t < 16; ++t) {
    for (int ch = 0; ch < CH; ++ch) {
      const float wv = c.weights[t * CH + ch];
      const float* run = c.runs[t] + ch;
      for (int i = i0; i < c.n; ++i) y[i] = madd(wv, run[static_cast<size_t>(i) * CH], y[i]);
    }
  }
  for (int i = i0; i < c.n; ++i) y[i] *= c.scale;
}

}  // namespace
}  // namespace vek::wavenet::a2_fast::detail::VEK_KERNEL_ISA

namespace Ravlin::kernels::VEK_KERNEL_ISA {
template <>
const vek::wavenet::a2_fast::detail::KernelTable& CopyTable<vek::wavenet::a2_fast::detail::KernelTable>() {
  namespace copy = vek::wavenet::a2_fast::detail::VEK_KERNEL_ISA;
  using simd::Rounding;
  static const vek::wavenet::a2_fast::detail::KernelTable table{
      VEK_KERNEL_ISA_NAME,
      copy::kPacketSize,
      simd::kFastRounding == Rounding::once && (simd::kPacketRounding == Rounding::once || copy::kPacketSize == 1),
      {&copy::input<3>, &copy::input<8>},
      {&copy::layer<3>, &copy::layer<8>},
      {&copy::head<3>, &copy::head<8>}};
  return table;
}
}  // namespace Ravlin::kernels::VEK_KERNEL_ISA

#pragma GCC diagnostic pop
