// Parts of a model file that a model keeps after it has loaded.
//
// The slimmable WaveNet builds a new condition model at every width change,
// so it keeps the "condition_dsp" file it came with. It holds its part of the
// file through a shared pointer, and while it builds the models nested in
// that part, the part is the calling thread's shared document: a slimmable
// WaveNet nested there points into it instead of copying its own part again,
// so a chain of them holds one copy of the file, not one per level.
//
// Load time only (the sharing) and control threads (the rebuilds).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

namespace vek {

using SharedJson = std::shared_ptr<const nlohmann::json>;

// A shared pointer to `part`: into the thread's shared document when one is
// in scope (every value the builder reads then lies inside it), otherwise to a
// new copy of `part`, dismantled without allocating when the last holder lets
// it go (common/JsonDocument.h).
SharedJson share_document_part(const nlohmann::json& part);

// Makes `document` (a null pointer for none) the calling thread's shared
// document for the length of a scope. The builder clears it around the
// parsers that a host registers: they may read from copies of their own.
class SharedDocumentScope {
public:
  explicit SharedDocumentScope(const SharedJson* document) noexcept;
  ~SharedDocumentScope();
  SharedDocumentScope(const SharedDocumentScope&) = delete;
  SharedDocumentScope& operator=(const SharedDocumentScope&) = delete;

private:
  const SharedJson* saved_;
};

}  // namespace vek
