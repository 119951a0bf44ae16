// Which WaveNet kernel table the library runs (the recurrent steps follow its
// pick), and that every table this CPU can run gives the same models: a portable x86-64 build carries the baseline
// copy and the AVX2+FMA and AVX-512 copies and picks the widest the CPU has; a
// native build has one copy. The copies with fused multiply-adds compute each
// output by the same chain of operations, lane for lane, so they agree to the
// bit; the baseline rounds products and sums separately and agrees with them
// to rounding. The fast tanh has the same bits on every copy.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/FastMath.h"
#include "common/IsaConfig.h"
#include "common/KernelIsa.h"
#include "common/Simd.h"
#include "common/WaveNetKernelTable.h"
#include "core/activations.h"
#include "core/get_dsp.h"
#include "core/activation_kernels.h"
#include "core/lstm_kernels.h"
#include "core/wavenet/a2_fast_kernels.h"
#include "internal/lstm/LSTMKernels.h"
#include "lamina/GRUKernel.h"
#include "lamina/LSTMKernel.h"
#include "frontend/NeuralModel.h"
#include "frontend/NeuralModelLoader.h"
#include "frontend/ModelFamilies.h"
#include "lamina/LaminaModel.h"
#include "support/ReferenceLSTM.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

namespace {

using namespace Ravlin::kernels::detail;

// Forces one table for everything packed in its scope.
class WithTable {
public:
  explicit WithTable(const KernelTable* table) { UseKernelTableForTesting(table); }
  ~WithTable() { UseKernelTableForTesting(nullptr); }
};

const KernelTable* Named(const char* name) {
  for (const KernelTable* t : KernelTablesForThisMachine()) {
    if (std::strcmp(t->name, name) == 0) return t;
  }
  return nullptr;
}

TEST(KernelDispatch, TheMachineRunsTheWidestTableItCan) {
  const auto tables = KernelTablesForThisMachine();
  ASSERT_FALSE(tables.empty());
  EXPECT_EQ(&KernelTableForThisMachine(), tables.front());
  EXPECT_STREQ(tables.back()->name, "native");
  std::vector<std::string> names;
  for (const KernelTable* t : tables) names.emplace_back(t->name);
  // The copies the build carries (the configuration header) that the CPU
  // can run, and the baseline.
  std::vector<std::string> expected;
  if (VEK_ISA_COPY_AVX512 && Ravlin::simd::CpuHasAvx512()) expected.emplace_back("avx512");
  if (VEK_ISA_COPY_AVX2 && Ravlin::simd::CpuHasAvx2Fma()) expected.emplace_back("avx2");
  expected.emplace_back("native");
  EXPECT_EQ(names, expected);
  if (const KernelTable* t = Named("avx512")) {
    EXPECT_EQ(t->lanes[3], 16);
  }
  if (const KernelTable* t = Named("avx2")) {
    EXPECT_EQ(t->lanes[3], 8);
  }
#if defined(__x86_64__)
  // The baseline copy's vectors are those the configuration says it has.
  EXPECT_EQ(tables.back()->lanes[3], VEK_ISA_BASELINE_AVX512 ? 16 : VEK_ISA_BASELINE_AVX2 ? 8 : 4);
#endif
}

TEST(KernelDispatch, TestsCanForceEveryTableAndGoBack) {
  const KernelTable& pick = KernelTableForThisMachine();
  for (const KernelTable* t : KernelTablesForThisMachine()) {
    WithTable use(t);
    EXPECT_EQ(&KernelTableForThisMachine(), t);
  }
  EXPECT_EQ(&KernelTableForThisMachine(), &pick);
}

// One instruction-set pick for every family: forcing one forces the copy of
// each family's table; one the CPU does not run is refused and changes
// nothing; without a force the pick is the widest copy the build carries and
// the CPU runs.
TEST(KernelDispatch, EveryFamilyTakesTheCopyOfThePickedIsa) {
  using namespace Ravlin::kernels;
  const auto copyNames = [] {
    return std::vector<std::string>{KernelTableForThisMachine().name, PickedTable<Lamina::detail::LSTMKernelTable>().name,
                                    PickedTable<Lamina::detail::GRUKernelTable>().name,
                                    PickedTable<vek::lstm::CellStepTable>().name,
                                    PickedTable<Ravlin::detail::LSTMLayerStepTable>().name,
                                    PickedTable<vek::wavenet::a2_fast::detail::KernelTable>().name,
                                    PickedTable<vek::activations::ActivationKernels>().name};
  };
  const bool cpuAvx2 = Ravlin::simd::CpuHasAvx2Fma(), cpuAvx512 = Ravlin::simd::CpuHasAvx512();
  const Isa machine = VEK_ISA_COPY_AVX512 && cpuAvx512 ? Isa::avx512 : VEK_ISA_COPY_AVX2 && cpuAvx2 ? Isa::avx2
                                                                                                   : Isa::baseline;
  ASSERT_EQ(PickedIsa(), machine);
  for (const auto& [isa, name, runs] : {std::tuple{Isa::baseline, "native", true},
                                        std::tuple{Isa::avx2, "avx2", VEK_ISA_COPY_AVX2 && cpuAvx2},
                                        std::tuple{Isa::avx512, "avx512", VEK_ISA_COPY_AVX512 && cpuAvx512}}) {
    SCOPED_TRACE(name);
    EXPECT_STREQ(IsaName(isa), name);
    EXPECT_EQ(IsaRunnable(isa), runs);
    EXPECT_EQ(detail::ForceIsaForTesting(isa), runs);
    EXPECT_EQ(PickedIsa(), runs ? isa : machine);
    EXPECT_EQ(copyNames(), std::vector<std::string>(7, runs ? name : IsaName(machine)));
    ASSERT_TRUE(detail::ForceIsaForTesting(std::nullopt));
    EXPECT_EQ(PickedIsa(), machine);
  }
}

// Values across the tanh's range, both signs, subnormal, huge and zero.
std::vector<float> TanhInputs() {
  std::vector<float> x = {0.0f, -0.0f, 1e-40f, -1e-40f, 1e-7f, 3.4e38f, -3.4e38f, 0.5f, -0.5f, 20.0f, -20.0f};
  vektest::Random rng(3);
  for (int i = 0; i < 200; ++i) x.push_back(rng.Uniform(-6.0f, 6.0f));
  return x;
}

// z = T(z), head += z, contiguous and with wider column strides, over row
// counts that end in every packet remainder: bit for bit the scalar form.
TEST(KernelDispatch, EveryTableGivesTheFastTanhBits) {
  const std::vector<float> x = TanhInputs();
  for (const KernelTable* t : KernelTablesForThisMachine()) {
    SCOPED_TRACE(t->name);
    for (size_t rows : {1u, 3u, 5u, 8u, 16u, 17u, 33u}) {
      for (size_t stride : {rows, rows + 3}) {
        const size_t n = 7;
        std::vector<float> z(stride * n), head(stride * n);
        for (size_t k = 0; k < z.size(); ++k) {
          z[k] = x[k % x.size()];
          head[k] = 0.25f * static_cast<float>(k % 5);
        }
        const std::vector<float> z0 = z, head0 = head;
        t->tanhAddHead(z.data(), static_cast<ptrdiff_t>(stride), head.data(), static_cast<ptrdiff_t>(stride), rows, n);
        for (size_t j = 0; j < n; ++j) {
          for (size_t r = 0; r < stride; ++r) {
            const size_t k = j * stride + r;
            const float want = r < rows ? Ravlin::FastMath::Tanh(z0[k]) : z0[k];
            const float wantHead = r < rows ? head0[k] + want : head0[k];
            ASSERT_EQ(std::bit_cast<uint32_t>(z[k]), std::bit_cast<uint32_t>(want)) << rows << " rows, at " << k;
            ASSERT_EQ(std::bit_cast<uint32_t>(head[k]), std::bit_cast<uint32_t>(wantHead)) << rows << " rows, at " << k;
          }
        }
      }
    }
  }
}

// --- whole models on every table ---------------------------------------------

std::vector<float> ReadFloats(const std::string& relative) {
  return vektest::BytesToFloats(vektest::ReadFile(vektest::SourcePath(relative)));
}

struct Run {
  std::string table;
  std::vector<float> out;
};

// Streams `input` through the model that `load` builds on each table, checks
// each output against `reference` within `tolerance`, the copies with fused
// multiply-adds against each other bit for bit, and the baseline against them
// within `rounding`.
template <typename Load>
void ExpectTablesAgree(const Load& load, const std::vector<float>& input, const std::vector<float>& reference,
                       double tolerance, double rounding) {
  std::vector<Run> runs;
  for (const KernelTable* t : KernelTablesForThisMachine()) {
    WithTable use(t);
    runs.push_back(Run{t->name, load(input)});
    EXPECT_LT(vektest::MaxAbsDiff(runs.back().out, reference), tolerance) << t->name;
  }
  const bool baselineFused = VEK_FUSED_PACKETS;
  for (const Run& r : runs) {
    const Run& widest = runs.front();
    const bool exact = r.table != "native" || baselineFused;
    if (exact) {
      EXPECT_EQ(r.out, widest.out) << r.table << " against " << widest.table;
    } else {
      EXPECT_LT(vektest::MaxAbsDiff(r.out, widest.out), rounding) << r.table << " against " << widest.table;
    }
  }
}

const char* const kLayouts[] = {"wavenet_16_8", "wavenet_12_6", "wavenet_8_4", "wavenet_4_2"};

// The compile-time models of the registered layouts, through the loader, and
// the run-time-sized engine on the (16, 8) file, against the float64 reference.
TEST(KernelDispatch, CompileTimeAndRunTimeWaveNetsAgreeOnEveryTable) {
  for (const char* layout : kLayouts) {
    SCOPED_TRACE(layout);
    const std::string dir = "tests/internal/wavenet/fixtures/fixed/";
    const std::string file = vektest::SourcePath(dir + layout + ".vek").string();
    const auto input = ReadFloats(dir + layout + ".in.f32");
    const auto cold = ReadFloats(dir + layout + ".cold.f32");
    ExpectTablesAgree(
        [&](const std::vector<float>& in) {
          Ravlin::NeuralModelLoader loader;
          std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromFile(file, false));
          EXPECT_TRUE(model && model->IsStatic());
          return model ? vektest::Stream(*model, in) : std::vector<float>{};
        },
        input, cold, 5e-6, 2e-6);
    if (std::string(layout) == "wavenet_16_8") {
      ExpectTablesAgree(
          [&](const std::vector<float>& in) {
            auto model = Ravlin::CreateInternalWaveNetModelDyn();
            EXPECT_TRUE(model->LoadFromVEKJson(vektest::ReadJson(file)));
            return vektest::Stream(*model, in);
          },
          input, cold, 5e-6, 2e-6);
    }
  }
}

// The core's general WaveNet (a 4- and a 3-channel array, kernel sizes 3 and
// 2) against its float64 PyTorch reference.
TEST(KernelDispatch, CoreWaveNetAgreesOnEveryTable) {
  const nlohmann::json f = vektest::ReadJson(vektest::SourcePath("tests/core/wavenet/fixtures/two_arrays_legacy.json"));
  const auto input = f.at("input").get<std::vector<std::vector<float>>>();
  const auto cold = f.at("cold").get<std::vector<std::vector<float>>>();
  ASSERT_EQ(input.size(), 1u);
  ASSERT_EQ(cold.size(), 1u);
  ExpectTablesAgree(
      [&](const std::vector<float>& in) {
        std::unique_ptr<vek::DSP> model = vek::get_dsp(f.at("model"));
        model->SetMaxBufferSize(64);
        return vektest::Stream(*model, in, {1, 63, 64, 7});
      },
      input[0], cold[0], 2e-5, 2e-6);
}

// --- recurrent layers on every table ------------------------------------------

// Switches the core to the fast tanh for its scope (its LSTM then takes the
// dispatched fast step), and back.
class WithCoreFastTanh {
public:
  WithCoreFastTanh() { vek::activations::Activation::enable_fast_tanh(); }
  ~WithCoreFastTanh() { vek::activations::Activation::disable_fast_tanh(); }
};

// A core-format LSTM file (one input, one output) whose cells start from zero.
nlohmann::json LSTMFile(const char* version, int layers, int hidden, const std::vector<float>& weights) {
  return {{"version", version},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", hidden}}},
          {"weights", weights}};
}

// Weights of that file with zero initial h and c.
std::vector<float> LSTMWeights(int layers, int hidden, uint64_t seed) {
  vektest::Random rng(seed);
  const size_t H = static_cast<size_t>(hidden);
  std::vector<float> w;
  for (int l = 0; l < layers; ++l) {
    const auto part = rng.Vector(4 * H * ((l == 0 ? 1 : H) + H) + 4 * H, -0.6f, 0.6f);
    w.insert(w.end(), part.begin(), part.end());
    w.insert(w.end(), 2 * H, 0.0f);
  }
  const auto head = rng.Vector(H + 1, -0.5f, 0.5f);
  w.insert(w.end(), head.begin(), head.end());
  return w;
}

// The same one-layer network as a Keras list for the layer library: kernel
// [1][4H], recurrent kernel [H][4H], bias [4H] (gates i, f, c~, o, as in the
// core format), then a one-output dense head.
nlohmann::json LSTMKerasFile(int hidden, const std::vector<float>& w) {
  const size_t H = static_cast<size_t>(hidden), cols = 1 + H;
  nlohmann::json kernel = nlohmann::json::array(), recurrent = nlohmann::json::array();
  nlohmann::json headWeights = nlohmann::json::array(), bias = nlohmann::json::array();
  std::vector<float> row;
  for (size_t r = 0; r < 4 * H; ++r) row.push_back(w[r * cols]);
  kernel.push_back(row);
  for (size_t k = 0; k < H; ++k) {
    row.clear();
    for (size_t r = 0; r < 4 * H; ++r) row.push_back(w[r * cols + 1 + k]);
    recurrent.push_back(row);
  }
  for (size_t r = 0; r < 4 * H; ++r) bias.push_back(w[4 * H * cols + r]);
  const size_t head = 4 * H * cols + 4 * H + 2 * H;
  for (size_t k = 0; k < H; ++k) headWeights.push_back(nlohmann::json::array({w[head + k]}));
  return {{"in_shape", {1}},
          {"layers",
           {{{"type", "lstm"}, {"shape", {hidden}}, {"weights", {kernel, recurrent, bias}}},
            {{"type", "dense"}, {"shape", {1}}, {"weights", {headWeights, {w[head + H]}}}}}}};
}

// The engine's compile-time and run-time-sized LSTMs and the core's, on the
// fixed-size steps (a first layer on one input, a further one of the same
// size) and the general one (hidden 5), and the layer library's packed LSTM
// with its fused dense head: each against the float64 cell equations and the
// tables against each other. The layer library's tanh is its own clamped
// approximation, so its reference is the exact cell.
TEST(KernelDispatch, RecurrentLayersAgreeOnEveryTable) {
  WithCoreFastTanh fast;
  const std::vector<float> input = vektest::Random(11).Vector(700, -1.0f, 1.0f);
  for (const auto& shape : {std::pair{1, 16}, std::pair{2, 16}, std::pair{2, 5}, std::pair{1, 5}, std::pair{1, 8}}) {
    const int layers = shape.first, hidden = shape.second;
    SCOPED_TRACE(testing::Message() << layers << " x " << hidden);
    const std::vector<float> w = LSTMWeights(layers, hidden, uint64_t(10 * layers + hidden));
    const nlohmann::json v054 = LSTMFile("0.5.4", layers, hidden, w), v060 = LSTMFile("0.6.0", layers, hidden, w);
    const std::vector<double> fastRef =
        vektest::ReferenceLSTM(layers, 1, hidden, 1, w, vektest::Nonlinearity::Fast).Run(input);
    const std::vector<float> reference(fastRef.begin(), fastRef.end());
    ExpectTablesAgree(
        [&](const std::vector<float>& in) {
          Ravlin::NeuralModelLoader loader;
          std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromJson(v054, ".vek", false));
          EXPECT_TRUE(model);
          return model ? vektest::Stream(*model, in) : std::vector<float>{};
        },
        input, reference, 2e-5, 2e-6);
    ExpectTablesAgree(
        [&](const std::vector<float>& in) {
          auto model = Ravlin::CreateInternalLSTMModelDyn();
          EXPECT_TRUE(model->LoadFromVEKJson(v054));
          return vektest::Stream(*model, in);
        },
        input, reference, 2e-5, 2e-6);
    ExpectTablesAgree(
        [&](const std::vector<float>& in) {
          std::unique_ptr<vek::DSP> model = vek::get_dsp(v060);
          model->SetMaxBufferSize(64);
          return vektest::Stream(*model, in, {1, 63, 64, 7});
        },
        input, reference, 2e-5, 2e-6);
    if (layers != 1) continue;
    const std::vector<double> exactRef =
        vektest::ReferenceLSTM(layers, 1, hidden, 1, w, vektest::Nonlinearity::Exact).Run(input);
    ExpectTablesAgree(
        [&](const std::vector<float>& in) {
          Ravlin::LaminaModelDyn model;
          EXPECT_TRUE(model.LoadFromKerasJson(LSTMKerasFile(hidden, w)));
          return vektest::Stream(model, in);
        },
        input, std::vector<float>(exactRef.begin(), exactRef.end()), 2e-3, 2e-6);
  }
}

// A one-layer GRU of H units on a mono input with a one-output dense head, as
// a Keras list for the layer library (kernel [1][3H], recurrent kernel
// [H][3H], biases [2][3H]; gates z, r, c), and the float64 equations:
//   z = s(Wz x + bz + Uz h + cz), r = s(Wr x + br + Ur h + cr)
//   c = tanh(Wc x + bc + r (Uc h + cc)), h = (1 - z) c + z h, y = v h + d
struct GRUNet {
  int H;
  std::vector<float> kernel, recurrent, bias, head;  // 3H, H x 3H row-major, 2 x 3H, H + 1

  nlohmann::json Keras() const {
    const size_t G = 3 * size_t(H);
    nlohmann::json rec = nlohmann::json::array(), headWeights = nlohmann::json::array();
    for (size_t k = 0; k < size_t(H); ++k) {
      const auto row = recurrent.begin() + std::ptrdiff_t(k * G);
      rec.push_back(std::vector<float>(row, row + std::ptrdiff_t(G)));
      headWeights.push_back(nlohmann::json::array({head[k]}));
    }
    const nlohmann::json biases = {std::vector<float>(bias.begin(), bias.begin() + std::ptrdiff_t(G)),
                                   std::vector<float>(bias.begin() + std::ptrdiff_t(G), bias.end())};
    return {{"in_shape", {1}},
            {"layers",
             {{{"type", "gru"}, {"shape", {H}}, {"weights", {{kernel}, rec, biases}}},
              {{"type", "dense"}, {"shape", {1}}, {"weights", {headWeights, {head[size_t(H)]}}}}}}};
  }

  std::vector<float> Reference(const std::vector<float>& input) const {
    const size_t n = size_t(H), G = 3 * n;
    std::vector<double> h(n, 0.0), a(G), b(G);
    std::vector<float> out;
    for (float x : input) {
      for (size_t r = 0; r < G; ++r) {
        a[r] = double(kernel[r]) * x + bias[r];
        b[r] = bias[G + r];
        for (size_t k = 0; k < n; ++k) b[r] += double(recurrent[k * G + r]) * h[k];
      }
      double y = head[n];
      for (size_t j = 0; j < n; ++j) {
        const double z = 1.0 / (1.0 + std::exp(-(a[j] + b[j])));
        const double r = 1.0 / (1.0 + std::exp(-(a[n + j] + b[n + j])));
        const double c = std::tanh(a[2 * n + j] + r * b[2 * n + j]);
        h[j] = (1.0 - z) * c + z * h[j];
        y += double(head[j]) * h[j];
      }
      out.push_back(float(y));
    }
    return out;
  }
};

// The layer library's GRU with the fast provider, on its fixed-size step
// (hidden 16) and the general one (hidden 5).
TEST(KernelDispatch, LayerLibraryGRUAgreesOnEveryTable) {
  const std::vector<float> input = vektest::Random(12).Vector(700, -1.0f, 1.0f);
  for (int H : {16, 5}) {
    SCOPED_TRACE(testing::Message() << "hidden " << H);
    vektest::Random rng(uint64_t(20 + H));
    const size_t G = 3 * size_t(H);
    const GRUNet net{H, rng.Vector(G, -0.8f, 0.8f), rng.Vector(size_t(H) * G, -0.5f, 0.5f),
                     rng.Vector(2 * G, -0.2f, 0.2f), rng.Vector(size_t(H) + 1, -0.5f, 0.5f)};
    const nlohmann::json doc = net.Keras();
    ExpectTablesAgree(
        [&](const std::vector<float>& in) {
          Ravlin::LaminaModelDyn model;
          EXPECT_TRUE(model.LoadFromKerasJson(doc));
          return vektest::Stream(model, in);
        },
        input, net.Reference(input), 2e-3, 2e-6);
  }
}

}  // namespace
