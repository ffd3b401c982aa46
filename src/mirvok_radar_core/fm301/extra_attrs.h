// The hook through which a source format adds FM301 root and sweep attributes that the data model
// has no slot for (the Level II volume draws them from its kept metadata).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_core/model/values.h"

namespace mirvok_radar_core::fm301 {

// One (name, value) attribute pair handed to the tree builder.
using ExtraAttr = std::pair<std::string, model::AttrValue>;
using ExtraAttrList = std::vector<ExtraAttr>;

// Implementations return new lists; the builder moves the pairs unchanged to the end of the root
// group's attributes (before the kept global attributes of passthrough "all") and to the end of
// each sweep group's attributes. Neither call may fail or throw.
class ExtraAttrs {
 public:
  virtual ~ExtraAttrs() = default;

  // Attributes for the root group; `wmo` is true for the "wmo" flavour, false for "xradar".
  [[nodiscard]] virtual ExtraAttrList root_attrs(bool wmo) const = 0;

  // Attributes for the group of the sweep at `sweep` in the volume's sweep list.
  [[nodiscard]] virtual ExtraAttrList sweep_attrs(std::size_t sweep, bool wmo) const = 0;

 protected:
  ExtraAttrs() = default;
  ExtraAttrs(const ExtraAttrs&) = default;
  ExtraAttrs& operator=(const ExtraAttrs&) = default;
};

}  // namespace mirvok_radar_core::fm301
