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

#include <Eigen/Dense>

namespace Lamina {
namespace detail {

template <typename S>
struct ClampedTanhOp {
  S operator()(S x) const {
    constexpr S clamp = S(7.90531110763549805f);
    constexpr S tiny = S(0.0004f);
    constexpr S a1 = S(0.0048935246f);
    constexpr S a3 = S(0.00063726195f);
    constexpr S a5 = S(1.48572235e-05f);
    constexpr S a7 = S(5.1222973e-08f);
    constexpr S a9 = S(-8.604672e-11f);
    constexpr S a11 = S(2.000188e-13f);
    constexpr S a13 = S(-2.7607684e-16f);
    constexpr S b0 = S(0.004893525f);
    constexpr S b2 = S(0.0022684347f);
    constexpr S b4 = S(0.00011853471f);
    constexpr S b6 = S(1.1982584e-06f);
    // Comparisons are false for NaN, so NaN goes through unclamped.
    const S t = x < -clamp ? -clamp : (x > clamp ? clamp : x);
    const S s = t * t;
    S p = std::fma(s, a13, a11);
    p = std::fma(s, p, a9);
    p = std::fma(s, p, a7);
    p = std::fma(s, p, a5);
    p = std::fma(s, p, a3);
    p = std::fma(s, p, a1);
    p = t * p;
    S q = std::fma(s, b6, b4);
    q = std::fma(s, q, b2);
    q = std::fma(s, q, b0);
    return std::fabs(x) < tiny ? t : p / q;
  }
};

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
