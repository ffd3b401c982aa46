// Element decoding and the getters of decoded values.
#include "mirvok_radar_hdf5/values.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace mirvok_radar_hdf5::values {

using datatype::ByteOrder;
using datatype::Class;

namespace {

// Bulk path for elements whose stored width equals sizeof(T). The caller must supply at least
// count * sizeof(T) bytes; the length is not checked here.
template <class T>
std::vector<T> whole(bytes::Bytes data, size_t count, ByteOrder order) {
  std::vector<T> out(count);
  // Copying avoids any alignment demand on the source, and the guard keeps memcpy away from the
  // possibly null pointer of an empty range.
  if (count) std::memcpy(out.data(), data.data(), count * sizeof(T));
  if constexpr (sizeof(T) > 1) {
    if (order == ByteOrder::BigEndian) {
      using U = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
      // std::byteswap takes integers only, so floats pass through an unsigned type of the same
      // width. On a little-endian host the big-endian bytes 00 01 load as 256 and swap to 1.
      for (auto& v : out) v = std::bit_cast<T>(std::byteswap(std::bit_cast<U>(v)));
    }
  }
  return out;
}

// Builds the number from the most significant byte down. Little-endian 34 12 is walked from its
// end: 0x12, then 0x1234. Beyond 8 bytes the high-order ones are shifted out.
uint64_t element_number(const std::byte* p, size_t size, ByteOrder order) {
  uint64_t v = 0;
  if (order == ByteOrder::LittleEndian) {
    for (size_t i = size; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(p[i]);
  } else {
    for (size_t i = 0; i < size; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  }
  return v;
}

// Needs bits >= 1, as the sign bit sits at bits - 1. With 12 bits, 0xFFF ^ 0x800 = 0x7FF, and
// subtracting 0x800 gives -1; 0x7FF becomes 0xFFF and returns to 0x7FF.
int64_t sign_extend(uint64_t v, unsigned bits) {
  if (bits >= 64) return static_cast<int64_t>(v);
  uint64_t m = uint64_t{1} << (bits - 1);
  v &= (uint64_t{1} << bits) - 1;
  return static_cast<int64_t>((v ^ m) - m);
}

}  // namespace

// The kind of the result depends on the layout: full-precision elements of 1, 2, 4 or 8 bytes keep
// their width, while other sizes and partial precision widen to 64 bits. Trailing bytes that do
// not fill an element are ignored, and size 0 gives no elements.
Values integers(bytes::Bytes data, size_t size, bool is_signed, ByteOrder order, uint16_t bit_offset, uint16_t precision) {
  size_t count = size ? data.size() / size : 0;
  Values out;
  if (bit_offset == 0 && precision == 8 * size) {
    switch (size) {
      case 1:
        if (is_signed) out.v = whole<int8_t>(data, count, order);
        else out.v = whole<uint8_t>(data, count, order);
        return out;
      case 2:
        if (is_signed) out.v = whole<int16_t>(data, count, order);
        else out.v = whole<uint16_t>(data, count, order);
        return out;
      case 4:
        if (is_signed) out.v = whole<int32_t>(data, count, order);
        else out.v = whole<uint32_t>(data, count, order);
        return out;
      case 8:
        if (is_signed) out.v = whole<int64_t>(data, count, order);
        else out.v = whole<uint64_t>(data, count, order);
        return out;
      // Odd widths such as 3 bytes have no matching C++ type. They are assembled byte by byte and,
      // when signed, extended from their own top bit, here bit 23.
      default: {
        if (is_signed) {
          std::vector<int64_t> v(count);
          for (size_t i = 0; i < count; ++i)
            v[i] = sign_extend(element_number(data.data() + i * size, size, order), static_cast<unsigned>(8 * size));
          out.v = std::move(v);
        } else {
          std::vector<uint64_t> v(count);
          for (size_t i = 0; i < count; ++i) v[i] = element_number(data.data() + i * size, size, order);
          out.v = std::move(v);
        }
        return out;
      }
    }
  }
  // The clamps keep the shifts below defined: a 64-bit value may be shifted by at most 63, and
  // sign_extend needs at least one bit.
  unsigned shift = std::min<unsigned>(bit_offset, 63);
  unsigned p = std::min<unsigned>(precision, 64);
  if (p == 0) p = 1;
  uint64_t mask = p >= 64 ? ~uint64_t{0} : (uint64_t{1} << p) - 1;
  if (is_signed) {
    std::vector<int64_t> v(count);
    for (size_t i = 0; i < count; ++i)
      v[i] = sign_extend((element_number(data.data() + i * size, size, order) >> shift) & mask, p);
    out.v = std::move(v);
  } else {
    std::vector<uint64_t> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = (element_number(data.data() + i * size, size, order) >> shift) & mask;
    out.v = std::move(v);
  }
  return out;
}

// Resolves one descriptor: a 4-byte element count, a heap address of offset_size bytes and a
// 4-byte object index, 16 bytes in all with 8-byte offsets. `len` counts elements, so the byte
// need is len * element_size.
error::Result<bytes::Bytes> Decoder::vlen_bytes(bytes::Bytes d, uint64_t element_size) {
  uint8_t os = space_.offset_size;
  if (d.size() < size_t{8} + os) return std::unexpected(error::invalid("HDF5 value data too short"));
  uint64_t len = bytes::load_uint(d.data(), 4);
  uint64_t addr = bytes::normalise_addr(bytes::load_uint(d.data() + 4, os), os);
  uint64_t index = bytes::load_uint(d.data() + 4 + os, 4);
  // Unset descriptors give an empty range, spend no budget and leave the heaps untouched.
  if (len == 0 || addr == 0 || addr == bytes::UNDEF) return bytes::Bytes{};
  uint64_t needed;
  if (__builtin_mul_overflow(len, element_size, &needed))
    return std::unexpected(error::invalid("HDF5 variable-length size overflow"));
  if (needed > budget_)
    return std::unexpected(error::limit(fmt::format("HDF5 variable-length data exceeds {} bytes (limit)", limit_)));
  // Charged before the heap lookup and not given back if that lookup fails. The earlier comparison
  // keeps this subtraction from wrapping.
  budget_ -= needed;
  H5_TRY_ASSIGN(bytes::Bytes obj, heaps_.object(space_, addr, index));
  // The heap object may be longer than needed; the surplus is cut off below.
  if (obj.size() < needed)
    return std::unexpected(error::invalid(fmt::format("global heap object {} holds {} bytes, element needs {}", index, obj.size(), needed)));
  return obj.first(needed);
}

// Recursive: enums, arrays, compound members and sequences call back in with their inner type.
// Results own their bytes, so `data` may be released afterwards.
error::Result<Values> Decoder::decode(const datatype::Datatype& t, bytes::Bytes data, uint64_t count) {
  uint64_t size = t.element_size();
  uint64_t total;
  if (__builtin_mul_overflow(count, size, &total)) return std::unexpected(error::invalid("HDF5 value size overflow"));
  if (data.size() < total)
    return std::unexpected(error::invalid(fmt::format("HDF5 value data too short: {} < {}", data.size(), total)));
  // Trimming matters because `integers` derives its element count from the data length rather than
  // from `count`.
  data = data.first(total);
  Values out;
  switch (t.cls) {
    case Class::Integer:
      return integers(data, size, t.is_signed, t.order, t.bit_offset, t.precision);
    case Class::Bitfield:
      return integers(data, size, false, t.order, t.bit_offset, t.precision);
    case Class::Float:
      if (size == 4) {
        out.v = whole<float>(data, count, t.order);
      } else if (size == 8) {
        out.v = whole<double>(data, count, t.order);
      } else {
        // Floats of other widths, for example 2 bytes, are kept undecoded.
        out.v = Raw{std::vector<std::byte>(data.begin(), data.end()), size};
      }
      return out;
    case Class::FixedString:
      out.v = FixedStrings{std::vector<std::byte>(data.begin(), data.end()), size, t.padding(), t.charset()};
      return out;
    case Class::Opaque:
    case Class::Other:
      out.v = Raw{std::vector<std::byte>(data.begin(), data.end()), size};
      return out;
    case Class::Reference: {
      uint8_t os = space_.offset_size;
      if (t.ref_kind() == datatype::ReferenceKind::Object && size == os) {
        References refs(count);
        for (uint64_t i = 0; i < count; ++i) {
          uint64_t a = bytes::normalise_addr(bytes::load_uint(data.data() + i * os, os), os);
          // Null and undefined addresses stay nullopt, so positions still match the input
          // elements.
          if (a != 0 && a != bytes::UNDEF) refs[i] = a;
        }
        out.v = std::move(refs);
      } else {
        out.v = Raw{std::vector<std::byte>(data.begin(), data.end()), size};
      }
      return out;
    }
    case Class::Enum:
      return decode(t.base.at(0), data, count);
    case Class::Array: {
      uint64_t product = 1;
      // Arrays are flattened and their shape is not kept in the result: 5 elements of a 2 by 3
      // array become 30 base elements.
      for (uint64_t d : t.dims)
        if (__builtin_mul_overflow(product, d, &product)) return std::unexpected(error::invalid("HDF5 array datatype overflow"));
      uint64_t n;
      if (__builtin_mul_overflow(count, product, &n)) return std::unexpected(error::invalid("HDF5 array element count overflow"));
      return decode(t.base.at(0), data, n);
    }
    case Class::Compound: {
      Records rec;
      uint64_t stride = size == 0 ? 1 : size;
      // Records are turned into columns, one Values per member. In 16-byte records a member at
      // offset 8 is gathered from bytes 8, 24, 40 and so on into a packed buffer, then decoded
      // like a plain run.
      for (const auto& m : t.members) {
        uint64_t ms = m.datatype.element_size();
        uint64_t end;
        if (__builtin_add_overflow(m.offset, ms, &end) || end > size)
          return std::unexpected(error::invalid("HDF5 compound member out of range"));
        // The range check above guarantees ms <= size, so count * ms cannot exceed the already
        // checked total.
        std::vector<std::byte> buf(count * ms);
        for (uint64_t i = 0; i < count; ++i)
          if (ms) std::memcpy(buf.data() + i * ms, data.data() + i * stride + m.offset, ms);
        H5_TRY_ASSIGN(Values mv, decode(m.datatype, buf, count));
        rec.members.push_back(RecordMember{m.name, std::move(mv)});
      }
      rec.count = std::min<uint64_t>(count, total / std::max<uint64_t>(size, 1));
      out.v = std::move(rec);
      return out;
    }
    case Class::VarLenString: {
      Strings s;
      s.reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        // Element size 1, because a string's length is counted in bytes.
        H5_TRY_ASSIGN(bytes::Bytes b, vlen_bytes(data.subspan(i * size, size), 1));
        s.push_back(bytes::lossy_utf8(bytes::until_nul(b)));
      }
      out.v = std::move(s);
      return out;
    }
    case Class::VarLenSequence: {
      std::vector<Values> seq;
      seq.reserve(count);
      const auto& base = t.base.at(0);
      uint64_t bs = base.element_size();
      for (uint64_t i = 0; i < count; ++i) {
        bytes::Bytes d = data.subspan(i * size, size);
        uint64_t len = bytes::load_uint(d.data(), 4);
        H5_TRY_ASSIGN(bytes::Bytes b, vlen_bytes(d, bs));
        // A null heap address can come with a nonzero length. Without this reset, decode would ask
        // for elements that the empty range does not hold.
        if (b.empty()) len = 0;
        H5_TRY_ASSIGN(Values v, decode(base, b, len));
        seq.push_back(std::move(v));
      }
      out.v = std::move(seq);
      return out;
    }
  }
  return out;
}

size_t Values::count() const {
  switch (kind()) {
    case Kind::FixedStrings: {
      const auto& f = std::get<FixedStrings>(v);
      return f.width ? f.bytes.size() / f.width : 0;
    }
    case Kind::Raw: {
      const auto& r = std::get<Raw>(v);
      return r.element_size ? r.bytes.size() / r.element_size : 0;
    }
    case Kind::Records: return std::get<Records>(v).count;
    default:
      return std::visit(
          [](const auto& x) -> size_t {
            // The lambda is compiled for every alternative, including the structs without size(),
            // so the check has to happen at compile time.
            if constexpr (requires { x.size(); }) return x.size();
            else return 0;
          },
          v);
  }
}

namespace {
// Leaves `out` untouched when it returns false, which happens for an index past the end or a
// non-numeric kind.
template <class T>
bool numeric_at(const Values& v, size_t i, T& out) {
  switch (v.kind()) {
#define MIRVOK_H5_CASE(K, E)                     \
  case Kind::K: {                                \
    const auto& x = std::get<std::vector<E>>(v.v); \
    if (i >= x.size()) return false;             \
    out = static_cast<T>(x[i]);                  \
    return true;                                 \
  }
    MIRVOK_H5_CASE(I8, int8_t)
    MIRVOK_H5_CASE(U8, uint8_t)
    MIRVOK_H5_CASE(I16, int16_t)
    MIRVOK_H5_CASE(U16, uint16_t)
    MIRVOK_H5_CASE(I32, int32_t)
    MIRVOK_H5_CASE(U32, uint32_t)
    MIRVOK_H5_CASE(I64, int64_t)
    MIRVOK_H5_CASE(U64, uint64_t)
    MIRVOK_H5_CASE(F32, float)
    MIRVOK_H5_CASE(F64, double)
#undef MIRVOK_H5_CASE
    default:
      return false;
  }
}
}  // namespace

// 64-bit integers are converted too and lose precision above 2^53: 9007199254740993 reads as
// 9007199254740992.
std::optional<double> Values::get_f64(size_t i) const {
  double d;
  if (numeric_at(*this, i, d)) return d;
  return std::nullopt;
}

// Floats are refused rather than truncated. U64 is handled apart because the plain cast in
// numeric_at would turn 2^63 into a negative number.
std::optional<int64_t> Values::get_i64(size_t i) const {
  Kind k = kind();
  if (k == Kind::F32 || k == Kind::F64) return std::nullopt;
  if (k == Kind::U64) {
    const auto& x = std::get<std::vector<uint64_t>>(v);
    if (i >= x.size() || x[i] > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(x[i]);
  }
  int64_t r;
  if (numeric_at(*this, i, r)) return r;
  return std::nullopt;
}

// nullopt means the values are not strings; an empty list means there are none.
std::optional<std::vector<std::string>> Values::strings() const {
  if (kind() == Kind::Strings) return std::get<Strings>(v);
  if (kind() != Kind::FixedStrings) return std::nullopt;
  const auto& f = std::get<FixedStrings>(v);
  std::vector<std::string> out;
  // Zero width would keep the loop below from advancing.
  if (f.width == 0) return out;
  bytes::Bytes all(f.bytes);
  for (size_t at = 0; at < all.size(); at += f.width) {
    bytes::Bytes piece = bytes::until_nul(all.subspan(at, std::min<size_t>(f.width, all.size() - at)));
    // Only trailing spaces go, and only for this padding: "a b  " becomes "a b".
    if (f.padding == datatype::StringPadding::SpacePad)
      while (!piece.empty() && piece.back() == std::byte{' '}) piece = piece.first(piece.size() - 1);
    out.push_back(bytes::lossy_utf8(piece));
  }
  return out;
}

}  // namespace mirvok_radar_hdf5::values
