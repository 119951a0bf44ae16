// Crafted model files, as an attacker would write them, for every family the
// loader can build: each must be a clear refusal (an exception with a message,
// never a crash, a std::bad_alloc or a hang), within a second, under a 1 GB
// address-space limit.
//
// This executable limits its own address space (RLIMIT_AS) before any test
// runs, so it holds only these tests. Sanitizer builds skip the limit: ASan
// reserves terabytes of shadow memory and reports huge allocations itself.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend/NeuralModelLoader.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__)
// Switches two things: whether the address-space limit is set, and whether a load may take ten
// seconds instead of one.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs as dynamic initialisation, before main starts the tests. Soft and hard limits both become
// 2^30 bytes, so an unprivileged process cannot raise them again. The result is kept because a
// failed setrlimit would otherwise go unnoticed; the first test checks it.
const bool kAddressSpaceLimited = [] {
  if (kSanitized) return false;
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = rlim_t(1) << 30;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}();

// The values are 0.01, not zero. Only the count matters to the callers, which must pass exactly
// what their configuration consumes.
json Zeros(size_t n) { return json(std::vector<float>(n, 0.01f)); }

// --- small valid files, one per family ----------------------------------------------

// One layer array of two layers (channels 2, kernel 2): 2 + 2 * 18 + 2 + 1 weights.
json WaveNetConfig() {
  // The 18 per layer are 2*2*2 + 2 for the dilated convolution, 2 for the condition input and 2*2
  // + 2 for the 1x1 convolution. The innermost extra pair of braces makes "layers" an array
  // holding one object; without it the value would be the object itself.
  return {{"layers",
           {{{"input_size", 1},
             {"condition_size", 1},
             {"channels", 2},
             {"bottleneck", 2},
             {"head_size", 1},
             {"head_bias", false},
             {"kernel_size", 2},
             {"dilations", {1, 2}},
             {"activation", "Tanh"},
             {"groups_input", 1},
             {"groups_input_mixin", 1}}}},
          {"head_scale", 1.0},
          {"in_channels", 1}};
}

// 2 + 36 + 2 + 1 = 41. The slimmable, condition and composite files are built from this one, so a
// change of size here needs a new count and affects them too.
json CoreWaveNet() { return {{"version", "0.6.0"}, {"architecture", "WaveNet"}, {"config", WaveNetConfig()}, {"weights", Zeros(41)}}; }

// num_layers 1, input_size 1, hidden_size 2: 4*2*3 + 6*2 + (2 + 1) weights.
json CoreLSTM() {
  // 24 + 12 + 3 = 39. The 3 in the first product is the input size 1 plus the hidden size 2.
  return {{"version", "0.6.0"},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 2}, {"in_channels", 1}, {"out_channels", 1}}},
          {"weights", Zeros(39)}};
}

json Slimmable() {
  json file = CoreWaveNet();
  // The largest allowed width equals the full channel count of 2, so the 41 weights of the base
  // file still fit.
  file["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"},
                                              {"kwargs", {{"allowed_channels", {1, 2}}}}};
  return file;
}

json WithConditionLSTM() {
  json file = CoreWaveNet();
  // The nested model is a complete file with its own version, config and weights, so its sizes and
  // its sample rate have to be checked separately from those of the outer file.
  file["config"]["condition_dsp"] = CoreLSTM();
  return file;
}

json WithConditionContainer() {
  json file = CoreWaveNet();
  // The container has no weights of its own; they sit in the sub-model. This puts the LSTM two
  // levels down, so a size in it is reached only through both the condition reader and the
  // container reader.
  file["config"]["condition_dsp"] = {{"version", "0.6.0"},
                                     {"architecture", "SlimmableContainer"},
                                     {"config", {{"submodels", {{{"max_value", 1.0}, {"model", CoreLSTM()}}}}}},
                                     {"weights", json::array()}};
  return file;
}

json Composite() {
  // The two sub-models have different architectures, so the size keys of this family reach both
  // the LSTM and the WaveNet reader through the container. The thresholds rise and end at 1.0.
  return {{"version", "0.6.0"},
          {"architecture", "SlimmableContainer"},
          {"config", {{"submodels", {{{"max_value", 0.5}, {"model", CoreLSTM()}}, {{"max_value", 1.0}, {"model", CoreWaveNet()}}}}}},
          {"weights", json::array()}};
}

// The 23-layer fixed layout at 3 channels: 179 * 9 + 86 * 3 + 2 weights.
json A2() {
  // Both lists and the activations need 23 entries matched by index; entries 14 and 15 are the two
  // with kernel 15. The kernels sum to 21*6 + 2*15 = 156, and 23 1x1 convolutions bring that to
  // the 179 of the weight formula, each times 3*3 channels.
  const std::vector<int> kernels = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
  const std::vector<int> dilations = {1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41, 101, 239, 1, 13, 1, 3, 7, 17, 41, 101, 239};
  json activation = json::array();
  for (int i = 0; i < 23; ++i) activation.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
  json layer = {{"input_size", 1},     {"condition_size", 1},   {"channels", 3},
                {"bottleneck", 3},     {"kernel_sizes", kernels}, {"dilations", dilations},
                {"activation", activation}, {"layer1x1", {{"active", true}, {"groups", 1}}},
                {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}}};
  return {{"version", "0.6.0"},
          {"architecture", "WaveNet"},
          {"config", {{"layers", {layer}}, {"head_scale", 1.0}}},
          {"weights", Zeros(179 * 9 + 86 * 3 + 2)}};
}

// The engine's own run-time-sized WaveNet: 2 + 2 * (8 + 2 + 2 + 4 + 2) + 2 + 1 weights.
json EngineWaveNet() {
  // Same sizes and the same 41 weights as CoreWaveNet, but with another version and fewer keys.
  // Its family entry expects a fractional size to be refused, where the core one may truncate it.
  return {{"version", "0.5.4"},
          {"architecture", "WaveNet"},
          {"config",
           {{"layers",
             {{{"input_size", 1},
               {"condition_size", 1},
               {"head_size", 1},
               {"channels", 2},
               {"kernel_size", 2},
               {"head_bias", false},
               {"dilations", {1, 2}}}}}}},
          {"weights", Zeros(41)}};
}

// The engine's own (4, 2) compile-time layout.
json EngineWaveNetFixed() {
  // Builds one layer array; kernel size 3 and no gating are common to both. The second array's
  // input of 4 must equal the first one's channels. The count follows: 4 + 7*76 + 8 = 544 for the
  // first, 8 + 13*22 + 3 = 297 for the second, and 1 for the scale give 842.
  auto array = [](int input, int channels, int head, bool bias, std::vector<int> dilations) {
    return json{{"input_size", input}, {"condition_size", 1}, {"head_size", head}, {"channels", channels},
                {"kernel_size", 3},    {"head_bias", bias},    {"gated", false},   {"dilations", dilations}};
  };
  return {{"version", "0.5.4"},
          {"architecture", "WaveNet"},
          {"config",
           {{"layers",
             {array(1, 4, 2, false, {1, 2, 4, 8, 16, 32, 64}),
              array(4, 2, 1, true, {128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512})}}}},
          {"weights", Zeros(842)}};
}

// (1, 8) engine-own LSTM: 4*8*9 + 4*8 + 8 + 8 + 8 + 1 weights.
json EngineLSTM() {
  // 288 + 32 + 16 + 9 = 345 weights. The 9 in the first product is one input plus the 8 hidden
  // units.
  return {{"version", "0.5.4"},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", 1}, {"hidden_size", 8}}},
          {"weights", Zeros(4 * 8 * 9 + 32 + 16 + 9)}};
}

// The unit count of 8 fixes every list: 32 is 4*8, the second weight entry has 8 rows of 32, and
// the dense layer takes 8 weights and one bias. The shape is therefore the one size worth altering
// here.
json KerasLSTM() {
  return {{"in_shape", {nullptr, nullptr, 1}},
          {"layers",
           {{{"type", "lstm"}, {"shape", {nullptr, nullptr, 8}}, {"weights", {Zeros(32), json::array({Zeros(32), Zeros(32), Zeros(32), Zeros(32), Zeros(32), Zeros(32), Zeros(32), Zeros(32)}), Zeros(32)}}},
            {{"type", "dense"}, {"shape", {nullptr, 1}}, {"weights", {Zeros(8), {0.0}}}}}}};
}

// A convolution, then a dense layer with an activation: the layer library.
json KerasLayers() {
  // The convolution weights nest as kernel 2, input 1, output 2, followed by two biases; the dense
  // weights nest as input 2, output 1, followed by one bias. Changing a shape or kernel size
  // without these lists makes the file inconsistent.
  return {{"in_shape", {nullptr, nullptr, 1}},
          {"layers",
           {{{"type", "conv1d"},
             {"shape", {nullptr, nullptr, 2}},
             {"kernel_size", {2}},
             {"dilation", {1}},
             {"groups", 1},
             {"weights", {{{{0.1, 0.2}}, {{0.3, 0.4}}}, {0.0, 0.0}}}},
            {{"type", "dense"}, {"shape", {nullptr, 1}}, {"activation", "tanh"}, {"weights", {{{0.5}, {0.5}}, {0.0}}}}}}};
}

// `make` is a function so that each case gets a fresh document to alter, and one change cannot
// leak into the next case.
struct Family {
  const char* name;
  const char* extension;
  std::function<json()> make;
  std::vector<const char*> sizeKeys;  // JSON pointers to every size the file gives
  bool truncates;                     // sizes convert by truncation (a fraction may then load)
};

// Built once, on first use. A new entry is picked up by the base, size and fraction tests at once.
// Each pointer must name a member that its file already has, because writing through a JSON
// pointer would silently create a missing one and the reader might never look at it.
const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {"core WaveNet", ".vek", CoreWaveNet,
       {"/config/layers/0/input_size", "/config/layers/0/condition_size", "/config/layers/0/channels",
        "/config/layers/0/bottleneck", "/config/layers/0/head_size", "/config/layers/0/kernel_size",
        "/config/layers/0/dilations/1", "/config/layers/0/groups_input", "/config/layers/0/groups_input_mixin",
        "/config/in_channels"},
       true},
      {"A2 layout", ".vek", A2,
       {"/config/layers/0/channels", "/config/layers/0/bottleneck", "/config/layers/0/kernel_sizes/3",
        "/config/layers/0/dilations/6", "/config/layers/0/head/kernel_size", "/config/layers/0/layer1x1/groups"},
       true},
      {"slimmable WaveNet", ".vek", Slimmable,
       {"/config/layers/0/channels", "/config/layers/0/bottleneck", "/config/layers/0/kernel_size",
        "/config/layers/0/dilations/1", "/config/layers/0/slimmable/kwargs/allowed_channels/0"},
       true},
      {"condition LSTM", ".vek", WithConditionLSTM,
       {"/config/condition_dsp/config/num_layers", "/config/condition_dsp/config/hidden_size",
        "/config/condition_dsp/config/input_size", "/config/condition_dsp/config/out_channels"},
       true},
      {"condition container", ".vek", WithConditionContainer,
       {"/config/condition_dsp/config/submodels/0/model/config/hidden_size",
        "/config/condition_dsp/config/submodels/0/model/config/num_layers"},
       true},
      {"core LSTM", ".vek", CoreLSTM,
       {"/config/num_layers", "/config/input_size", "/config/hidden_size", "/config/in_channels",
        "/config/out_channels"},
       true},
      {"composite", ".vek", Composite,
       {"/config/submodels/0/model/config/hidden_size", "/config/submodels/1/model/config/layers/0/channels",
        "/config/submodels/1/model/config/layers/0/dilations/0"},
       true},
      {"engine WaveNet", ".vek", EngineWaveNet,
       {"/config/layers/0/input_size", "/config/layers/0/condition_size", "/config/layers/0/head_size",
        "/config/layers/0/channels", "/config/layers/0/kernel_size", "/config/layers/0/dilations/1"},
       false},
      {"engine WaveNet (4, 2)", ".vek", EngineWaveNetFixed,
       // The fixed layouts read no other size (their weight count decides).
       {"/config/layers/0/channels", "/config/layers/0/head_size", "/config/layers/1/dilations/3"}, false},
      {"engine LSTM", ".vek", EngineLSTM, {"/config/num_layers", "/config/hidden_size"}, true},
      {"Keras LSTM", ".json", KerasLSTM, {"/layers/0/shape/2"}, true},
      {"layer library", ".json", KerasLayers,
       {"/in_shape/2", "/layers/0/shape/2", "/layers/0/kernel_size/0", "/layers/0/dilation/0", "/layers/0/groups",
        "/layers/1/shape/1"},
       true},
  };
  return families;
}

// --- loading under watch -------------------------------------------------------------

enum class Outcome { Refused, Loaded };

// `message` stays empty after a successful load. `seconds` covers parsing, building, prewarming
// and the one processed block.
struct Result {
  Outcome outcome;
  std::string message;
  double seconds;
};

// Loads the text as a host would (prewarmed), then runs one block. An
// exception must be a clear one: never std::bad_alloc.
Result Load(const std::string& text, const char* extension) {
  Ravlin::NeuralModelLoader loader;
  const auto start = std::chrono::steady_clock::now();
  Result result{Outcome::Refused, "", 0.0};
  try {
    std::istringstream stream(text);
    std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromStream(stream, extension, true));
    // A null model counts as a refusal as well, with a fixed message in place of the exception
    // text.
    if (!model) {
      result.message = "(no model)";
    } else {
      // Loading alone could hide a bad size until the first block, so one block is run and each
      // output must be finite.
      std::vector<float> in(64, 0.25f), out(64, 0.0f);
      model->Process(in.data(), out.data(), in.size());
      for (float y : out) EXPECT_TRUE(std::isfinite(y));
      result.outcome = Outcome::Loaded;
    }
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler has to come first. The outcome
    // remains Refused, yet the test still fails here.
    ADD_FAILURE() << "std::bad_alloc: the file was sized before it was checked";
  } catch (const std::exception& e) {
    result.message = e.what();
    EXPECT_FALSE(result.message.empty());
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(result.seconds, (kSanitized ? 10.0 : 1.0) * vektest::TimeScale()) << "the load took too long";
  return result;
}

// Goes through text on purpose, so altered documents take the same parsing path as a file read
// from a stream.
Result Load(const json& doc, const char* extension) { return Load(doc.dump(), extension); }

TEST(HostileFiles, TheLimitIsInForceOutsideSanitizerBuilds) { EXPECT_EQ(kAddressSpaceLimited, !kSanitized); }

// The baseline for the tests below: if an unaltered file did not load, its refusal after a change
// would prove nothing.
TEST(HostileFiles, EveryBaseFileLoads) {
  for (const Family& f : Families()) {
    const Result r = Load(f.make(), f.extension);
    EXPECT_EQ(r.outcome, Outcome::Loaded) << f.name << ": " << r.message;
  }
}

TEST(HostileFiles, EverySizeKeyAtAHostileValueIsRefused) {
  // Each value breaks a different conversion. 1e9 fits an int but asks for huge buffers, 1e300
  // fits no integer type, -1 turns huge when read as unsigned, and 2^32 + 3 cut to 32 bits would
  // pass as a harmless 3.
  const std::vector<std::pair<const char*, json>> values = {
      {"1e9", json(1000000000)}, {"1e300", json(1e300)}, {"-1", json(-1)}, {"2^32 + 3", json(4294967299ull)}};
  for (const Family& f : Families()) {
    for (const char* key : f.sizeKeys) {
      for (const auto& [label, value] : values) {
        json doc = f.make();
        // Guards against a misspelt pointer, which the assignment below would turn into a new,
        // unread member.
        ASSERT_TRUE(doc.contains(json::json_pointer(key))) << f.name << " " << key;
        doc[json::json_pointer(key)] = value;
        const Result r = Load(doc, f.extension);
        EXPECT_EQ(r.outcome, Outcome::Refused) << f.name << " " << key << " = " << label;
      }
    }
  }
}

// 1.5 where a count is meant: refused, or, where the reader converts by
// truncation (the general core readers), read as 1: a fraction never loads a
// file that the whole part would not.
TEST(HostileFiles, FractionalSizesAreRefusedOrReadAsTheirWholePart) {
  for (const Family& f : Families()) {
    for (const char* key : f.sizeKeys) {
      json doc = f.make();
      doc[json::json_pointer(key)] = 1.5;
      json whole = f.make();
      whole[json::json_pointer(key)] = 1;
      const Result r = Load(doc, f.extension);
      // Truncating readers may do either; only the implication is tested. If channels 1.5 loads,
      // channels 1 must load with the same weights. A reader that does not truncate has to refuse.
      if (!f.truncates) {
        EXPECT_EQ(r.outcome, Outcome::Refused) << f.name << " " << key;
      } else if (r.outcome == Outcome::Loaded) {
        EXPECT_EQ(Load(whole, f.extension).outcome, Outcome::Loaded) << f.name << " " << key;
      }
    }
  }
}

TEST(HostileFiles, HugeDilationsWithTheRightWeightCountAreRefused) {
  // 40 layers of dilation 2^24: about 5 GB of history, each layer within the per-layer limit.
  json core = CoreWaveNet();
  // `layer` is a reference into `core`, so these edits change the document. One channel keeps the
  // weight list tiny while the dilations ask for the memory.
  auto& layer = core["config"]["layers"][0];
  layer["channels"] = layer["bottleneck"] = 1;
  layer["dilations"] = std::vector<int>(40, 1 << 24);
  // 1 + 40*6 + 1 + 1 = 243. With the right count, a weight mismatch cannot be the cause of the
  // refusal, and the message check below confirms that the limit is.
  core["weights"] = Zeros(1 + 40 * (2 + 1 + 1 + 1 + 1) + 1 + 1);  // rechannel, layers, head rechannel, scale
  // The streamed second load runs only when the expectation fails, to show the message.
  EXPECT_NE(Load(core, ".vek").message.find("above the limit"), std::string::npos) << Load(core, ".vek").message;

  json engine = EngineWaveNet();
  auto& array = engine["config"]["layers"][0];
  array["channels"] = 1;
  array["dilations"] = std::vector<int>(40, 1 << 24);
  engine["weights"] = Zeros(1 + 40 * (2 + 1 + 1 + 1 + 1) + 1 + 1);
  EXPECT_EQ(Load(engine, ".vek").outcome, Outcome::Refused);
}

// Sizes the weight list does not bound: empty layers cost no weights, and a
// model without layers reads only its head.
TEST(HostileFiles, SizesThatNeedNoWeightsAreRefused) {
  // With hidden size 0 the LSTM formula gives 0 + 0 + (0 + 1) = 1 weight however many layers there
  // are, so the list of one always matches. Only a limit on the sizes themselves can stop the
  // first two files, and the third has no layers but a huge input.
  for (const json& config : {json{{"num_layers", 1000000000}, {"input_size", 1}, {"hidden_size", 0}},
                             json{{"num_layers", 100000}, {"input_size", 1}, {"hidden_size", 0}},
                             json{{"num_layers", 0}, {"input_size", 1000000000}, {"hidden_size", 0}}}) {
    json doc = CoreLSTM();
    doc["config"] = config;
    doc["weights"] = Zeros(1);
    EXPECT_NE(Load(doc, ".vek").message.find("above the limit"), std::string::npos) << config;
  }
}

TEST(HostileFiles, AbsurdSampleRatesAreRefusedAndRealOnesLoad) {
  const std::vector<std::pair<const char*, std::function<json()>>> files = {
      {"core LSTM", CoreLSTM}, {"core WaveNet", CoreWaveNet}, {"engine WaveNet", EngineWaveNet},
      {"engine LSTM", EngineLSTM}};
  for (const auto& [name, make] : files) {
    for (double rate : {1e12, 1e300, -1e300}) {
      json doc = make();
      doc["sample_rate"] = rate;
      const Result r = Load(doc, ".vek");
      EXPECT_EQ(r.outcome, Outcome::Refused) << name << " at " << rate;
      EXPECT_NE(r.message.find("10 MHz"), std::string::npos) << name << ": " << r.message;
    }
    // -1 must load although -1e300 is refused, so the sign alone does not decide. 768000 covers a
    // high rate that is still far below the 10 MHz named in the message.
    for (double rate : {-1.0, 8000.0, 44100.0, 48000.0, 768000.0}) {
      json doc = make();
      doc["sample_rate"] = rate;
      EXPECT_EQ(Load(doc, ".vek").outcome, Outcome::Loaded) << name << " at " << rate;
    }
  }
  // A nested condition model is a file of its own.
  json nested = WithConditionLSTM();
  // The outer file gives no rate, so the message can only come from checking the nested one.
  nested["config"]["condition_dsp"]["sample_rate"] = 1e12;
  EXPECT_NE(Load(nested, ".vek").message.find("10 MHz"), std::string::npos);
}

// A value nested `depth` arrays deep, as text (building it as a JSON value
// would itself recurse).
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(HostileFiles, DeepNestingIsRefusedAtEveryPlaceAFileCanNest) {
  struct Place {
    const char* family;
    const char* extension;
    std::function<json()> make;
    const char* pointer;  // the member that receives the nested value
  };
  // The pointers cover unread members as well as ones the readers use, at the top level and inside
  // nested models. Some do not exist in the base file and are created by the assignment below.
  const std::vector<Place> places = {
      {"core WaveNet", ".vek", CoreWaveNet, "/metadata"},
      {"core WaveNet", ".vek", CoreWaveNet, "/config/layers/0/activation"},
      {"core WaveNet", ".vek", CoreWaveNet, "/weights/0"},
      {"core WaveNet", ".vek", CoreWaveNet, "/config/extra"},
      {"condition LSTM", ".vek", WithConditionLSTM, "/config/condition_dsp/metadata"},
      {"composite", ".vek", Composite, "/config/submodels/0/model/config/extra"},
      {"composite", ".vek", Composite, "/metadata"},
      {"engine WaveNet", ".vek", EngineWaveNet, "/metadata"},
      {"engine LSTM", ".vek", EngineLSTM, "/weights/0"},
      {"Keras LSTM", ".json", KerasLSTM, "/layers/0/weights/0"},
      {"layer library", ".json", KerasLayers, "/layers/1/extra"},
      {"layer library", ".json", KerasLayers, "/extra"},
  };
  for (const Place& p : places) {
    // 600 is a little over the limit of 512; 100000 would need that many nested calls in a
    // recursive reader.
    for (size_t depth : {size_t(600), size_t(100000)}) {
      json doc = p.make();
      doc[json::json_pointer(p.pointer)] = "NESTED";
      std::string text = doc.dump();
      // The 8 characters are the six letters and both quotes. Taking the quotes too turns the
      // string into real nested arrays in the text.
      text.replace(text.find("\"NESTED\""), 8, Nested(depth));
      const Result r = Load(text, p.extension);
      EXPECT_EQ(r.outcome, Outcome::Refused) << p.family << " " << p.pointer << " at depth " << depth;
      EXPECT_NE(r.message.find("nested deeper than 512"), std::string::npos) << p.family << ": " << r.message;
    }
  }
  // Far below the limit, deep metadata is still only metadata.
  json doc = CoreWaveNet();
  doc["metadata"] = "NESTED";
  std::string text = doc.dump();
  // 400 arrays plus the enclosing object make 401 levels, still under 512.
  text.replace(text.find("\"NESTED\""), 8, Nested(400));
  EXPECT_EQ(Load(text, ".vek").outcome, Outcome::Loaded);
}

}  // namespace
