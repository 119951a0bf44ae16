// Reading one JSON document from a stream, with a bound on its nesting.
//
// Model files come from anywhere. The JSON library parses any depth with a
// stack of its own, but copying, comparing or printing a value recurses once
// per level, so a file nested a hundred thousand arrays deep would overflow the
// stack wherever the loaders copy a part of it. Every road that parses a model
// file goes through here and refuses such a document while it is being parsed,
// before any part of it is copied.
//
// Load time only: allocates and raises.
#pragma once

#include <istream>

#include <nlohmann/json.hpp>

namespace vek::common {

// Far above any real model file (they nest fewer than ten levels).
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON value from the stream, exactly as the JSON library's stream
// extraction does (its parse errors unchanged; text after the first complete
// value is left unread), except that a document nested deeper than
// kMaxJsonDepth arrays and objects raises std::runtime_error.
nlohmann::json read_json_document(std::istream& stream);

}  // namespace vek::common
