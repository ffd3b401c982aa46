// Dataspace message decoding.
#include "mirvok_radar_hdf5/dataspace.h"

#include <fmt/format.h>

namespace mirvok_radar_hdf5::dataspace {

// Multiplies the dimensions starting from 1, so a scalar space with no dimensions holds one
// element and a 3 by 4 space holds 12. A null space returns 0 before its dimensions are looked at.
error::Result<uint64_t> Dataspace::element_count() const {
  if (null) return uint64_t{0};
  uint64_t n = 1;
  for (uint64_t d : dims)
    if (__builtin_mul_overflow(n, d, &n)) return std::unexpected(error::invalid("HDF5 dataspace element count overflow"));
  return n;
}

error::Result<Dataspace> parse(bytes::Bytes body, uint64_t offset, uint8_t length_size) {
  bytes::Cursor c(body, offset);
  H5_TRY_ASSIGN(uint8_t version, c.u8());
  H5_TRY_ASSIGN(uint8_t rank, c.u8());
  H5_TRY_ASSIGN(uint8_t flags, c.u8());
  if (rank > error::MAX_RANK)
    return std::unexpected(error::limit(fmt::format("HDF5 dataspace rank is {} (limit {})", rank, error::MAX_RANK)));
  Dataspace ds;
  if (version == 1) {
    // Three bytes have been read by now, so body.size() - 3 cannot wrap. Version 1 has five
    // reserved bytes between the flags and the first dimension.
    if (body.size() < 8) return std::unexpected(error::truncated(offset + 3, 5, body.size() - 3));
    H5_TRY(c.skip(5));
  } else if (version == 2) {
    H5_TRY_ASSIGN(uint8_t type, c.u8());
    if (type == 2) ds.null = true;
    else if (type > 1) return std::unexpected(error::invalid_at(offset, fmt::format("dataspace type {} unknown", type)));
  } else {
    return std::unexpected(error::invalid_at(offset, fmt::format("dataspace version {} unsupported", version)));
  }
  ds.dims.reserve(rank);
  for (unsigned i = 0; i < rank; ++i) {
    H5_TRY_ASSIGN(uint64_t d, c.uint(length_size));
    if (d > error::MAX_DIMENSION)
      return std::unexpected(error::limit(fmt::format("HDF5 dataspace dimension is {} (limit {})", d, error::MAX_DIMENSION)));
    ds.dims.push_back(d);
  }
  // Bit 0 says that the maximum dimensions follow the current ones. They get no MAX_DIMENSION
  // check, because an unlimited maximum is held as UNLIMITED, far above that limit.
  if (flags & 1) {
    std::vector<uint64_t> mx;
    mx.reserve(rank);
    for (unsigned i = 0; i < rank; ++i) {
      H5_TRY_ASSIGN(uint64_t d, c.uint(length_size));
      mx.push_back(bytes::normalise_addr(d, length_size));
    }
    ds.max_dims = std::move(mx);
  }
  return ds;
}

}  // namespace mirvok_radar_hdf5::dataspace
