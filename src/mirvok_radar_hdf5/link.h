// Links of groups (link messages) and the link info / attribute info messages of dense storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirvok_radar_hdf5/bytes.h"

namespace mirvok_radar_hdf5::link {

// Models a link as a name, an optional creation order and a target whose active variant gives the
// link type. Equality is member by member, so links that differ only in creation order are not
// equal. DenseInfo holds the addresses needed to reach links or attributes kept outside the object
// header.
struct Hard {
  uint64_t address = bytes::UNDEF;
  bool operator==(const Hard&) const = default;
};
struct Soft {
  std::string path;
  bool operator==(const Soft&) const = default;
};
struct External {
  std::string file;
  std::string path;
  bool operator==(const External&) const = default;
};
struct UserDefined {
  // parse_link() stores 65 to 255 here, as type 64 becomes External.
  uint8_t type = 0;
  std::vector<std::byte> data;
  bool operator==(const UserDefined&) const = default;
};
using LinkTarget = std::variant<Hard, Soft, External, UserDefined>;

struct Link {
  std::optional<uint64_t> creation_order;
  std::string name;
  LinkTarget target;
  bool operator==(const Link&) const = default;
};

[[nodiscard]] error::Result<Link> parse_link(bytes::Bytes body, uint64_t base, uint8_t offset_size);

struct DenseInfo {
  bool tracked = false;
  bool has_order_index = false;
  // Stays UNDEF unless has_order_index is set.
  uint64_t order_index = bytes::UNDEF;
  uint64_t heap = bytes::UNDEF;
  uint64_t name_index = bytes::UNDEF;
};

[[nodiscard]] error::Result<DenseInfo> parse_dense_info(bytes::Bytes body, uint64_t offset, uint8_t offset_size,
                                                        size_t index_width, const char* name);

}  // namespace mirvok_radar_hdf5::link
