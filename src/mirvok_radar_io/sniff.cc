/*
 * Recognises radar file formats from signatures and a few header fields, without decoding the
 * data. The tests are independent and keep no state; they check lengths before reading, so short
 * input gives a plain false or an empty optional. Level III needs the most work:
 * `looks_like_level3` skips an optional control line, `parse_heading` measures the text heading,
 * and the bytes after it decide.
 */
#include "mirvok_radar_io/sniff.h"

#include "mirvok_radar_io_level3/header.h"

#include <array>
#include <string>

namespace mirvok_radar_io {
namespace {

using mirvok_radar_base::load_be;
using mirvok_radar_base::load_le;

// Indexed by the numeric value of `SupportedVolumeFormat`, so the order here must follow that
// enum.
constexpr std::array<std::string_view, 8> FORMAT_TEXTS = {
    "dorade", "odim_h5", "cfradial", "cfradial_netcdf4", "cfradial2", "jma_grib2_tar", "nexrad_level3", "nexrad_level2",
};

constexpr std::array<uint8_t, 8> HDF5_SIGNATURE = {0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};

// Has no range check; callers must test the size first.
uint8_t at(Bytes b, size_t i) { return static_cast<uint8_t>(b[i]); }

bool starts_with(Bytes b, std::string_view prefix, size_t offset = 0) {
  // Testing the offset first keeps the unsigned subtraction from wrapping.
  if (offset > b.size() || b.size() - offset < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (at(b, offset + i) != static_cast<uint8_t>(prefix[i])) return false;
  }
  return true;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

bool is_crcrlf(Bytes b, size_t i) {
  return i + 3 <= b.size() && at(b, i) == 0x0D && at(b, i + 1) == 0x0D && at(b, i + 2) == 0x0A;
}

// Accepts printable ASCII, tab, LF, CR and 0x1E. An empty body or any other byte, such as 0x03,
// fails.
bool printable_body(Bytes body) {
  if (body.empty()) return false;
  for (std::byte x : body) {
    const auto c = static_cast<uint8_t>(x);
    if ((c >= 0x20 && c <= 0x7E) || c == 0x09 || c == 0x0A || c == 0x0D || c == 0x1E) continue;
    return false;
  }
  return true;
}

// Level III after a heading at `offset`.
bool level3_after_heading(Bytes bytes, size_t offset) {
  const auto heading = parse_heading(bytes, offset);
  if (!heading) return false;
  const size_t body_start = offset + heading->length;
  const Bytes body = body_start <= bytes.size() ? bytes.subspan(body_start) : Bytes{};
  const std::string_view d = heading->designator;
  if (d.starts_with("NOUS")) return true;
  // A zlib header's first two bytes, read big-endian, are a multiple of 31: 0x78DA is 30938 = 31 *
  // 998.
  if (body.size() >= 2 && at(body, 0) == 0x78 && *load_be<uint16_t>(body, 0) % 31 == 0) {
    return true;
  }
  if (passes_product_header_test(body)) return true;
  if (d.starts_with("SDUS") && printable_body(body)) return true;
  return false;
}

}  // namespace

bool looks_like_level3(Bytes bytes) {
  if (bytes.size() >= 4 && at(bytes, 0) == 0x01 && at(bytes, 1) == 0x0D && at(bytes, 2) == 0x0D &&
      at(bytes, 3) == 0x0A) {
    size_t digits = 0;
    while (4 + digits < bytes.size() && is_digit(at(bytes, 4 + digits))) ++digits;
    size_t offset = 4;
    // For 01 0D 0D 0A, then "123 " and CR CR LF, `p` moves from 7 to 8 and the heading starts at
    // 11. If the line does not fit this form, the heading is tried at 4.
    if (digits >= 3 && digits <= 5) {
      size_t p = 4 + digits;
      if (p < bytes.size() && at(bytes, p) == ' ') ++p;
      if (is_crcrlf(bytes, p)) offset = p + 3;
    }
    return level3_after_heading(bytes, offset);
  }
  if (parse_heading(bytes, 0)) return level3_after_heading(bytes, 0);
  return passes_product_header_test(bytes);
}

std::string_view format_text(SupportedVolumeFormat f) {
  const auto i = static_cast<size_t>(f);
  return i < FORMAT_TEXTS.size() ? FORMAT_TEXTS[i] : FORMAT_TEXTS.back();
}

// Tries offsets 0, 512, 1024 and on by doubling, where HDF5 allows its signature. With 600 bytes
// it tests 0 and 512, then stops.
std::optional<size_t> find_hdf5_signature(Bytes bytes) {
  size_t offset = 0;
  while (offset <= bytes.size() && bytes.size() - offset >= HDF5_SIGNATURE.size()) {
    bool match = true;
    for (size_t i = 0; i < HDF5_SIGNATURE.size() && match; ++i) match = at(bytes, offset + i) == HDF5_SIGNATURE[i];
    if (match) return offset;
    if (offset == 0) {
      offset = 512;
    } else {
      if (offset > SIZE_MAX / 2) break;
      offset *= 2;
    }
  }
  return std::nullopt;
}

bool looks_like_dorade_bytes(Bytes bytes) {
  if (bytes.size() < 8) return false;
  if (!starts_with(bytes, "COMM") && !starts_with(bytes, "RADD") && !starts_with(bytes, "SSWB") &&
      !starts_with(bytes, "VOLD")) {
    return false;
  }
  // The length field's byte order is unknown here, so either reading may fit; it must cover its
  // own 8-byte header and stay within the input.
  const auto fits = [&](int32_t n) { return n >= 8 && static_cast<uint64_t>(n) <= bytes.size(); };
  return fits(*load_be<int32_t>(bytes, 4)) || fits(*load_le<int32_t>(bytes, 4));
}

std::optional<WmoHeading> parse_heading(Bytes b, size_t offset) {
  // The Level III reader owns the heading grammar; sniffing needs only its designator and length.
  const auto heading = mirvok_radar_io_level3::header::parse_heading(b, offset);
  if (!heading) return std::nullopt;
  WmoHeading h;
  // Points into the caller's bytes, so the heading must not outlive them.
  h.designator = std::string_view(reinterpret_cast<const char*>(b.data() + offset), 6);
  // `body_offset` counts from the start of `b`: 25 with an offset of 4 gives a length of 21.
  h.length = heading->body_offset - offset;
  return h;
}

bool passes_product_header_test(Bytes p) {
  if (p.size() < 20) return false;
  const int16_t code = *load_be<int16_t>(p, 0);
  const uint16_t divider = *load_be<uint16_t>(p, 18);
  if (code == 2) {
    return *load_be<uint32_t>(p, 4) <= 86400 && divider == 0xFFFF && *load_be<uint16_t>(p, 16) == 2;
  }
  if (code >= 3) {
    // The product code must appear again at offset 30, hence the 32-byte minimum. Codes below 2,
    // negative ones included, fail.
    return divider == 0xFFFF && p.size() >= 32 && *load_be<uint16_t>(p, 30) == static_cast<uint16_t>(code);
  }
  return false;
}

bool looks_like_classic_netcdf(Bytes bytes) {
  // Version 5 is accepted here so that the reader can refuse it with its own message.
  return bytes.size() >= 4 && starts_with(bytes, "CDF") && (at(bytes, 3) == 1 || at(bytes, 3) == 2 || at(bytes, 3) == 5);
}

bool looks_like_jma_tar(Bytes bytes) {
  return bytes.size() >= 512 && starts_with(bytes, "ustar", 257) && is_jma_member_name(tar_field_str(bytes.first(100)));
}

bool starts_like_level2(Bytes bytes) {
  if (bytes.size() < 2) return false;
  if (starts_with(bytes, "AR2V") || starts_with(bytes, "ARCHIVE2")) return true;
  // Matches any gzip stream, so a true result is only a hint of Level II.
  if (at(bytes, 0) == 0x1F && at(bytes, 1) == 0x8B) return true;
  if (starts_with(bytes, "BZh")) return true;
  return bytes.size() >= 7 && starts_with(bytes, "BZh", 4);
}

}  // namespace mirvok_radar_io
