// Datatype message decoding.
#include "mirvok_radar_hdf5/datatype.h"

#include <fmt/format.h>

namespace mirvok_radar_hdf5::datatype {

using error::invalid_at;

// Compares raw codes, not their named meanings: strings with padding codes 3 and 4 differ although
// padding() gives Other for both. The vectors make it recurse into members and base types. The
// list is written by hand, so a new field in Datatype has to be added here too.
bool Datatype::operator==(const Datatype& o) const {
  return cls == o.cls && size == o.size && is_signed == o.is_signed && order == o.order &&
         bit_offset == o.bit_offset && precision == o.precision && padding_code == o.padding_code &&
         charset_code == o.charset_code && ref_code == o.ref_code && ref_always_other == o.ref_always_other && other_class == o.other_class && tag == o.tag &&
         members == o.members && enum_members == o.enum_members && dims == o.dims && base == o.base;
}

// The version flag wins over the code, so a version 4 reference with code 0 is still Other. Below
// that version codes 0 and 1 map directly to Object and Region.
ReferenceKind Datatype::ref_kind() const {
  if (ref_always_other) return ReferenceKind::Other;
  return ref_code <= 1 ? static_cast<ReferenceKind>(ref_code) : ReferenceKind::Other;
}

// Enumerations and arrays take their size from the base type rather than from `size`. A 3 by 4
// array of 4-byte integers gives 48; an overflowing product gives UNDEF, which the limit and
// bounds checks in parse_at then reject.
uint64_t Datatype::element_size() const {
  if (cls == Class::Enum) return base.empty() ? 0 : base[0].element_size();
  if (cls == Class::Array) {
    uint64_t s = base.empty() ? 0 : base[0].element_size();
    for (uint64_t d : dims)
      if (__builtin_mul_overflow(s, d, &s)) return bytes::UNDEF;
    return s;
  }
  return size;
}

namespace {

// Bit 6 is tested before bit 0, so a VAX type fails instead of passing for one of the two plain
// orders.
error::Result<ByteOrder> order(uint32_t bits, size_t start) {
  if (bits & 0x40) return std::unexpected(invalid_at(start, "VAX byte order is unsupported"));
  return (bits & 1) ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
}

error::Result<std::string> member_name(bytes::Cursor& c, unsigned version) {
  size_t start = c.pos();
  H5_TRY_ASSIGN(bytes::Bytes name, c.c_string());
  if (version < 3) {
    size_t used = c.pos() - start;
    // The outer remainder turns a full 8 into 0: 5 bytes used need 3 of padding, while 8 bytes
    // used need none.
    size_t pad = (8 - used % 8) % 8;
    H5_TRY(c.skip(pad));
  }
  return bytes::lossy_utf8(name);
}

// Smallest byte count that holds v, at least 1: 255 gives 1 and 256 gives 2. Stopping at 8 keeps
// the shift below 64 bits, where it would be undefined.
unsigned min_bytes(uint64_t v) {
  unsigned n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

}  // namespace

// Reads the 8-byte header, then the properties of its class, calling itself for base and member
// types. The cursor is left behind what was read, and the enclosing compound or enumeration goes
// on reading from there.
error::Result<Datatype> parse_at(bytes::Cursor& c, uint8_t offset_size, unsigned depth) {
  if (depth > error::MAX_DATATYPE_DEPTH)
    return std::unexpected(error::limit(fmt::format("HDF5 datatype nesting deeper than {} (limit)", error::MAX_DATATYPE_DEPTH)));
  size_t start = c.pos();
  H5_TRY_ASSIGN(uint8_t b0, c.u8());
  H5_TRY_ASSIGN(uint8_t b1, c.u8());
  H5_TRY_ASSIGN(uint8_t b2, c.u8());
  H5_TRY_ASSIGN(uint8_t b3, c.u8());
  H5_TRY_ASSIGN(uint32_t size, c.u32());
  // One byte carries both: 0x16 is class 6, a compound, in version 1.
  unsigned cls = b0 & 0x0F, version = b0 >> 4;
  uint32_t bits = uint32_t{b1} | (uint32_t{b2} << 8) | (uint32_t{b3} << 16);
  size_t after_header = c.pos();
  // Arrays are exempt because case 10 replaces this size with one worked out from the dimensions
  // and checks that instead.
  if (size > error::MAX_ELEMENT_BYTES && cls != 6 && cls != 10)
    return std::unexpected(error::limit(fmt::format("HDF5 datatype element is {} bytes (limit {})", size, error::MAX_ELEMENT_BYTES)));
  Datatype t;
  t.size = size;
  // Marks a type that is described but not interpreted. Size and class number are kept, so the
  // enclosing type can still be parsed and describe() can name it.
  auto other = [&](unsigned k) {
    t.cls = Class::Other;
    t.other_class = static_cast<uint8_t>(k);
  };
  switch (cls) {
    case 0: {
      // Both properties are read before the size is judged, so the cursor has passed them even
      // when a 16-byte integer ends up as Other.
      H5_TRY_ASSIGN(t.bit_offset, c.u16());
      H5_TRY_ASSIGN(t.precision, c.u16());
      if (size >= 1 && size <= 8) {
        t.cls = Class::Integer;
        t.is_signed = (bits & 8) != 0;
        H5_TRY_ASSIGN(t.order, order(bits, start));
      } else {
        other(0);
      }
      break;
    }
    case 1: {
      H5_TRY_ASSIGN(uint16_t off, c.u16());
      H5_TRY_ASSIGN(uint16_t prec, c.u16());
      H5_TRY_ASSIGN(uint8_t eloc, c.u8());
      H5_TRY_ASSIGN(uint8_t esize, c.u8());
      H5_TRY_ASSIGN(uint8_t mloc, c.u8());
      H5_TRY_ASSIGN(uint8_t msize, c.u8());
      H5_TRY_ASSIGN(uint32_t bias, c.u32());
      unsigned sign = (bits >> 8) & 0xFF;
      // A float is accepted only if its whole bit layout is one of the two IEEE formats; a 2-byte
      // half float becomes Other. Later code can therefore read Class::Float as float or double by
      // size alone.
      bool ieee4 = size == 4 && off == 0 && prec == 32 && eloc == 23 && esize == 8 && mloc == 0 && msize == 23 &&
                   sign == 31 && bias == 127;
      bool ieee8 = size == 8 && off == 0 && prec == 64 && eloc == 52 && esize == 11 && mloc == 0 && msize == 52 &&
                   sign == 63 && bias == 1023;
      if (ieee4 || ieee8) {
        t.cls = Class::Float;
        t.bit_offset = off;
        t.precision = prec;
        H5_TRY_ASSIGN(t.order, order(bits, start));
      } else {
        other(1);
      }
      break;
    }
    case 2: {
      H5_TRY(c.skip(2));
      other(2);
      break;
    }
    case 3: {
      t.cls = Class::FixedString;
      t.padding_code = bits & 0x0F;
      t.charset_code = (bits >> 4) & 0x0F;
      break;
    }
    case 4: {
      H5_TRY_ASSIGN(t.bit_offset, c.u16());
      H5_TRY_ASSIGN(t.precision, c.u16());
      if (size >= 1 && size <= 8) {
        t.cls = Class::Bitfield;
        H5_TRY_ASSIGN(t.order, order(bits, start));
      } else {
        other(4);
      }
      break;
    }
    case 5: {
      H5_TRY_ASSIGN(bytes::Bytes tag, c.take(bits & 0xFF));
      t.cls = Class::Opaque;
      t.tag = bytes::lossy_utf8(bytes::until_nul(tag));
      break;
    }
    case 6: {
      t.cls = Class::Compound;
      unsigned count = bits & 0xFFFF;
      // The count comes from the file, so the reservation is capped by the bytes left: a claim of
      // 65535 members in 40 bytes reserves 40 at most.
      t.members.reserve(std::min<size_t>(count, c.remaining()));
      for (unsigned i = 0; i < count; ++i) {
        size_t mstart = c.pos();
        CompoundMember m;
        H5_TRY_ASSIGN(m.name, member_name(c, version));
        if (version == 1 || version == 2) {
          H5_TRY_ASSIGN(uint32_t off, c.u32());
          m.offset = off;
        } else {
          // From version 3 the offset is as wide as the compound's size needs: a 300-byte compound
          // stores 2-byte offsets.
          H5_TRY_ASSIGN(m.offset, c.uint(min_bytes(size)));
        }
        uint8_t mdims = 0;
        uint32_t sizes[4] = {};
        if (version == 1) {
          H5_TRY_ASSIGN(mdims, c.u8());
          // Version 1 puts array information in the member itself. The three reserved bytes, the
          // permutation and another reserved word are skipped, and four sizes are present whatever
          // the rank.
          H5_TRY(c.skip(3 + 4 + 4));
          for (auto& s : sizes) { H5_TRY_ASSIGN(s, c.u32()); }
        }
        H5_TRY_ASSIGN(m.datatype, parse_at(c, offset_size, depth + 1));
        if (version == 1) {
          // Must come before the loop below, which would otherwise read past the four entries of
          // `sizes`.
          if (mdims > 4) return std::unexpected(invalid_at(mstart, fmt::format("compound member rank {} > 4", mdims)));
          if (mdims > 0) {
            Datatype arr;
            arr.cls = Class::Array;
            for (unsigned k = 0; k < mdims; ++k) arr.dims.push_back(sizes[k]);
            arr.base.push_back(std::move(m.datatype));
            // element_size() reads dims and base, so both have to be filled first. The wrapped
            // member then looks like the array class of later versions.
            arr.size = arr.element_size();
            m.datatype = std::move(arr);
          }
        }
        uint64_t end;
        // A member may end exactly at the compound's size but not beyond it: an 8-byte member at
        // offset 8 ends at 16 and fails in a 12-byte compound.
        if (__builtin_add_overflow(m.offset, m.datatype.element_size(), &end) || end > size)
          return std::unexpected(invalid_at(mstart, fmt::format("compound member '{}' lies outside its {}-byte element", m.name, size)));
        t.members.push_back(std::move(m));
      }
      break;
    }
    case 7: {
      t.cls = Class::Reference;
      t.ref_code = static_cast<uint8_t>(bits & 0x0F);
      t.ref_always_other = version >= 4;
      break;
    }
    case 8: {
      t.cls = Class::Enum;
      unsigned count = bits & 0xFFFF;
      H5_TRY_ASSIGN(Datatype base, parse_at(c, offset_size, depth + 1));
      // An Integer base also guarantees a size of 1 to 8 bytes, which the value loop below relies
      // on.
      if (base.cls != Class::Integer)
        return std::unexpected(invalid_at(after_header, "HDF5 enumeration over a non-integer base type"));
      // The names are stored together ahead of the values, so they are held here until their
      // values are read.
      std::vector<std::string> names;
      names.reserve(std::min<size_t>(count, c.remaining()));
      for (unsigned i = 0; i < count; ++i) {
        H5_TRY_ASSIGN(std::string n, member_name(c, version));
        names.push_back(std::move(n));
      }
      for (unsigned i = 0; i < count; ++i) {
        H5_TRY_ASSIGN(bytes::Bytes v, c.take(base.size));
        size_t n = std::min<size_t>(v.size(), 16);
        unsigned __int128 u = 0;
        for (size_t k = 0; k < n; ++k) {
          // Takes the most significant byte first in either order: little-endian bytes FE FF are
          // read from the end and give 0xFFFE.
          size_t idx = base.order == ByteOrder::BigEndian ? k : n - 1 - k;
          u = (u << 8) | static_cast<uint8_t>(v[idx]);
        }
        __int128 val = static_cast<__int128>(u);
        // Sign extension: a signed 2-byte 0xFFFE has bit 15 set, so the upper bits are filled with
        // ones and the value is -2, not 65534.
        if (base.is_signed && n < 16 && n > 0 && ((u >> (8 * n - 1)) & 1)) {
          unsigned __int128 ext = ~static_cast<unsigned __int128>(0) << (8 * n);
          val = static_cast<__int128>(u | ext);
        }
        t.enum_members.push_back(EnumMember{std::move(names[i]), val});
      }
      t.size = base.size;
      t.base.push_back(std::move(base));
      break;
    }
    case 9: {
      // The base is parsed for strings too, to move the cursor past it, but only sequences keep
      // it.
      H5_TRY_ASSIGN(Datatype base, parse_at(c, offset_size, depth + 1));
      unsigned type = bits & 0x0F;
      if (type == 0) {
        t.cls = Class::VarLenSequence;
        t.base.push_back(std::move(base));
      } else if (type == 1) {
        t.cls = Class::VarLenString;
        t.padding_code = (bits >> 4) & 0x0F;
        t.charset_code = (bits >> 8) & 0x0F;
      } else {
        return std::unexpected(invalid_at(start, fmt::format("HDF5 variable-length type {} unknown", type)));
      }
      break;
    }
    case 10: {
      H5_TRY_ASSIGN(uint8_t rank, c.u8());
      if (rank < 1 || rank > 32) return std::unexpected(invalid_at(after_header, fmt::format("HDF5 array datatype of rank {}", rank)));
      if (version < 3) H5_TRY(c.skip(3));
      for (unsigned i = 0; i < rank; ++i) {
        H5_TRY_ASSIGN(uint32_t d, c.u32());
        t.dims.push_back(d);
      }
      // Older versions store a 4-byte permutation index per dimension between the sizes and the
      // base type.
      if (version < 3) H5_TRY(c.skip(size_t{4} * rank));
      H5_TRY_ASSIGN(Datatype base, parse_at(c, offset_size, depth + 1));
      t.cls = Class::Array;
      t.base.push_back(std::move(base));
      uint64_t s = t.element_size();
      // An overflowing product arrives here as UNDEF, so this one test covers it as well.
      if (s > error::MAX_ELEMENT_BYTES)
        return std::unexpected(error::limit(fmt::format("HDF5 array datatype element exceeds {} bytes (limit)", error::MAX_ELEMENT_BYTES)));
      t.size = s;
      break;
    }
    default:
      other(cls);
      break;
  }
  // finish: variable-length descriptors are a length, a heap address and an index.
  if (t.cls == Class::VarLenSequence || t.cls == Class::VarLenString) {
    // The length and the index take 4 bytes apiece: with 8-byte addresses the element must be 16
    // bytes.
    if (t.size != uint64_t{offset_size} + 8u)
      return std::unexpected(invalid_at(start, fmt::format("HDF5 variable-length element of {} bytes (need {})", t.size, offset_size + 8)));
  }
  return t;
}

std::string describe(const Datatype& t) {
  switch (t.cls) {
    case Class::Integer: return fmt::format("Integer(size {}, {})", t.size, t.is_signed ? "signed" : "unsigned");
    case Class::Float: return fmt::format("Float(size {})", t.size);
    case Class::FixedString: return fmt::format("FixedString(size {})", t.size);
    case Class::Bitfield: return fmt::format("Bitfield(size {})", t.size);
    case Class::Opaque: return fmt::format("Opaque(size {})", t.size);
    case Class::Compound: return fmt::format("Compound(size {}, {} members)", t.size, t.members.size());
    case Class::Reference: return fmt::format("Reference(size {})", t.size);
    case Class::Enum: return "Enum";
    case Class::VarLenSequence: return "VarLenSequence";
    case Class::VarLenString: return "VarLenString";
    case Class::Array: return "Array";
    case Class::Other: return fmt::format("Other(class {}, size {})", t.other_class, t.size);
  }
  return "Other";
}

}  // namespace mirvok_radar_hdf5::datatype
