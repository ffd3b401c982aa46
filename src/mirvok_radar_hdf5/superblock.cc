// Superblock decoding.
#include "mirvok_radar_hdf5/superblock.h"

#include <fmt/format.h>

#include <cstring>

#include "mirvok_radar_hdf5/checksum.h"
#include "mirvok_radar_hdf5/space.h"

namespace mirvok_radar_hdf5::superblock {

namespace {
bool good_size(uint8_t s) { return s == 2 || s == 4 || s == 8; }
}  // namespace

error::Result<Superblock> parse(bytes::Bytes file) {
  static const unsigned char sig[8] = {0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};
  uint64_t at = 0;
  bool found = false;
  for (;;) {
    // Candidate offsets are 0, 512, 1024, 2048 and so on. The search ends once fewer than 8 bytes
    // remain at a candidate, so the comparison below stays inside the buffer.
    if (at + 8 > file.size()) break;
    if (std::memcmp(file.data() + at, sig, 8) == 0) {
      found = true;
      break;
    }
    uint64_t next = at == 0 ? 512 : at * 2;
    if (next < at) break;
    at = next;
  }
  if (!found) return std::unexpected(error::invalid("missing HDF5 superblock signature"));
  Superblock sb;
  sb.signature_offset = at;
  bytes::Bytes b = file.subspan(at);
  bytes::Cursor c(b, at);
  // The search proved only the 8 signature bytes; the version is the ninth.
  if (b.size() < 9) return std::unexpected(error::truncated(at + 8, 1, 0));
  sb.version = static_cast<uint8_t>(b[8]);
  if (sb.version >= 4) return std::unexpected(error::unsupported(fmt::format("HDF5 superblock version {}", sb.version)));
  if (sb.version <= 1) {
    if (b.size() < 13) return std::unexpected(error::truncated(at, 13, b.size()));
    H5_TRY(c.skip(13));
    H5_TRY_ASSIGN(sb.offset_size, c.u8());
    H5_TRY_ASSIGN(sb.length_size, c.u8());
    // Both sizes are checked before any address is read, because the offset size sets the width of
    // the reads that follow.
    if (!good_size(sb.offset_size) || !good_size(sb.length_size))
      return std::unexpected(error::invalid_at(at + 13, fmt::format("unsupported HDF5 offset/length sizes {}/{}", sb.offset_size, sb.length_size)));
    H5_TRY(c.skip(1));
    H5_TRY(c.u16());
    H5_TRY(c.u16());
    H5_TRY(c.u32());
    // Version 1 has 4 extra bytes here, which shift the rest. With 8-byte offsets the root address
    // is read 64 bytes after the signature in version 0 and 68 bytes after it in version 1.
    if (sb.version == 1) H5_TRY(c.skip(4));
    for (int i = 0; i < 4; ++i) H5_TRY(c.addr(sb.offset_size));
    H5_TRY(c.uint(sb.offset_size));
    H5_TRY_ASSIGN(sb.root, c.addr(sb.offset_size));
    return sb;
  }
  H5_TRY(c.skip(9));
  H5_TRY_ASSIGN(sb.offset_size, c.u8());
  H5_TRY_ASSIGN(sb.length_size, c.u8());
  if (!good_size(sb.offset_size) || !good_size(sb.length_size))
    return std::unexpected(error::invalid_at(at + 9, fmt::format("unsupported HDF5 offset/length sizes {}/{}", sb.offset_size, sb.length_size)));
  H5_TRY(c.u8());
  for (int i = 0; i < 3; ++i) H5_TRY(c.addr(sb.offset_size));
  H5_TRY_ASSIGN(sb.root, c.addr(sb.offset_size));
  // Taken before the stored checksum is read, so that the checksum does not cover itself. With
  // 8-byte offsets this is 12 + 4 * 8 = 44 bytes.
  size_t covered = c.pos();
  H5_TRY_ASSIGN(uint32_t stored, c.u32());
  // Verification is fixed to on here, since parse receives no setting for it.
  H5_TRY(space::check_checksum(true, stored, at, b.first(covered), "superblock"));
  return sb;
}

}  // namespace mirvok_radar_hdf5::superblock
