/*
 * Builds a classic netCDF file as bytes. Dimensions have to be added before the variables that use
 * them, because add_var checks dimension indexes and the value count against them. finish then
 * encodes the header twice: once with zero offsets to learn its length, and once with the real
 * offsets, before appending the variables' values in the same order. Numbers are stored
 * big-endian, and names and values are padded to 4 bytes, so the computed layout and the written
 * bytes have to use the same rounding.
 */
#include "mirvok_radar_io_cfradial/write/netcdf3.h"

#include <bit>
#include <cstring>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_hdf5/write/netcdf4.h"

namespace mirvok_radar_io_cfradial::write {

using mirvok_radar_base::fail;
using mirvok_radar_base::quoted;
using mirvok_radar_hdf5::write::netcdf4::is_valid_name;

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(x >> s));
}
void put_u64(std::vector<uint8_t>& out, uint64_t x) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(x >> s));
}
// Padding counts from the start of the item, not of the buffer, so encoding works at any position
// in out.
void pad4(std::vector<uint8_t>& out, size_t from) {
  while ((out.size() - from) % 4 != 0) out.push_back(0);
}
// Gives 8 for both 5 and 8. It has to agree with pad4, or the offsets in finish would not match
// the data.
uint64_t round4(uint64_t n) {
  const uint64_t r = n % 4;
  return r == 0 ? n : n + (4 - r);
}

}  // namespace

size_t Nc3Values::len() const {
  return std::visit([](const auto& x) { return x.size(); }, v);
}

// The table follows the order of the variant's alternatives; a change to one needs the same change
// to the other.
size_t Nc3Values::element_size() const {
  static constexpr size_t SIZES[] = {1, 1, 2, 4, 4, 8};
  return SIZES[v.index()];
}

void Nc3Values::encode(std::vector<uint8_t>& out) const {
  const size_t start = out.size();
  std::visit(
      [&](const auto& x) {
        using E = typename std::decay_t<decltype(x)>::value_type;
        // The buffer grows once and is filled through p. Elements wider than a byte go through an
        // unsigned integer of equal size, so floats are swapped by bit pattern; the swap gives
        // big-endian order on a little-endian host.
        const size_t old = out.size();
        out.resize(old + x.size() * sizeof(E));
        uint8_t* p = out.data() + old;
        if constexpr (sizeof(E) == 1) {
          if (!x.empty()) std::memcpy(p, x.data(), x.size());
        } else {
          using U = std::conditional_t<sizeof(E) == 2, uint16_t, std::conditional_t<sizeof(E) == 4, uint32_t, uint64_t>>;
          for (const E& e : x) {
            const U u = std::byteswap(std::bit_cast<U>(e));
            std::memcpy(p, &u, sizeof(U));
            p += sizeof(U);
          }
        }
      },
      v);
  pad4(out, start);
}

// The stored length leaves out the padding: "range" is written as 5, its five letters and three
// zero bytes.
void encode_name(std::vector<uint8_t>& out, std::string_view name) {
  put_u32(out, static_cast<uint32_t>(name.size()));
  const size_t start = out.size();
  out.insert(out.end(), name.begin(), name.end());
  pad4(out, start);
}

// An empty list is eight zero bytes, a zero tag and a zero count, in place of tag 12 and the
// count.
void encode_attrs(std::vector<uint8_t>& out, const Nc3Attrs& attrs) {
  if (attrs.empty()) {
    put_u64(out, 0);
    return;
  }
  put_u32(out, 12);
  put_u32(out, static_cast<uint32_t>(attrs.size()));
  for (const auto& [name, value] : attrs) {
    encode_name(out, name);
    put_u32(out, value.type());
    put_u32(out, static_cast<uint32_t>(value.len()));
    value.encode(out);
  }
}

// Returns the index by which variables refer to the dimension. Zero is refused because a classic
// file uses that length to mark the record dimension.
WResult<size_t> Nc3Writer::add_dim(std::string_view name, uint64_t length) {
  if (!is_valid_name(name)) return fail(CfWriteError::invalid(fmt::format("dimension name {}", quoted(name))));
  if (length < 1 || length > 4294967295ULL) {
    return fail(CfWriteError::invalid(
        fmt::format("dimension {} of length {} (1 to 4,294,967,295 in a classic file)", name, length)));
  }
  if (find_dim(name) != nullptr) return fail(CfWriteError::invalid(fmt::format("duplicate dimension {}", name)));
  dims.emplace_back(std::string(name), length);
  return dims.size() - 1;
}

const std::pair<std::string, uint64_t>* Nc3Writer::find_dim(std::string_view name) const {
  for (const auto& d : dims) {
    if (d.first == name) return &d;
  }
  return nullptr;
}

bool Nc3Writer::has_var(std::string_view name) const {
  for (const auto& v : vars) {
    if (v.name == name) return true;
  }
  return false;
}

// All checks run before the variable is stored, so a failure leaves the writer unchanged.
WStatus Nc3Writer::add_var(Nc3Variable var) {
  if (!is_valid_name(var.name)) return fail(CfWriteError::invalid(fmt::format("variable name {}", quoted(var.name))));
  if (has_var(var.name)) return fail(CfWriteError::invalid(fmt::format("duplicate variable {}", var.name)));
  // Starting from 1 makes a scalar need exactly one value; lengths 3 and 4 need 12. After an
  // overflow the product stays at the maximum, while later dimension indexes are still checked.
  uint64_t product = 1;
  bool overflow = false;
  for (size_t d : var.dims) {
    if (d >= dims.size()) return fail(CfWriteError::invalid(fmt::format("variable {}: dimension {} undefined", var.name, d)));
    uint64_t next = 0;
    if (overflow || __builtin_mul_overflow(product, dims[d].second, &next)) {
      overflow = true;
      product = std::numeric_limits<uint64_t>::max();
    } else {
      product = next;
    }
  }
  if (var.values.len() != product) {
    return fail(CfWriteError::invalid(fmt::format("variable {}: {} values for {} elements", var.name, var.values.len(), product)));
  }
  for (size_t i = 0; i < var.attrs.size(); ++i) {
    const auto& name = var.attrs[i].first;
    if (!is_valid_name(name)) return fail(CfWriteError::invalid(fmt::format("attribute name {}", quoted(name))));
    for (size_t j = 0; j < i; ++j) {
      if (var.attrs[j].first == name) return fail(CfWriteError::invalid(fmt::format("duplicate attribute {}", name)));
    }
  }
  vars.push_back(std::move(var));
  return {};
}

// A missing begin is written as 0 in the same 8 bytes, so the header's length does not depend on
// the offsets. That is what lets finish measure it first.
void Nc3Writer::encode_header(std::vector<uint8_t>& out, const std::vector<uint64_t>& begins) const {
  out.insert(out.end(), {'C', 'D', 'F', 2});
  put_u32(out, 0);
  if (dims.empty()) {
    put_u64(out, 0);
  } else {
    put_u32(out, 10);
    put_u32(out, static_cast<uint32_t>(dims.size()));
    for (const auto& [name, len] : dims) {
      encode_name(out, name);
      put_u32(out, static_cast<uint32_t>(len));
    }
  }
  encode_attrs(out, attrs);
  if (vars.empty()) {
    put_u64(out, 0);
    return;
  }
  put_u32(out, 11);
  put_u32(out, static_cast<uint32_t>(vars.size()));
  for (size_t i = 0; i < vars.size(); ++i) {
    const auto& v = vars[i];
    encode_name(out, v.name);
    put_u32(out, static_cast<uint32_t>(v.dims.size()));
    for (size_t d : v.dims) put_u32(out, static_cast<uint32_t>(d));
    encode_attrs(out, v.attrs);
    put_u32(out, v.values.type());
    // Five 2-byte values take 10 bytes and are recorded as 12. Sizes that do not fit 32 bits are
    // written as the all-ones value, which no multiple of 4 can equal.
    const uint64_t vsize = round4(static_cast<uint64_t>(v.values.len()) * v.values.element_size());
    put_u32(out, vsize >= 4294967296ULL ? 0xFFFFFFFFu : static_cast<uint32_t>(vsize));
    put_u64(out, i < begins.size() ? begins[i] : 0);
  }
}

WResult<std::vector<uint8_t>> Nc3Writer::finish() && {
  std::vector<uint8_t> scratch;
  encode_header(scratch, {});
  std::vector<uint64_t> begins;
  begins.reserve(vars.size());
  uint64_t total = scratch.size();
  // Offsets count from the start of the file: after a 200-byte header and a first variable of 10
  // bytes, the second begins at 212.
  for (const auto& v : vars) {
    begins.push_back(total);
    total += round4(static_cast<uint64_t>(v.values.len()) * v.values.element_size());
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  encode_header(out, begins);
  for (const auto& v : vars) v.values.encode(out);
  // Catches any disagreement between the sizes laid out and the bytes encoded, as the offsets
  // would then point to the wrong data.
  if (out.size() != total) return fail(CfWriteError::invalid(fmt::format("laid out {} bytes but wrote {}", total, out.size())));
  return out;
}

std::string sanitize_name(std::string_view text) {
  if (is_valid_name(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c == '/' || c < 0x20 || c == 0x7F ? '_' : static_cast<char>(c));
      ++i;
      continue;
    }
    // A UTF-8 sequence; U+0080..U+009F are C2 80..C2 9F.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is clipped, which keeps the later text[i + 1] and
    // substr in range.
    if (i + n > text.size()) n = text.size() - i;
    if (c == 0xC2 && n == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back('_');
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  // The trailing space goes first, so a lone space becomes "_" and needs no prefix. Empty text
  // also ends as "_", and "-x" becomes "_-x".
  if (!out.empty() && out.back() == ' ') out.back() = '_';
  const auto first = out.empty() ? 0 : static_cast<unsigned char>(out[0]);
  const bool ok_first = !out.empty() && (first >= 0x80 || std::isalnum(first) || first == '_');
  if (!ok_first) out.insert(out.begin(), '_');
  return out;
}

}  // namespace mirvok_radar_io_cfradial::write
