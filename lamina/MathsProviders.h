// Maths providers of the layer library: stateless policy classes whose static
// tanh, sigmoid and exp work element by element on Eigen array expressions.
// The recurrent layers and the activations take one as a template argument.
//
// The tanh of both providers is Eigen's rational approximation of tanh for
// float, in its variant that clamps the argument to +-7.905311 (the odd
// 13th-degree over even 6th-degree polynomial pair that Eigen publishes). It
// is written out here, each Horner step one std::fma, so that its bits do not
// depend on the Eigen version or on the target's vector unit. It is a
// separate approximation from Ravlin::FastMath.
#pragma once

#include <cmath>
#include <type_traits>

#include "common/Simd.h"

#include <Eigen/Dense>

namespace Lamina {
namespace detail {

// Coefficients of the approximation, as floats (a1 and b0 differ in their last
// bit).
struct ClampedTanhCoefficients {
  static constexpr float clamp = 7.90531110763549805f;
  static constexpr float tiny = 0.0004f;
  static constexpr float a1 = 0.0048935246f;
  static constexpr float a3 = 0.00063726195f;
  static constexpr float a5 = 1.48572235e-05f;
  static constexpr float a7 = 5.1222973e-08f;
  static constexpr float a9 = -8.604672e-11f;
  static constexpr float a11 = 2.000188e-13f;
  static constexpr float a13 = -2.7607684e-16f;
  static constexpr float b0 = 0.004893525f;
  static constexpr float b2 = 0.0022684347f;
  static constexpr float b4 = 0.00011853471f;
  static constexpr float b6 = 1.1982584e-06f;
};

// t = clamp(x), s = t^2; tanh(x) ~ t P(s) / Q(s) with
// P(s) = a1 + s(a3 + s(a5 + s(a7 + s(a9 + s(a11 + s a13))))) and
// Q(s) = b0 + s(b2 + s(b4 + s b6)), each bracket one fused multiply-add from
// the innermost out; |x| < 0.0004 returns x itself. Clamping is by compare
// and select, so NaN goes through unclamped and comes out NaN.
template <typename S>
struct ClampedTanhOp {
  using C = ClampedTanhCoefficients;

  EIGEN_ALWAYS_INLINE S operator()(S x) const {
    const S c = S(C::clamp);
    const S t = x < -c ? -c : (c < x ? c : x);
    const S s = t * t;
    S p = std::fma(s, S(C::a13), S(C::a11));
    p = std::fma(s, p, S(C::a9));
    p = std::fma(s, p, S(C::a7));
    p = std::fma(s, p, S(C::a5));
    p = std::fma(s, p, S(C::a3));
    p = std::fma(s, p, S(C::a1));
    p = t * p;
    S q = std::fma(s, S(C::b6), S(C::b4));
    q = std::fma(s, q, S(C::b2));
    q = std::fma(s, q, S(C::b0));
    return std::fabs(x) < S(C::tiny) ? t : p / q;
  }

  // The same steps on a vector register. Only used where Eigen's packet
  // multiply-add is a true fused one (see functor_traits below), so packets
  // and the scalar tail agree bit for bit.
  template <typename Packet>
  EIGEN_ALWAYS_INLINE Packet packetOp(const Packet& x) const {
    using namespace Eigen::internal;
    const Packet c = pset1<Packet>(S(C::clamp));
    const Packet minusC = pnegate(c);
    const Packet t = pselect(pcmp_lt(x, minusC), minusC, pselect(pcmp_lt(c, x), c, x));
    const Packet s = pmul(t, t);
    Packet p = pmadd(s, pset1<Packet>(S(C::a13)), pset1<Packet>(S(C::a11)));
    p = pmadd(s, p, pset1<Packet>(S(C::a9)));
    p = pmadd(s, p, pset1<Packet>(S(C::a7)));
    p = pmadd(s, p, pset1<Packet>(S(C::a5)));
    p = pmadd(s, p, pset1<Packet>(S(C::a3)));
    p = pmadd(s, p, pset1<Packet>(S(C::a1)));
    p = pmul(t, p);
    Packet q = pmadd(s, pset1<Packet>(S(C::b6)), pset1<Packet>(S(C::b4)));
    q = pmadd(s, q, pset1<Packet>(S(C::b2)));
    q = pmadd(s, q, pset1<Packet>(S(C::b0)));
    return pselect(pcmp_lt(pabs(x), pset1<Packet>(S(C::tiny))), t, pdiv(p, q));
  }
};

// Where Eigen's float packet multiply-add rounds twice, the scalar form,
// with std::fma, is used throughout.
inline constexpr bool kFusedPacketMadd = VEK_FUSED_PACKETS;

}  // namespace detail
}  // namespace Lamina

namespace Eigen::internal {
template <typename S>
struct functor_traits<Lamina::detail::ClampedTanhOp<S>> {
  enum {
    Cost = 12 * NumTraits<S>::AddCost + 12 * NumTraits<S>::MulCost + scalar_div_cost<S, true>::value,
    PacketAccess = Lamina::detail::kFusedPacketMadd && std::is_same<S, float>::value &&
                   packet_traits<S>::HasDiv && packet_traits<S>::HasCmp && packet_traits<S>::HasAbs,
  };
};
}  // namespace Eigen::internal

namespace Lamina {
namespace detail {

template <typename Derived>
auto clampedTanh(const Eigen::ArrayBase<Derived>& x) {
  return x.unaryExpr(ClampedTanhOp<typename Derived::Scalar>{});
}

}  // namespace detail

// Exact-form sigmoid 1 / (1 + exp(-x)); tanh is the clamped approximation.
struct DefaultMathsProvider {
  template <typename Derived>
  static auto tanh(const Eigen::ArrayBase<Derived>& x) {
    return detail::clampedTanh(x);
  }
  template <typename Derived>
  static auto sigmoid(const Eigen::ArrayBase<Derived>& x) {
    using S = typename Derived::Scalar;
    return (S(1) + (-x).exp()).inverse();
  }
  template <typename Derived>
  static auto exp(const Eigen::ArrayBase<Derived>& x) {
    return x.exp();
  }
};

}  // namespace Lamina

namespace Ravlin {

// The provider the front end hands to the layer library: sigmoid from the
// clamped tanh, (tanh(x / 2) + 1) / 2, with no exponential.
struct FastMathsProvider {
  template <typename Derived>
  static auto tanh(const Eigen::ArrayBase<Derived>& x) {
    return Lamina::detail::clampedTanh(x);
  }
  template <typename Derived>
  static auto sigmoid(const Eigen::ArrayBase<Derived>& x) {
    using S = typename Derived::Scalar;
    return (Lamina::detail::clampedTanh(x * S(0.5)) + S(1)) * S(0.5);
  }
  template <typename Derived>
  static auto exp(const Eigen::ArrayBase<Derived>& x) {
    return x.exp();
  }
};

}  // namespace Ravlin
