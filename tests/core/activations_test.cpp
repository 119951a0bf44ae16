/*
 * Checks activations element by element against stored torch results, scalar formulas and values
 * worked out by hand, then checks how configurations are read and how lookups choose an object.
 * Most numeric checks go through Applied, which looks an activation up by name and runs it in
 * place on a private copy. The name lookup is state shared by the whole process: switching on the
 * fast tanh or a lookup table changes what "Tanh" returns. A test that switches something must
 * therefore switch it back before it ends, or later lookups of that name get the wrong function.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/activations.h"
#include "common/FastMath.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;
using vek::activations::Activation;
using vek::activations::ActivationConfig;
using vek::activations::ActivationType;

// Fixture numbers are narrowed to float here, so a comparison with zero tolerance is between
// floats, not against the decimal text.
std::vector<float> Floats(const json& j) { return j.get<std::vector<float>>(); }

json Expected() { return vektest::ReadJson(vektest::SourcePath("tests/core/fixtures/activations_expected.json")); }

// Takes x by value, so the caller keeps its inputs to compare against. An unknown name is recorded
// as a non-fatal failure and the input comes back unchanged; gtest's ASSERT macros cannot be used
// in a function that returns a value.
std::vector<float> Applied(const std::string& name, std::vector<float> x) {
  auto activation = Activation::get_activation(name);
  EXPECT_TRUE(activation) << name;
  if (activation) activation->apply(x.data(), static_cast<int64_t>(x.size()));
  return x;
}

TEST(Activations, MatchTorchFunctions) {
  const json expected = Expected();
  const std::vector<float> x = Floats(expected["x"]);
  struct Case {
    const char* name;
    const char* torch_key;
    // The allowed error is abs_tol + rel_tol * |want|. Tanh with want = 0.5 may be off by 2.5e-7 *
    // 0.5 = 1.25e-7; where both are 0 the result must equal the fixture exactly.
    double abs_tol, rel_tol;
  };
  const Case cases[] = {
      {"Tanh", "Tanh", 0, 2.5e-7},        {"Hardtanh", "Hardtanh", 0, 0},
      {"ReLU", "ReLU", 0, 0},             {"LeakyReLU", "LeakyReLU", 0, 0},
      {"Sigmoid", "Sigmoid", 1e-7, 5e-7}, {"SiLU", "SiLU", 1e-7, 5e-7},
      {"Hardswish", "Hardswish", 1e-7, 3e-7}, {"Softsign", "Softsign", 0, 1.2e-7},
  };
  for (const auto& c : cases) {
    const std::vector<float> want = Floats(expected[c.torch_key]);
    const std::vector<float> got = Applied(c.name, x);
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_NEAR(got[i], want[i], c.abs_tol + c.rel_tol * std::fabs(want[i])) << c.name << " at x=" << x[i];
    }
  }
  // PReLU with one slope, through a configuration.
  ActivationConfig config = ActivationConfig::simple(ActivationType::PReLU);
  // 0.25 is a power of two, so scaling a normal float by it does not round as long as the result
  // stays normal.
  config.negative_slope = 0.25f;
  std::vector<float> got = x;
  Activation::get_activation(config)->apply(got.data(), static_cast<int64_t>(got.size()));
  EXPECT_EQ(got, Floats(expected["PReLU_0.25"]));
}

// Lengths 0 to 40 at offsets 0 to 7 exercise full vectors, leftovers and unaligned starts. The
// last index touched is 7 + 40 - 1 = 46 of 64, so untouched elements always follow the run and
// reveal a write past its end.
TEST(Activations, FastTanhIsTheEnginesFastTanhAtEveryLengthAndOffset) {
  vektest::Random random(11);
  const std::vector<float> source = random.Vector(64, -12.0f, 12.0f);
  auto fast = Activation::get_activation("Fasttanh");
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length <= 40; ++length) {
      // apply overwrites its input, so each round needs a fresh copy.
      std::vector<float> data = source;
      fast->apply(data.data() + offset, static_cast<int64_t>(length));
      for (size_t i = 0; i < data.size(); ++i) {
        const bool inside = i >= offset && i < offset + length;
        const float want = inside ? Ravlin::FastMath::Tanh(source[i]) : source[i];
        // Comparing bit patterns also tells -0.0 from +0.0, which a float comparison would treat
        // as equal.
        ASSERT_EQ(std::bit_cast<uint32_t>(data[i]), std::bit_cast<uint32_t>(want))
            << "offset " << offset << " length " << length << " index " << i;
      }
    }
  }
  std::vector<float> ten = {10.0f, 0.0f, 1.0f, -1.0f};
  fast->apply(ten.data(), 4);
  EXPECT_EQ(ten[0], 1.0003301f);  // not clamped to 1
  EXPECT_EQ(ten[1], 0.0f);
  EXPECT_EQ(ten[2], 0.76184344f);
  EXPECT_EQ(ten[3], -0.76184344f);

  // Within the approximation's error of torch's tanh.
  const json expected = Expected();
  const std::vector<float> x = Floats(expected["x"]), tanh = Floats(expected["Tanh"]);
  const std::vector<float> got = Applied("Fasttanh", x);
  for (size_t i = 0; i < x.size(); ++i) {
    // The bound is only claimed up to |x| = 10. There the fast version gives 1.0003301 where tanh
    // is almost exactly 1, an error of about 3.3e-4, inside the 4.4e-4 allowed.
    if (std::fabs(x[i]) <= 10.0f) {
      EXPECT_NEAR(got[i], tanh[i], 4.4e-4) << x[i];
    }
  }
}

using vektest::UlpDistance;

// The exact functions run on vectors: every element stays within a few ulp of
// the scalar formula, over the whole range (saturation, overflow of the
// exponential, infinities and NaN included), and its value does not depend on
// where it stands in the run.
TEST(Activations, ExactFunctionsFollowTheScalarFormula) {
  struct Case {
    const char* name;
    // The lambdas below capture nothing, which is what lets them convert to a plain function
    // pointer.
    float (*scalar)(float);
    int64_t ulps;  // the scalar formula's own roundings count too: SiLU has one more
  };
  const Case cases[] = {
      {"Tanh", [](float x) { return std::tanh(x); }, 3},
      {"Sigmoid", [](float x) { return 1.0f / (std::exp(-x) + 1.0f); }, 4},
      {"SiLU", [](float x) { return (1.0f / (std::exp(-x) + 1.0f)) * x; }, 6},
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 88.0 and 88.8 lie on either side of the point, near 88.72, where a float exponential
  // overflows. At x = -88.8 the sigmoid formula becomes 1 / (inf + 1) = 0. For SiLU at -inf the
  // formula gives 0 * -inf, which is NaN, so NaN is the expected value there.
  std::vector<float> x = {0.0f, -0.0f, 0.625f, -0.625f, 0.6249999f, 9.0f, -9.0f, 88.0f, -88.0f, 88.8f, -88.8f,
                          104.0f, -104.0f, 1e30f, -1e30f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 1e-30f};
  for (float v = -120.0f; v <= 120.0f; v += 0.0137f) x.push_back(v);
  // Growing by 1% a step gives small magnitudes the same relative density as larger ones; the
  // linear sweep above, with its step of 0.0137, would hardly sample them.
  for (float v = 1e-8f; v < 2.0f; v *= 1.01f) {
    x.push_back(v);
    x.push_back(-v);
  }
  for (const Case& c : cases) {
    const std::vector<float> got = Applied(c.name, x);
    for (size_t i = 0; i < x.size(); ++i) {
      const float want = c.scalar(x[i]);
      // Below the normal range the ulp is no longer relative.
      if (std::fabs(want) < std::numeric_limits<float>::min()) {
        // min() is the smallest positive normal float, about 1.18e-38. The tolerance of 1e-37 is
        // larger than that, so a result flushed to zero passes. A NaN in want fails the comparison
        // above and goes to the ulp branch instead.
        EXPECT_NEAR(got[i], want, 1e-37) << c.name << " at x=" << x[i];
      } else {
        EXPECT_LE(UlpDistance(got[i], want), c.ulps) << c.name << " at x=" << x[i] << ": " << got[i] << " vs " << want;
      }
    }
    // The same values in runs of every length and offset: bit for bit the same.
    for (size_t offset = 0; offset < 3; ++offset) {
      // With offsets up to 2 and lengths up to 37, the runs draw on the first 39 inputs: the 19
      // special values, then the start of the sweep. Each special value so lands in different
      // positions of a run, next to different neighbours.
      for (size_t length = 1; length <= 37; ++length) {
        std::vector<float> part(x.begin() + offset, x.begin() + offset + length);
        Activation::get_activation(c.name)->apply(part.data(), static_cast<int64_t>(length));
        for (size_t i = 0; i < length; ++i)
          ASSERT_EQ(UlpDistance(part[i], got[offset + i]), 0) << c.name << " offset " << offset << " length " << length;
      }
    }
  }
}

TEST(Activations, LeakyHardTanhFromItsDefinition) {
  vektest::Random random(3);
  std::vector<float> x = random.Vector(200, -5.0f, 5.0f);
  // Random draws are unlikely to hit the kinks at -1 and 2, so they are added by hand.
  x.insert(x.end(), {-1.0f, 1.0f, 2.0f, -0.5f});
  const auto config = ActivationConfig::from_json(json{{"type", "LeakyHardtanh"}, {"max_val", 2}, {"min_slope", 0.1}});
  std::vector<float> got = x;
  Activation::get_activation(config)->apply(got.data(), static_cast<int64_t>(got.size()));
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    // min_val and max_slope are not in the configuration and take their defaults, -1 and 0.01. For
    // example, v = -5 gives -1 + 0.1 * (-4) = -1.4, and v = 5 gives 2 + 0.01 * 3 = 2.03.
    const double want = v < -1 ? -1 + 0.1 * (v + 1) : (v > 2 ? 2 + 0.01 * (v - 2) : v);
    EXPECT_NEAR(got[i], want, 1e-6) << v;
  }
}

TEST(Activations, SpecialValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // ReLU turns NaN into zero, unlike the activations in the loop below, which must pass it on. The
  // bits are compared because -0.0 == 0.0 holds for floats.
  std::vector<float> relu = Applied("ReLU", {nan, -0.0f});
  EXPECT_EQ(std::bit_cast<uint32_t>(relu[0]), 0u);  // +0.0
  EXPECT_EQ(std::bit_cast<uint32_t>(relu[1]), 0u);
  for (const char* name : {"LeakyReLU", "PReLU", "Hardtanh", "LeakyHardtanh"}) {
    EXPECT_TRUE(std::isnan(Applied(name, {nan})[0])) << name;
  }
  EXPECT_EQ(Applied("Hardtanh", {-1.0f, 1.0f}), (std::vector<float>{-1.0f, 1.0f}));
  EXPECT_EQ(Applied("LeakyHardtanh", {-1.0f, 1.0f}), (std::vector<float>{-1.0f, 1.0f}));
  // At and below -3 the gate is zero and x is negative, so the product is -0.0. EXPECT_EQ accepts
  // either zero, hence the separate sign check.
  for (float v : Applied("Hardswish", {-3.0f, -4.0f, -1e6f})) {
    EXPECT_EQ(v, 0.0f);
    EXPECT_TRUE(std::signbit(v));
  }
}

// The expected values come from the whole-matrix run and are compared exactly, so this also relies
// on a result not depending on its position in a run.
TEST(Activations, EveryApplyFormCoversExactlyItsElements) {
  vektest::Random random(5);
  Eigen::MatrixXf m(4, 6);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = random.Uniform(-3, 3);
  auto tanh = Activation::get_activation("Tanh");

  Eigen::MatrixXf whole = m;
  tanh->apply(whole);
  EXPECT_TRUE(whole.isApprox(m.array().tanh().matrix(), 1e-6f));

  Eigen::MatrixXf cols = m;
  tanh->apply(cols.middleCols(2, 3));  // whole columns
  Eigen::MatrixXf rows = m;
  // Eigen stores columns contiguously by default, so this 2x3 block has gaps: two elements of each
  // of its columns lie outside it. Treating the block as one run of six floats would change the
  // wrong ones.
  tanh->apply(rows.block(1, 1, 2, 3));  // a row range: only its own elements
  for (Eigen::Index r = 0; r < 4; ++r) {
    for (Eigen::Index c = 0; c < 6; ++c) {
      EXPECT_EQ(cols(r, c), (c >= 2 && c < 5) ? whole(r, c) : m(r, c));
      EXPECT_EQ(rows(r, c), (r >= 1 && r < 3 && c >= 1 && c < 4) ? whole(r, c) : m(r, c));
    }
  }
}

// Row r uses its own slope in every column: -4 * 0.5 = -2 in row 0 and -4 * 0.25 = -1 in row 1. A
// view of the full matrix must give the same result as the matrix itself.
TEST(Activations, PReLUSlopesFollowRows) {
  vek::activations::ActivationPReLU prelu(std::vector<float>{0.5f, 0.25f});
  Eigen::MatrixXf m = Eigen::MatrixXf::Constant(2, 3, -4.0f);
  Eigen::MatrixXf block = m;
  prelu.apply(m);
  prelu.apply(block.middleCols(0, 3));
  for (Eigen::Index c = 0; c < 3; ++c) {
    EXPECT_EQ(m(0, c), -2.0f);
    EXPECT_EQ(m(1, c), -1.0f);
  }
  EXPECT_EQ(block, m);
  // More rows than slopes: rows wrap around the list instead of reading past it.
  Eigen::MatrixXf tall = Eigen::MatrixXf::Constant(3, 2, -4.0f);
  prelu.apply(tall);
  // Row 2 takes slope 2 mod 2 = 0, so the result is 0.5 * -4 = -2.
  EXPECT_EQ(tall(2, 1), -2.0f);
  // With an empty list there is no slope to wrap around to, so it is refused both by the
  // constructor and on the way through a configuration.
  EXPECT_THROW(vek::activations::ActivationPReLU(std::vector<float>{}), std::runtime_error);
  EXPECT_THROW(Activation::get_activation(ActivationConfig::from_json(json{{"type", "PReLU"}, {"negative_slopes", json::array()}})),
               std::runtime_error);
}

TEST(ActivationConfig, ReadsNamesAndObjects) {
  struct Case {
    json value;
    ActivationType type;
    // An empty optional means the reader must leave the field unset, which is different from
    // filling in a default.
    std::optional<float> negative_slope;
    std::optional<std::vector<float>> negative_slopes;
    std::optional<float> min_val, max_val, min_slope, max_slope;
  };
  // A bare name leaves the parameters unset, while an object fills in defaults for LeakyReLU and
  // LeakyHardtanh. A PReLU object without slopes stays unset, and negative_slope wins when both
  // slope keys are given. A boolean counts as a number, so true reads as 1.0, and a key the type
  // does not use is ignored.
  const Case cases[] = {
      {"Tanh", ActivationType::Tanh, {}, {}, {}, {}, {}, {}},
      {"Softsign", ActivationType::Softsign, {}, {}, {}, {}, {}, {}},
      {"LeakyHardTanh", ActivationType::LeakyHardtanh, {}, {}, {}, {}, {}, {}},
      {"LeakyHardtanh", ActivationType::LeakyHardtanh, {}, {}, {}, {}, {}, {}},
      {"LeakyReLU", ActivationType::LeakyReLU, {}, {}, {}, {}, {}, {}},
      {{{"type", "LeakyReLU"}}, ActivationType::LeakyReLU, 0.01f, {}, {}, {}, {}, {}},
      {{{"type", "LeakyReLU"}, {"negative_slope", true}}, ActivationType::LeakyReLU, 1.0f, {}, {}, {}, {}, {}},
      {{{"type", "PReLU"}, {"negative_slope", 0.2}, {"negative_slopes", {0.1, 0.3}}}, ActivationType::PReLU, 0.2f, {}, {}, {}, {}, {}},
      {{{"type", "PReLU"}, {"negative_slopes", {0.1, 0.3}}}, ActivationType::PReLU, {}, std::vector<float>{0.1f, 0.3f}, {}, {}, {}, {}},
      {{{"type", "PReLU"}}, ActivationType::PReLU, {}, {}, {}, {}, {}, {}},
      {{{"type", "LeakyHardtanh"}, {"max_val", 2}}, ActivationType::LeakyHardtanh, {}, {}, -1.0f, 2.0f, 0.01f, 0.01f},
      {{{"type", "ReLU"}, {"negative_slope", 5}}, ActivationType::ReLU, {}, {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const ActivationConfig got = ActivationConfig::from_json(c.value);
    EXPECT_EQ(got.type, c.type) << c.value;
    EXPECT_EQ(got.negative_slope, c.negative_slope) << c.value;
    EXPECT_EQ(got.negative_slopes, c.negative_slopes) << c.value;
    EXPECT_EQ(got.min_val, c.min_val) << c.value;
    EXPECT_EQ(got.max_val, c.max_val) << c.value;
    EXPECT_EQ(got.min_slope, c.min_slope) << c.value;
    EXPECT_EQ(got.max_slope, c.max_slope) << c.value;
  }
}

// Names are case-sensitive. The "type must be ..." texts come from the JSON library, which puts
// its own prefix in front of them, so only a part of each message is matched.
TEST(ActivationConfig, RefusesBadValues) {
  struct Case {
    json value;
    std::string message;  // substring
  };
  const Case cases[] = {
      {"Swish", "Unknown activation type: Swish"},
      {"tanh", "Unknown activation type: tanh"},
      {3, "Invalid activation config: expected string or object"},
      {json::array({"Tanh"}), "Invalid activation config: expected string or object"},
      {nullptr, "Invalid activation config: expected string or object"},
      {{{"type", "relu"}}, "Unknown activation type: relu"},
      {{{"type", 3}}, "type must be string, but is number"},
      {{{"negative_slope", 0.1}}, "\"type\""},
      {{{"type", "LeakyReLU"}, {"negative_slope", "x"}}, "type must be number, but is string"},
      {{{"type", "PReLU"}, {"negative_slopes", 0.1}}, "type must be array, but is number"},
      {{{"type", "PReLU"}, {"negative_slopes", {0.1, "x"}}}, "type must be number, but is string"},
      {{{"type", "LeakyHardtanh"}, {"min_val", nullptr}}, "type must be number, but is null"},
  };
  for (const auto& c : cases) {
    try {
      ActivationConfig::from_json(c.value);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.value << " accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.value << ": " << e.what();
    }
  }
}

TEST(Activations, LookupsByNameAndConfiguration) {
  EXPECT_FALSE(Activation::get_activation("LeakyHardTanh"));  // an alias of the reader only
  EXPECT_FALSE(Activation::get_activation("tanh"));
  const auto singleton = Activation::get_activation("LeakyReLU");
  // A configuration read from a bare name carries no parameters and resolves to the shared object.
  // The object form below sets a slope, so it must get an instance of its own and leave the shared
  // one alone.
  EXPECT_EQ(Activation::get_activation(ActivationConfig::from_json("LeakyReLU")), singleton);
  const auto made = Activation::get_activation(ActivationConfig::from_json(json{{"type", "LeakyReLU"}}));
  EXPECT_NE(made, singleton);
  EXPECT_EQ(std::dynamic_pointer_cast<vek::activations::ActivationLeakyReLU>(made)->negative_slope, 0.01f);
  EXPECT_NE(Activation::get_activation(ActivationConfig::simple(ActivationType::PReLU)),
            Activation::get_activation("PReLU"));
  auto prelu = std::dynamic_pointer_cast<vek::activations::ActivationPReLU>(Activation::get_activation(
      ActivationConfig::from_json(json{{"type", "PReLU"}, {"negative_slope", 0.2}, {"negative_slopes", {0.1, 0.3}}})));
  EXPECT_EQ(prelu->negative_slopes, std::vector<float>{0.2f});
  ActivationConfig bad;
  // A type value with no activation behind it gives an empty pointer rather than an exception.
  bad.type = static_cast<ActivationType>(11);
  EXPECT_FALSE(Activation::get_activation(bad));
}

TEST(Activations, LookupTable) {
  const auto exact_tanh = Activation::get_activation("Tanh");
  // Three points over [-1, 1] put nodes at -1, 0 and 1. The input 0.5 is interpolated halfway
  // between 0 and tanh(1), giving about 0.381 instead of the true 0.462, which proves that the
  // table is in use. Inputs outside the range take the value at the nearer end.
  Activation::enable_lut("Tanh", -1.0f, 1.0f, 3);
  std::vector<float> got = Applied("Tanh", {-5.0f, -1.0f, 0.0f, 0.5f, 1.0f, 7.0f});
  const float t1 = std::tanh(1.0f);
  EXPECT_EQ(got[0], -t1);
  EXPECT_EQ(got[1], -t1);
  EXPECT_EQ(got[2], 0.0f);
  EXPECT_FLOAT_EQ(got[3], 0.5f * t1);
  EXPECT_EQ(got[4], t1);
  EXPECT_EQ(got[5], t1);
  // Converting a NaN to an integer index is undefined in C++, so this input needs separate care
  // and must come out as NaN.
  EXPECT_TRUE(std::isnan(Applied("Tanh", {std::nanf("")})[0]));
  Activation::disable_lut("Tanh");
  EXPECT_EQ(Activation::get_activation("Tanh"), exact_tanh);

  // Refused in turn: enabling and disabling a table for a function that does not support one, a
  // table of one point, which has no interval to interpolate over, and a range of zero width.
  EXPECT_THROW(Activation::enable_lut("ReLU", -1, 1, 8), std::runtime_error);
  EXPECT_THROW(Activation::disable_lut("ReLU"), std::runtime_error);
  EXPECT_THROW(Activation::enable_lut("Sigmoid", -1, 1, 1), std::runtime_error);
  EXPECT_THROW(Activation::enable_lut("Sigmoid", 1, 1, 8), std::runtime_error);
  EXPECT_EQ(Activation::get_activation("Tanh"), exact_tanh);
}

TEST(Activations, SwitchesNeverLoseTheExactTanh) {
  const auto exact = Activation::get_activation("Tanh");
  const auto fast = Activation::get_activation("Fasttanh");
  ASSERT_NE(exact, fast);
  // Each sequence ends with both switches off, however the steps overlap. Repeating a step must
  // not save the replacement as if it were the original, and switching off something that was
  // never on must change nothing.
  const std::vector<std::vector<std::string>> sequences = {
      {"fast+", "lut+", "lut-", "fast-"},  // lost the exact tanh with one shared saved slot
      {"fast+", "lut+", "fast-", "lut-", "fast+", "fast-"},
      {"lut+", "fast+", "fast-", "lut-"},
      {"lut+", "lut+", "lut-", "lut-"},
      {"fast+", "fast+", "fast-", "fast-"},
      {"lut-", "fast-"},
  };
  for (const auto& sequence : sequences) {
    for (const auto& step : sequence) {
      if (step == "fast+") Activation::enable_fast_tanh();
      if (step == "fast-") Activation::disable_fast_tanh();
      if (step == "lut+") Activation::enable_lut("Tanh", -4, 4, 64);
      if (step == "lut-") Activation::disable_lut("Tanh");
    }
    // Pointer equality shows that the original object is back, not just one that computes the same
    // values. The next sequence starts from this state.
    EXPECT_EQ(Activation::get_activation("Tanh"), exact) << testing::PrintToString(sequence);
    EXPECT_FALSE(Activation::using_fast_tanh);
  }
  // A table enabled over the fast tanh gives the fast tanh back.
  Activation::enable_fast_tanh();
  EXPECT_EQ(Activation::get_activation("Tanh"), fast);
  EXPECT_TRUE(Activation::using_fast_tanh);
  Activation::enable_lut("Tanh", -4, 4, 64);
  Activation::disable_lut("Tanh");
  EXPECT_EQ(Activation::get_activation("Tanh"), fast);
  // Besides checking the last step back, this leaves the shared lookup as the test found it.
  Activation::disable_fast_tanh();
  EXPECT_EQ(Activation::get_activation("Tanh"), exact);
}

}  // namespace
