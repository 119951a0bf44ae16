/*
 * Compares the LSTM with stored outputs, a separate reference implementation and values worked out
 * by hand, then checks how it reads and refuses configurations. Most tests build a model from json
 * through the core builder and feed it streams cut in several ways, because the state carried
 * between blocks must make the cuts invisible. The fast tanh is a global switch: tests turn it on
 * before building a model, keep it on while running and turn it off afterwards, so that later
 * tests start with the exact one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "core/activations.h"
#include "core/get_dsp.h"
#include "core/lstm.h"
#include "common/FastMath.h"
#include "support/ReferenceLSTM.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

json Fixture(const std::string& name) { return vektest::ReadJson(vektest::SourcePath("tests/core/fixtures/" + name)); }

json LstmFile(json config, std::vector<float> weights, double sample_rate = -1) {
  json file{{"version", "0.6.0"}, {"architecture", "LSTM"}, {"config", config}, {"weights", weights}};
  // A rate that is not positive leaves the key out of the file.
  if (sample_rate > 0) file["sample_rate"] = sample_rate;
  return file;
}

using vektest::Stream;

TEST(CoreLSTM, MatchesTorchAndIgnoresHowTheStreamIsCut) {
  const json file = Fixture("lstm_a.vek");
  const json expected = Fixture("lstm_a_expected.json");
  const auto input = expected["input"].get<std::vector<float>>();
  const auto want = expected["from_initial"].get<std::vector<float>>();

  auto whole = vek::get_dsp(file);
  const std::vector<float> input_copy = input;
  const std::vector<float> reference = Stream(*whole, input, {input.size()});
  EXPECT_EQ(input, input_copy);
  EXPECT_LT(vektest::MaxAbsDiff(reference, want), 2e-6);

  for (const std::vector<size_t>& chunks : {std::vector<size_t>{1}, {63, 64, 65}, {7, 1, 128}}) {
    // A new model for each cut, since a used one would continue from the state the previous stream
    // left behind.
    auto model = vek::get_dsp(file);
    // The comparison is exact, so the cuts may not change even the rounding of a sample.
    EXPECT_EQ(Stream(*model, input, chunks), reference) << testing::PrintToString(chunks);
  }
}

TEST(CoreLSTM, MultiChannelMatchesTorch) {
  const json expected = Fixture("lstm_b_expected.json");
  const auto in0 = expected["input"][0].get<std::vector<float>>();
  const auto in1 = expected["input"][1].get<std::vector<float>>();
  auto model = vek::get_dsp(Fixture("lstm_b.vek"));
  ASSERT_EQ(model->in_channels, 2);
  ASSERT_EQ(model->out_channels, 2);
  std::vector<float> out0(in0.size()), out1(in0.size());
  // Channels are passed as separate arrays, one pointer per channel, not interleaved.
  const float* in[] = {in0.data(), in1.data()};
  float* out[] = {out0.data(), out1.data()};
  model->process(in, out, static_cast<int>(in0.size()));
  EXPECT_LT(vektest::MaxAbsDiff(out0, expected["output"][0].get<std::vector<float>>()), 2e-6);
  EXPECT_LT(vektest::MaxAbsDiff(out1, expected["output"][1].get<std::vector<float>>()), 2e-6);
}

TEST(CoreLSTM, InitialStatesCarryOverByHand) {
  // One unit, all weights and biases 0, h0 = 0, c0 = 1; head 1, bias 0.
  std::vector<float> weights(8 + 4, 0.0f);
  // After the 8 matrix weights and 4 biases come h0 = 0, c0 = 1, the head weight 1 and the head
  // bias 0.
  weights.insert(weights.end(), {0.0f, 1.0f, 1.0f, 0.0f});
  auto model = vek::get_dsp(LstmFile({{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1}}, weights));
  // With zero weights the inputs 3 and -2 have no effect. The gates stay at sigmoid(0) = 0.5 and
  // the candidate at tanh(0) = 0, so the cell state halves at each step.
  const std::vector<float> out = Stream(*model, {3.0f, -2.0f}, {1});
  EXPECT_NEAR(out[0], 0.5 * std::tanh(0.5), 1e-7);  // c = 0.5, h = 0.2310586
  EXPECT_NEAR(out[1], 0.5 * std::tanh(0.25), 1e-7);  // c = 0.25, h = 0.1224593
  EXPECT_NEAR(out[0], 0.2310586f, 1e-7);
  EXPECT_NEAR(out[1], 0.1224593f, 1e-7);
}

TEST(CoreLSTM, FastCellsUseTheEnginesFastTanh) {
  const json file = Fixture("lstm_a.vek");
  const json expected = Fixture("lstm_a_expected.json");
  const auto input = expected["input"].get<std::vector<float>>();
  const auto weights = file["weights"].get<std::vector<float>>();

  vek::activations::Activation::enable_fast_tanh();
  auto model = vek::get_dsp(file);
  const std::vector<float> fast = Stream(*model, input, {64});
  vek::activations::Activation::disable_fast_tanh();

  // Both references get the same weights and differ in the nonlinearity alone: two layers, one
  // input, five units, one output.
  vektest::ReferenceLSTM exact_ref(2, 1, 5, 1, weights, vektest::Nonlinearity::Exact),
      fast_ref(2, 1, 5, 1, weights, vektest::Nonlinearity::Fast);
  double to_fast_ref = 0, fast_vs_exact = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    const double f = fast_ref.Step({input[i]})[0];
    const double e = exact_ref.Step({input[i]})[0];
    to_fast_ref = std::max(to_fast_ref, std::fabs(fast[i] - f));
    fast_vs_exact = std::max(fast_vs_exact, std::fabs(f - e));
  }
  // The bound is ten times tighter than the gap required between the two references, so a model
  // that silently ran the exact tanh would fail here.
  EXPECT_LT(to_fast_ref, 1e-5);
  EXPECT_GT(fast_vs_exact, 1e-4);  // the two really differ, so the comparison above means something
  // Much looser than the bound for exact cells, because the fast formulas approximate the
  // functions used for the stored output.
  EXPECT_LT(vektest::MaxAbsDiff(fast, expected["from_initial"].get<std::vector<float>>()), 5e-3);
}

TEST(CoreLSTM, FastCellIsBitExactWithTheFastFormulas) {
  // W = 0, so the gate pre-activations are exactly the bias; H = 7 runs the
  // block and the tail paths of the fast tanh.
  const int H = 7;
  vektest::Random random(21);
  const std::vector<float> b = random.Vector(4 * H, -6.0f, 6.0f);
  std::vector<float> c = random.Vector(H, -3.0f, 3.0f);
  // 4 * 7 * (1 + 7) = 224 zero weights. The 28 biases, the 7 values of h0 and the 7 of c0 follow
  // in that order, which is the order in which the cell reads them.
  std::vector<float> weights(size_t(4 * H * (1 + H)), 0.0f);
  weights.insert(weights.end(), b.begin(), b.end());
  weights.insert(weights.end(), size_t(H), 0.0f);  // h0
  weights.insert(weights.end(), c.begin(), c.end());
  std::span<const float> stream(weights);

  vek::activations::Activation::enable_fast_tanh();
  vek::lstm::LSTMCell cell(1, H, stream);
  // The value does not matter, since it meets zero weights.
  Eigen::VectorXf x = Eigen::VectorXf::Constant(1, 0.3f);
  // The second step starts from the cell state the first one left, so an error in storing it would
  // show.
  for (int step = 0; step < 2; ++step) {
    cell.process_(x);
    using Ravlin::FastMath;
    for (int j = 0; j < H; ++j) {
      // The biases lie in blocks of 7: input gate, forget gate, candidate, output gate. The
      // product of input gate and candidate is rounded first, then the old state times the forget
      // gate is added with a single rounding. Another grouping could change the last bit. The
      // hidden value below needs the new state, so this line must come first.
      c[j] = std::fma(c[j], FastMath::Sigmoid(b[H + j]), FastMath::Sigmoid(b[j]) * FastMath::Tanh(b[2 * H + j]));
      const float h = FastMath::Sigmoid(b[3 * H + j]) * FastMath::Tanh(c[j]);
      // Comparing the bits is stricter than comparing floats, which would treat 0 and -0 as equal.
      EXPECT_EQ(std::bit_cast<uint32_t>(cell.cell_state()[j]), std::bit_cast<uint32_t>(c[j])) << step << "," << j;
      EXPECT_EQ(std::bit_cast<uint32_t>(cell.get_hidden_state()[j]), std::bit_cast<uint32_t>(h)) << step << "," << j;
    }
  }
  vek::activations::Activation::disable_fast_tanh();
}

// Every hidden size with a fixed-size step and odd ones that take the general
// step, two layers (the first on the mono input, the second on the first's
// state), exact and fast cells, against the float64 reference; and the same
// output however the stream is cut into blocks.
TEST(CoreLSTM, EveryStepMatchesTheReferenceAndIgnoresHowTheStreamIsCut) {
  struct Case {
    int layers, input, hidden, out;
  };
  const std::vector<Case> cases = {{2, 1, 1, 1},  {2, 1, 5, 1},  {2, 1, 7, 1},  {2, 1, 8, 1},  {2, 1, 12, 1},
                                   {2, 1, 16, 1}, {2, 1, 24, 1}, {2, 1, 32, 1}, {2, 1, 33, 1}, {1, 3, 16, 2}};
  vektest::Random random(31);
  for (const Case& c : cases) {
    // The count comes from the core's own layout function. For the last case, with 3 inputs, 16
    // units and 2 outputs, it is 4 * 16 * 19 + 96 + 34 = 1346.
    const int64_t count = vek::lstm::weight_count(c.layers, c.input, c.hidden, c.out);
    // The weights shrink as more of them feed a unit, which keeps the sums entering the gates of
    // similar size for the widths tested. With 8 units and 1 input the scale is 1.5 / 3 = 0.5.
    const float scale = 1.5f / std::sqrt(float(c.hidden + c.input));
    std::vector<float> weights = random.Vector(size_t(count), -scale, scale);
    const json config = {{"num_layers", c.layers},
                         {"input_size", c.input},
                         {"hidden_size", c.hidden},
                         {"in_channels", c.input},
                         {"out_channels", c.out}};
    const int frames = 300;
    std::vector<std::vector<float>> input(size_t(c.input));
    for (auto& channel : input) channel = random.Vector(frames, -1.0f, 1.0f);
    for (bool fast : {false, true}) {
      const std::string what = "layers " + std::to_string(c.layers) + ", input " + std::to_string(c.input) +
                               ", hidden " + std::to_string(c.hidden) + (fast ? ", fast" : ", exact");
      if (fast) vek::activations::Activation::enable_fast_tanh();
      // Builds the model anew for each run, so the runs share the same initial state. The fast
      // switch must already be set when this is called.
      auto run = [&](const std::vector<size_t>& chunks) {
        auto model = vek::get_dsp(LstmFile(config, weights));
        return vektest::StreamChannels(*model, input, chunks);
      };
      const auto whole = run({frames});
      vektest::ReferenceLSTM ref(c.layers, c.input, c.hidden, c.out, weights,
                                 fast ? vektest::Nonlinearity::Fast : vektest::Nonlinearity::Exact);
      double err = 0.0;
      for (int i = 0; i < frames; ++i) {
        std::vector<double> x;
        // The reference takes one frame at a time with a value per channel, while the streams are
        // stored channel by channel.
        for (auto& channel : input) x.push_back(channel[size_t(i)]);
        const std::vector<double> y = ref.Step(x);
        // Keeps the largest error over frames and outputs, so one assertion covers the whole
        // stream.
        for (int o = 0; o < c.out; ++o) err = std::max(err, std::fabs(whole[size_t(o)][size_t(i)] - y[size_t(o)]));
      }
      EXPECT_LT(err, fast ? 2e-5 : 1e-5) << what;
      for (const std::vector<size_t>& chunks : {std::vector<size_t>{1}, {7, 64, 1}}) {
        EXPECT_EQ(run(chunks), whole) << what << ", chunks " << testing::PrintToString(chunks);
      }
      if (fast) vek::activations::Activation::disable_fast_tanh();
    }
  }
}

TEST(CoreLSTM, ProcessAllocatesNothing) {
  const json expected = Fixture("lstm_a_expected.json");
  const auto input = expected["input"].get<std::vector<float>>();
  for (bool fast : {false, true}) {
    if (fast) vek::activations::Activation::enable_fast_tanh();
    auto model = vek::get_dsp(Fixture("lstm_a.vek"));
    // Sizing and prewarming happen here, before the count starts, so that what is measured is
    // processing alone.
    model->Reset(48000, 256);
    // The output is allocated ahead of the count for the same reason.
    std::vector<float> output(input.size());
    const float* in[] = {input.data()};
    float* out[] = {output.data()};
    vektest::StartCountingAllocations();
    model->process(in, out, static_cast<int>(input.size()));
    EXPECT_EQ(vektest::StopCountingAllocations(), 0u) << (fast ? "fast" : "exact");
    if (fast) vek::activations::Activation::disable_fast_tanh();
  }
}

TEST(CoreLSTM, ConfigurationReading) {
  // Numbers are converted, not refused: 2.9 is cut to 2 and true becomes 1. The channel counts are
  // absent and default to 1.
  const auto parsed = vek::lstm::parse_config_json(json{{"num_layers", 2.9}, {"input_size", true}, {"hidden_size", 4}});
  EXPECT_EQ(parsed.num_layers, 2);
  EXPECT_EQ(parsed.input_size, 1);
  EXPECT_EQ(parsed.hidden_size, 4);
  EXPECT_EQ(parsed.in_channels, 1);
  EXPECT_EQ(parsed.out_channels, 1);
  // 1201 weights for one layer of 16: the last one is the head bias.
  std::vector<float> weights(1201, 0.0f);
  weights.back() = 0.75f;
  auto model = vek::get_dsp(LstmFile({{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 16}}, weights));
  // The head weights are zero, so the output is the bias whatever the input or the state.
  EXPECT_EQ(Stream(*model, {0.3f}, {1})[0], 0.75f);
  EXPECT_EQ(vek::lstm::weight_count(1, 1, 16, 1), 1201);
}

TEST(CoreLSTM, RefusesBadLayoutsBeforeReadingOrAllocating) {
  struct Case {
    const char* what;
    json config;
    size_t weights;
    std::string message;  // substring
  };
  const json one{{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 3}};  // 4*3*4 + 18 + 4 = 70 weights
  // Works on a copy, so the shared valid config stays as it is and a case differs from it in one
  // key.
  auto with = [&one](const char* key, json value) {
    json c = one;
    c[key] = value;
    return c;
  };
  // The huge hidden size needs a little over 2^62 weights, which still fits in 64 bits and is
  // reported as a shortage, while three huge values pass 2^63 and get their own message.
  // 4294967297 is 2^32 + 1 and would turn into a plausible 1 if it were cut to 32 bits.
  const Case cases[] = {
      {"one weight short", one, 69, "the layout needs 70 weights but the list has 69"},
      {"empty list", one, 0, "the layout needs 70 weights but the list has 0"},
      {"in_channels above input_size", with("in_channels", 2), 1000, "\"in_channels\" (2) must not exceed \"input_size\" (1)"},
      {"huge hidden size", with("hidden_size", 1 << 30), 70, "but the list has 70"},
      {"huge layer count", with("num_layers", INT_MAX), 70, "but the list has 70"},
      {"size past 64 bits", json{{"num_layers", INT_MAX}, {"input_size", INT_MAX}, {"hidden_size", INT_MAX}}, 70,
       "more than 2^63"},
      {"negative hidden size", with("hidden_size", -3), 70, "must not be negative"},
      {"value past 32 bits", with("num_layers", 1e20), 70, "\"num_layers\" is out of the 32-bit range"},
      {"integer past 32 bits", with("hidden_size", 4294967297LL), 70, "\"hidden_size\" is out of the 32-bit range"},
      {"no channels", with("out_channels", 0), 70, "Channel counts must be positive"},
      {"missing key", json{{"num_layers", 1}, {"input_size", 1}}, 70, "key 'hidden_size' not found"},
      {"not a number", with("input_size", "1"), 70, "type must be number, but is string"},
      {"not an object", json::array({1, 2, 3}), 70, "cannot use operator[] with a string argument with array"},
  };
  for (const auto& c : cases) {
    const json file = LstmFile(c.config, std::vector<float>(c.weights, 0.1f));
    // Starts after the file is built, so that its own allocations are not counted.
    vektest::StartCountingAllocations();
    try {
      vek::get_dsp(file);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::exception& e) {
      // Looks for a part of the text, as some of these messages come from the json library with
      // its own prefix.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
    // Nothing was sized from the layout: the build allocates no more than
    // copying the file's few weights does.
    EXPECT_LT(vektest::StopCountingAllocations(), 200u) << c.what;
  }
}

// Half the rate is cut to a whole number and held between 1 and INT_MAX: 5 gives 2, and 1 gives
// 0.5, which is raised to 1. Half of 4294967296 is 2^31, one above INT_MAX, so it is held there.
// Negative rates and NaN give 1.
TEST(CoreLSTM, PrewarmCountIsHalfASecond) {
  const std::pair<double, int> cases[] = {{48000, 24000}, {-1, 1}, {1, 1}, {5, 2}, {0, 1},
                                          {1e300, INT_MAX}, {std::nan(""), 1}, {4294967296.0, INT_MAX}};
  for (auto [rate, frames] : cases) {
    // One weight is enough: without layers or hidden units the layout is just the head bias of the
    // one output.
    std::vector<float> weights = {0.0f};
    vek::lstm::LSTM model(1, 1, 0, 1, 0, weights, rate);
    EXPECT_EQ(model.GetPrewarmSamples(), frames) << rate;
  }
}

TEST(CoreLSTM, NoLayersPassesTheInputsThrough) {
  std::vector<float> weights(3, 0.0f);  // the head is read but not applied
  vek::lstm::LSTM model(2, 3, 0, 2, 0, weights, -1);
  // The third output starts at 9 to show that it is written. It has no matching input, so it must
  // come out as zeros.
  std::vector<float> a = {1, 2}, b = {3, 4}, o0(2), o1(2), o2(2, 9.0f);
  const float* in[] = {a.data(), b.data()};
  float* out[] = {o0.data(), o1.data(), o2.data()};
  model.process(in, out, 2);
  EXPECT_EQ(o0, a);
  EXPECT_EQ(o1, b);
  EXPECT_EQ(o2, (std::vector<float>{0, 0}));
}

}  // namespace
