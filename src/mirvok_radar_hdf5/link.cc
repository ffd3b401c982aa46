// Link message and link/attribute info message decoding.
#include "mirvok_radar_hdf5/link.h"

#include <fmt/format.h>

namespace mirvok_radar_hdf5::link {

// Decodes link messages into Link values, and the info messages of dense storage into heap and
// index addresses. In both parsers a flags byte tells which optional fields are present, so fields
// must be read in stored order. parse_link() needs the type before the name, since it decides how
// the bytes after the name are read. parse_dense_info() serves both link info and attribute info.
error::Result<Link> parse_link(bytes::Bytes body, uint64_t base, uint8_t offset_size) {
  bytes::Cursor c(body, base);
  H5_TRY_ASSIGN(uint8_t version, c.u8());
  if (version != 1) return std::unexpected(error::invalid_at(base, fmt::format("link message version {} unsupported", version)));
  H5_TRY_ASSIGN(uint8_t flags, c.u8());
  uint8_t type = 0;
  // Without this flag no type is stored and the link is a hard link, type 0.
  if (flags & 8) { H5_TRY_ASSIGN(type, c.u8()); }
  Link l;
  if (flags & 4) {
    H5_TRY_ASSIGN(uint64_t order, c.u64());
    l.creation_order = order;
  }
  if (flags & 16) H5_TRY(c.skip(1));
  // The two low flag bits give the width of the length field: 0, 1, 2, 3 mean 1, 2, 4, 8 bytes.
  H5_TRY_ASSIGN(uint64_t name_len, c.uint(size_t{1} << (flags & 3)));
  if (name_len > error::MAX_LINK_NAME)
    return std::unexpected(error::limit(fmt::format("HDF5 link name of {} bytes (limit {})", name_len, error::MAX_LINK_NAME)));
  H5_TRY_ASSIGN(bytes::Bytes name, c.take(name_len));
  l.name = bytes::lossy_utf8(name);
  if (type == 0) {
    H5_TRY_ASSIGN(uint64_t a, c.addr(offset_size));
    l.target = Hard{a};
  } else if (type == 1) {
    H5_TRY_ASSIGN(uint16_t n, c.u16());
    H5_TRY_ASSIGN(bytes::Bytes p, c.take(n));
    l.target = Soft{bytes::lossy_utf8(p)};
  } else if (type == 64) {
    H5_TRY_ASSIGN(uint16_t n, c.u16());
    uint64_t at = c.offset();
    H5_TRY_ASSIGN(bytes::Bytes info, c.take(n));
    // A separate cursor keeps both strings within the n declared bytes, and starting it at `at`
    // keeps error offsets absolute.
    bytes::Cursor ic(info, at);
    H5_TRY(ic.skip(1));
    H5_TRY_ASSIGN(bytes::Bytes file, ic.c_string());
    H5_TRY_ASSIGN(bytes::Bytes path, ic.c_string());
    l.target = External{bytes::lossy_utf8(file), bytes::lossy_utf8(path)};
  } else if (type < 64) {
    return std::unexpected(error::invalid_at(base, fmt::format("link type {} is reserved", type)));
  } else {
    H5_TRY_ASSIGN(uint16_t n, c.u16());
    H5_TRY_ASSIGN(bytes::Bytes raw, c.take(n));
    l.target = UserDefined{type, std::vector<std::byte>(raw.begin(), raw.end())};
  }
  return l;
}

error::Result<DenseInfo> parse_dense_info(bytes::Bytes body, uint64_t offset, uint8_t offset_size, size_t index_width,
                                          const char* name) {
  bytes::Cursor c(body, offset);
  H5_TRY_ASSIGN(uint8_t version, c.u8());
  if (version != 0) return std::unexpected(error::invalid_at(offset, fmt::format("{} message version {} unsupported", name, version)));
  H5_TRY_ASSIGN(uint8_t flags, c.u8());
  DenseInfo d;
  d.tracked = (flags & 1) != 0;
  d.has_order_index = (flags & 2) != 0;
  // The highest creation index is stored only when order is tracked. Its width differs between
  // links and attributes, so the caller supplies it.
  if (flags & 1) H5_TRY(c.skip(index_width));
  H5_TRY_ASSIGN(d.heap, c.addr(offset_size));
  H5_TRY_ASSIGN(d.name_index, c.addr(offset_size));
  if (flags & 2) { H5_TRY_ASSIGN(d.order_index, c.addr(offset_size)); }
  return d;
}

}  // namespace mirvok_radar_hdf5::link
