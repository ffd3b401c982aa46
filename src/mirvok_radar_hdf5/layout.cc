// Data layout and fill value message decoding.
#include "mirvok_radar_hdf5/layout.h"

#include <fmt/format.h>

namespace mirvok_radar_hdf5::layout {

using error::invalid_at;

// Decodes layout messages into one of four storage variants, and fill value messages into optional
// bytes. parse() reads the version and class and decodes the rest itself, except for chunked
// layouts of versions 4 and 5, which parse_v4_chunked() continues on the same cursor. Every
// chunked path passes its stored dimensions through chunk_dims_checked() before the layout is
// returned. describe() then reduces a decoded layout to its kind, adding chunk dimensions and
// index kind only for chunked storage.
StorageKind describe(const Layout& layout) {
  StorageKind s;
  if (std::holds_alternative<Compact>(layout)) s.kind = StorageKind::Kind::Compact;
  else if (std::holds_alternative<Contiguous>(layout)) s.kind = StorageKind::Kind::Contiguous;
  else if (std::holds_alternative<Virtual>(layout)) s.kind = StorageKind::Kind::Virtual;
  else {
    const auto& c = std::get<Chunked>(layout);
    s.kind = StorageKind::Kind::Chunked;
    s.chunk_dims = c.chunk_dims;
    s.index = c.index.kind;
  }
  return s;
}

// The stored list ends with the element size, which is dropped before the range checks: {10, 20,
// 4} gives {10, 20}. A list of one entry would leave no dimension and is refused, and the upper
// bound of 33 leaves the 32 dimensions HDF5 allows.
error::Result<std::vector<uint64_t>> chunk_dims_checked(std::vector<uint64_t> dims, uint64_t offset) {
  if (dims.size() < 2 || dims.size() > 33) return std::unexpected(invalid_at(offset, "invalid HDF5 chunk dimensionality"));
  dims.pop_back();
  for (uint64_t d : dims) {
    if (d == 0) return std::unexpected(invalid_at(offset, "invalid HDF5 chunk dimension"));
    if (d > error::MAX_DIMENSION)
      return std::unexpected(error::limit(fmt::format("HDF5 chunk dimension is {} (limit {})", d, error::MAX_DIMENSION)));
  }
  return dims;
}

// The cursor must stand just after the class byte. `offset` serves only to place errors.
error::Result<Layout> parse_v4_chunked(bytes::Cursor& c, uint64_t offset, uint8_t offset_size, uint8_t length_size) {
  H5_TRY_ASSIGN(uint8_t flags, c.u8());
  H5_TRY_ASSIGN(uint8_t ndims, c.u8());
  H5_TRY_ASSIGN(uint8_t width, c.u8());
  // The width applies to every dimension that follows, and each must fit a uint64_t, hence at most
  // 8 bytes.
  if (width < 1 || width > 8) return std::unexpected(invalid_at(offset, fmt::format("chunk dimension size of {} bytes", width)));
  if (ndims > 33) return std::unexpected(invalid_at(offset, "invalid HDF5 chunk dimensionality"));
  std::vector<uint64_t> dims;
  dims.reserve(ndims);
  for (unsigned i = 0; i < ndims; ++i) {
    H5_TRY_ASSIGN(uint64_t d, c.uint(width));
    dims.push_back(d);
  }
  H5_TRY_ASSIGN(uint8_t type, c.u8());
  Chunked ch;
  ch.flags = flags;
  switch (type) {
    case 1: {
      ch.index.kind = ChunkIndexKind::SingleChunk;
      // The size and mask are stored only when this flag is set. Reading them without it would
      // consume the bytes of the address that follows.
      if (flags & 2) {
        FilteredChunk f;
        H5_TRY_ASSIGN(f.size, c.uint(length_size));
        H5_TRY_ASSIGN(f.filter_mask, c.u32());
        ch.index.filtered = f;
      }
      break;
    }
    case 2: ch.index.kind = ChunkIndexKind::Implicit; break;
    // Each of these index types stores its own parameters before the address: 1, 5 or 6 bytes. The
    // skip must match the type, or the address is read from the wrong place.
    case 3: ch.index.kind = ChunkIndexKind::FixedArray; H5_TRY(c.skip(1)); break;
    case 4: ch.index.kind = ChunkIndexKind::ExtensibleArray; H5_TRY(c.skip(5)); break;
    case 5: ch.index.kind = ChunkIndexKind::BTreeV2; H5_TRY(c.skip(6)); break;
    default: return std::unexpected(error::unsupported(fmt::format("chunk index type {}", type)));
  }
  H5_TRY_ASSIGN(ch.index.address, c.addr(offset_size));
  H5_TRY_ASSIGN(ch.chunk_dims, chunk_dims_checked(std::move(dims), offset));
  return ch;
}

error::Result<Layout> parse(bytes::Bytes body, uint64_t offset, uint8_t offset_size, uint8_t length_size) {
  bytes::Cursor c(body, offset);
  H5_TRY_ASSIGN(uint8_t version, c.u8());
  if (version == 1 || version == 2) {
    H5_TRY_ASSIGN(uint8_t ndims, c.u8());
    H5_TRY_ASSIGN(uint8_t cls, c.u8());
    // Three bytes have been read by now, so body.size() - 3 cannot wrap.
    if (body.size() < 8) return std::unexpected(error::truncated(offset + 3, 5, body.size() - 3));
    H5_TRY(c.skip(5));
    if (ndims > 33) return std::unexpected(invalid_at(offset, "invalid HDF5 layout dimensionality"));
    uint64_t address = bytes::UNDEF;
    // Compact storage has no address field in these versions, since its data sits in the message
    // itself.
    if (cls != 0) { H5_TRY_ASSIGN(address, c.addr(offset_size)); }
    std::vector<uint64_t> dims;
    dims.reserve(ndims);
    // The dimensions are read for every class, because the compact size comes after them. Only
    // chunked storage keeps them.
    for (unsigned i = 0; i < ndims; ++i) {
      H5_TRY_ASSIGN(uint32_t d, c.u32());
      dims.push_back(d);
    }
    if (cls == 0) {
      H5_TRY_ASSIGN(uint32_t size, c.u32());
      if (size > error::MAX_DATA_BYTES)
        return std::unexpected(error::limit(fmt::format("HDF5 compact dataset is {} bytes (limit {})", size, error::MAX_DATA_BYTES)));
      H5_TRY_ASSIGN(bytes::Bytes data, c.take(size));
      return Compact{data};
    }
    // These versions give no byte size for contiguous data, so it is left absent for the caller to
    // notice.
    if (cls == 1) return Contiguous{address, std::nullopt};
    if (cls == 2) {
      Chunked ch;
      ch.index.kind = ChunkIndexKind::BTreeV1;
      ch.index.address = address;
      H5_TRY_ASSIGN(ch.chunk_dims, chunk_dims_checked(std::move(dims), offset));
      return ch;
    }
    return std::unexpected(invalid_at(offset, fmt::format("data layout class {} unsupported", cls)));
  }
  if (version < 3 || version > 5)
    return std::unexpected(invalid_at(offset, fmt::format("data layout message version {} unsupported", version)));
  H5_TRY_ASSIGN(uint8_t cls, c.u8());
  switch (cls) {
    case 0: {
      H5_TRY_ASSIGN(uint16_t size, c.u16());
      H5_TRY_ASSIGN(bytes::Bytes data, c.take(size));
      return Compact{data};
    }
    case 1: {
      Contiguous ct;
      H5_TRY_ASSIGN(ct.address, c.addr(offset_size));
      H5_TRY_ASSIGN(uint64_t size, c.uint(length_size));
      ct.size = size;
      return ct;
    }
    case 2: {
      if (version == 3) {
        H5_TRY_ASSIGN(uint8_t ndims, c.u8());
        Chunked ch;
        ch.index.kind = ChunkIndexKind::BTreeV1;
        H5_TRY_ASSIGN(ch.index.address, c.addr(offset_size));
        std::vector<uint64_t> dims;
        // The count is a single byte, so at most 255 entries are reserved before
        // chunk_dims_checked() refuses more than 33.
        dims.reserve(ndims);
        for (unsigned i = 0; i < ndims; ++i) {
          H5_TRY_ASSIGN(uint32_t d, c.u32());
          dims.push_back(d);
        }
        H5_TRY_ASSIGN(ch.chunk_dims, chunk_dims_checked(std::move(dims), offset));
        return ch;
      }
      return parse_v4_chunked(c, offset, offset_size, length_size);
    }
    case 3:
      // Only the kind is reported; the rest of the message is not read. Class 3 in version 3 falls
      // through to the error.
      if (version >= 4) return Virtual{};
      [[fallthrough]];
    default:
      return std::unexpected(invalid_at(offset, fmt::format("data layout class {} unsupported", cls)));
  }
}

namespace {
// Reads a 32-bit size and then that many bytes. Fewer than 4 remaining bytes, or a size of 0, mean
// no fill value rather than an error. The bytes are copied, so the result does not depend on the
// file buffer.
error::Result<FillValue> sized_value(bytes::Cursor& c) {
  if (c.remaining() < 4) return FillValue{};
  H5_TRY_ASSIGN(uint32_t size, c.u32());
  if (size == 0) return FillValue{};
  H5_TRY_ASSIGN(bytes::Bytes v, c.take(size));
  return FillValue(std::vector<std::byte>(v.begin(), v.end()));
}
}  // namespace

error::Result<FillValue> parse_fill_old(bytes::Bytes body, uint64_t offset) {
  if (body.size() < 4) return std::unexpected(error::truncated(offset, 4, body.size()));
  uint32_t size = static_cast<uint32_t>(bytes::load_uint(body.data(), 4));
  if (size == 0) return FillValue{};
  // The 4 is subtracted from the body length, which is known to be at least 4, because size + 4
  // could wrap in 32 bits.
  if (size > body.size() - 4) return std::unexpected(error::truncated(offset + 4, size, body.size() - 4));
  auto v = body.subspan(4, size);
  return FillValue(std::vector<std::byte>(v.begin(), v.end()));
}

error::Result<FillValue> parse_fill(bytes::Bytes body, uint64_t offset) {
  bytes::Cursor c(body, offset);
  H5_TRY_ASSIGN(uint8_t version, c.u8());
  if (version == 1 || version == 2) {
    if (body.size() < 3) return std::unexpected(error::truncated(offset + 1, 2, body.size() > 1 ? body.size() - 1 : 0));
    H5_TRY(c.skip(2));
    H5_TRY_ASSIGN(uint8_t defined, c.u8());
    // Only version 2 lets the defined byte end the message here; version 1 goes on to the size
    // whatever that byte holds.
    if (version == 2 && defined == 0) return FillValue{};
    return sized_value(c);
  }
  if (version == 3) {
    H5_TRY_ASSIGN(uint8_t flags, c.u8());
    // Bit 5 tells whether a size and value follow: flags 0x09 give no value, flags 0x29 go on to
    // read one.
    if ((flags & 0x20) == 0) return FillValue{};
    return sized_value(c);
  }
  return std::unexpected(invalid_at(offset, fmt::format("fill value message version {}", version)));
}

}  // namespace mirvok_radar_hdf5::layout
