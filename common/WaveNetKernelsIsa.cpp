// The register-blocked block kernels for the instruction set this file is
// compiled for; the table is defined in namespace
// Ravlin::kernels::VEK_KERNEL_ISA (default `native`). A portable build
// compiles the file again for wider instruction sets (CMakeLists.txt); every
// other function here has internal linkage, so no copy built for a wider set
// can stand in for a baseline one at link time.
//
// A row block holds f full-width packets per column and at most one smaller
// packet, padded with zero weight rows; the kernel keeps NC columns of such
// accumulators in registers. Products use the packet multiply-add (fused
// where the target has FMA): their summation order is free. The fast tanh
// goes through FastMath, whose packet form has the scalar form's bits.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/FastMath.h"
#include "common/KernelCopySource.h"
#include "common/MulAdd.h"
#include "common/WaveNetKernelTable.h"

// Eigen's packets are SIMD types whose alignment attributes do not take part
// in template arguments; that is intended here, as in Eigen itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace Ravlin::kernels::VEK_KERNEL_ISA {
namespace {

namespace ei = Eigen::internal;
using detail::BlockCall;
using detail::Source;

using FullPacket = ei::packet_traits<float>::type;
using HalfPacket = ei::unpacket_traits<FullPacket>::half;
using QuarterPacket = ei::unpacket_traits<HalfPacket>::half;

template <typename P>
inline constexpr int kLanes = ei::unpacket_traits<P>::size;
template <>
inline constexpr int kLanes<float> = 1;

// Packet kinds: 0 one float, 1 quarter, 2 half, 3 full width.
template <int Kind>
using PacketOf = std::conditional_t<
    Kind == 3, FullPacket,
    std::conditional_t<Kind == 2, HalfPacket, std::conditional_t<Kind == 1, QuarterPacket, float>>>;

template <typename P>
inline P Set(float v) {
  if constexpr (std::is_same_v<P, float>) {
    return v;
  } else {
    return ei::pset1<P>(v);
  }
}
template <typename P>
inline P Load(const float* p) {
  if constexpr (std::is_same_v<P, float>) {
    return *p;
  } else {
    return ei::ploadu<P>(p);
  }
}
template <typename P>
inline void Store(float* p, const P& v) {
  if constexpr (std::is_same_v<P, float>) {
    *p = v;
  } else {
    ei::pstoreu<float>(p, v);
  }
}
template <typename P>
inline P Add(const P& a, const P& b) {
  if constexpr (std::is_same_v<P, float>) {
    return a + b;
  } else {
    return ei::padd(a, b);
  }
}
// The products' rounding is free: fused where that is one instruction (a
// library fma would be slow).
template <typename P>
inline P Fma(const P& a, const P& b, const P& c) {
  if constexpr (std::is_same_v<P, float>) {
    return simd::MulAdd<simd::kFastRounding>(a, b, c);
  } else {
    return simd::PacketMulAdd(a, b, c);
  }
}

// Pins a weight packet in a register: without it the compiler folds the load
// into every multiply-add that uses it, doubling the loads of the inner loops.
template <typename P>
inline void KeepInRegister(P& v) {
  if constexpr (!std::is_same_v<P, float>) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __asm__("" : "+x"(v));
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__("" : "+w"(v));
#endif
  }
}

// A padded packet of `rows` valid floats, for the columns where reading or
// writing the whole packet would leave the caller's block.
template <typename P>
inline P LoadPartial(const float* p, size_t rows) {
  alignas(64) float tmp[64] = {};
  std::copy_n(p, rows, tmp);
  return Load<P>(tmp);
}
template <typename P>
inline void StorePartial(float* p, const P& v, size_t rows) {
  alignas(64) float tmp[64];
  Store<P>(tmp, v);
  std::copy_n(tmp, rows, p);
}

// Accumulators kept in registers: three quarters of the register file.
#if VEK_VECTOR_REGISTERS >= 32
constexpr int kAccumulators = 24;
#else
constexpr int kAccumulators = 12;
#endif

// A power of two, so that a 64-frame chunk is a whole number of blocks.
constexpr int ColumnsFor(int vectorsPerColumn) {
  const int n = std::clamp(kAccumulators / std::max(vectorsPerColumn, 1), 1, 8);
  return n >= 8 ? 8 : n >= 4 ? 4 : n >= 2 ? 2 : 1;
}

// acc(:, c) += W x(:, j0 + c) over the products of `sources`, c < NC, for a
// row block of F full packets and one packet of kind TK. Depth and Stride fix
// the depth and the input column stride at compile time (0: from the source).
template <int F, int TK, int NC, int Depth, int Stride>
[[gnu::always_inline]] inline void Accumulate(FullPacket (&af)[NC][F > 0 ? F : 1], PacketOf<TK> (&at)[NC],
                                              const Source* sources, size_t count, size_t j0) {
  using PF = FullPacket;
  using PT = PacketOf<TK>;
  constexpr int LF = kLanes<PF>;
  constexpr int LT = TK == 0 ? 0 : kLanes<PT>;
  constexpr int PR = F * LF + LT;
  constexpr int FA = F > 0 ? F : 1;
  for (size_t s = 0; s < count; ++s) {
    const Source& src = sources[s];
    const ptrdiff_t xs = Stride != 0 ? Stride : src.xStride;
    const size_t depth = Depth != 0 ? static_cast<size_t>(Depth) : src.depth;
    for (size_t u = 0; u < src.count; ++u) {
      const float* w = src.w + static_cast<ptrdiff_t>(u) * src.wStep;
      const float* x = src.x + static_cast<ptrdiff_t>(u) * src.xStep + static_cast<ptrdiff_t>(j0) * xs;
      for (size_t i = 0; i < depth; ++i, w += PR) {
        PF wf[FA];
        _Pragma("GCC unroll 4") for (int q = 0; q < F; ++q) {
          wf[q] = Load<PF>(w + q * LF);
          KeepInRegister(wf[q]);
        }
        PT wt{};
        if constexpr (TK != 0) {
          wt = Load<PT>(w + F * LF);
          KeepInRegister(wt);
        }
        _Pragma("GCC unroll 8") for (int c = 0; c < NC; ++c) {
          const float xv = x[c * xs + static_cast<ptrdiff_t>(i)];
          if constexpr (F > 0) {
            const PF xf = Set<PF>(xv);
            _Pragma("GCC unroll 4") for (int q = 0; q < F; ++q) af[c][q] = Fma(wf[q], xf, af[c][q]);
          }
          if constexpr (TK != 0) at[c] = Fma(wt, Set<PT>(xv), at[c]);
        }
      }
    }
  }
}

// NC columns from j0 of one row block of F full packets and one packet of
// kind TK (0: none). DEPTH and XS fix the depth and the input column stride
// of the `pre` operands at compile time (0: taken from the call), so that the
// inputs of all NC columns are reached from one pointer.
template <int F, int TK, int NC, int DEPTH = 0, int XS = 0>
inline void Columns(const BlockCall& a, size_t j0) {
  using PF = FullPacket;
  using PT = PacketOf<TK>;
  constexpr int LF = kLanes<PF>;
  constexpr int LT = TK == 0 ? 0 : kLanes<PT>;
  constexpr int FA = F > 0 ? F : 1;

  PF af[NC][FA];
  PT at[NC];
  _Pragma("GCC unroll 8") for (int c = 0; c < NC; ++c) {
    _Pragma("GCC unroll 4") for (int q = 0; q < F; ++q) af[c][q] = Set<PF>(0.0f);
    if constexpr (TK != 0) at[c] = Set<PT>(0.0f);
  }

  Accumulate<F, TK, NC, DEPTH, XS>(af, at, a.pre, a.numPre, j0);
  if (a.bias) {
    _Pragma("GCC unroll 4") for (int q = 0; q < F; ++q) {
      const PF b = Load<PF>(a.bias + q * LF);
      _Pragma("GCC unroll 8") for (int c = 0; c < NC; ++c) af[c][q] = Add(af[c][q], b);
    }
    if constexpr (TK != 0) {
      const PT b = Load<PT>(a.bias + F * LF);
      _Pragma("GCC unroll 8") for (int c = 0; c < NC; ++c) at[c] = Add(at[c], b);
    }
  }
  if (a.numPost) Accumulate<F, TK, NC, 0, 0>(af, at, a.post, a.numPost, j0);

  // The padding lanes of the last packet reach `pad` floats past a column:
  // harmless to read while that stays inside the block, and to write when it
  // lands on later columns of a contiguous block, which are stored after
  // this one. Decided once for the inner columns and once for the block's last.
  const size_t pad = TK != 0 ? static_cast<size_t>(LT) - a.tailRows : 0;
  const size_t afterBlock = a.n - j0 - static_cast<size_t>(NC);  // columns after this block
  const auto resStride = static_cast<size_t>(a.residualStride), outStride = static_cast<size_t>(a.outStride);
  const bool readInner = resStride >= pad, readLast = afterBlock * resStride >= pad;
  const bool writeInner = a.spill && outStride >= pad, writeLast = a.spill && afterBlock * outStride >= pad;
  _Pragma("GCC unroll 8") for (int c = 0; c < NC; ++c) {
    const size_t j = j0 + static_cast<size_t>(c);
    float* o = a.out + static_cast<ptrdiff_t>(j) * a.outStride;
    const float* r = a.residual ? a.residual + static_cast<ptrdiff_t>(j) * a.residualStride : nullptr;
    _Pragma("GCC unroll 4") for (int q = 0; q < F; ++q) {
      PF v = af[c][q];
      if (r) v = Add(v, Load<PF>(r + q * LF));
      Store<PF>(o + q * LF, v);
    }
    if constexpr (TK != 0) {
      PT v = at[c];
      if constexpr (DEPTH != 0 && DEPTH - F * LF == LT) {  // a square block that fills its packet
        if (r) v = Add(v, Load<PT>(r + F * LF));
        Store<PT>(o + F * LF, v);
      } else {
        const bool inner = c + 1 < NC;
        if (r) {
          const bool whole = inner ? readInner : readLast;
          v = Add(v, whole ? Load<PT>(r + F * LF) : LoadPartial<PT>(r + F * LF, a.tailRows));
        }
        if (inner ? writeInner : writeLast) {
          Store<PT>(o + F * LF, v);
        } else {
          StorePartial<PT>(o + F * LF, v, a.tailRows);
        }
      }
    }
  }
}

template <int F, int TK, int DEPTH = 0, int XS = 0>
void Block(const BlockCall& a) {
  constexpr int NC = ColumnsFor(F + (TK != 0 ? 1 : 0));
  size_t j = 0;
  for (; j + NC <= a.n; j += NC) Columns<F, TK, NC, DEPTH, XS>(a, j);
  // The rest one column at a time: one more instance instead of NC - 1 keeps
  // the file quick to compile; a 64-frame chunk has no rest when NC divides 64.
  for (; j < a.n; ++j) Columns<F, TK, 1, DEPTH, XS>(a, j);
}

// The row block of a square product of R rows: full packets, then the
// narrowest packet that holds the rest.
template <int R>
constexpr int SquareFull() {
  return R / kLanes<FullPacket>;
}
template <int R>
constexpr int SquareTail() {
  constexpr int rem = R % kLanes<FullPacket>;
  if (rem == 0) return 0;
  if (kLanes<QuarterPacket> >= rem) return 1;
  if (kLanes<HalfPacket> >= rem) return 2;
  return 3;
}

template <int R>
constexpr detail::BlockFn SquareBlock() {
  if constexpr (SquareFull<R>() <= detail::kMaxFullPackets) {
    return &Block<SquareFull<R>(), SquareTail<R>(), R, R>;
  } else {
    return nullptr;  // more rows than one register block: the general path
  }
}

#if defined(__AVX512F__)
// Square products of R <= 8 rows with every column stride R: two columns
// share one 16-lane vector, lanes 0..R-1 the first and R..2R-1 the second,
// so a 6- or 8-channel layer uses 12 or 16 lanes instead of a half-empty
// 8-lane vector. Each weight column is packed twice (16 floats); the input
// values of the two columns are broadcast into their halves. Masked loads
// and stores keep every access inside the block. NP pairs per register block.
template <int R, int NP>
[[gnu::always_inline]] inline void PairColumns(const BlockCall& a, size_t j0, bool oddTail) {
  const __mmask16 both = static_cast<__mmask16>((1u << (2 * R)) - 1), first = static_cast<__mmask16>((1u << R) - 1);
  const __mmask16 second = static_cast<__mmask16>(both & ~first);
  __m512 acc[NP];
  _Pragma("GCC unroll 8") for (int p = 0; p < NP; ++p) acc[p] = _mm512_setzero_ps();
  // The second column of the last pair is missing when n is odd.
  const auto pairInput = [&](const float* x, ptrdiff_t xs, size_t i, int p) {
    const __m512 lo = _mm512_set1_ps(x[(2 * p) * xs + static_cast<ptrdiff_t>(i)]);
    if (oddTail && p == NP - 1) return lo;
    return _mm512_mask_broadcastss_ps(lo, second, _mm_load_ss(x + (2 * p + 1) * xs + static_cast<ptrdiff_t>(i)));
  };
  const auto accumulate = [&](const Source& src, size_t depth, ptrdiff_t xs) {
    for (size_t u = 0; u < src.count; ++u) {
      const float* w = src.w + static_cast<ptrdiff_t>(u) * src.wStep;
      const float* x = src.x + static_cast<ptrdiff_t>(u) * src.xStep + static_cast<ptrdiff_t>(j0) * xs;
      for (size_t i = 0; i < depth; ++i) {
        __m512 wv = _mm512_loadu_ps(w + 16 * i);
        KeepInRegister(wv);
        _Pragma("GCC unroll 8") for (int p = 0; p < NP; ++p) acc[p] = _mm512_fmadd_ps(wv, pairInput(x, xs, i, p), acc[p]);
      }
    }
  };
  for (size_t s = 0; s < a.numPre; ++s) accumulate(a.pre[s], R, R);
  if (a.bias) {
    const __m512 b = _mm512_loadu_ps(a.bias);
    _Pragma("GCC unroll 8") for (int p = 0; p < NP; ++p) acc[p] = _mm512_add_ps(acc[p], b);
  }
  for (size_t s = 0; s < a.numPost; ++s) accumulate(a.post[s], a.post[s].depth, a.post[s].xStride);
  _Pragma("GCC unroll 8") for (int p = 0; p < NP; ++p) {
    const __mmask16 m = (oddTail && p == NP - 1) ? first : both;
    const ptrdiff_t at = (static_cast<ptrdiff_t>(j0) + 2 * p) * R;
    __m512 v = acc[p];
    if (a.residual) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, a.residual + at));
    _mm512_mask_storeu_ps(a.out + at, m, v);
  }
}

template <int R>
void PairBlock(const BlockCall& a) {
  constexpr int NP = 8;
  size_t j = 0;
  for (; j + 2 * NP <= a.n; j += 2 * NP) PairColumns<R, NP>(a, j, false);
  for (; j + 2 <= a.n; j += 2) PairColumns<R, 1>(a, j, false);
  if (j < a.n) PairColumns<R, 1>(a, j, true);
}
#endif

// Contiguous runs of `count` floats: whole packets, then one at a time.
inline void TanhRun(float* z, float* head, size_t count) {
  using P = FullPacket;
  constexpr size_t L = kLanes<P>;
  size_t k = 0;
  if constexpr (L > 1) {
    for (; k + L <= count; k += L) {
      const P v = FastMath::TanhPacket(ei::ploadu<P>(z + k));
      ei::pstoreu(z + k, v);
      if (head) ei::pstoreu(head + k, ei::padd(ei::ploadu<P>(head + k), v));
    }
  }
  for (; k < count; ++k) {
    z[k] = FastMath::Tanh(z[k]);
    if (head) head[k] += z[k];
  }
}

void TanhAddHead(float* z, ptrdiff_t zStride, float* head, ptrdiff_t headStride, size_t rows, size_t n) {
  const auto R = static_cast<ptrdiff_t>(rows);
  if (zStride == R && (!head || headStride == R)) {
    TanhRun(z, head, rows * n);
    return;
  }
  for (size_t j = 0; j < n; ++j) {
    const auto J = static_cast<ptrdiff_t>(j);
    TanhRun(z + J * zStride, head ? head + J * headStride : nullptr, rows);
  }
}

// --- whole-layer kernels ----------------------------------------------------
//
// A layer of C <= L channels (L lanes per vector) runs F = L / C frames per
// vector: the history's frames are contiguous columns of C floats, so one
// load brings F whole frames, lane f C + r holding channel r of frame f. The
// product with input channel i needs channel i of each frame in all C lanes
// of that frame (a permute inside the vector), times a weight vector holding
// row r's weight in lane f C + r. With F = 1 the input value is broadcast
// from memory as in the block kernels, or (12 and 16 channels on AVX-512,
// half of each group's frames) picked from the frame loaded whole. A group
// whose vectors leave lanes unused (6 and 12 channels on AVX-512) stores its
// results back to back. A layer of more channels than lanes (6, 8, 12 and
// 16 on NEON's 4) spans M = ceil(C / L) vectors per frame, vector m holding
// rows m L .. m L + L - 1 (the last one partly used with 6 channels), each
// input value broadcast from memory as with F = 1. The whole step
// (convolution, bias, mixin, tanh, head, 1x1, bias, residual) runs on
// registers per group of vectors; each lane's arithmetic and its order are
// those of the three-pass form (taps in order, bias, mixin; tanh; 1x1 in
// order, bias, residual), so both give the same bits.
#if defined(__AVX512F__) || defined(__AVX2__) || (defined(__SSE2__) && !defined(__AVX__)) || \
    (defined(__aarch64__) && defined(__ARM_NEON))
#define VEK_LAYER_KERNELS 1
#else
#define VEK_LAYER_KERNELS 0
#endif

#if VEK_LAYER_KERNELS
constexpr int kL = kLanes<FullPacket>;
#if defined(__AVX512F__)
static_assert(kL == 16);
using IndexVector = __m512i;
#elif defined(__AVX2__)
static_assert(kL == 8);
using IndexVector = __m256i;
#else
static_assert(kL == 4);  // SSE2, NEON
#endif

// Frames per vector (F) and vectors per frame (M) of a C-channel layer: one
// of the two is 1. Pack entries (a tap's input channel, the bias, ...) are M
// vectors each.
template <int C>
inline constexpr int kFramesPerVector = C <= kL ? kL / C : 1;
template <int C>
inline constexpr int kFrameVectors = C <= kL ? 1 : (C + kL - 1) / kL;
// Valid lanes of vector m of a frame spanning several vectors (unused in a
// copy where no layout's frame spans several vectors).
[[maybe_unused]] constexpr int FrameVectorLanes(int channels, int m) { return std::min(kL, channels - m * kL); }

// Lane l of vector v takes input lane Index(l): channel I of the same frame.
template <int C, int I>
constexpr int GroupLane(int l) {
  const int F = kL / C;
  const int f = l / C;
  return (f < F ? f : 0) * C + I;
}
template <int C, int I>
constexpr int GroupImm() {  // vpermilps / shufps control for C = 2 or 4
  return GroupLane<C, I>(0) | GroupLane<C, I>(1) << 2 | GroupLane<C, I>(2) << 4 | GroupLane<C, I>(3) << 6;
}

template <int C, int I>
[[maybe_unused]] inline constexpr std::array<int, kL> kGroupIndex = [] {
  std::array<int, kL> idx{};
  for (int l = 0; l < kL; ++l) idx[l] = GroupLane<C, I>(l);
  return idx;
}();
// Lane f C + r = lane f (the condition of frame f) for f < F.
template <int C>
[[maybe_unused]] inline constexpr std::array<int, kL> kFrameIndex = [] {
  std::array<int, kL> idx{};
  for (int l = 0; l < kL; ++l) idx[l] = std::min(l / C, kL / C - 1);
  return idx;
}();

#if defined(__AVX512F__) || defined(__AVX2__)
inline IndexVector LoadIndex(const std::array<int, kL>& idx) {
#if defined(__AVX512F__)
  return _mm512_loadu_si512(idx.data());
#else
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx.data()));
#endif
}
#endif

#if defined(__AVX512F__)
// For C a multiple of 4 every 128-bit quarter of the result reads one
// quarter of x: vshuff32x4 picks it (the same pick serves four channels),
// vpermilps the float inside it; both are cheaper than a full permute.
template <int C, int I>
constexpr int QuarterImm() {
  int imm = 0;
  for (int k = 0; k < 4; ++k) {
    const int f = 4 * k / C < kL / C ? 4 * k / C : 0;
    imm |= ((f * C + I) / 4) << (2 * k);
  }
  return imm;
}
#endif

// Lane f C + r of the result = lane f C + I of x.
template <int C, int I>
[[gnu::always_inline]] inline FullPacket GroupBroadcast(const FullPacket& x) {
#if defined(__AVX512F__)
  if constexpr (C == 2 || C == 4) {
    return _mm512_permute_ps(x, (GroupImm<C, I>()));
  } else if constexpr (C % 4 == 0) {
    return _mm512_permute_ps(_mm512_shuffle_f32x4(x, x, (QuarterImm<C, I>())), (I % 4) * 0x55);
  } else {
    return _mm512_permutexvar_ps(LoadIndex(kGroupIndex<C, I>), x);
  }
#elif defined(__AVX2__)
  if constexpr (C == 2 || C == 4) {
    return _mm256_permute_ps(x, (GroupImm<C, I>()));
  } else {
    return _mm256_permutevar8x32_ps(x, LoadIndex(kGroupIndex<C, I>));
  }
#elif defined(__aarch64__)
  if constexpr (C == 2) {
    return I == 0 ? vtrn1q_f32(x, x) : vtrn2q_f32(x, x);  // x0 x0 x2 x2 / x1 x1 x3 x3
  } else {
    static_assert(C == 4);
    return vdupq_laneq_f32(x, I);
  }
#else
  return _mm_shuffle_ps(x, x, (GroupImm<C, I>()));
#endif
}

// The first `lanes` floats at p, the rest zero; never touches memory past them.
[[gnu::always_inline]] inline FullPacket LoadLanes(const float* p, int lanes) {
  if (lanes == kL) return ei::ploadu<FullPacket>(p);
#if defined(__AVX512F__)
  return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << lanes) - 1), p);
#else
#if defined(__aarch64__)
  if (lanes == 2) return vcombine_f32(vld1_f32(p), vdup_n_f32(0.0f));
#endif
  return LoadPartial<FullPacket>(p, static_cast<size_t>(lanes));
#endif
}
[[gnu::always_inline]] inline void StoreLanes(float* p, const FullPacket& v, int lanes) {
  if (lanes == kL) {
    ei::pstoreu(p, v);
    return;
  }
#if defined(__AVX512F__)
  _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << lanes) - 1), v);
#else
#if defined(__aarch64__)
  if (lanes == 2) {
    vst1_f32(p, vget_low_f32(v));
    return;
  }
#endif
  StorePartial<FullPacket>(p, v, static_cast<size_t>(lanes));
#endif
}

// Lane f C + r = c[f] for the `frames` (<= F) frames of one vector.
template <int C>
[[gnu::always_inline]] inline FullPacket ExpandCondition(const float* c, int frames) {
  constexpr int F = kFramesPerVector<C>;
  if constexpr (F == 1) {
    return ei::pset1<FullPacket>(c[0]);
  } else {
#if defined(__AVX512F__)
    const __m512 v = _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << frames) - 1), c);
    return _mm512_permutexvar_ps(LoadIndex(kFrameIndex<C>), v);
#elif defined(__aarch64__)
    static_assert(C == 2);  // c0 c0 c1 c1
    return vcombine_f32(vld1_dup_f32(c), frames == 2 ? vld1_dup_f32(c + 1) : vdup_n_f32(0.0f));
#else
    __m128 v;
    if (frames == 4) {
      v = _mm_loadu_ps(c);
    } else if (frames == 2) {
      double two;  // two floats in one load
      std::memcpy(&two, c, sizeof two);
      v = _mm_castpd_ps(_mm_set_sd(two));
    } else {
      alignas(16) float t[4] = {};
      std::copy_n(c, frames, t);
      v = _mm_load_ps(t);
    }
#if defined(__AVX2__)
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(v), LoadIndex(kFrameIndex<C>));
#else
    return _mm_shuffle_ps(v, v, 0x50);  // C = 2: c0 c0 c1 c1
#endif
#endif
  }
}

#if defined(__AVX512F__)
// Groups of V vectors holding F C < L valid lanes each: the same floats back
// to back in V F C / L whole vectors, so that the group's stores and loads
// of z, head and out are whole, unmasked and never overlap one another
// (a load overlapping an earlier masked store waits until that store is
// written). Output vector q takes float 16 q + l from vector First + 0 or 1.
template <int C, int Q>
inline constexpr int kCompactFirst = Q * kL / (kL / C * C);
template <int C, int Q>
inline constexpr std::array<int, kL> kCompactIndex = [] {
  constexpr int full = kL / C * C;
  std::array<int, kL> idx{};
  for (int l = 0; l < kL; ++l) {
    const int g = Q * kL + l;
    idx[l] = (g / full - kCompactFirst<C, Q>) * kL + g % full;
  }
  return idx;
}();
template <int C, int V, typename Fn>
[[gnu::always_inline]] inline void ForCompacted(const FullPacket (&src)[V], Fn&& emit) {
  constexpr int full = kL / C * C;
  static_assert(V * full % kL == 0);
  [&]<int... Q>(std::integer_sequence<int, Q...>) {
    (emit(Q, _mm512_permutex2var_ps(src[kCompactFirst<C, Q>], LoadIndex(kCompactIndex<C, Q>),
                                    src[std::min(kCompactFirst<C, Q> + 1, V - 1)])),
     ...);
  }(std::make_integer_sequence<int, V * full / kL>{});
}
#endif

template <int C, typename Fn, int... I>
[[gnu::always_inline]] inline void ForChannels(Fn&& fn, std::integer_sequence<int, I...>) {
  (fn(std::integral_constant<int, I>{}), ...);
}
template <int C, typename Fn>
[[gnu::always_inline]] inline void ForChannels(Fn&& fn) {
  ForChannels<C>(fn, std::make_integer_sequence<int, C>{});
}

// Whether a one-frame-per-vector group takes half its inputs by shuffles
// (where a channel pick stays inside 128-bit quarters).
template <int C, int V>
inline constexpr bool kSplitBroadcast =
#if defined(__AVX512F__)
    kL / C == 1 && C % 4 == 0 && V >= 2;
#else
    false;
#endif

// V vectors from frame f0: all full (frames = F each), or one vector of
// `frames` frames when Tail.
template <int C, int V, bool Tail>
[[gnu::always_inline]] inline void LayerVectors(const detail::LayerCall& a, size_t f0, int frames) {
  using P = FullPacket;
  constexpr int F = kFramesPerVector<C>;
  constexpr int full = F * C;
  const int lanes = Tail ? frames * C : full;
  const size_t K = a.kernelSize;
  const ptrdiff_t at = static_cast<ptrdiff_t>(f0) * C;  // first float of the group
  const float* const w = a.w;

  P acc[V];
  _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) acc[v] = ei::pset1<P>(0.0f);
  for (size_t t = 0; t < K; ++t) {
    const float* h = a.hist + at - static_cast<ptrdiff_t>(K - 1 - t) * a.tapStep;
    const float* wt = w + t * C * kL;
    if constexpr (F > 1) {
      P x[V];
      _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) x[v] = LoadLanes(h + v * full, lanes);
      ForChannels<C>([&](auto I) {
        P wi = ei::ploadu<P>(wt + I * kL);
        KeepInRegister(wi);
        _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) {
          acc[v] = ei::pmadd(wi, GroupBroadcast<C, I>(x[v]), acc[v]);
        }
      });
    } else if constexpr (kSplitBroadcast<C, V>) {
      // One frame per vector: the first half of the frames broadcast each
      // input value from memory, the second half pick it from the frame
      // loaded whole, so that neither the load ports nor the shuffle ports
      // alone bound the multiply-adds.
      constexpr int H = V / 2;
      P x[V - H];
      _Pragma("GCC unroll 8") for (int u = 0; u < V - H; ++u) x[u] = LoadLanes(h + (H + u) * C, C);
      ForChannels<C>([&](auto I) {
        P wi = ei::ploadu<P>(wt + I * kL);
        KeepInRegister(wi);
        _Pragma("GCC unroll 8") for (int v = 0; v < H; ++v) {
          acc[v] = ei::pmadd(wi, ei::pset1<P>(h[v * C + I]), acc[v]);
        }
        _Pragma("GCC unroll 8") for (int u = 0; u < V - H; ++u) {
          acc[H + u] = ei::pmadd(wi, GroupBroadcast<C, I>(x[u]), acc[H + u]);
        }
      });
    } else {
      for (int i = 0; i < C; ++i) {
        P wi = ei::ploadu<P>(wt + i * kL);
        KeepInRegister(wi);
        _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) {
          acc[v] = ei::pmadd(wi, ei::pset1<P>(h[v * C + i]), acc[v]);
        }
      }
    }
  }
  const float* bias = w + K * C * kL;
  const float* mixin = bias + kL;
  const float* w1 = mixin + kL;
  const float* b1 = w1 + C * kL;
  const P b = ei::ploadu<P>(bias), m = ei::ploadu<P>(mixin);
  // Groups whose vectors have unused lanes store them back to back.
  constexpr bool compact = !Tail && full != kL;
  P z[V];
  _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) {
    const P c = ExpandCondition<C>(a.cond + f0 + static_cast<size_t>(v * F), Tail ? frames : F);
    z[v] = FastMath::TanhPacket(ei::pmadd(m, c, ei::padd(acc[v], b)));
    if constexpr (!compact) {
      const ptrdiff_t o = at + v * full;
      StoreLanes(a.z + o, z[v], lanes);
      StoreLanes(a.head + o, ei::padd(LoadLanes(a.head + o, lanes), z[v]), lanes);
    }
  }
#if defined(__AVX512F__)
  if constexpr (compact) {
    ForCompacted<C, V>(z, [&](int q, const P& zq) {
      const ptrdiff_t o = at + q * kL;
      ei::pstoreu(a.z + o, zq);
      ei::pstoreu(a.head + o, ei::padd(ei::ploadu<P>(a.head + o), zq));
    });
  }
#endif
  P y[V];
  _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) y[v] = ei::pset1<P>(0.0f);
  ForChannels<C>([&](auto I) {
    P wi = ei::ploadu<P>(w1 + I * kL);
    KeepInRegister(wi);
    _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) {
      if constexpr (C == kL) {
        acc[v] = ei::pset1<P>(a.z[at + v * C + I]);  // from the whole vector just stored
      } else {
        acc[v] = GroupBroadcast<C, I>(z[v]);
      }
      y[v] = ei::pmadd(wi, acc[v], y[v]);
    }
  });
  const P bb = ei::ploadu<P>(b1);
  _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) y[v] = ei::padd(y[v], bb);
  if constexpr (!compact) {
    _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) {
      const ptrdiff_t o = at + v * full;
      StoreLanes(a.out + o, ei::padd(y[v], LoadLanes(a.hist + o, lanes)), lanes);
    }
  }
#if defined(__AVX512F__)
  if constexpr (compact) {
    ForCompacted<C, V>(y, [&](int q, const P& yq) {
      const ptrdiff_t o = at + q * kL;
      ei::pstoreu(a.out + o, ei::padd(yq, ei::ploadu<P>(a.hist + o)));
    });
  }
#endif
}

// V frames from frame f0 of a layer whose frames span M > 1 vectors (C > L
// channels): the form above with F = 1, each frame's rows in M packets. The
// input values are broadcast from memory; the 1x1 takes z back from the
// vectors just stored. Vector m holds rows m L ..; the last one of a 6-channel
// frame two of them, loaded and stored as two floats.
template <int C, int V>
[[gnu::always_inline]] inline void LayerFrameVectors(const detail::LayerCall& a, size_t f0) {
  using P = FullPacket;
  constexpr int M = kFrameVectors<C>;
  constexpr int entry = M * kL;  // floats of one pack entry
  static_assert(M > 1);
  const size_t K = a.kernelSize;
  const ptrdiff_t at = static_cast<ptrdiff_t>(f0) * C;  // first float of the group
  const float* const w = a.w;

  P acc[V][M];
  _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) {
    _Pragma("GCC unroll 4") for (int m = 0; m < M; ++m) acc[v][m] = ei::pset1<P>(0.0f);
  }
  for (size_t t = 0; t < K; ++t) {
    const float* h = a.hist + at - static_cast<ptrdiff_t>(K - 1 - t) * a.tapStep;
    const float* wt = w + t * C * entry;
    for (int i = 0; i < C; ++i) {
      P wi[M];
      _Pragma("GCC unroll 4") for (int m = 0; m < M; ++m) {
        wi[m] = ei::ploadu<P>(wt + i * entry + m * kL);
        KeepInRegister(wi[m]);
      }
      _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) {
        const P x = ei::pset1<P>(h[v * C + i]);
        _Pragma("GCC unroll 4") for (int m = 0; m < M; ++m) acc[v][m] = ei::pmadd(wi[m], x, acc[v][m]);
      }
    }
  }
  const float* bias = w + K * C * entry;
  const float* mixin = bias + entry;
  const float* w1 = mixin + entry;
  const float* b1 = w1 + C * entry;
  _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) {
    const P c = ei::pset1<P>(a.cond[f0 + static_cast<size_t>(v)]);
    _Pragma("GCC unroll 4") for (int m = 0; m < M; ++m) {
      const int lanes = FrameVectorLanes(C, m);
      const ptrdiff_t o = at + v * C + m * kL;
      const P z = FastMath::TanhPacket(
          ei::pmadd(ei::ploadu<P>(mixin + m * kL), c, ei::padd(acc[v][m], ei::ploadu<P>(bias + m * kL))));
      StoreLanes(a.z + o, z, lanes);
      StoreLanes(a.head + o, ei::padd(LoadLanes(a.head + o, lanes), z), lanes);
    }
  }
  P y[V][M];
  _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) {
    _Pragma("GCC unroll 4") for (int m = 0; m < M; ++m) y[v][m] = ei::pset1<P>(0.0f);
  }
  for (int i = 0; i < C; ++i) {
    P wi[M];
    _Pragma("GCC unroll 4") for (int m = 0; m < M; ++m) {
      wi[m] = ei::ploadu<P>(w1 + i * entry + m * kL);
      KeepInRegister(wi[m]);
    }
    _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) {
      const P zi = ei::pset1<P>(a.z[at + v * C + i]);
      _Pragma("GCC unroll 4") for (int m = 0; m < M; ++m) y[v][m] = ei::pmadd(wi[m], zi, y[v][m]);
    }
  }
  _Pragma("GCC unroll 4") for (int m = 0; m < M; ++m) {
    const int lanes = FrameVectorLanes(C, m);
    const P bb = ei::ploadu<P>(b1 + m * kL);
    _Pragma("GCC unroll 8") for (int v = 0; v < V; ++v) {
      const ptrdiff_t o = at + v * C + m * kL;
      StoreLanes(a.out + o, ei::padd(ei::padd(y[v][m], bb), LoadLanes(a.hist + o, lanes)), lanes);
    }
  }
}

template <int C>
void Layer(const detail::LayerCall& a) {
  constexpr int F = kFramesPerVector<C>;
  if constexpr (kFrameVectors<C> > 1) {
    // Frames of several vectors: a power of two of them, their accumulators
    // at most two thirds of the accumulator budget, so that the weights and
    // the tanh's temporaries keep the rest of the registers.
    constexpr int V = 8 * kFrameVectors<C> <= kAccumulators * 2 / 3 ? 8 : 4;
    size_t f = 0;
    for (; f + V <= a.n; f += V) LayerFrameVectors<C, V>(a, f);
    for (; f < a.n; ++f) LayerFrameVectors<C, 1>(a, f);
  } else {
    // Four or eight vectors a group; a whole number of vectors of floats when
    // the lanes are not all used (6 and 12 channels: 48 or 96 floats).
    constexpr int V = F > 1 ? 4 : (kAccumulators >= 24 ? 8 : 4);
    static_assert(F * C == kL || V * F * C % kL == 0);
    size_t f = 0;
    for (; f + static_cast<size_t>(V * F) <= a.n; f += static_cast<size_t>(V * F)) LayerVectors<C, V, false>(a, f, F);
    for (; f < a.n; f += static_cast<size_t>(F)) {
      LayerVectors<C, 1, true>(a, f, static_cast<int>(std::min(a.n - f, static_cast<size_t>(F))));
    }
  }
}
#endif

template <int C>
constexpr detail::LayerFn LayerKernel() {
#if VEK_LAYER_KERNELS
#if defined(__AVX512F__)
  if constexpr (C <= kL) return &Layer<C>;
#elif defined(__aarch64__)
  // Up to four vectors per frame (16 channels): a group's accumulators, its
  // weights and the tanh's temporaries stay in the 32 registers.
  if constexpr (C <= kL ? kL % C == 0 : kFrameVectors<C> <= 4) return &Layer<C>;
#else
  if constexpr (C <= kL && kL % C == 0) return &Layer<C>;
#endif
#endif
  return nullptr;
}

template <int F>
constexpr std::array<detail::BlockFn, 4> BlocksWith() {
  return {F > 0 ? &Block<F, 0> : nullptr, &Block<F, 1>, &Block<F, 2>, &Block<F, 3>};
}

}  // namespace

template <>
const detail::KernelTable& CopyTable<detail::KernelTable>() {
  static const detail::KernelTable table = [] {
    detail::KernelTable t{};
    t.name = VEK_KERNEL_ISA_NAME;
    t.lanes[0] = 1;
    t.lanes[1] = kLanes<QuarterPacket>;
    t.lanes[2] = kLanes<HalfPacket>;
    t.lanes[3] = kLanes<FullPacket>;
    [&]<int... F>(std::integer_sequence<int, F...>) {
      ((std::copy_n(BlocksWith<F>().begin(), 4, t.block[F])), ...);
    }(std::make_integer_sequence<int, detail::kMaxFullPackets + 1>{});
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((t.square[I] = SquareBlock<detail::kSquareSizes[I]>()), ...);
    }(std::make_index_sequence<detail::kSquareSizes.size()>{});
#if defined(__AVX512F__)
    t.pairLanes = 16;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((t.pair[I] = &PairBlock<detail::kPairSizes[I]>), ...);
    }(std::make_index_sequence<detail::kPairSizes.size()>{});
#endif
    t.tanhAddHead = &TanhAddHead;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((t.layer[I] = LayerKernel<detail::kLayerSizes[I]>()), ...);
    }(std::make_index_sequence<detail::kLayerSizes.size()>{});
    return t;
  }();
  return table;
}

}  // namespace Ravlin::kernels::VEK_KERNEL_ISA

#pragma GCC diagnostic pop
