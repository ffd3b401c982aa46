/*
 * Sends integer arrays to a sink element by element, and places each value of a ValueTree in the
 * innermost open container, or at the root when none is open.
 */
#include "mirvok_radar_base/value_sink.h"

#include <type_traits>

namespace mirvok_radar_base {

void ValueSink::integers(std::span<const uint8_t> v) { each_integer(v); }
void ValueSink::integers(std::span<const int16_t> v) { each_integer(v); }
void ValueSink::integers(std::span<const uint16_t> v) { each_integer(v); }
void ValueSink::integers(std::span<const int32_t> v) { each_integer(v); }
void ValueSink::integers(std::span<const uint32_t> v) { each_integer(v); }

template <class I>
void ValueSink::each_integer(std::span<const I> v) {
  begin_array();
  for (const I e : v) {
    // Only negative elements go out as signed, so 5 reaches the sink by the same call for every
    // element type.
    if constexpr (std::is_signed_v<I>) {
      if (e < 0) {
        integer(e);
        continue;
      }
    }
    unsigned_integer(static_cast<uint64_t>(e));
  }
  end_array();
}

// Returns the stored value, whose address `open` keeps. That address holds while the child is
// open, because new values then go into the child and the parent array does not grow.
nlohmann::json& ValueTree::put(nlohmann::json v) {
  if (open_.empty()) return root_ = std::move(v);
  nlohmann::json& top = *open_.back();
  // Inside an object the last key given is used, and a repeated key replaces the earlier value.
  if (top.is_object()) return top[key_] = std::move(v);
  top.push_back(std::move(v));
  return top.back();
}

}  // namespace mirvok_radar_base
