// The Keras-style reader: which layers a document becomes, with which sizes,
// and which documents it refuses or rejects.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lamina/LaminaLoader.h"

namespace {

using json = nlohmann::json;
using Lamina::json_parser::parseJson;

// Gives a null pointer for a document that is refused, and lets the exception through for one that
// is malformed; the tests below tell the two apart this way.
std::unique_ptr<Lamina::Model<float>> Parse(const json& doc) {
  return parseJson<float, Ravlin::FastMathsProvider>(doc, false);
}

// A list of one layer is written json::array({layer}): braces around a single
// json value make an array of it under GCC but a copy of it under clang.
json Doc(json inShape, json layers) { return json{{"in_shape", std::move(inShape)}, {"layers", std::move(layers)}}; }

json Dense(json shape, std::string activation = "") {
  // The weights hold an empty kernel and no bias. That is enough for tests about sizes, because
  // kernel rows the document leaves out stay zero.
  return json{{"type", "dense"}, {"shape", std::move(shape)}, {"activation", activation}, {"weights", {json::array()}}};
}

// The shape is passed separately from the sizes that determine the output, so a test can make the
// two disagree. Kernel time 2 and dilation 1 are fixed, and the bias has one zero per output
// filter.
json Conv2D(int filtersIn, int features, int filtersOut, int kernelFeature, int strides, std::string padding,
            json shape) {
  return json{{"type", "conv2d"},
              {"shape", std::move(shape)},
              {"kernel_size_time", {2}},
              {"kernel_size_feature", {kernelFeature}},
              {"dilation", {1}},
              {"strides", {strides}},
              {"num_filters_in", {filtersIn}},
              {"num_features_in", {features}},
              {"num_filters_out", {filtersOut}},
              {"padding", padding},
              {"weights", {json::array(), std::vector<float>(size_t(filtersOut), 0.0f)}}};
}

// Kernel and dilation are json rather than int, so a test can pass a bare number, a list or an
// empty list. The bias is filled in because a conv1d without one raises an error, unlike a dense
// layer.
json Conv1D(json kernel, json dilation, int outSize) {
  return json{{"type", "conv1d"}, {"shape", {nullptr, nullptr, outSize}}, {"kernel_size", std::move(kernel)},
              {"dilation", std::move(dilation)},
              {"weights", {json::array(), std::vector<float>(size_t(outSize), 0.0f)}}};
}

struct LayerShape {
  std::string name;
  int in, out;
  // Lets EXPECT_EQ compare whole vectors of shapes in one go.
  bool operator==(const LayerShape&) const = default;
};

// Found by GoogleTest when a comparison fails, so the message shows entries such as "dense 1->8"
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const LayerShape& l) {
  return os << l.name << " " << l.in << "->" << l.out;
}

std::vector<LayerShape> Shapes(const Lamina::Model<float>& model) {
  std::vector<LayerShape> out;
  // Reads the layers through the base class, so each kind is reported by its own name and sizes in
  // the order the model runs them.
  for (const auto* layer : model.getLayers()) out.push_back({layer->getName(), layer->getInSize(), layer->getOutSize()});
  return out;
}

// One row of the table: a document and the model it must become. The layer list has one entry per
// layer built, so an activation given by name inside another layer has an entry of its own.
struct ReadCase {
  const char* what;
  json doc;
  int nextInSize;  // of the model read
  std::vector<LayerShape> layers;
};

TEST(LaminaReader, BuildsTheLayerListWithItsSizes) {
  // An activation as a layer of its own rather than a field of another layer. Its size is the last
  // entry of the shape and must fit the layer before it.
  const json typed = {{"type", "activation"}, {"shape", {nullptr, nullptr, 4}}, {"activation", "relu"},
                      {"weights", json::array()}};
  // A four-entry shape counts as the product of its last two entries: {1, 5, 3, 2} gives 6 and {2,
  // 3, 4, 5} gives 20. A valid conv2d over 8 features with kernel 3 and stride 1 leaves 8 - 3 + 1
  // = 6 positions, times 4 filters is 24; with same padding, 5 features at stride 2 give 3
  // positions, times 2 filters is 6.
  const std::vector<ReadCase> cases = {
      {"dense with tanh", Doc({nullptr, nullptr, 1}, json::array({Dense({nullptr, 8}, "tanh")})), 8,
       {{"dense", 1, 8}, {"tanh", 8, 8}}},
      {"four-entry in_shape, no layers", Doc({1, 5, 3, 2}, json::array()), 6, {}},
      {"bare-number shape, empty activation", Doc({7}, json::array({Dense(8)})), 8, {{"dense", 7, 8}}},
      {"linear is the identity: no layer", Doc({1}, json::array({Dense({3}, "linear")})), 3, {{"dense", 1, 3}}},
      {"four-entry shape", Doc({1}, json::array({Dense({2, 3, 4, 5})})), 20, {{"dense", 1, 20}}},
      {"boolean and fractional sizes", Doc({true}, json::array({Dense({nullptr, 2.7})})), 2, {{"dense", 1, 2}}},
      {"activation layer sized by its shape", Doc({1}, {Dense({4}), typed}), 4, {{"dense", 1, 4}, {"relu", 4, 4}}},
      {"gru ignores its activation",
       Doc({1}, {{{"type", "gru"}, {"shape", {4}}, {"activation", "tanh"},
                  {"weights", {json::array(), json::array(), json::array()}}}}),
       4,
       {{"gru", 1, 4}}},
      {"unknown kinds are skipped",
       Doc({1}, {{{"type", "Dense"}, {"shape", {9}}, {"weights", 0}},
                 {{"type", "conv1d_stateless"}, {"shape", {9}}, {"weights", 0}},
                 Dense({3}, "sigmoid")}),
       3, {{"dense", 1, 3}, {"sigmoid", 3, 3}}},
      {"prelu and batchnorm take the size that reaches them",
       Doc({1}, {Dense({5}),
                 {{"type", "prelu"}, {"shape", {99}}, {"weights", {{{0.5}}}}},
                 {{"type", "batchnorm"}, {"shape", {2}}, {"epsilon", 0.001}, {"weights", {{0}, {1}}}}}),
       5, {{"dense", 1, 5}, {"prelu", 5, 5}, {"batchnorm", 5, 5}}},
      {"conv2d valid, then batchnorm2d and softmax",
       Doc({1}, {Dense({8}), Conv2D(1, 8, 4, 3, 1, "valid", {nullptr, nullptr, 6, 4}),
                 {{"type", "batchnorm2d"}, {"shape", {24}}, {"num_filters_in", 4}, {"num_features_in", 6},
                  {"epsilon", 0}, {"weights", {{0}, {1}}}},
                 {{"type", "activation"}, {"shape", {24}}, {"activation", "softmax"}, {"weights", json::array()}}}),
       24, {{"dense", 1, 8}, {"conv2d", 8, 24}, {"batchnorm2d", 24, 24}, {"softmax", 24, 24}}},
      {"conv2d: any padding but \"valid\" is same",
       Doc({1}, {Dense({5}), Conv2D(1, 5, 2, 3, 2, "causal", {3, 2, 3, 2})}), 6, {{"dense", 1, 5}, {"conv2d", 5, 6}}},
      {"conv1d and time-distributed dense with elu",
       Doc({1}, {Conv1D({3}, 2, 4),
                 {{"type", "time-distributed-dense"}, {"shape", {2}}, {"activation", "elu"},
                  {"weights", {json::array()}}}}),
       2, {{"conv1d", 1, 4}, {"dense", 4, 2}, {"elu", 2, 2}}},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure below, since all the rows share the same assertions.
    SCOPED_TRACE(c.what);
    const auto model = Parse(c.doc);
    // Ends the test at the first null model, before the checks below would dereference it.
    ASSERT_TRUE(model);
    EXPECT_EQ(Shapes(*model), c.layers);
    // Checked apart from the list because a model without layers still has a next input size,
    // taken from in_shape.
    EXPECT_EQ(model->getNextInSize(), c.nextInSize);
  }
}

TEST(LaminaReader, Conv1DWithoutGroupsHasOneAndWithGroupsSplitsChannels) {
  // Kernel 2, dilation 1 and 4 outputs. The groups key is added afterwards because the helper
  // leaves it out, which is the case the plain layer covers.
  json grouped = Conv1D(2, 1, 4);
  grouped["groups"] = 2;
  const auto model = Parse(Doc({1}, {Dense({4}), Conv1D(3, {2}, 4), grouped}));
  ASSERT_TRUE(model);
  // Index 0 is the dense layer that widens the input to 4 channels, so the two convolutions are at
  // 1 and 2. A layer of another kind would make the cast null, and the assertion below stops
  // there.
  const auto* plain = dynamic_cast<const Lamina::Conv1D<float>*>(model->getLayers()[1]);
  const auto* split = dynamic_cast<const Lamina::Conv1D<float>*>(model->getLayers()[2]);
  ASSERT_TRUE(plain && split);
  EXPECT_EQ(plain->getGroups(), 1);
  // Kernel 3 with dilation 2 spans (3 - 1) * 2 + 1 = 5 frames.
  EXPECT_EQ(plain->getStateSize(), 5);
  EXPECT_EQ(split->getGroups(), 2);
}

TEST(LaminaReader, RefusesDocumentsItCannotBuild) {
  json conv1d = Conv1D(3, 1, 4);
  // Takes the layer by value, so conv1d stays intact for the cases that follow.
  auto with = [](json layer, const char* key, json value) {
    layer[key] = std::move(value);
    return layer;
  };
  // Two lists mean mean and variance, four add gamma and beta in front; three fit neither form.
  const json bn3 = {{"type", "batchnorm"}, {"shape", {1}}, {"epsilon", 0.001}, {"weights", {{1}, {0}, {0}}}};
  // Each document is well-formed JSON with sizes that cannot be built. For example, two dense
  // layers of 60000 need 3.6e9 weights, and kernel 60000 with dilation 60000 spans about 3.6e9
  // frames. A feature kernel of 3 over 2 features leaves 2 - 3 + 1 = 0 positions, which is refused
  // even though the declared shape of 0 agrees.
  const std::vector<std::pair<const char*, json>> cases = {
      {"in_shape a number", Doc(1, json::array({Dense({1})}))},
      {"in_shape an object", Doc({{"a", 1}}, json::array({Dense({1})}))},
      {"layers an object", Doc({1}, {{"a", Dense({1})}})},
      {"in_shape 0", Doc({0}, json::array({Dense({1})}))},
      {"in_shape empty", Doc(json::array(), json::array({Dense({1})}))},
      {"shape 0", Doc({1}, json::array({Dense({0})}))},
      {"shape negative", Doc({1}, json::array({Dense({-3})}))},
      {"shape absurd", Doc({1}, json::array({Dense({1e12})}))},
      {"shape empty", Doc({1}, json::array({Dense(json::array())}))},
      {"shape an empty object", Doc({1}, json::array({Dense(json::object())}))},
      {"dense too large", Doc({1}, {Dense({60000}), Dense({60000})})},
      {"conv1d kernel_size 0", Doc({1}, json::array({Conv1D(0, 1, 4)}))},
      {"conv1d kernel_size empty", Doc({1}, json::array({Conv1D(json::array(), 1, 4)}))},
      {"conv1d dilation 0", Doc({1}, json::array({Conv1D(3, 0, 4)}))},
      {"conv1d history too large", Doc({1}, {Dense({64}), Conv1D(60000, 60000, 4)})},
      {"conv1d groups 0", Doc({1}, json::array({with(conv1d, "groups", 0)}))},
      {"conv1d groups not dividing", Doc({1}, {Dense({4}), with(conv1d, "groups", 3)})},
      {"conv2d shape disagrees", Doc({1}, {Dense({8}), Conv2D(1, 8, 4, 3, 1, "valid", {nullptr, 6, 4})})},
      {"conv2d after valid layers still refused",
       Doc({1}, {Dense({8}), Dense({8}), Conv2D(1, 8, 4, 3, 1, "valid", {5, 4}), Dense({1})})},
      {"conv2d feature kernel too wide", Doc({1}, {Dense({2}), Conv2D(1, 2, 1, 3, 1, "valid", {0})})},
      {"conv2d strides 0", Doc({1}, {Dense({8}), Conv2D(1, 8, 4, 3, 0, "same", {32})})},
      {"conv2d input differs from the layer before", Doc({1}, {Dense({7}), Conv2D(1, 8, 4, 3, 1, "valid", {24})})},
      {"batchnorm2d input differs",
       Doc({1}, {Dense({5}), {{"type", "batchnorm2d"}, {"shape", {6}}, {"num_filters_in", 2},
                              {"num_features_in", 3}, {"epsilon", 0}, {"weights", {{0}, {1}}}}})},
      {"activation layer wider than its input",
       Doc({1}, {Dense({4}), {{"type", "activation"}, {"shape", {8}}, {"activation", "tanh"}, {"weights", 0}}})},
      {"unknown activation", Doc({1}, json::array({Dense({4}, "swish")}))},
      {"activation names are case-sensitive", Doc({1}, json::array({Dense({4}, "Tanh")}))},
      {"batchnorm with three lists", Doc({1}, {Dense({1}), bn3})},
  };
  for (const auto& [what, doc] : cases) {
    SCOPED_TRACE(what);
    // The same refusal is seen from both sides: parseJson turns it into a null pointer, while
    // planModel throws it. Planning alone must find each of these, without building a layer.
    EXPECT_FALSE(Parse(doc));
    EXPECT_THROW(Lamina::json_parser::planModel(doc, false), Lamina::json_parser::Refusal);
  }
}

TEST(LaminaReader, RefusesBeforeBuildingAnyLayer) {
  // Layer 0's weights are malformed and would raise when it is built; the
  // refusal of layer 1 comes first, so nothing was built.
  json broken = Dense({2});
  // One input row with three weights, for a layer that has only two outputs.
  broken["weights"] = {{{1, 2, 3}}};
  EXPECT_FALSE(Parse(Doc({1}, {broken, Conv1D(0, 1, 2)})));
  // The counterpart: with a kernel size of 1 the plan is accepted, layer 0 is built and its bad
  // weights raise. Without this check the line above could pass even if the weights were never
  // read.
  EXPECT_THROW(Parse(Doc({1}, {broken, Conv1D(1, 1, 2)})), std::out_of_range);
}

// Which error a malformed document raises: a JSON library id, or a standard type.
struct Malformed {
  const char* what;
  json doc;
  int jsonId;  // 0: a standard exception instead
};

TEST(LaminaReader, MalformedDocumentsRaiseTheJsonLibrarysErrors) {
  const json layers = json::array({Dense({1})});
  // Returns a one-layer document with a single key replaced or, for a discarded value, removed.
  // The layer is a copy, so the shared base layers stay as they are.
  auto layerWith = [](json layer, const char* key, json value) {
    if (value.is_discarded()) {
      layer.erase(key);
    } else {
      layer[key] = std::move(value);
    }
    return Doc({1}, json::array({layer}));
  };
  // Stands for "remove this key". Null cannot play that part, because a key that is present but
  // null is a case of its own with a different error.
  const json drop(json::value_t::discarded);
  const json conv1d = Conv1D(3, 1, 2);
  // One feature, kernel 1 and one filter give an output of 1, matching the shape, so the key a
  // case changes is the only thing wrong with it.
  const json conv2d = Conv2D(1, 1, 1, 1, 1, "valid", {1});
  const json bn = {{"type", "batchnorm"}, {"shape", {1}}, {"epsilon", 0}, {"weights", {{0}, {1}}}};
  // The rows first break the document and its keys, then the weights. Those with id 0 are valid
  // JSON of the wrong length: an LSTM of size 1 needs four bias values, one per gate block, and
  // gets three. A bias that is too short is an error, whereas missing kernel rows just stay zero.
  const std::vector<Malformed> cases = {
      {"no in_shape", json{{"layers", layers}}, 403},
      {"no layers", json{{"in_shape", {1}}}, 403},
      {"document an array", json::array({1, 2}), 304},
      {"layer a number", Doc({1}, {3}), 304},
      {"type a number", layerWith(Dense({1}), "type", 3), 302},
      {"no type", layerWith(Dense({1}), "type", drop), 403},
      {"no shape", layerWith(Dense({1}), "shape", drop), 403},
      {"no weights", layerWith(Dense({1}), "weights", drop), 403},
      {"shape null", layerWith(Dense({1}), "shape", nullptr), 214},
      {"shape a text", layerWith(Dense({1}), "shape", {"8"}), 302},
      {"shape an object of four", layerWith(Dense({1}), "shape", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}), 305},
      {"activation a number", layerWith(Dense({1}), "activation", 5), 302},
      {"conv1d without dilation", layerWith(conv1d, "dilation", drop), 403},
      {"conv1d dilation null", layerWith(conv1d, "dilation", nullptr), 214},
      {"conv1d groups a text", layerWith(conv1d, "groups", "2"), 302},
      {"conv2d padding a number", layerWith(conv2d, "padding", 1), 302},
      {"conv2d without strides", layerWith(conv2d, "strides", drop), 403},
      {"batchnorm without epsilon", layerWith(bn, "epsilon", drop), 403},
      {"batchnorm2d filters an array",
       Doc({1}, {{{"type", "batchnorm2d"}, {"shape", {1}}, {"num_filters_in", {1}}, {"num_features_in", 1},
                  {"epsilon", 0}, {"weights", {{0}, {1}}}}}),
       302},
      // The weights of each kind.
      {"weights a number", layerWith(Dense({1}), "weights", 5), 304},
      {"weights empty", layerWith(Dense({1}), "weights", json::array()), 401},
      {"kernel level a number", layerWith(Dense({1}), "weights", {{1}}), 304},
      {"weight a text", layerWith(Dense({1}), "weights", {{{"x"}}}), 302},
      {"bias not a list", layerWith(Dense({1}), "weights", {{{1}}, 2}), 302},
      {"conv1d without bias", layerWith(conv1d, "weights", json::array({json::array()})), 401},
      {"gru without bias", layerWith({{"type", "gru"}, {"shape", {1}}}, "weights", {{{1}}, {{1}}}), 401},
      {"batchnorm with one list", layerWith(bn, "weights", {{0}}), 401},
      {"prelu alpha not nested", layerWith({{"type", "prelu"}, {"shape", {1}}}, "weights", {0.5}), 304},
      {"dense kernel with an extra output", layerWith(Dense({1}), "weights", {{{1, 2}}}), 0},
      {"dense kernel with an extra input", layerWith(Dense({1}), "weights", {{{1}, {2}}}), 0},
      {"dense bias too short", layerWith(Dense({2}), "weights", {json::array(), {1}}), 0},
      {"conv1d with four taps for three", layerWith(conv1d, "weights", {{{{1, 1}}, {{1, 1}}, {{1, 1}}, {{1, 1}}}, {0, 0}}), 0},
      {"gru with a third bias row",
       layerWith({{"type", "gru"}, {"shape", {1}}}, "weights", {json::array(), json::array(), {{0}, {0}, {1}}}), 0},
      {"lstm bias too short", Doc({1}, {Dense({2}), {{"type", "lstm"}, {"shape", {1}},
                                                     {"weights", {json::array(), json::array(), {1, 2, 3}}}}}), 0},
      {"prelu alphas too many", layerWith({{"type", "prelu"}, {"shape", {1}}}, "weights", {{{1, 2}}}), 0},
      {"batchnorm list too long", layerWith(bn, "weights", {{0, 0}, {1}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // json::exception derives from std::exception, so its handler has to come first; in the other
    // order the error's id would never be compared.
    try {
      Parse(c.doc);
      // Reached for a null result as well: a malformed document must raise, and being refused does
      // not count.
      ADD_FAILURE() << "no exception";
    } catch (const json::exception& e) {
      // Also fails when the row expects a standard exception, since the library's ids are not 0.
      EXPECT_EQ(e.id, c.jsonId) << e.what();
    } catch (const std::exception& e) {
      // The reverse check: a standard exception is accepted only where the row has id 0, and then
      // only as one of the two types below.
      EXPECT_EQ(c.jsonId, 0) << e.what();
      EXPECT_TRUE(dynamic_cast<const std::out_of_range*>(&e) || dynamic_cast<const std::invalid_argument*>(&e));
    }
  }
}

TEST(LaminaReader, DebugOutputNamesEveryStep) {
  // The conv2d yields (8 - 3 + 1) * 4 = 24 values but declares 4, so the output must include the
  // accepted dense layer, then the mismatch.
  const json doc = Doc({1}, {Dense({nullptr, 8}, "tanh"), Conv2D(1, 8, 4, 3, 1, "valid", {4})});
  testing::internal::CaptureStdout();
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  EXPECT_FALSE((parseJson<float, Ravlin::FastMathsProvider>(doc, true)));
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match only at the start, so this tests for a prefix: the result is 0
  // if the output begins with the text, whatever follows it.
  EXPECT_EQ(out.rfind("# dimensions: 1\nLayer: dense\n  Dims: 8\n  activation: tanh\nLayer: conv2d\n  Dims: 4\n"
                      "Wrong layer size! Expected: 24\n",
                      0),
            0u)
      << out;
  // A second capture, begun only after the first was collected, shows that a successful read
  // without the debug flag prints nothing.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(Parse(Doc({1}, json::array({Dense({8}, "tanh")}))));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
