// The "WaveNet" architecture entry: what the configuration reader makes of
// each key, and a table of malformed configurations with the error each one
// must raise.
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/get_dsp.h"
#include "core/wavenet/model.h"
#include "core/wavenet/slimmable.h"

using nlohmann::json;
using vek::activations::ActivationType;
using vek::wavenet::GatingMode;

namespace {

// One array of two layers in the legacy head spelling.
json Base() {
  // The two dilations make the array two layers deep. Tests change their own copy, since each call
  // parses the text afresh.
  return json::parse(R"({
    "layers": [{"input_size": 1, "condition_size": 1, "channels": 2, "head_size": 1, "head_bias": false,
                "kernel_size": 2, "dilations": [1, 2], "activation": "Tanh"}],
    "head_scale": 0.5})");
}

// Weights of Base(): rechannel 2, per layer conv 10 + mixin 2 + layer1x1 6,
// head rechannel 2, scale 1.
json BaseFile(std::optional<double> sample_rate) {
  // The total is 2 + 2 * (10 + 2 + 6) + 2 + 1 = 41. An edit that changes the network's shape needs
  // a weight list of matching length if the model is to be built.
  json file = {{"version", "0.6.0"}, {"architecture", "WaveNet"}, {"config", Base()},
               {"weights", std::vector<float>(41, 0.1f)}};
  // Without a rate the key is left out and not written as null, which the loader refuses as a
  // wrong type.
  if (sample_rate) file["sample_rate"] = *sample_rate;
  return file;
}

// Calls the WaveNet reader directly, without weights or a version check. The default -1 stands for
// an unknown sample rate.
vek::wavenet::WaveNetConfig Read(const std::function<void(json&)>& edit, double sample_rate = -1) {
  json config = Base();
  edit(config);
  return vek::wavenet::parse_config_json(config, sample_rate);
}

TEST(WaveNetConfig, MinimalArrayTakesTheDefaults) {
  const auto config = Read([](json&) {});
  EXPECT_EQ(config.in_channels, 1);
  EXPECT_FLOAT_EQ(config.head_scale, 0.5f);
  EXPECT_FALSE(config.with_head);
  EXPECT_FALSE(config.head_params);
  EXPECT_FALSE(config.condition_dsp);
  ASSERT_EQ(config.layer_array_params.size(), 1u);
  const auto& p = config.layer_array_params[0];
  // No bottleneck is given, so it follows channels, as head1x1.out_channels does below even though
  // head1x1 is off.
  EXPECT_EQ(p.bottleneck, 2);
  // The single kernel_size is repeated for each of the two dilations.
  EXPECT_EQ(p.kernel_sizes, (std::vector<int>{2, 2}));
  EXPECT_EQ(p.gating_modes, (std::vector<GatingMode>{GatingMode::NONE, GatingMode::NONE}));
  EXPECT_TRUE(p.layer1x1.active);
  EXPECT_EQ(p.layer1x1.groups, 1);
  EXPECT_FALSE(p.head1x1.active);
  EXPECT_EQ(p.head1x1.out_channels, 2);
  EXPECT_EQ(p.head_kernel_size, 1);
  EXPECT_EQ(p.head_size, 1);
  EXPECT_FALSE(p.head_bias);
  EXPECT_FALSE(p.conv_pre_film.active);
  EXPECT_FALSE(p.head1x1_post_film.active);
}

TEST(WaveNetConfig, GatingSecondaryActivationsAndTheirLegacyForm) {
  // "gated": true always pairs with a Sigmoid, whatever secondary is given.
  auto legacy = Read([](json& c) {
    // The legacy switch covers the whole array, so layer 1 is gated as well.
    c["layers"][0]["gated"] = true;
    c["layers"][0]["secondary_activation"] = "Tanh";
  });
  EXPECT_EQ(legacy.layer_array_params[0].gating_modes[1], GatingMode::GATED);
  EXPECT_EQ(legacy.layer_array_params[0].secondary_activation_configs[0].type, ActivationType::Sigmoid);

  auto named = Read([](json& c) {
    c["layers"][0]["gating_mode"] = "gated";
    // A string is the wrong type for the legacy switch; it passes because gating_mode is present
    // and this key is then not used.
    c["layers"][0]["gated"] = "ignored when gating_mode is present";
    c["layers"][0]["secondary_activation"] = "Tanh";
  });
  EXPECT_EQ(named.layer_array_params[0].secondary_activation_configs[1].type, ActivationType::Tanh);

  auto per_layer = Read([](json& c) {
    // Two plain strings in braces make a JSON array, one entry per layer; braces become an object
    // when each inner item is itself a pair that starts with a string.
    c["layers"][0]["gating_mode"] = {"blended", "none"};
    c["layers"][0]["secondary_activation"] = {"ReLU", "Tanh"};
  });
  EXPECT_EQ(per_layer.layer_array_params[0].gating_modes,
            (std::vector<GatingMode>{GatingMode::BLENDED, GatingMode::NONE}));
  EXPECT_EQ(per_layer.layer_array_params[0].secondary_activation_configs[0].type, ActivationType::ReLU);
}

TEST(WaveNetConfig, FilmSwitchesHeadsAndNumberConversions) {
  auto config = Read([](json& c) {
    json& a = c["layers"][0];
    // false switches a FiLM off and an object switches it on; the empty object takes shift on and
    // groups 1 as defaults. A plain true is not accepted, as the malformed table shows.
    a["conv_pre_film"] = false;
    a["conv_post_film"] = json::object();
    a["activation_post_film"] = {{"shift", false}, {"groups", 2}};
    // A fractional number is cut, not rounded: 16.9 gives 16.
    a["channels"] = 16.9;
    a.erase("head_size");
    a["head"] = {{"out_channels", 3}, {"kernel_size", 4}, {"bias", true}};
    // A boolean converts to a number, so the scale becomes 1.
    c["head_scale"] = true;
    // in_channels is left out, so it is taken from the last array's head output, 3 here.
    c["head"] = {{"channels", 5}, {"out_channels", 1}, {"kernel_sizes", {3, 1}}, {"activation", "ReLU"}};
  });
  const auto& p = config.layer_array_params[0];
  EXPECT_FALSE(p.conv_pre_film.active);
  EXPECT_TRUE(p.conv_post_film.active && p.conv_post_film.shift);
  EXPECT_EQ(p.conv_post_film.groups, 1);
  EXPECT_TRUE(p.activation_post_film.active);
  EXPECT_FALSE(p.activation_post_film.shift);
  EXPECT_EQ(p.activation_post_film.groups, 2);
  EXPECT_EQ(p.channels, 16);
  EXPECT_EQ(p.head_size, 3);
  EXPECT_EQ(p.head_kernel_size, 4);
  EXPECT_TRUE(p.head_bias);
  EXPECT_FLOAT_EQ(config.head_scale, 1.0f);
  // Checked first because the lines below dereference head_params.
  ASSERT_TRUE(config.with_head && config.head_params);
  EXPECT_EQ(config.head_params->in_channels, 3);
  EXPECT_EQ(config.head_params->kernel_sizes, (std::vector<int>{3, 1}));

  // "head": null in an array falls back to the legacy pair; at the top it
  // means no post-stack head.
  auto nulls = Read([](json& c) {
    c["layers"][0]["head"] = nullptr;
    c["head"] = nullptr;
  });
  EXPECT_EQ(nulls.layer_array_params[0].head_size, 1);
  EXPECT_FALSE(nulls.with_head);
}

TEST(WaveNetConfig, ConditioningModelIsBuiltAndItsSampleRateMustMatch) {
  auto with_rate = [](std::optional<double> nested, double outer) {
    // The conditioning entry is a whole model file with its own version, weights and rate, and it
    // is built while the configuration is read.
    return Read([&](json& c) { c["condition_dsp"] = BaseFile(nested); }, outer);
  };
  // Both rates are unknown here, -1 against -1, and so they match.
  EXPECT_TRUE(with_rate(std::nullopt, -1).condition_dsp);
  EXPECT_TRUE(with_rate(44100.0, 44100.0).condition_dsp);
  try {
    // An unknown rate does not match everything: -1 against 48000 is refused.
    with_rate(std::nullopt, 48000.0);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Condition DSP expected sample rate (-1) doesn't match WaveNet expected sample rate (48000!\n");
  }
}

// Each edit of Base() and the error it raises. `exact`: the whole message;
// otherwise a part of it (the JSON library adds its own prefix).
struct Malformed {
  const char* what;
  std::function<void(json&)> edit;
  std::string message;
  // Entries that leave this out are compared whole; those whose text comes from the JSON library
  // set it to false.
  bool exact = true;
};

// The reference points into c, and indexing a missing key through it creates the key. Appending to
// the layers array can move its elements, so the reference must be fetched again afterwards.
json& L0(json& c) { return c["layers"][0]; }

// An entry must get past the checks that come before its own, which is why several edits also
// remove or adjust other keys.
const Malformed kMalformed[] = {
    {"no arrays", [](json& c) { c["layers"] = json::array(); }, "WaveNet config requires at least one layer array"},
    {"null arrays", [](json& c) { c["layers"] = nullptr; }, "WaveNet config requires at least one layer array"},
    {"missing arrays", [](json& c) { c.erase("layers"); }, "WaveNet config requires at least one layer array"},
    {"arrays as object", [](json& c) { c["layers"] = {{"a", 1}}; },
     "cannot use operator[] with a numeric argument with object", false},
    {"array not an object", [](json& c) { c["layers"] = {5}; }, "cannot use value() with number", false},
    {"config not an object", [](json& c) { c = 5; }, "cannot use operator[] with a string argument with number", false},
    {"no dilations", [](json& c) { L0(c)["dilations"] = json::array(); },
     "LayerArrayParams: kernel_sizes must not be empty"},
    {"dilations not an array", [](json& c) { L0(c)["dilations"] = "x"; }, "type must be array, but is string", false},
    {"missing channels", [](json& c) { L0(c).erase("channels"); }, "type must be number, but is null", false},
    {"kernel sizes count",
     [](json& c) {
       // kernel_size has to go, or having both keys would be the error raised. Then 2 kernel sizes
       // meet 3 dilations.
       L0(c).erase("kernel_size");
       L0(c)["kernel_sizes"] = {3, 3};
       L0(c)["dilations"] = {1, 2, 4};
     },
     "Layer array 0: kernel_sizes array size (2) must match dilations size (3)"},
    {"both kernel keys", [](json& c) { L0(c)["kernel_sizes"] = {2, 2}; },
     "Layer array 0: only one of kernel_size (int) or kernel_sizes (array) may be provided"},
    {"no kernel key", [](json& c) { L0(c).erase("kernel_size"); },
     "Layer array 0: either kernel_size (int) or kernel_sizes (array) must be provided"},
    {"kernel_sizes not an array",
     [](json& c) {
       L0(c).erase("kernel_size");
       L0(c)["kernel_sizes"] = 3;
     },
     "Layer array 0: kernel_sizes must be an array"},
    {"activation count", [](json& c) { L0(c)["activation"] = {"Tanh"}; },
     "Layer array 0: activation array size (1) must match dilations size (2)"},
    {"missing activation", [](json& c) { L0(c).erase("activation"); },
     "Invalid activation config: expected string or object"},
    {"gating name case", [](json& c) { L0(c)["gating_mode"] = "Gated"; }, "Invalid gating_mode: Gated"},
    {"gating mode type", [](json& c) { L0(c)["gating_mode"] = 3; }, "type must be string, but is number", false},
    {"secondary too short",
     [](json& c) {
       // Layer 0 is gated and has its secondary; layer 2 is blended and would need a third entry,
       // but the list holds one.
       L0(c)["dilations"] = {1, 2, 3};
       L0(c)["gating_mode"] = {"gated", "none", "blended"};
       L0(c)["secondary_activation"] = {"Sigmoid"};
     },
     "Layer array 0: secondary_activation array size must be at least 3"},
    {"secondary count",
     [](json& c) {
       // With no layer gated, no secondary is needed, so the plain length comparison, 1 against 2,
       // is what refuses the list.
       L0(c)["gating_mode"] = {"none", "none"};
       L0(c)["secondary_activation"] = {"Sigmoid"};
     },
     "Layer array 0: secondary_activation array size (1) must match dilations size (2)"},
    {"gating count", [](json& c) { L0(c)["gating_mode"] = {"none"}; },
     "Layer array 0: gating_mode array size (1) must match dilations size (2)"},
    {"FiLM true", [](json& c) { L0(c)["conv_pre_film"] = true; }, "cannot use value() with boolean", false},
    {"layer1x1 FiLM without layer1x1",
     [](json& c) {
       // With the 1x1 switched off there is no output for this FiLM to act on.
       L0(c)["layer1x1"] = {{"active", false}, {"groups", 1}};
       L0(c)["layer1x1_post_film"] = {{"active", true}};
     },
     "Layer array 0: layer1x1_post_film cannot be active when layer1x1.active is false"},
    {"head1x1 incomplete", [](json& c) { L0(c)["head1x1"] = {{"active", true}, {"groups", 1}}; },
     "type must be number, but is null", false},
    {"no head at all", [](json& c) { L0(c).erase("head_size"); },
     "Layer array 0: expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and "
     "'head_bias'"},
    {"legacy head without bias", [](json& c) { L0(c).erase("head_bias"); }, "key 'head_bias' not found", false},
    {"head not an object", [](json& c) { L0(c)["head"] = 3; }, "Layer array 0: 'head' must be a JSON object"},
    {"head kernel below 1", [](json& c) { L0(c)["head"] = {{"out_channels", 1}, {"kernel_size", 0}, {"bias", false}}; },
     "Layer array 0: head.kernel_size must be >= 1"},
    {"post-stack head input",
     [](json& c) {
       // The 5 is checked against the head_size of Base()'s single array, which is 1; the next
       // entry leaves in_channels out and so gets as far as the kernel check.
       c["head"] = {{"in_channels", 5}, {"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "ReLU"}};
     },
     "WaveNet config: head.in_channels (5) must equal last layer's head_size (1)"},
    {"post-stack head kernels",
     [](json& c) {
       c["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", json::array()}, {"activation", "ReLU"}};
     },
     "WaveNet config: head.kernel_sizes must be non-empty"},
    {"post-stack head not an object", [](json& c) { c["head"] = 2; }, "cannot use at() with number", false},
    {"head_scale string", [](json& c) { c["head_scale"] = "x"; }, "type must be number, but is string", false},
    {"head_scale missing", [](json& c) { c.erase("head_scale"); }, "type must be number, but is null", false},
    // The architecture entry's own decision.
    {"unknown slimming method",
     [](json& c) {
       // The copy is taken before slimmable is set, so the two arrays get different methods. The
       // unsupported first one decides, though the second is supported.
       c["layers"].push_back(L0(c));
       L0(c)["slimmable"] = {{"method", "uniform"}};
       c["layers"][1]["slimmable"] = {{"method", "slice_channels_uniform"}};
     },
     "SlimmableWavenet: unsupported slimmable method 'uniform'"},
    {"slimming method case", [](json& c) { L0(c)["slimmable"] = {{"method", "Slice_Channels_Uniform"}}; },
     "SlimmableWavenet: unsupported slimmable method 'Slice_Channels_Uniform'"},
    {"slimming method type", [](json& c) { L0(c)["slimmable"] = {{"method", 1}}; },
     "type must be string, but is number", false},
};

TEST(WaveNetConfig, MalformedConfigurationsRaiseTheirErrors) {
  for (const Malformed& m : kMalformed) {
    json config = Base();
    m.edit(config);
    try {
      // create_config is the architecture entry and not the bare reader, so the choice of slimming
      // method is covered as well.
      vek::wavenet::create_config(config, -1);
      ADD_FAILURE() << m.what << ": accepted";
    } catch (const std::exception& e) {
      // The handler takes JSON and core errors alike, so the text alone tells them apart.
      if (m.exact)
        EXPECT_EQ(e.what(), m.message) << m.what;
      else
        EXPECT_NE(std::string(e.what()).find(m.message), std::string::npos) << m.what << ": " << e.what();
    }
  }
}

TEST(WaveNetConfig, FirstNamedSlimmingMethodChoosesTheSlimmableWaveNet) {
  json config = Base();
  config["layers"].push_back(config["layers"][0]);
  config["layers"][0]["slimmable"] = {{"method", ""}};
  // A supported method on the second array is enough to make the whole model slimmable.
  config["layers"][1]["slimmable"] = {{"method", "slice_channels_uniform"}};
  auto model_config = vek::wavenet::create_config(config, -1);
  EXPECT_NE(dynamic_cast<vek::slimmable_wavenet::SlimmableWavenetConfig*>(model_config.get()), nullptr);
}

TEST(WaveNetConfig, SlimmableValuesThatAreNotObjectsGoToTheGeneralReader) {
  // The last value is a supported method's name, but as a bare string and not under a method key,
  // so it selects nothing.
  for (const json& value : {json(true), json(nullptr), json::object(), json("slice_channels_uniform")}) {
    json config = Base();
    config["layers"][0]["slimmable"] = value;
    auto model_config = vek::wavenet::create_config(config, -1);
    EXPECT_NE(dynamic_cast<vek::wavenet::WaveNetConfig*>(model_config.get()), nullptr) << value.dump();
  }
}

TEST(WaveNetConfig, RegisteredUnderWaveNetAndBuiltByTheCoreReader) {
  // get_dsp finds the reader by the architecture name, so this also proves the registration.
  auto model = vek::get_dsp(BaseFile(48000.0));
  auto* wavenet = dynamic_cast<vek::wavenet::WaveNet*>(model.get());
  ASSERT_NE(wavenet, nullptr);
  EXPECT_EQ(wavenet->GetExpectedSampleRate(), 48000.0);
  EXPECT_FLOAT_EQ(wavenet->head_scale, 0.1f);  // the last weight, not the configuration's 0.5
}

// Hostile sizes are refused before anything is sized from them, instead of
// exhausting memory.
TEST(WaveNetConfig, AbsurdKernelsAndDilationsAreRefusedBeforeAllocating) {
  const std::pair<const char*, std::function<void(json&)>> cases[] = {
      {"kernel size 1e9", [](json& c) { c["layers"][0]["kernel_size"] = 1000000000; }},
      {"dilation 1e9", [](json& c) { c["layers"][0]["dilations"][1] = 1000000000; }},
  };
  for (const auto& [what, edit] : cases) {
    json file = BaseFile(48000.0);
    edit(file["config"]);
    // std::bad_alloc is not a runtime_error, so a build that ran out of memory instead of refusing
    // the size would fail here.
    EXPECT_THROW(vek::get_dsp(file), std::runtime_error) << what;
  }
}

// A layer without taps would leave its convolution with no channels at all,
// so the layer's reads past it; refused on both roads that build it, even
// with the weight count such a layer would read.
TEST(WaveNetConfig, KernelSizeZeroIsRefusedOnTheGeneralAndSlimmableRoads) {
  for (const bool slimmable : {false, true}) {
    json file = BaseFile(48000.0);
    json& array = file["config"]["layers"][0];
    array["kernel_size"] = 0;
    if (slimmable) array["slimmable"] = {{"method", "slice_channels_uniform"}};
    // Each layer loses 2 taps of 2 x 2 channels, so 16 weights go and 25 remain; a wrong weight
    // count then cannot be what stops the load.
    file["weights"] = std::vector<float>(25, 0.1f);  // 41 less the 2 x 8 tap weights
    try {
      vek::get_dsp(file);
      ADD_FAILURE() << "loaded; slimmable " << slimmable;
    } catch (const std::runtime_error& e) {
      // Searching for the kernel text keeps an unrelated runtime_error from passing, and leaves
      // each road free to put its own words around it.
      EXPECT_NE(std::string(e.what()).find("kernel size (0) must be at least 1"), std::string::npos)
          << e.what() << "; slimmable " << slimmable;
    }
  }
}

}  // namespace
