/*
 * Parses classic netCDF headers into an NcFile and decodes variable values from either a classic
 * byte buffer or an opened HDF5 file. read_classic walks the header in file order, so dimensions
 * are known before the variables that refer to them by position, then settles the record count and
 * record size and checks the data ranges. read_var picks the path by backend: classic variables
 * are located through slab and record sizes, gathered if records are interleaved, and converted
 * from big-endian, while HDF5 values go through array or vlen_parts. Both paths deliver an
 * NcArray. Failures come back as CfRadialError values, and size arithmetic on header fields is
 * checked for overflow before it is used as an offset.
 */
#include "mirvok_radar_io_cfradial/netcdf.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "mirvok_radar_base/cursor.h"

namespace mirvok_radar_io_cfradial::netcdf {

using mirvok_radar_base::fail;
using netcdf3::ArrayKind;
using netcdf3::Bytes;
using netcdf3::CharData;
using netcdf3::Nc3File;
namespace h5v = mirvok_radar_hdf5::values;

std::optional<size_t> NcFile::dim(std::string_view name) const {
  for (size_t i = 0; i < dims.size(); ++i)
    if (dims[i].name == name) return i;
  return std::nullopt;
}

namespace {

// The record dimension counts only in first position, because records are laid out along the
// outermost dimension. A scalar has no dimensions and is therefore never a record variable.
bool is_record_var(const Nc3File& nc3, const NcVar& var) {
  return !var.dims.empty() && nc3.record_dim && var.dims[0] == *nc3.record_dim;
}

// Element count × element size of one slab, without the slab limit.
Result<uint64_t> raw_slab(const NcFile& file, const Nc3File& nc3, const NcVar& var) {
  // A size of zero is how classic_size reports a type code outside 1 to 6.
  const uint64_t size = netcdf3::classic_size(var.nc_type);
  if (size == 0) return fail(CfRadialError::invalid(fmt::format("netCDF type {} unsupported", var.nc_type)));
  uint64_t count = 1;
  // The record dimension is skipped, so the product covers one record. With dimensions (time,
  // range), range 500 and a 2-byte type, a slab is 1000 bytes however many records exist. A scalar
  // keeps the starting count of 1.
  for (size_t k = is_record_var(nc3, var) ? 1 : 0; k < var.dims.size(); ++k) {
    const size_t d = var.dims[k];
    // read_classic has checked the ids already, but read_var accepts a caller's NcVar, so the
    // index is checked again here.
    if (d >= file.dims.size()) return fail(CfRadialError::invalid(fmt::format("invalid netCDF dimension id {}", d)));
    if (__builtin_mul_overflow(count, file.dims[d].len, &count)) {
      return fail(CfRadialError::invalid("netCDF variable element-count overflow"));
    }
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) return fail(CfRadialError::invalid("netCDF variable byte-size overflow"));
  return bytes;
}

// The bytes between the starts of consecutive records: one record variable's slab as it is, or
// the slabs of all record variables each padded to 4 bytes.
Result<uint64_t> record_size(const NcFile& file, const Nc3File& nc3) {
  // The cached value is set at the end of header parsing; before that, and when caching failed,
  // the size is worked out from the variables.
  if (nc3.recsize) return *nc3.recsize;
  std::vector<const NcVar*> rec;
  for (const auto& [name, v] : file.vars)
    if (is_record_var(nc3, v)) rec.push_back(&v);
  // The classic format omits the padding when there is a single record variable. One 2-byte
  // variable with 3 values per record has a stride of 6, not 8; padding it would shift every
  // record after the first.
  if (rec.size() == 1) return slab_bytes(file, nc3, *rec[0]);
  uint64_t total = 0;
  for (const NcVar* v : rec) {
    MIRVOK_TRY_ASSIGN(const uint64_t s, slab_bytes(file, nc3, *v));
    // Rounds up to a multiple of 4: a slab of 6 becomes 8 and a slab of 8 stays 8, so these two
    // variables together give a record size of 16.
    const uint64_t padded = s + ((4 - s % 4) % 4);
    if (padded < s) return fail(CfRadialError::invalid("netCDF record padding overflow"));
    if (__builtin_add_overflow(total, padded, &total)) return fail(CfRadialError::invalid("netCDF record size overflow"));
  }
  return total;
}

// Copies big-endian bytes into a vector of T and swaps them in place on little-endian hosts. The
// element count comes from the byte length, and an allocation failure turns into an error instead
// of an exception.
template <class T>
Result<std::vector<T>> decode_be(Bytes b, std::string_view label) {
  const size_t count = b.size() / sizeof(T);
  std::vector<T> out;
  try {
    out.resize(count);
  } catch (const std::exception& e) {
    return fail(CfRadialError::invalid(fmt::format("cannot reserve {} with {} elements: {}", label, count, e.what())));
  }
  // Leaves before memcpy, since the data pointers of an empty vector and an empty span may be
  // null.
  if (count == 0) return out;
  std::memcpy(out.data(), b.data(), count * sizeof(T));
  if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::little) {
    using U = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    // The swap goes through an unsigned integer of the same width, because byteswap takes integers
    // and a float must not be handled as a number while its bytes are reversed. The bytes 01 2C of
    // an int16 become 300.
    for (auto& x : out) x = std::bit_cast<T>(std::byteswap(std::bit_cast<U>(x)));
  }
  return out;
}

// Maps the classic type codes to typed arrays: 1 signed byte, 2 char, 3 short, 4 int, 5 float, 6
// double. The codes must stay in step with classic_size, which determined how many bytes were cut
// for this call.
Result<NcArray> decode_classic(uint32_t type, Bytes b) {
  NcArray a;
  switch (type) {
    case 1: {
      MIRVOK_TRY_ASSIGN(auto v, decode_be<int8_t>(b, "netCDF i8 array"));
      a.v = std::move(v);
      return a;
    }
    case 2: {
      // Characters stay raw bytes, without text decoding, because the row width needed to split
      // them into strings is not known here.
      CharData c;
      try {
        c.bytes.resize(b.size());
      } catch (const std::exception& e) {
        return fail(CfRadialError::invalid(
            fmt::format("cannot reserve {} with {} elements: {}", "netCDF char array", b.size(), e.what())));
      }
      if (!b.empty()) std::memcpy(c.bytes.data(), b.data(), b.size());
      a.v = std::move(c);
      return a;
    }
    case 3: {
      MIRVOK_TRY_ASSIGN(auto v, decode_be<int16_t>(b, "netCDF i16 array"));
      a.v = std::move(v);
      return a;
    }
    case 4: {
      MIRVOK_TRY_ASSIGN(auto v, decode_be<int32_t>(b, "netCDF i32 array"));
      a.v = std::move(v);
      return a;
    }
    case 5: {
      MIRVOK_TRY_ASSIGN(auto v, decode_be<float>(b, "netCDF f32 array"));
      a.v = std::move(v);
      return a;
    }
    case 6: {
      MIRVOK_TRY_ASSIGN(auto v, decode_be<double>(b, "netCDF f64 array"));
      a.v = std::move(v);
      return a;
    }
    default: return fail(CfRadialError::invalid(fmt::format("netCDF type {} unsupported", type)));
  }
}

// Cuts the variable's bytes out of the file buffer and decodes them. A non-record variable is one
// contiguous range; a record variable has one slab per record, recsize bytes apart, starting at
// its own begin offset.
Result<NcArray> read_classic_var(const NcFile& file, const Nc3File& nc3, const NcVar& var) {
  MIRVOK_TRY_ASSIGN(const uint64_t s, slab_bytes(file, nc3, var));
  const uint64_t len = nc3.bytes.size();
  if (!is_record_var(nc3, var)) {
    const auto* loc = std::get_if<netcdf3::Classic>(&var.location);
    if (!loc) return fail(CfRadialError::invalid(fmt::format("netCDF variable '{}' is not in a classic file", var.name)));
    uint64_t end = 0;
    // begin is a file-supplied 64-bit value, so the sum is checked for wrap before it is compared
    // with the file length; a wrapped end would look small and pass.
    if (__builtin_add_overflow(loc->begin, s, &end)) {
      return fail(CfRadialError::invalid_at(loc->begin, "netCDF variable range overflow"));
    }
    if (end > len) return fail(CfRadialError::truncated(loc->begin, s, len, "netCDF structure"));
    return decode_classic(var.nc_type, nc3.bytes.subspan(loc->begin, s));
  }
  MIRVOK_TRY_ASSIGN(const uint64_t recsize, record_size(file, nc3));
  uint64_t total = 0;
  if (__builtin_mul_overflow(s, nc3.numrecs, &total)) {
    return fail(CfRadialError::invalid("netCDF record variable size overflow"));
  }
  // The slab limit bounds one record, so the sum over all records needs its own check against the
  // same limit. It comes before the buffer for the gathered records is reserved.
  if (total > netcdf3::MAX_SLAB_BYTES) {
    return fail(CfRadialError::limit(
        fmt::format("netCDF variable '{}' expands to {} bytes (limit {})", var.name, total, netcdf3::MAX_SLAB_BYTES)));
  }
  const auto* loc = std::get_if<netcdf3::Classic>(&var.location);
  if (!loc) return fail(CfRadialError::invalid(fmt::format("netCDF variable '{}' is not in a classic file", var.name)));
  // With no records the result is an empty array of the right type. Returning here also keeps
  // numrecs - 1 below from wrapping around.
  if (nc3.numrecs == 0) return decode_classic(var.nc_type, {});
  uint64_t last = 0, end = 0;
  // The end is that of this variable's slab in the last record, not of the whole last record. With
  // 3 records of 16 bytes, begin 100 and a slab of 6, last is 2 * 16 + 100 = 132 and end is 138,
  // so the file may stop before the padding at 140.
  if (__builtin_mul_overflow(nc3.numrecs - 1, recsize, &last) || __builtin_add_overflow(last, loc->begin, &last) ||
      __builtin_add_overflow(last, s, &end)) {
    return fail(CfRadialError::invalid("netCDF record offset overflow"));
  }
  if (end > len) {
    return fail(CfRadialError::truncated(loc->begin, end - loc->begin, loc->begin <= len ? len - loc->begin : 0,
                                         "netCDF structure"));
  }
  // When the stride equals the slab, the records lie back to back and can be decoded straight from
  // the file bytes without a gathering copy.
  if (recsize == s) return decode_classic(var.nc_type, nc3.bytes.subspan(loc->begin, total));
  // Other variables' slabs or padding sit between this variable's records, so its slabs are first
  // joined into one buffer, which then decodes like contiguous data.
  std::vector<std::byte> gathered;
  try {
    gathered.reserve(total);
  } catch (const std::exception& e) {
    return fail(CfRadialError::invalid(
        fmt::format("cannot reserve {} with {} elements: {}", "netCDF record variable", total, e.what())));
  }
  for (uint64_t r = 0; r < nc3.numrecs; ++r) {
    const uint64_t at = r * recsize + loc->begin;  // bounded by the last record's end checked above
    auto cut = nc3.bytes.subspan(at, s);
    gathered.insert(gathered.end(), cut.begin(), cut.end());
  }
  return decode_classic(var.nc_type, gathered);
}

// Reads the dataset named by the variable's location and reduces it to one array according to the
// kind of location. HDF5 failures are converted to CfRadialError in the dataset helper, so the
// branches deal with one error type.
Result<NcArray> read_h5_var(const mirvok_radar_hdf5::file::H5File& h5, const NcVar& var) {
  auto dataset = [&](const std::string& path) -> Result<h5v::Values> {
    auto d = h5.dataset(path);
    if (!d) return fail(CfRadialError::from_hdf5(d.error()));
    return std::move(d->values);
  };
  return std::visit(
      [&](const auto& loc) -> Result<NcArray> {
        using L = std::decay_t<decltype(loc)>;
        if constexpr (std::is_same_v<L, netcdf3::Classic>) {
          return fail(CfRadialError::invalid(fmt::format("netCDF variable '{}' is not in a netCDF-4 file", var.name)));
        } else if constexpr (std::is_same_v<L, netcdf3::Dataset>) {
          MIRVOK_TRY_ASSIGN(auto v, dataset(loc.path));
          return array(std::move(v), var.name);
        } else if constexpr (std::is_same_v<L, netcdf3::CompoundMember>) {
          MIRVOK_TRY_ASSIGN(auto v, dataset(loc.path));
          // Descends one compound level per member name, replacing v with the member's values at
          // each step. For members {a, b}, v goes from the whole records to a and then to b inside
          // a; an empty list leaves the dataset's values as they were.
          for (const auto& m : loc.members) {
            auto* rec = std::get_if<h5v::Records>(&v.v);
            if (!rec) return fail(CfRadialError::invalid(fmt::format("netCDF variable '{}' is not a compound", var.name)));
            auto it = std::find_if(rec->members.begin(), rec->members.end(), [&](const auto& r) { return r.name == m; });
            if (it == rec->members.end()) {
              return fail(CfRadialError::invalid(fmt::format("netCDF variable '{}' has no member {}", var.name, m)));
            }
            // The member lives inside v, so it is moved out to a separate object first. Assigning
            // it to v directly would destroy the records that hold it in the middle of the move.
            h5v::Values next = std::move(it->values);
            v = std::move(next);
          }
          return array(std::move(v), var.name);
        } else if constexpr (std::is_same_v<L, netcdf3::Opaque>) {
          MIRVOK_TRY_ASSIGN(auto v, dataset(loc.path));
          auto* raw = std::get_if<h5v::Raw>(&v.v);
          if (!raw) return fail(CfRadialError::invalid(fmt::format("netCDF variable '{}' is not opaque", var.name)));
          // Opaque values become one flat run of unsigned bytes; the size of a single opaque
          // element is not carried in the result.
          std::vector<uint8_t> out(raw->bytes.size());
          if (!out.empty()) std::memcpy(out.data(), raw->bytes.data(), out.size());
          return NcArray{std::move(out)};
        } else {
          // Both remaining kinds of location come from the same variable-length dataset: one takes
          // the element lengths, the other the flattened values. Reading both variables reads the
          // dataset twice.
          MIRVOK_TRY_ASSIGN(auto v, dataset(loc.path));
          MIRVOK_TRY_ASSIGN(auto parts, vlen_parts(std::move(v), var.name));
          if constexpr (std::is_same_v<L, netcdf3::VlenLengths>) return std::move(parts.first);
          else return std::move(parts.second);
        }
      },
      var.location);
}

}  // namespace

// Adds the slab limit to raw_slab. Reading and record-size computation go through this function,
// while the range check in read_classic uses raw_slab so that an oversized fixed variable is still
// tested against the file length.
Result<uint64_t> slab_bytes(const NcFile& file, const Nc3File& nc3, const NcVar& var) {
  MIRVOK_TRY_ASSIGN(const uint64_t bytes, raw_slab(file, nc3, var));
  if (bytes > netcdf3::MAX_SLAB_BYTES) {
    return fail(CfRadialError::limit(
        fmt::format("netCDF variable '{}' is {} bytes per slab (limit {})", var.name, bytes, netcdf3::MAX_SLAB_BYTES)));
  }
  return bytes;
}

Result<NcArray> NcFile::read_var(const std::string& name) const {
  const NcVar* v = var(name);
  if (!v) return fail(CfRadialError::invalid(fmt::format("netCDF variable '{}' not found", name)));
  return read_var(*v);
}

Result<NcArray> NcFile::read_var(const NcVar& v) const {
  // The variant holds either the classic file by value or a borrowed HDF5 file pointer, so when
  // the first is absent the second must be present.
  if (const auto* nc3 = std::get_if<Nc3File>(&backend)) return read_classic_var(*this, *nc3, v);
  return read_h5_var(*std::get<const mirvok_radar_hdf5::file::H5File*>(backend), v);
}

// Moves numeric vectors across without copying, which is why the values are taken by value. Kinds
// with no array form, such as compounds and nested sequences, end in the default error.
Result<NcArray> array(h5v::Values values, const std::string& name) {
  NcArray a;
  switch (values.kind()) {
    case h5v::Kind::I8: a.v = std::move(std::get<std::vector<int8_t>>(values.v)); return a;
    case h5v::Kind::U8: a.v = std::move(std::get<std::vector<uint8_t>>(values.v)); return a;
    case h5v::Kind::I16: a.v = std::move(std::get<std::vector<int16_t>>(values.v)); return a;
    case h5v::Kind::U16: a.v = std::move(std::get<std::vector<uint16_t>>(values.v)); return a;
    case h5v::Kind::I32: a.v = std::move(std::get<std::vector<int32_t>>(values.v)); return a;
    case h5v::Kind::U32: a.v = std::move(std::get<std::vector<uint32_t>>(values.v)); return a;
    case h5v::Kind::I64: a.v = std::move(std::get<std::vector<int64_t>>(values.v)); return a;
    case h5v::Kind::U64: a.v = std::move(std::get<std::vector<uint64_t>>(values.v)); return a;
    case h5v::Kind::F32: a.v = std::move(std::get<std::vector<float>>(values.v)); return a;
    case h5v::Kind::F64: a.v = std::move(std::get<std::vector<double>>(values.v)); return a;
    case h5v::Kind::FixedStrings: {
      const auto& f = std::get<h5v::FixedStrings>(values.v);
      // Strings of width 1 are how character arrays appear in HDF5, so they become CharData like
      // classic char variables and callers can treat both backends alike. Wider fixed strings
      // become a list of strings.
      if (f.width == 1) {
        CharData c;
        c.bytes.resize(f.bytes.size());
        if (!f.bytes.empty()) std::memcpy(c.bytes.data(), f.bytes.data(), f.bytes.size());
        a.v = std::move(c);
        return a;
      }
      a.v = *values.strings();
      return a;
    }
    case h5v::Kind::Strings: a.v = std::move(std::get<h5v::Strings>(values.v)); return a;
    default: return fail(CfRadialError::invalid(fmt::format("netCDF-4 variable '{}' has a user-defined type", name)));
  }
}

// Splits a list of sequences into two arrays: {1, 2}, {}, {3} gives lengths {2, 0, 1} and values
// {1, 2, 3}. The start of a sequence is the sum of the lengths before it.
Result<std::pair<NcArray, NcArray>> vlen_parts(h5v::Values values, const std::string& name) {
  auto* seqs = std::get_if<std::vector<h5v::Values>>(&values.v);
  const auto not_vlen = [&] {
    return CfRadialError::invalid(fmt::format("netCDF variable '{}' is not a variable-length numeric variable", name));
  };
  if (!seqs) return fail(not_vlen());
  std::vector<int64_t> lengths;
  lengths.reserve(seqs->size());
  // The lengths must be taken before the next loop, which moves the values out of the sequences.
  for (const auto& s : *seqs) lengths.push_back(static_cast<int64_t>(s.count()));
  std::optional<NcArray> merged;
  for (auto& s : *seqs) {
    MIRVOK_TRY_ASSIGN(NcArray a, array(std::move(s), name));
    // The first sequence supplies the destination, and its kind decides what later ones must
    // match.
    if (!merged) {
      merged = std::move(a);
      continue;
    }
    // Equal kinds are required because the merge below fetches the source with the destination's
    // type; a mismatch would make std::get throw.
    if (merged->kind() != a.kind() || !merged->is_numeric()) return fail(not_vlen());
    std::visit(
        [&](auto& dst) {
          using T = std::decay_t<decltype(dst)>;
          if constexpr (!std::is_same_v<T, CharData>) {
            auto& src = std::get<T>(a.v);
            dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end()));
          }
        },
        merged->v);
  }
  // Without a sequence there is no element type to go by, so an empty double array stands for the
  // values.
  if (!merged) merged = NcArray{std::vector<double>{}};
  return std::make_pair(NcArray{std::move(lengths)}, std::move(*merged));
}

// ---- Classic header ------------------------------------------------------------------------------

Result<NcFile> read_classic(Bytes bytes) {
  // The budget can be local because it is charged only while the header is parsed; the returned
  // view does not refer to it.
  mirvok_radar_core::DecodeBudget budget;
  return read_classic(bytes, budget);
}

Result<NcFile> read_classic(Bytes bytes, mirvok_radar_core::DecodeBudget& budget) {
  // The length test comes first, so the three magic bytes and the version byte can be indexed.
  if (bytes.size() < 4 || bytes[0] != std::byte{'C'} || bytes[1] != std::byte{'D'} || bytes[2] != std::byte{'F'}) {
    return fail(CfRadialError::invalid("missing netCDF classic magic"));
  }
  const auto version = static_cast<uint8_t>(bytes[3]);
  // Version 5 is recognised before the general version check so that the user gets advice on
  // converting the file instead of a bad-magic message.
  if (version == 5) {
    return fail(CfRadialError::invalid_at(3, "CDF-5 (64-bit data) netCDF is unsupported; convert with `nccopy -k classic`"));
  }
  if (version != 1 && version != 2) return fail(CfRadialError::invalid("missing netCDF classic magic"));
  // Parsing starts after the 4 magic bytes. Version 2 differs from version 1 here in the width of
  // the variables' begin offsets, 8 bytes instead of 4.
  netcdf3::Cursor c(bytes, version == 2, 4, budget);
  MIRVOK_TRY_ASSIGN(const uint32_t raw_numrecs, c.u32());
  // All ones in the count field means the writer did not know the number of records. The count
  // stays 0 until the variables have been read and it can be derived from the file size.
  const bool streaming = raw_numrecs == 0xFFFFFFFFu;
  Nc3File nc3;
  nc3.bytes = bytes;
  nc3.offset64 = version == 2;
  nc3.numrecs = streaming ? 0 : raw_numrecs;
  if (nc3.numrecs > netcdf3::MAX_LENGTH) {
    return fail(CfRadialError::limit(fmt::format("netCDF record count is {} (limit {})", nc3.numrecs, netcdf3::MAX_LENGTH)));
  }
  NcFile file;
  {
    MIRVOK_TRY_ASSIGN(const uint32_t tag, c.u32());
    MIRVOK_TRY_ASSIGN(const uint32_t count, c.u32());
    // An absent list is written as two zero words. A zero tag with a nonzero count falls through
    // to the tag check and is rejected, while tag 10 with count 0 is accepted as an empty list.
    if (!(tag == 0 && count == 0)) {
      if (tag != 10) return fail(CfRadialError::invalid_at(c.pos(), "malformed dimension list tag"));
      if (count > netcdf3::MAX_DIMENSIONS) {
        return fail(CfRadialError::limit(fmt::format("netCDF dimension count is {} (limit {})", count, netcdf3::MAX_DIMENSIONS)));
      }
      for (uint32_t i = 0; i < count; ++i) {
        MIRVOK_TRY_ASSIGN(std::string name, c.name());
        MIRVOK_TRY_ASSIGN(const uint32_t len, c.u32());
        if (len > netcdf3::MAX_LENGTH) {
          return fail(CfRadialError::limit(
              fmt::format("netCDF dimension '{}' length is {} (limit {})", name, len, netcdf3::MAX_LENGTH)));
        }
        uint64_t length = len;
        // A stored length of 0 marks the record dimension, whose real length is the record count.
        // For a streaming file that is still 0 and is corrected further down.
        if (len == 0) {
          if (nc3.record_dim) return fail(CfRadialError::invalid_at(c.pos(), "netCDF declares multiple record dimensions"));
          nc3.record_dim = file.dims.size();
          length = nc3.numrecs;
        }
        // The position in this list is the dimension id that variables use, so the order must be
        // kept.
        file.dims.push_back({std::move(name), length});
      }
    }
  }
  MIRVOK_TRY_ASSIGN(file.attrs, c.attrs());
  {
    MIRVOK_TRY_ASSIGN(const uint32_t tag, c.u32());
    MIRVOK_TRY_ASSIGN(const uint32_t count, c.u32());
    if (!(tag == 0 && count == 0)) {
      if (tag != 11) return fail(CfRadialError::invalid_at(c.pos(), "malformed variable list tag"));
      if (count > netcdf3::MAX_VARIABLES) {
        return fail(CfRadialError::limit(fmt::format("netCDF variable count is {} (limit {})", count, netcdf3::MAX_VARIABLES)));
      }
      for (uint32_t i = 0; i < count; ++i) {
        NcVar v;
        MIRVOK_TRY_ASSIGN(v.name, c.name());
        MIRVOK_TRY_ASSIGN(const uint32_t rank, c.u32());
        if (rank > netcdf3::MAX_RANK) {
          return fail(CfRadialError::limit(fmt::format("netCDF variable '{}' rank is {} (limit {})", v.name, rank, netcdf3::MAX_RANK)));
        }
        for (uint32_t k = 0; k < rank; ++k) {
          MIRVOK_TRY_ASSIGN(const uint32_t d, c.u32());
          // Rejecting unknown ids here lets the later passes index file.dims by the stored id.
          // This relies on the dimension list having been read completely.
          if (d >= file.dims.size()) {
            return fail(CfRadialError::invalid_at(c.pos(), fmt::format("netCDF variable '{}' references dimension {}", v.name, d)));
          }
          v.dims.push_back(d);
        }
        MIRVOK_TRY_ASSIGN(v.attrs, c.attrs());
        MIRVOK_TRY_ASSIGN(v.nc_type, c.u32());
        MIRVOK_TRY(c.u32());  // vsize: recomputed from the dimensions
        MIRVOK_TRY_ASSIGN(const uint64_t begin, c.offset());
        v.location = netcdf3::Classic{begin};
        v.index = i;
        // The key is copied first, because v, including its name, is moved into the map by the
        // next statement. A repeated variable name replaces the earlier entry.
        std::string key = v.name;
        file.vars.insert_or_assign(std::move(key), std::move(v));
      }
    }
  }
  // A streaming writer leaves the record count unset: as netCDF itself does, take the number of
  // whole records that lie between the first record and the end of the file.
  if (streaming && nc3.record_dim) {
    // The records begin at the lowest begin offset among the record variables; the map is ordered
    // by name, so all of them have to be looked at.
    std::optional<uint64_t> begin_rec;
    const NcVar* some = nullptr;
    for (const auto& [name, v] : file.vars) {
      if (!is_record_var(nc3, v)) continue;
      const uint64_t b = std::get<netcdf3::Classic>(v.location).begin;
      if (!begin_rec || b < *begin_rec) begin_rec = b;
      some = &v;
    }
    if (some) {
      auto recsize = record_size(file, nc3);
      // If the record size cannot be computed or is zero, or the records would begin past the end
      // of the file, the count stays 0. The first two conditions also guard the division below.
      if (recsize && *recsize > 0 && *begin_rec <= bytes.size()) {
        // The division drops a partial last record: in a 1000-byte file with records of 16 bytes
        // from offset 100, 900 / 16 gives 56 records and 4 bytes are left over.
        nc3.numrecs = (bytes.size() - *begin_rec) / *recsize;
        if (nc3.numrecs > netcdf3::MAX_LENGTH) {
          return fail(CfRadialError::limit(
              fmt::format("netCDF record count is {} (limit {})", nc3.numrecs, netcdf3::MAX_LENGTH)));
        }
        // The dimension was stored with length 0 while the count was unknown, so it has to be
        // brought in line with numrecs.
        file.dims[*nc3.record_dim].len = nc3.numrecs;
      }
    }
  }
  // Caches the stride for later reads. A failure is not reported here, so that the other variables
  // stay readable; reading a record variable computes the size again and returns the error then.
  if (auto r = record_size(file, nc3)) nc3.recsize = *r;
  // Every variable's data must lie inside the file before anything reads it.
  for (const auto& [name, v] : file.vars) {
    auto s = raw_slab(file, nc3, v);
    if (!s) continue;  // reported when the variable is read
    const uint64_t begin = std::get<netcdf3::Classic>(v.location).begin;
    uint64_t end = 0;
    if (!is_record_var(nc3, v)) {
      if (__builtin_add_overflow(begin, *s, &end)) return fail(CfRadialError::invalid_at(begin, "netCDF variable range overflow"));
      if (end > bytes.size()) return fail(CfRadialError::truncated(begin, *s, bytes.size(), "netCDF structure"));
      continue;
    }
    // Without records there is no data to check, and a slab over the limit is refused by
    // slab_bytes when the variable is read.
    if (nc3.numrecs == 0 || *s > netcdf3::MAX_SLAB_BYTES) continue;
    if (!nc3.recsize) continue;
    uint64_t last = 0;
    // The same range rule as in read_classic_var: the last record must reach to the end of this
    // variable's slab, not to the end of the full record.
    if (__builtin_mul_overflow(nc3.numrecs - 1, *nc3.recsize, &last) || __builtin_add_overflow(last, begin, &last) ||
        __builtin_add_overflow(last, *s, &end)) {
      return fail(CfRadialError::invalid("netCDF record offset overflow"));
    }
    if (end > bytes.size()) {
      return fail(CfRadialError::truncated(begin, end - begin, begin <= bytes.size() ? bytes.size() - begin : 0,
                                           "netCDF structure"));
    }
  }
  // Moved in last, because the steps above still use nc3 and change its record count and record
  // size.
  file.backend = std::move(nc3);
  return file;
}

}  // namespace mirvok_radar_io_cfradial::netcdf
