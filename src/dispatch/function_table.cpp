/*
 * Keeps one function's implementations in slots indexed by device, back end and mode. `store`
 * fills a free slot, while `has` and `lookup` share one search, so they agree on what counts as
 * registered.
 */
#include "quorl/dispatch/function_table.h"

#include "quorl/exception.h"

namespace quorl {

std::ostream& operator<<(std::ostream& stream, const dispatch_key_t& key) {
  return stream << "Device(" << static_cast<unsigned>(key.device) << ") Backend("
                << static_cast<unsigned>(key.backend) << ") Mode(" << static_cast<unsigned>(key.mode) << ")";
}

// Both checks come before the write, so a refused registration leaves the earlier implementation
// in place. A null `function` marks a slot as free.
void FunctionTable::store(const dispatch_key_t& key, const Slot& slot) {
  QUORL_CHECK(key.is_valid(), "Function ", name_, " cannot be registered for ", key);
  Slot& target = slots_[key.index()];
  QUORL_CHECK(target.function == nullptr, "Function ", name_, " allready registered for {}", key);
  target = slot;
}

const FunctionTable::Slot* FunctionTable::find_slot(const dispatch_key_t& key) const {
  // A key of a value outside the enumerations, which only an explicit request can form, selects nothing.
  if (!key.is_valid()) return nullptr;
  const Slot& exact = slots_[key.index()];
  if (exact.function != nullptr) return &exact;
  // An implementation stored under `Any` serves both gradient modes, except where the exact mode
  // has its own.
  const Slot& any = slots_[dispatch_key_t{key.device, key.backend, dispatch_mode_t::Any}.index()];
  return any.function != nullptr ? &any : nullptr;
}

bool FunctionTable::has(const dispatch_key_t& key) const { return find_slot(key) != nullptr; }

const FunctionTable::Slot& FunctionTable::lookup(const dispatch_key_t& key) const {
  const Slot* slot = find_slot(key);
  QUORL_CHECK(slot != nullptr, "Function ", name_, " implementation not found for ", key);
  return *slot;
}

}  // namespace quorl
