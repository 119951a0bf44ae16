// The core's activations on every copy of their loops that this build
// carries and this CPU runs (core/activation_kernels.h), each instruction set
// forced in turn: the fast tanh with the scalar form's bits, the exact
// functions against a float64 reference, the piecewise ones to the bit from
// their definitions, and gated and blended networks against their float64
// PyTorch reference. A native build has one copy; a portable x86-64 build has
// the baseline one and those for AVX2+FMA and AVX-512.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FastMath.h"
#include "common/IsaConfig.h"
#include "common/KernelIsa.h"
#include "core/activation_kernels.h"
#include "core/activations.h"
#include "core/get_dsp.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;
using Ravlin::kernels::Isa;
using vek::activations::Activation;
using vek::activations::ActivationConfig;

// Forces one instruction set's copies for its scope, then restores the pick
// that held before (a suite may run with one forced: VEK_TEST_ISA).
class WithIsa {
public:
  explicit WithIsa(Isa isa) : before_(Ravlin::kernels::PickedIsa()) {
    forced_ = Ravlin::kernels::detail::ForceIsaForTesting(isa);
  }
  ~WithIsa() { Ravlin::kernels::detail::ForceIsaForTesting(before_); }
  bool forced() const { return forced_; }

private:
  Isa before_;
  bool forced_ = false;
};

// Calls `check` once per instruction set whose copy this build carries and
// this CPU runs, widest first, with it forced; fails if the activations do not
// run the forced copy. `fused`: the copy's packet multiply-adds round once.
void ForEachCopy(const std::function<void(bool fused)>& check) {
  for (Isa isa : Ravlin::kernels::kIsasWidestFirst) {
    if (!Ravlin::kernels::IsaRunnable(isa)) continue;
    SCOPED_TRACE(Ravlin::kernels::IsaName(isa));
    WithIsa use(isa);
    ASSERT_TRUE(use.forced());
    ASSERT_STREQ(vek::activations::activation_kernels().name, Ravlin::kernels::IsaName(isa));
    check(isa != Isa::baseline || VEK_ISA_BASELINE_FUSED);
  }
}

bool SameBits(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

using vektest::UlpDistance;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Zeros, subnormals, the exact tanh's switch point, the exponential's
// overflow and underflow, infinities, NaN, then sweeps over the whole range
// and geometric steps through the small values.
std::vector<float> Inputs() {
  std::vector<float> x = {0.0f,   -0.0f,  1e-40f, -1e-40f, 1e-30f, 0.625f, -0.625f, 0.6249999f, 88.0f, -88.0f,
                          88.8f, -88.8f, 104.0f, -104.0f, 1e30f, -1e30f, 3.4e38f, -3.4e38f,  kInf,  -kInf,
                          kNaN,   -1.0f,  1.0f,   -3.0f,   3.0f,   6.0f,   -6.0f};
  for (float v = -120.0f; v <= 120.0f; v += 0.0137f) x.push_back(v);
  for (float v = 1e-8f; v < 2.0f; v *= 1.01f) {
    x.push_back(v);
    x.push_back(-v);
  }
  return x;
}

std::vector<float> Applied(Activation& activation, std::vector<float> x) {
  activation.apply(x.data(), static_cast<int64_t>(x.size()));
  return x;
}

// The fast tanh gives the bits of Ravlin::FastMath::Tanh (whose multiply-adds
// are std::fma: correctly rounded wherever it runs) for every element, at
// every run length and offset, on every copy.
TEST(ActivationCopies, FastTanhHasTheScalarBitsOnEveryCopy) {
  std::vector<float> source = Inputs();
  source.resize(64 * 16);
  const auto fast = Activation::get_activation("Fasttanh");
  ForEachCopy([&](bool) {
    const std::vector<float> whole = Applied(*fast, source);
    for (size_t i = 0; i < source.size(); ++i) {
      ASSERT_TRUE(SameBits(whole[i], Ravlin::FastMath::Tanh(source[i]))) << "x=" << source[i] << ": " << whole[i];
    }
    for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t length = 0; length <= 40; ++length) {
        std::vector<float> data = source;
        fast->apply(data.data() + offset, static_cast<int64_t>(length));
        for (size_t i = 0; i < 64; ++i) {
          const bool inside = i >= offset && i < offset + length;
          ASSERT_TRUE(SameBits(data[i], inside ? whole[i] : source[i])) << "offset " << offset << " length " << length;
        }
      }
    }
  });
}

// The exact tanh, sigmoid and SiLU within a few ulp of the float64 function
// rounded once, over the whole range, on every copy; a value does not depend
// on the run it stands in. The copies whose packet multiply-adds are fused
// take the same steps and agree to the bit.
TEST(ActivationCopies, ExactFunctionsFollowTheFloat64FunctionOnEveryCopy) {
  struct Case {
    const char* name;
    double (*reference)(double);
    int64_t ulps;
    // Where e^-x leaves the float range the single-precision sigmoid is 0
    // instead of its subnormal value: the absolute error allowed for that.
    double (*flush)(double);
  };
  constexpr double kMin = std::numeric_limits<float>::min();
  const Case cases[] = {
      {"Tanh", [](double x) { return std::tanh(x); }, 2, [](double) { return 0.0; }},
      {"Sigmoid", [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, 3, [](double) { return kMin; }},
      {"SiLU", [](double x) { return x / (1.0 + std::exp(-x)); }, 3, [](double x) { return std::fabs(x) * kMin; }},
  };
  const std::vector<float> x = Inputs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto activation = Activation::get_activation(c.name);
    std::vector<float> fused;  // the first copy with fused packet multiply-adds
    ForEachCopy([&](bool fusedCopy) {
      const std::vector<float> got = Applied(*activation, x);
      for (size_t i = 0; i < x.size(); ++i) {
        const auto want = static_cast<float>(c.reference(static_cast<double>(x[i])));
        const double flush = c.flush(static_cast<double>(x[i]));
        if (std::fabs(want) < kMin || std::fabs(double(got[i]) - double(want)) <= flush) {
          ASSERT_NEAR(got[i], want, std::max(kMin, flush)) << "x=" << x[i];  // the ulp is not relative there
        } else {
          ASSERT_LE(UlpDistance(got[i], want), c.ulps) << "x=" << x[i] << ": " << got[i] << " vs " << want;
        }
      }
      for (size_t offset : {0u, 1u, 5u}) {
        for (size_t length = 1; length <= 37; length += 3) {
          std::vector<float> part(x.begin() + static_cast<ptrdiff_t>(offset),
                                  x.begin() + static_cast<ptrdiff_t>(offset + length));
          activation->apply(part.data(), static_cast<int64_t>(length));
          for (size_t i = 0; i < length; ++i) ASSERT_TRUE(SameBits(part[i], got[offset + i])) << offset << ", " << length;
        }
      }
      if (!fusedCopy) return;
      if (fused.empty()) {
        fused = got;
      } else {
        for (size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(SameBits(got[i], fused[i])) << "x=" << x[i];
      }
    });
  }
}

// The piecewise functions to the bit from their definitions, on every copy,
// over whole runs and runs at other offsets (PReLU's slope counts from the
// run's start).
TEST(ActivationCopies, PiecewiseFunctionsFollowTheirDefinitionsOnEveryCopy) {
  struct Case {
    json config;
    // The value of the element at position k of a run.
    std::function<float(float x, size_t k)> definition;
  };
  const Case cases[] = {
      {"ReLU", [](float x, size_t) { return x > 0.0f ? x : 0.0f; }},
      {"LeakyReLU", [](float x, size_t) { return x > 0.0f ? x : x * 0.01f; }},
      {{{"type", "LeakyReLU"}, {"negative_slope", 0.3}}, [](float x, size_t) { return x > 0.0f ? x : x * 0.3f; }},
      {{{"type", "PReLU"}, {"negative_slopes", {0.05, 0.1, 0.2}}},
       [](float x, size_t k) {
         const float slopes[] = {0.05f, 0.1f, 0.2f};
         return x > 0.0f ? x : x * slopes[k % 3];
       }},
      {"Hardtanh", [](float x, size_t) { return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x); }},
      {"Hardswish",
       [](float x, size_t) {
         const float t = x + 3.0f;
         return t < 0.0f ? (x * 0.0f) * 0.16666667f : (std::min(t, 6.0f) * x) * 0.16666667f;
       }},
      {{{"type", "LeakyHardtanh"}, {"max_val", 2}, {"min_slope", 0.1}},
       [](float x, size_t) {
         if (x < -1.0f) return std::fma(0.1f, x + 1.0f, -1.0f);
         if (x > 2.0f) return std::fma(0.01f, x - 2.0f, 2.0f);
         return x;
       }},
      {"Softsign", [](float x, size_t) { return x / (std::fabs(x) + 1.0f); }},
  };
  const std::vector<float> x = Inputs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    const auto activation = Activation::get_activation(ActivationConfig::from_json(c.config));
    ASSERT_TRUE(activation);
    ForEachCopy([&](bool) {
      for (size_t offset : {0u, 1u, 2u, 7u}) {
        for (size_t length : {x.size() - offset, size_t(1), size_t(5), size_t(33)}) {
          std::vector<float> data = x;
          activation->apply(data.data() + offset, static_cast<int64_t>(length));
          for (size_t i = 0; i < x.size(); ++i) {
            const bool inside = i >= offset && i < offset + length;
            const float want = inside ? c.definition(x[i], i - offset) : x[i];
            ASSERT_TRUE(SameBits(data[i], want)) << "x=" << x[i] << " at " << i << ", run " << offset << " + " << length
                                                 << ": " << data[i] << " vs " << want;
          }
        }
      }
    });
  }
}

// Gated and blended layers (exact tanh and sigmoid, SiLU, hard tanh, PReLU,
// FiLM) against their float64 PyTorch reference, streamed in ragged blocks,
// on every copy; the copies with fused multiply-adds agree to the bit.
TEST(ActivationCopies, GatedAndBlendedNetworksAgreeOnEveryCopy) {
  for (const char* name : {"gated_groups", "blended_film_head"}) {
    SCOPED_TRACE(name);
    const json f = vektest::ReadJson(vektest::SourcePath(std::string("tests/core/wavenet/fixtures/") + name + ".json"));
    const auto input = f.at("input").get<std::vector<std::vector<float>>>();
    const auto cold = f.at("cold").get<std::vector<std::vector<float>>>();
    std::vector<std::vector<float>> fused;
    ForEachCopy([&](bool fusedCopy) {
      std::unique_ptr<vek::DSP> model = vek::get_dsp(f.at("model"));
      model->SetMaxBufferSize(65);
      const auto out = vektest::StreamChannels(*model, input, {1, 63, 64, 65, 7});
      ASSERT_EQ(out.size(), cold.size());
      for (size_t ch = 0; ch < out.size(); ++ch) EXPECT_LT(vektest::MaxAbsDiff(out[ch], cold[ch]), 2e-5) << ch;
      if (!fusedCopy) return;
      if (fused.empty()) {
        fused = out;
      } else {
        EXPECT_EQ(out, fused);
      }
    });
  }
}

}  // namespace
