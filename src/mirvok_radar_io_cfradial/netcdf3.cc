/*
 * Holds the building blocks of classic netCDF reading: attribute lists, typed arrays,
 * character-to-text conversion and a bounds-checked big-endian cursor. The cursor's reads go
 * through take or take_padded_4, which test the range before advancing, so the decoding above them
 * can load values without further checks. Cursor::attrs combines these reads with the decode
 * budget and fills an NcAttrs, which keeps file order and finds entries by name through an index.
 */
#include "mirvok_radar_io_cfradial/netcdf3.h"

#include <exception>

#include <fmt/format.h>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_hdf5/bytes.h"

namespace mirvok_radar_io_cfradial::netcdf3 {

using mirvok_radar_base::fail;

// Yields nothing for text and for empty lists, so a caller cannot tell a missing number from one
// of the wrong type.
std::optional<double> first_number(const NcValue& v) {
  if (const auto* f = std::get_if<std::vector<float>>(&v)) {
    if (!f->empty()) return static_cast<double>(f->front());
  } else if (const auto* d = std::get_if<std::vector<double>>(&v)) {
    if (!d->empty()) return d->front();
  } else if (const auto* i = std::get_if<IntList>(&v)) {
    if (!i->values.empty()) {
      // Integers are stored as int64 whatever their kind, so an unsigned 64-bit value above the
      // signed maximum is held as a negative number. Casting back first turns a stored -1 into
      // about 1.8e19 instead of -1.
      if (i->kind == IntKind::U64) return static_cast<double>(static_cast<uint64_t>(i->values.front()));
      return static_cast<double>(i->values.front());
    }
  }
  return std::nullopt;
}

// The result points into this object's entries and must not outlive them.
const NcValue* NcAttrs::get(std::string_view name) const {
  if (entries_.empty()) return nullptr;
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const std::string* NcAttrs::text(std::string_view name) const {
  const NcValue* v = get(name);
  return v ? std::get_if<std::string>(v) : nullptr;
}

// A repeated name overwrites the value but keeps its original position, so names stay unique and
// the order is that of first appearance.
void NcAttrs::insert(std::string name, NcValue value) {
  auto it = index_.find(name);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  // The index goes first: the current size is the position the new entry will get, and the name is
  // moved away by the next statement.
  index_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::move(value));
}

size_t NcArray::size() const {
  return std::visit(
      [](const auto& x) -> size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, CharData>) return x.bytes.size();
        else return x.size();
      },
      v);
}

// Characters and strings have no numeric reading and give nothing, as does an index past the end.
// 64-bit integers beyond 2^53 may be rounded by the conversion to double.
std::optional<double> NcArray::get_f64(size_t i) const {
  return std::visit(
      [i](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CharData> || std::is_same_v<T, std::vector<std::string>>) {
          return std::nullopt;
        } else {
          if (i >= x.size()) return std::nullopt;
          return static_cast<double>(x[i]);
        }
      },
      v);
}

size_t NcArray::element_size() const {
  switch (kind()) {
    case ArrayKind::I8: case ArrayKind::Char: case ArrayKind::U8: return 1;
    case ArrayKind::I16: case ArrayKind::U16: return 2;
    case ArrayKind::I32: case ArrayKind::F32: case ArrayKind::U32: return 4;
    case ArrayKind::F64: case ArrayKind::I64: case ArrayKind::U64: return 8;
    // Strings vary in length, so 0 means that there is no fixed size; check for it before dividing
    // by the result.
    case ArrayKind::Strings: return 0;
  }
  return 0;
}

// Zero marks a code that is not a classic type, and raw_slab relies on it to reject such
// variables.
uint64_t classic_size(uint32_t nc_type) {
  switch (nc_type) {
    case 1: case 2: return 1;
    case 3: return 2;
    case 4: case 5: return 4;
    case 6: return 8;
    default: return 0;
  }
}

std::string lossy_text(std::span<const uint8_t> bytes) {
  return mirvok_radar_hdf5::bytes::lossy_utf8(std::as_bytes(bytes));
}

// Cuts at the first NUL, decodes the rest as text and trims white space at both ends. The bytes of
// " AB \0zz" give "AB".
std::string text_of(std::span<const uint8_t> bytes) {
  size_t n = 0;
  while (n < bytes.size() && bytes[n] != 0) ++n;
  std::string s = lossy_text(bytes.first(n));
  constexpr std::string_view SPACE = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(SPACE);
  // Text that is empty or all white space has no first character to keep.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(SPACE) - b + 1);
}

// Splits a flat character array into rows of the given width: 10 bytes at width 4 give rows of 4,
// 4 and 2 bytes.
std::vector<std::string> char_rows(std::span<const uint8_t> bytes, size_t width) {
  std::vector<std::string> out;
  // A width of 0 would keep the loop below from advancing.
  if (width == 0) width = 1;
  for (size_t at = 0; at < bytes.size(); at += width) out.push_back(text_of(bytes.subspan(at, std::min(width, bytes.size() - at))));
  return out;
}

// ---- Cursor ------------------------------------------------------------------------------------

Result<Bytes> Cursor::take(uint64_t n) {
  uint64_t end = 0;
  if (__builtin_add_overflow(pos_, n, &end)) return fail(CfRadialError::invalid_at(pos_, "netCDF cursor overflow"));
  if (end > bytes_.size()) return fail(CfRadialError::truncated(pos_, n, bytes_.size(), "netCDF structure"));
  Bytes out = bytes_.subspan(pos_, n);
  pos_ = end;
  return out;
}

Result<Bytes> Cursor::take_padded_4(uint64_t n) {
  // The format pads names and attribute values to 4 bytes. For n = 5 the cursor advances by 8, but
  // the returned span has 5 bytes.
  const uint64_t padded = n + ((4 - n % 4) % 4);
  uint64_t end = 0;
  // The first test catches a wrap while rounding up a value of n close to the 64-bit maximum.
  if (padded < n || __builtin_add_overflow(pos_, padded, &end)) {
    return fail(CfRadialError::invalid_at(pos_, "netCDF cursor overflow"));
  }
  if (end > bytes_.size()) return fail(CfRadialError::truncated(pos_, padded, bytes_.size(), "netCDF structure"));
  Bytes out = bytes_.subspan(pos_, n);
  pos_ = end;
  return out;
}

Result<uint32_t> Cursor::u32() {
  MIRVOK_TRY_ASSIGN(auto b, take(4));
  // The load can be dereferenced because take has just delivered exactly 4 bytes.
  return *mirvok_radar_base::load_be<uint32_t>(b, 0);
}

// Both widths are returned as 64 bits, so callers need not know the file version.
Result<uint64_t> Cursor::offset() {
  if (offset64_) {
    MIRVOK_TRY_ASSIGN(auto b, take(8));
    return *mirvok_radar_base::load_be<uint64_t>(b, 0);
  }
  MIRVOK_TRY_ASSIGN(auto b, take(4));
  return uint64_t{*mirvok_radar_base::load_be<uint32_t>(b, 0)};
}

Result<std::string> Cursor::name() {
  MIRVOK_TRY_ASSIGN(const uint32_t len, u32());
  if (len > MAX_NAME_BYTES) return fail(CfRadialError::limit(fmt::format("netCDF name is {} bytes (limit {})", len, MAX_NAME_BYTES)));
  MIRVOK_TRY_ASSIGN(auto b, take_padded_4(len));
  return mirvok_radar_hdf5::bytes::lossy_utf8(b);
}

namespace {

// T is the type in the file and Out the type in memory. b must hold at least count * sizeof(T)
// bytes, since the loads are dereferenced unchecked.
template <class T, class Out>
Result<std::vector<Out>> decode_be(Bytes b, uint64_t count, std::string_view label, mirvok_radar_core::DecodeBudget& budget) {
  // The charge is by memory size and precedes the allocation: 1000 byte values widened to int64
  // cost 8000 bytes.
  if (auto charged = budget.charge(count, sizeof(Out), label); !charged) {
    return fail(CfRadialError::limit(std::move(charged).error()));
  }
  std::vector<Out> out;
  try {
    out.reserve(count);
  } catch (const std::exception& e) {
    return fail(CfRadialError::invalid(fmt::format("cannot reserve {} with {} elements: {}", label, count, e.what())));
  }
  for (uint64_t i = 0; i < count; ++i) out.push_back(static_cast<Out>(*mirvok_radar_base::load_be<T>(b, i * sizeof(T))));
  return out;
}

}  // namespace

// Reads one attribute list, global or of a variable, and leaves the cursor on the field after it.
// For an entry the order is name, type, count, padded values.
Result<NcAttrs> Cursor::attrs() {
  MIRVOK_TRY_ASSIGN(const uint32_t tag, u32());
  MIRVOK_TRY_ASSIGN(const uint32_t count, u32());
  NcAttrs out;
  if (tag == 0 && count == 0) return out;
  if (tag != 12) return fail(CfRadialError::invalid_at(pos_, "malformed attribute list tag"));
  if (count > MAX_ATTRIBUTES) {
    return fail(CfRadialError::limit(fmt::format("netCDF attribute count is {} (limit {})", count, MAX_ATTRIBUTES)));
  }
  for (uint32_t a = 0; a < count; ++a) {
    MIRVOK_TRY_ASSIGN(std::string name, this->name());
    MIRVOK_TRY_ASSIGN(const uint32_t type, u32());
    MIRVOK_TRY_ASSIGN(const uint32_t n, u32());
    // This check must precede the switch, whose default case takes the remaining code, 6, to be
    // double.
    if (type < 1 || type > 6) return fail(CfRadialError::invalid_at(pos_, fmt::format("netCDF type {} unsupported", type)));
    // The product is formed in 64 bits; the largest case, 8 bytes times a 32-bit count, cannot
    // overflow.
    const uint64_t size = classic_size(type) * uint64_t{n};
    if (size > MAX_ATTRIBUTE_BYTES) {
      return fail(CfRadialError::limit(fmt::format("netCDF attribute is {} bytes (limit {})", size, MAX_ATTRIBUTE_BYTES)));
    }
    MIRVOK_TRY_ASSIGN(auto b, take_padded_4(size));
    NcValue value;
    switch (type) {
      case 2: {
        // Trailing NULs are dropped, while those inside the text are kept, unlike in text_of.
        std::string s = mirvok_radar_hdf5::bytes::lossy_utf8(b);
        while (!s.empty() && s.back() == '\0') s.pop_back();
        value = std::move(s);
        break;
      }
      case 1: {
        MIRVOK_TRY_ASSIGN(auto v, (decode_be<int8_t, int64_t>(b, n, "netCDF byte attribute", *budget_)));
        value = IntList{std::move(v), IntKind::I8};
        break;
      }
      case 3: {
        MIRVOK_TRY_ASSIGN(auto v, (decode_be<int16_t, int64_t>(b, n, "netCDF short attribute", *budget_)));
        value = IntList{std::move(v), IntKind::I16};
        break;
      }
      case 4: {
        MIRVOK_TRY_ASSIGN(auto v, (decode_be<int32_t, int64_t>(b, n, "netCDF int attribute", *budget_)));
        value = IntList{std::move(v), IntKind::I32};
        break;
      }
      case 5: {
        MIRVOK_TRY_ASSIGN(auto v, (decode_be<float, float>(b, n, "netCDF float attribute", *budget_)));
        value = std::move(v);
        break;
      }
      default: {
        MIRVOK_TRY_ASSIGN(auto v, (decode_be<double, double>(b, n, "netCDF double attribute", *budget_)));
        value = std::move(v);
        break;
      }
    }
    out.insert(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace mirvok_radar_io_cfradial::netcdf3
