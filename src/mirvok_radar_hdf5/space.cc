// Address arithmetic, slices, signature and checksum checks.
#include "mirvok_radar_hdf5/space.h"

#include <fmt/format.h>

#include "mirvok_radar_hdf5/checksum.h"

namespace mirvok_radar_hdf5::space {

Result<uint64_t> Space::abs(uint64_t address) const {
  // UNDEF needs its own test: with base 0 the addition below cannot overflow, so the marker would
  // come back as if it were a real offset.
  if (address == UNDEF) return std::unexpected(error::invalid("HDF5 undefined address dereferenced"));
  uint64_t start;
  if (__builtin_add_overflow(base, address, &start))
    return std::unexpected(error::invalid(fmt::format("HDF5 address {:#x} overflows", address)));
  return start;
}

uint64_t Space::offset_of(uint64_t address) const {
  auto a = abs(address);
  return a ? *a : 0;
}

Result<Bytes> Space::slice(uint64_t address, uint64_t length) const {
  H5_TRY_ASSIGN(uint64_t start, abs(address));
  uint64_t end;
  if (__builtin_add_overflow(start, length, &end))
    return std::unexpected(error::invalid_at(start, "HDF5 byte range overflow"));
  // An end equal to the buffer size is allowed. In a 100-byte buffer with base 0, address 96 and
  // length 8 give end 104, and the error reports 4 bytes available.
  if (end > bytes.size())
    return std::unexpected(error::truncated(start, length, start < bytes.size() ? bytes.size() - start : 0));
  return bytes.subspan(start, length);
}

Result<Bytes> Space::tail(uint64_t address) const {
  H5_TRY_ASSIGN(uint64_t start, abs(address));
  // A start exactly at the end of the buffer passes and yields an empty range.
  if (start > bytes.size()) return std::unexpected(error::truncated(start, 1, 0));
  return bytes.subspan(start);
}

Status Space::expect_signature(uint64_t address, std::string_view signature) const {
  auto s = slice(address, 4);
  // Four bytes are compared, so `signature` must hold at least 4 characters. A slice that fails
  // ends in the same signature error as a mismatch.
  if (s && std::memcmp(s->data(), signature.data(), 4) == 0) return {};
  return std::unexpected(error::invalid_at(offset_of(address), fmt::format("expected {} signature", signature)));
}

Status check_checksum(bool verify, uint32_t stored, uint64_t offset, Bytes covered, const char* what) {
  // With verification off this succeeds without hashing `covered`.
  if (!verify) return {};
  uint32_t computed = checksum::lookup3(covered);
  if (computed != stored) return std::unexpected(error::checksum_mismatch(what, offset, stored, computed));
  return {};
}

}  // namespace mirvok_radar_hdf5::space
