#include "common/JsonDocument.h"

#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// A container value holding something: one that cannot be destroyed yet.
bool holds_children(const nlohmann::json& value) {
  return (value.is_array() || value.is_object()) && !value.empty();
}

// The last child of a container that holds some.
nlohmann::json& last_child(nlohmann::json& container) {
  if (container.is_array()) return container.get_ref<nlohmann::json::array_t&>().back();
  return std::prev(container.get_ref<nlohmann::json::object_t&>().end())->second;
}

// Removes the last child, which holds no children itself: its destructor
// frees its own storage and allocates nothing.
void drop_last_child(nlohmann::json& container) {
  if (container.is_array()) {
    container.get_ref<nlohmann::json::array_t&>().pop_back();
  } else {
    auto& object = container.get_ref<nlohmann::json::object_t&>();
    object.erase(std::prev(object.end()));
  }
}

// A value without its children: an empty container of the same kind, or a
// copy of a value that has none.
nlohmann::json shallow_copy(const nlohmann::json& value) {
  if (value.is_array()) return nlohmann::json::array();
  if (value.is_object()) return nlohmann::json::object();
  return value;
}

}  // namespace

nlohmann::json read_json_document(std::istream& stream) {
  nlohmann::json document;
  try {
    DepthLimitedBuilder builder(document);
    // Not strict: like the stream extraction, stop after the first value.
    nlohmann::json::sax_parse(stream, &builder, nlohmann::json::input_format_t::json, false, false);
  } catch (...) {
    dismantle(document);
    throw;
  }
  return document;
}

nlohmann::json copy_document(const nlohmann::json& value) {
  nlohmann::json copy;
  try {
    copy = shallow_copy(value);
    // Containers whose children are still to be copied, with their copies.
    // Each copy's storage is reserved before its children go in, and map nodes
    // do not move, so the pointers stay valid.
    std::vector<std::pair<const nlohmann::json*, nlohmann::json*>> pending;
    if (holds_children(value)) pending.emplace_back(&value, &copy);
    while (!pending.empty()) {
      const auto [from, to] = pending.back();
      pending.pop_back();
      if (from->is_array()) {
        auto& out = to->get_ref<nlohmann::json::array_t&>();
        out.reserve(from->size());
        for (const nlohmann::json& child : *from) {
          out.push_back(shallow_copy(child));
          if (holds_children(child)) pending.emplace_back(&child, &out.back());
        }
      } else {
        auto& out = to->get_ref<nlohmann::json::object_t&>();
        for (const auto& [key, child] : from->get_ref<const nlohmann::json::object_t&>()) {
          auto& slot = out.emplace(key, shallow_copy(child)).first->second;
          if (holds_children(child)) pending.emplace_back(&child, &slot);
        }
      }
    }
  } catch (...) {
    dismantle(copy);
    throw;
  }
  return copy;
}

void dismantle(nlohmann::json& value) noexcept {
  // The containers from `value` down to the one being emptied. Past the
  // path's length the walk starts again from the top, which only costs time,
  // and only for documents deeper than any model file.
  constexpr int kPath = 48;
  nlohmann::json* path[kPath];
  int depth = 0;
  if (!holds_children(value)) {
    // A lone string or an empty container: its destructor allocates nothing.
    return;
  }
  path[depth++] = &value;
  while (depth > 0) {
    nlohmann::json& container = *path[depth - 1];
    if (container.empty()) {
      --depth;
      if (depth > 0) {
        drop_last_child(*path[depth - 1]);
      } else if (holds_children(value)) {
        path[depth++] = &value;  // the path had been cut short: walk down again
      }
      continue;
    }
    nlohmann::json& child = last_child(container);
    if (!holds_children(child)) {
      drop_last_child(container);
    } else if (depth < kPath) {
      path[depth++] = &child;
    } else {
      // Too deep for the path: forget its upper part and go on from here; the
      // top is walked down again once this part is empty.
      depth = 0;
      path[depth++] = &child;
    }
  }
}

}  // namespace vek::common
