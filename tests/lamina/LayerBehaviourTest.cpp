// Hand-computed cases of the layer library: the container, the clamped tanh,
// the activations, batch normalisation and the recurrent layers' defaults, and
// that forward allocates nothing. The convolutions' cases are in
// LayerConvolutionTest.cpp, the refused parameters in LayerConstructionTest.cpp.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FastMath.h"
#include "lamina/Lamina.h"
#include "support/LayerTesting.h"
#include "support/TestSupport.h"

namespace {

using Lamina::DefaultMathsProvider;
using Ravlin::FastMathsProvider;
using laminatest::forward;
using laminatest::Rows;
using laminatest::Vec;
// A NaN never compares equal, even to itself, so results that should be NaN are checked with
// std::isnan or isNaN rather than EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A layer that counts its destructions and copies its input to its output.
struct ProbeLayer : Lamina::Layer<float> {
  ProbeLayer(int in, int out, int* deaths) : Layer(in, out), deaths(deaths) {}
  ~ProbeLayer() override { ++*deaths; }
  void forward(const float* in, float* out) noexcept override {
    // Only in[0] is read, whatever the input size, and output i is in[0] + i, so a chain of probes
    // shows which buffer each one read. With a negative outSize the loop does not run.
    for (int i = 0; i < outSize; ++i) out[i] = in[0] + static_cast<float>(i);
  }
  // Borrowed, not owned: the counter must outlive the layer, which is why the tests declare it
  // before the model that destroys the layers.
  int* deaths;
};

// ---------------------------------------------------------------- container

TEST(LaminaModel, ReturnsFirstOutputAndExposesTheLastBuffer) {
  Lamina::Model<float> model(1);
  auto* dense = new Lamina::Dense<float>(1, 8);
  // The model takes ownership here, but dense still points at the same object, so its weights can
  // be set after it has been added.
  model.addLayer(dense);
  Rows w;
  Vec b;
  for (int o = 0; o < 8; ++o) {
    // One row per output, holding one weight per input. With x = 2, output 0 is 2 * 1 + 0 = 2 and
    // output 7 is 2 * 8 + 3.5 = 19.5; every value is exact in float, so the checks can use
    // equality.
    w.push_back({float(o + 1)});
    b.push_back(0.5f * o);
  }
  dense->setWeights(w);
  dense->setBias(b);
  const float x = 2.0f;
  EXPECT_EQ(model.forward(&x), 2.0f);
  const float* out = model.getOutputs();
  for (int o = 0; o < 8; ++o) EXPECT_EQ(out[o], 2.0f * (o + 1) + 0.5f * o) << o;
  EXPECT_EQ(model.getOutSize(), 8);
}

TEST(LaminaModel, SizesFollowTheLayerChain) {
  int deaths = 0;
  Lamina::Model<float> model(6);
  // With no layer yet, the next layer's input size is the one given to the constructor; after that
  // it is the last layer's output size.
  EXPECT_EQ(model.getNextInSize(), 6);
  model.addLayer(new ProbeLayer(1, 4, &deaths));
  EXPECT_EQ(model.getNextInSize(), 4);
  EXPECT_EQ(model.getInSize(), 1);  // the first layer's, not the model's 6
  model.addLayer(new ProbeLayer(4, 3, &deaths));
  EXPECT_EQ(model.getOutSize(), 3);
  const float x = 10.0f;
  // Layer 1 reads layer 0's buffer (10, 11, 12, 13) and writes 10, 11, 12.
  EXPECT_EQ(model.forward(&x), 10.0f);
  EXPECT_EQ(model.getOutputs()[2], 12.0f);
}

TEST(LaminaModel, OwnsItsLayersEvenWhenAppendingFails) {
  int deaths = 0;
  {
    Lamina::Model<float> model(1);
    model.addLayer(new ProbeLayer(1, 2, &deaths));
    // The probe itself is constructed with -1 outputs; it is the append that throws. By then the
    // model already holds the layer, so the list has two entries and nothing has been destroyed
    // yet.
    EXPECT_THROW(model.addLayer(new ProbeLayer(2, -1, &deaths)), std::length_error);
    EXPECT_EQ(model.getLayers().size(), 2u);
    EXPECT_EQ(deaths, 0);
  }
  // Exactly two: a count of 1 would mean the layer whose append failed had leaked, and 3 that one
  // had been deleted twice.
  EXPECT_EQ(deaths, 2);
}

TEST(LaminaModel, EmptyModelRunsSafely) {
  Lamina::Model<float> model(3);
  const float x[3] = {1, 2, 3};
  // With no last layer there is no buffer to return, so forward gives 0 and getOutputs gives null,
  // while the input size falls back to the constructor's 3.
  EXPECT_EQ(model.forward(x), 0.0f);
  EXPECT_EQ(model.getOutputs(), nullptr);
  EXPECT_EQ(model.getInSize(), 3);
  model.reset();
}

// ------------------------------------------------------- clamped fast tanh

float fastTanh(float x) {
  Eigen::Array<float, 1, 1> a;
  a(0) = x;
  // Building a concrete one-element array evaluates whatever the provider returns, expression or
  // array, before element 0 is read.
  return Eigen::Array<float, 1, 1>(FastMathsProvider::tanh(a))(0);
}
// The provider is a template parameter so that the same inputs and bounds can be run through both
// of them.
template <typename P>
float sigmoidOf(float x) {
  Eigen::Array<float, 1, 1> a;
  a(0) = x;
  return Eigen::Array<float, 1, 1>(P::sigmoid(a))(0);
}

TEST(LaminaMaths, ClampedTanhIsCloseToTanhEverywhere) {
  // One array through the provider (vector registers, then a scalar tail),
  // each element against tanh and against the one-element form.
  const int n = 400003;
  Eigen::ArrayXf x(n);
  // n / 2 is 200001, so the grid runs from -20.0001 to 20.0001 in steps of 0.0001, well past the
  // clamp on both sides. The odd n leaves a remainder after packets of 4 or 8.
  for (int i = 0; i < n; ++i) x(i) = (i - n / 2) * 1e-4f;
  // Elements 7 to 10 are overwritten with special values and checked one by one below. The error
  // loop therefore starts at 11; a NaN there would count as a mismatch, since NaN != NaN.
  x(7) = kNaN;
  x(8) = kInf;
  x(9) = -kInf;
  x(10) = 3e-4f;
  const Eigen::ArrayXf y = FastMathsProvider::tanh(x);
  double worst = 0;
  int mismatched = 0;
  for (int i = 11; i < n; ++i) {
    worst = std::max(worst, std::fabs(double(y(i)) - std::tanh(double(x(i)))));
    // Exact comparison: the vector path and the one-element form must agree to the last bit, not
    // just within the tolerance.
    mismatched += y(i) != fastTanh(x(i));
  }
  EXPECT_LT(worst, 1e-6);
  EXPECT_EQ(mismatched, 0);
  EXPECT_TRUE(std::isnan(y(7)));
  EXPECT_EQ(y(8), fastTanh(kInf));
  EXPECT_EQ(y(9), -fastTanh(kInf));
  EXPECT_EQ(y(10), 3e-4f);
  // tanh is odd, so negating the whole input must negate each result exactly. The NaN at element 7
  // equals nothing and is let through by isNaN.
  const Eigen::ArrayXf minusY = FastMathsProvider::tanh(-x);
  EXPECT_TRUE(((minusY == -y) || y.isNaN()).all());
}

TEST(LaminaMaths, ClampedTanhEdges) {
  // Below 0.0004 the argument itself comes back.
  for (float x : {0.0f, 1e-30f, 3.999e-4f, -2e-4f}) EXPECT_EQ(fastTanh(x), x);
  // Clamped at +-7.905311: beyond it every input gives the clamp's value.
  const float atClamp = fastTanh(7.90531110763549805f);
  // The value at the clamp may fall slightly short of 1 but must not pass it.
  EXPECT_GE(atClamp, 0.9999997f);
  EXPECT_LE(atClamp, 1.0f);
  // 7.95 lies just beyond the clamp and infinity as far as possible; each must give exactly the
  // clamp's value, and its negation for the negative input.
  for (float x : {7.95f, 10.0f, 1e30f, kInf}) {
    EXPECT_EQ(fastTanh(x), atClamp) << x;
    EXPECT_EQ(fastTanh(-x), -atClamp) << x;
  }
  // Not the engine-own fast tanh, which overshoots 1 at 10.
  EXPECT_GT(Ravlin::FastMath::Tanh(10.0f), 1.0f);
  // A clamp built from min and max can swallow a NaN, depending on the order of its operands, so
  // this needs a check of its own.
  EXPECT_TRUE(std::isnan(fastTanh(kNaN)));
}

TEST(LaminaMaths, SigmoidsOfBothProviders) {
  EXPECT_EQ(sigmoidOf<FastMathsProvider>(0.0f), 0.5f);
  EXPECT_EQ(sigmoidOf<DefaultMathsProvider>(0.0f), 0.5f);
  // 15.810622 is twice the tanh clamp of 7.905311. From there on the fast sigmoid must stay within
  // 2e-7 of 1 without passing it.
  for (float x : {15.810622f, 20.0f, 1e6f}) {
    EXPECT_GE(sigmoidOf<FastMathsProvider>(x), 0.9999998f) << x;
    EXPECT_LE(sigmoidOf<FastMathsProvider>(x), 1.0f) << x;
  }
  EXPECT_NEAR(sigmoidOf<DefaultMathsProvider>(30.0f), 1.0f, 1e-7);
  for (float x : {-6.0f, -1.0f, 0.3f, 2.5f}) {
    // The reference is computed in double, so the tolerance covers the float provider's error
    // alone.
    const double exact = 1.0 / (1.0 + std::exp(-double(x)));
    EXPECT_NEAR(sigmoidOf<FastMathsProvider>(x), exact, 2e-7) << x;
    EXPECT_NEAR(sigmoidOf<DefaultMathsProvider>(x), exact, 2e-7) << x;
  }
}

// -------------------------------------------------------------- activations

// Every activation, with each provider where it takes one.
std::vector<std::unique_ptr<Lamina::Activation<float>>> allActivations(int size) {
  // The order matters: HandCases compares the names of these layers with a list by position.
  std::vector<std::unique_ptr<Lamina::Activation<float>>> acts;
  acts.push_back(std::make_unique<Lamina::TanhActivation<float, FastMathsProvider>>(size));
  acts.push_back(std::make_unique<Lamina::TanhActivation<float, DefaultMathsProvider>>(size));
  acts.push_back(std::make_unique<Lamina::SigmoidActivation<float, FastMathsProvider>>(size));
  acts.push_back(std::make_unique<Lamina::SigmoidActivation<float, DefaultMathsProvider>>(size));
  acts.push_back(std::make_unique<Lamina::SoftmaxActivation<float, FastMathsProvider>>(size));
  acts.push_back(std::make_unique<Lamina::ELuActivation<float, FastMathsProvider>>(size, 1.0f));
  acts.push_back(std::make_unique<Lamina::ReLuActivation<float>>(size));
  // Kept in a local of its own type because the alphas are set through the PReLU class, before the
  // pointer is moved into the list of base pointers.
  auto prelu = std::make_unique<Lamina::PReLUActivation<float>>(size);
  prelu->setAlphaValues({0.25f});
  acts.push_back(std::move(prelu));
  return acts;
}

TEST(LaminaActivations, NaNPassesThrough) {
  // Sizes past one vector packet, NaN at the start, the middle and the tail.
  const Vec x = {kNaN, 1.0f, -2.0f, 0.5f, 3.0f, kNaN, -0.25f, 4.0f, 1.5f, kNaN};
  for (const auto& act : allActivations(10)) {
    const Vec y = forward(*act, x);
    // Only the NaN positions are checked. Softmax divides by a sum over all its elements, so there
    // a single NaN can reach the others too.
    for (int i : {0, 5, 9}) EXPECT_TRUE(std::isnan(y[i])) << act->getName() << " element " << i;
    EXPECT_EQ(act->getInSize(), 10);
    EXPECT_EQ(act->getOutSize(), 10);
  }
}

TEST(LaminaActivations, SoftmaxOfLargeInputsIsADistribution) {
  Lamina::SoftmaxActivation<float, FastMathsProvider> softmax(2);
  EXPECT_EQ(forward(softmax, {0.0f, 0.0f}), (Vec{0.5f, 0.5f}));
  // exp(1000) overflows float, and dividing infinity by infinity would give NaN. The exact pair
  // (1, 0) needs the inputs shifted down before exp, to 0 and -1000, where the second underflows
  // to 0.
  EXPECT_EQ(forward(softmax, {1000.0f, 0.0f}), (Vec{1.0f, 0.0f}));
  const Vec y = forward(softmax, {1000.0f, 999.0f});
  // Only the difference of the inputs counts: 1 / (1 + e^-1) is about 0.731.
  EXPECT_NEAR(y[0], 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
  EXPECT_NEAR(y[0] + y[1], 1.0f, 1e-6);
}

TEST(LaminaActivations, HandCases) {
  Lamina::ELuActivation<float, FastMathsProvider> elu(3, 1.0f);
  // At minus infinity exp gives 0, so the result is alpha * (0 - 1) = -1; zero and positive inputs
  // come back unchanged.
  EXPECT_EQ(forward(elu, {0.0f, -kInf, 2.0f}), (Vec{0.0f, -1.0f, 2.0f}));
  Lamina::ReLuActivation<float> relu(2);
  EXPECT_EQ(forward(relu, {-2.0f, 2.0f}), (Vec{0.0f, 2.0f}));

  Lamina::PReLUActivation<float> prelu(4);
  EXPECT_EQ(forward(prelu, {-4.0f, 3.0f, -1.0f, 0.0f}), (Vec{0.0f, 3.0f, 0.0f, 0.0f}));  // unset: a ReLU
  // A single value is spread over all four elements, so -4 becomes -1 and -8 becomes -2. Two or
  // more values fill from the front instead.
  prelu.setAlphaValues({0.25f});
  EXPECT_EQ(forward(prelu, {-4.0f, 3.0f, -8.0f, 0.0f}), (Vec{-1.0f, 3.0f, -2.0f, 0.0f}));
  prelu.setAlphaValues({0.5f, 1.0f});  // from the front; the rest stay 0.25
  EXPECT_EQ(forward(prelu, {-4.0f, -4.0f, -4.0f, -4.0f}), (Vec{-2.0f, -4.0f, -1.0f, -1.0f}));
  // An empty list changes nothing, so the outputs repeat those of the previous call.
  prelu.setAlphaValues({});
  EXPECT_EQ(forward(prelu, {-4.0f, -4.0f, -4.0f, -4.0f}), (Vec{-2.0f, -4.0f, -1.0f, -1.0f}));
  // Five alphas for four elements are refused rather than cut short.
  EXPECT_THROW(prelu.setAlphaValues({1, 2, 3, 4, 5}), std::invalid_argument);

  // Must match allActivations in order and length, since it is indexed by position; an activation
  // added there needs its name here.
  const std::vector<std::string> names = {"tanh", "tanh", "sigmoid", "sigmoid", "softmax", "elu", "relu", "prelu"};
  const auto acts = allActivations(1);
  for (size_t i = 0; i < acts.size(); ++i) EXPECT_EQ(acts[i]->getName(), names[i]);
}

TEST(LaminaActivations, BaseAppliesItsElementFunction) {
  Lamina::Activation<float> twice(3, "twice", [](float x) { return 2 * x; });
  EXPECT_EQ(twice.getName(), "twice");
  EXPECT_EQ(forward(twice, {1, -2, 3}), (Vec{2, -4, 6}));
  // With an empty function the base layer copies its input to its output.
  Lamina::Activation<float> none(2, "none", {});
  EXPECT_EQ(forward(none, {1, -2}), (Vec{1, -2}));
}

// ------------------------------------------------------------ batch norm

TEST(LaminaBatchNorm, MultiplierFollowsVarianceAndEpsilon) {
  Lamina::BatchNorm1DLayer<float> bn(2);
  bn.setRunningMean({1.0f, -1.0f});
  bn.setRunningVariance({4.0f, 9.0f});
  // Gives (3 - 1) / 2 = 1 and (2 + 1) / 3 = 1. The exact match also shows that the defaults are
  // gamma 1, beta 0 and epsilon 0.
  EXPECT_EQ(forward(bn, {3.0f, 2.0f}), (Vec{1.0f, 1.0f}));  // (x - mean) / sqrt(var)
  bn.setEpsilon(5.0f);                                        // sqrt(9), sqrt(14)
  EXPECT_FLOAT_EQ(bn.getMultiplier()(0), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(bn.getMultiplier()(1), 1.0f / std::sqrt(14.0f));
  bn.setRunningMean({0.0f});  // from the front; does not touch the multiplier
  bn.setBeta({0.5f, 0.25f});
  EXPECT_FLOAT_EQ(bn.getMultiplier()(0), 1.0f / 3.0f);
  EXPECT_EQ(bn.getRunningMean()(1), -1.0f);
  // Fills from the front, so gamma is now (3, 1). Element 0 gives 3 * (2 - 0) / 3 + 0.5 = 2.5;
  // element 1 sits on its mean of -1 and gives beta alone, 0.25.
  bn.setGamma({3.0f});
  EXPECT_FLOAT_EQ(forward(bn, {2.0f, -1.0f})[0], 2.5f);
  EXPECT_FLOAT_EQ(forward(bn, {2.0f, -1.0f})[1], 0.25f);
  // Epsilon is still 5, so element 0 takes the square root of -5, which is NaN, and the layer
  // passes it on instead of raising an error.
  bn.setRunningVariance({-10.0f});  // variance + epsilon below zero
  EXPECT_TRUE(std::isnan(forward(bn, {2.0f, -1.0f})[0]));
  EXPECT_THROW(bn.setGamma({1, 2, 3}), std::invalid_argument);
}

TEST(LaminaBatchNorm, TwoDimensionalParametersArePerFilter) {
  Lamina::BatchNorm2DLayer<float> bn(2, 3);
  EXPECT_EQ(bn.getInSize(), 6);
  // Two filters by three features, with the filter index running fastest: elements 0, 2 and 4 use
  // mean 1, elements 1, 3 and 5 use mean 10.
  bn.setRunningMean({1.0f, 10.0f});
  EXPECT_EQ(forward(bn, {1, 10, 2, 11, 3, 12}), (Vec{0, 0, 1, 1, 2, 2}));
}

// ------------------------------------------------------------- recurrent

TEST(LaminaRecurrent, UnsetWeightsGiveZeros) {
  Lamina::GRULayer<float, FastMathsProvider> gru(2, 3);
  Lamina::LSTMLayer<float, FastMathsProvider> lstm(2, 3);
  // Three frames, so that the state carried from one to the next is seen to stay zero too, not
  // only the first output.
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(forward(gru, {1.0f, -2.0f}), Vec(3, 0.0f));
    EXPECT_EQ(forward(lstm, {1.0f, -2.0f}), Vec(3, 0.0f));
  }
  // With 2 inputs and 3 outputs the GRU stacks three blocks of 3 rows, and each matrix has one
  // column beyond its 2 inputs or 3 outputs. The LSTM stacks four blocks, 12 rows, over 2 + 3 + 1
  // columns.
  EXPECT_EQ(gru.getInputWeights().rows(), 9);
  EXPECT_EQ(gru.getInputWeights().cols(), 3);
  EXPECT_EQ(gru.getRecurrentWeights().cols(), 4);
  EXPECT_EQ(lstm.getGateWeights().rows(), 12);
  EXPECT_EQ(lstm.getGateWeights().cols(), 6);
}

// ------------------------------------------------------- no allocation

TEST(LaminaAllocation, ForwardAllocatesNothing) {
  std::vector<std::unique_ptr<Lamina::Layer<float>>> layers;
  layers.push_back(std::make_unique<Lamina::Dense<float>>(5, 7));
  layers.push_back(std::make_unique<Lamina::BatchNorm1DLayer<float>>(5));
  layers.push_back(std::make_unique<Lamina::BatchNorm2DLayer<float>>(5, 1));
  // The temporary list lives until the loop ends, so its pointers can be moved out one at a time.
  for (auto& act : allActivations(5)) layers.push_back(std::move(act));
  layers.push_back(std::make_unique<Lamina::Activation<float>>(5, "f", [](float x) { return x * x; }));
  layers.push_back(std::make_unique<Lamina::Conv1D<float>>(5, 4, 3, 2, 1));
  // Four inputs, six outputs, kernel 2, dilation 3 and two groups: both channel counts divide by
  // the group count.
  layers.push_back(std::make_unique<Lamina::Conv1D<float>>(4, 6, 2, 3, 2));
  layers.push_back(std::make_unique<Lamina::Conv1DStateless<float>>(1, 5, 3, 3, 2, false));
  layers.push_back(std::make_unique<Lamina::Conv2D<float>>(1, 5, 3, 3, 2, 2, 1, true));
  layers.push_back(std::make_unique<Lamina::GRULayer<float, FastMathsProvider>>(5, 16));
  layers.push_back(std::make_unique<Lamina::GRULayer<float, DefaultMathsProvider>>(5, 16));
  layers.push_back(std::make_unique<Lamina::LSTMLayer<float, FastMathsProvider>>(5, 16));
  layers.push_back(std::make_unique<Lamina::LSTMLayer<float, DefaultMathsProvider>>(5, 16));

  Lamina::Model<float> model(1);
  model.addLayer(new Lamina::Conv1D<float>(1, 4, 3, 1, 1));
  model.addLayer(new Lamina::GRULayer<float, FastMathsProvider>(4, 8));
  model.addLayer(new Lamina::LSTMLayer<float, DefaultMathsProvider>(8, 8));
  model.addLayer(new Lamina::Dense<float>(8, 1));

  vektest::Random random(7);
  // Input and output share the length 64, which is more than any layer here reads or writes in one
  // call; the widest outputs are the recurrent layers' 16.
  const Vec x = random.Vector(64, -1.0f, 1.0f);
  Vec y(64, 0.0f);
  for (auto& layer : layers) {
    // The reset comes before counting starts, so for the single layers only forward is measured.
    // For the model below, reset is counted as well.
    layer->reset();
    vektest::StartCountingAllocations();
    for (int t = 0; t < 20; ++t) layer->forward(x.data(), y.data());
    EXPECT_EQ(vektest::StopCountingAllocations(), 0u) << layer->getName();
  }
  vektest::StartCountingAllocations();
  // The model takes one input per call, so each step reads the next sample of x.
  for (int t = 0; t < 20; ++t) model.forward(&x[t]);
  model.reset();
  EXPECT_EQ(vektest::StopCountingAllocations(), 0u) << "model";
}

}  // namespace
