#include "common/JsonDocument.h"

#include <stdexcept>
#include <string>

namespace vek::common {

namespace {

// The library's own DOM builder, with a count of the open arrays and objects.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
  explicit DepthLimitedBuilder(nlohmann::json& root) : Base(root, true) {}

  bool start_object(std::size_t elements) {
    enter();
    return Base::start_object(elements);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t elements) {
    enter();
    return Base::start_array(elements);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

private:
  void enter() {
    if (++depth_ > kMaxJsonDepth)
      throw std::runtime_error("Model file is nested deeper than " + std::to_string(kMaxJsonDepth) +
                               " levels of arrays and objects; refused");
  }
  int depth_ = 0;
};

}  // namespace

nlohmann::json read_json_document(std::istream& stream) {
  nlohmann::json document;
  DepthLimitedBuilder builder(document);
  // Not strict: like the stream extraction, stop after the first value.
  nlohmann::json::sax_parse(stream, &builder, nlohmann::json::input_format_t::json, false, false);
  return document;
}

}  // namespace vek::common
