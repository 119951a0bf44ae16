#include "core/shared_document.h"

#include "common/JsonDocument.h"

namespace vek {

namespace {
thread_local const SharedJson* tSharedDocument = nullptr;

struct DismantlingDelete {
  void operator()(const nlohmann::json* value) const noexcept {
    auto* owned = const_cast<nlohmann::json*>(value);
    common::dismantle(*owned);
    delete owned;
  }
};
}  // namespace

SharedJson share_document_part(const nlohmann::json& part) {
  if (tSharedDocument && *tSharedDocument) return SharedJson(*tSharedDocument, &part);
  // The holder first: a finished copy is never left to the library's destructor.
  auto holder = std::make_unique<nlohmann::json>();
  *holder = common::copy_document(part);
  // When the control block cannot be allocated, the deleter takes the copy.
  return SharedJson(holder.release(), DismantlingDelete{});
}

SharedDocumentScope::SharedDocumentScope(const SharedJson* document) noexcept : saved_(tSharedDocument) {
  tSharedDocument = document;
}

SharedDocumentScope::~SharedDocumentScope() { tSharedDocument = saved_; }

}  // namespace vek
