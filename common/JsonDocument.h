// Reading one JSON document from a stream, with a bound on its nesting.
//
// Model files come from anywhere. The JSON library parses any depth with a
// stack of its own, but copying, comparing or printing a value recurses once
// per level, so a file nested a hundred thousand arrays deep would overflow the
// stack wherever the loaders copy a part of it. Every road that parses a model
// file goes through here and refuses such a document while it is being parsed,
// before any part of it is copied.
//
// Load time only: allocates and raises (dismantle and DismantleOnExit neither).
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
// A document that the parse had built so far is dismantled before the error
// leaves (see dismantle).
nlohmann::json read_json_document(std::istream& stream);

// Removes every child of a value without allocating, leaves first; the
// value is left an empty container (or as it was, when it holds none).
//
// The JSON library's destructor flattens an array or object into a scratch
// list that it allocates first, as large as the container. When memory runs
// out that allocation throws inside a destructor, and the process ends in
// std::terminate, typically while an earlier std::bad_alloc of the load
// unwinds past the document. A dismantled value holds no children, so
// its destruction frees and never allocates. Iterative, with a fixed path of a
// few hundred bytes on the stack whatever the depth.
void dismantle(nlohmann::json& value) noexcept;

// A deep copy, made iteratively. When an allocation fails, what was copied so
// far is dismantled before the error leaves (the library's copy constructor
// would destroy it with the allocating destructor).
nlohmann::json copy_document(const nlohmann::json& value);

// Dismantles the value it watches when the scope ends, normally or by an
// exception: the guard for a document that a load owns.
class DismantleOnExit {
public:
  explicit DismantleOnExit(nlohmann::json& value) noexcept : value_(value) {}
  ~DismantleOnExit() { dismantle(value_); }
  DismantleOnExit(const DismantleOnExit&) = delete;
  DismantleOnExit& operator=(const DismantleOnExit&) = delete;

private:
  nlohmann::json& value_;
};

}  // namespace vek::common
