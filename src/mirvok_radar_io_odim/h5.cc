// Attribute coercion, attribute entries, dataset planes and legend columns over the HDF5 reader.
#include "mirvok_radar_io_odim/h5.h"

#include <fmt/format.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <charconv>
#include <new>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_hdf5/bytes.h"

namespace mirvok_radar_io_odim::h5 {

namespace hv = mirvok_radar_hdf5::values;
namespace dt = mirvok_radar_hdf5::datatype;
using mirvok_radar_core::model::ArrayBuf;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::ScalarValue;

// Only truncation and invalid-message errors keep their numeric fields, with need and have set to
// 0 for the latter. Limit errors keep the text alone, and every other reader error is flattened to
// its rendered message.
OdimError OdimError::from(const mirvok_radar_hdf5::error::Error& e) {
  using K = mirvok_radar_hdf5::error::ErrorKind;
  switch (e.kind) {
    case K::Truncated: return {Kind::Truncated, e.text, e.offset, e.need, e.have};
    case K::InvalidMessage: return {Kind::InvalidMessage, e.text, e.offset, 0, 0};
    case K::LimitExceeded: return limit(e.text);
    default: return invalid(e.message());
  }
}

std::string OdimError::message() const {
  switch (kind) {
    case Kind::Truncated: return fmt::format("truncated {} at offset {}: need {} bytes, have {}", text, offset, need, have);
    case Kind::InvalidMessage: return fmt::format("invalid message at offset {}: {}", offset, text);
    case Kind::Limit: return fmt::format("decode limit exceeded: {}", text);
  }
  // Kinds without a case above hold their complete message in text, so it is returned without a
  // prefix.
  return text;
}

// Only the two scalar alternatives convert. attr() collapses one-element lists to scalars, so an
// attribute stored as a one-element array still yields a number here, while a longer one gives
// nullopt.
std::optional<double> H5Attr::number() const {
  if (const auto* f = std::get_if<double>(&v)) return *f;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return std::nullopt;
}

size_t H5Dataset::element_size() const {
  // Indexed by the position of the active alternative in data, so this table must be changed
  // together with the order of that variant. Types that read_dataset widens to double report 8
  // here, whatever their size in the file.
  static constexpr size_t SIZES[] = {1, 1, 2, 2, 4, 4, 8};
  return SIZES[data.index()];
}

std::string_view trim(std::string_view s) { return mirvok_radar_base::trim_unicode_space(s); }

std::optional<uint32_t> parse_u32(std::string_view s) {
  // std::from_chars does not accept a leading plus, so one is dropped first: "+7" gives 7, while
  // "++7" and "-7" fail. Unlike parse_code, surrounding space is not trimmed and makes the parse
  // fail.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed and fit: "12a" stops early and 4294967296 is out of range, and
  // both give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_code(std::string_view s) {
  s = trim(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the optional sign. Without this test "+-5" would lose its plus and then be
  // accepted by from_chars as -5.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  // Parse the magnitude with its sign so that the most negative value fits.
  std::string text = neg ? "-" + std::string(s) : std::string(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Returns nullopt when the values are not of an integer kind, which callers use to try other
// kinds. An integer list with no elements gives an empty vector instead.
std::optional<std::vector<int64_t>> int_values(const hv::Values& values) {
  return std::visit(
      [](const auto& list) -> std::optional<std::vector<int64_t>> {
        using L = std::decay_t<decltype(list)>;
        if constexpr (std::is_same_v<L, std::vector<int8_t>> || std::is_same_v<L, std::vector<uint8_t>> ||
                      std::is_same_v<L, std::vector<int16_t>> || std::is_same_v<L, std::vector<uint16_t>> ||
                      std::is_same_v<L, std::vector<int32_t>> || std::is_same_v<L, std::vector<uint32_t>> ||
                      std::is_same_v<L, std::vector<int64_t>> || std::is_same_v<L, std::vector<uint64_t>>) {
          std::vector<int64_t> out;
          out.reserve(list.size());
          for (auto x : list) out.push_back(static_cast<int64_t>(x));
          return out;
        } else {
          return std::nullopt;
        }
      },
      values.v);
}

// Accepts a column either as strings, one per row, or as a flat byte block holding fixed-width
// rows. Strings are returned as read, whereas byte rows are cut at the first NUL, decoded and
// trimmed.
std::optional<std::vector<std::string>> column_texts(const hv::Values& values, uint64_t rows) {
  if (auto s = values.strings()) {
    if (s->size() != rows) return std::nullopt;
    return s;
  }
  std::span<const std::byte> bytes;
  if (const auto* u = std::get_if<std::vector<uint8_t>>(&values.v)) {
    bytes = std::as_bytes(std::span(*u));
  } else if (const auto* i = std::get_if<std::vector<int8_t>>(&values.v)) {
    bytes = std::as_bytes(std::span(*i));
  } else {
    return std::nullopt;
  }
  // The zero test must come first because rows is the divisor here and below. With 12 bytes and 3
  // rows the width is 4, so row 1 covers bytes 4 to 7; 13 bytes would be refused.
  if (rows == 0 || bytes.size() % rows != 0) return std::nullopt;
  const size_t width = bytes.size() / rows;
  std::vector<std::string> out;
  out.reserve(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    auto piece = mirvok_radar_hdf5::bytes::until_nul(bytes.subspan(r * width, width));
    // trim returns a view, so the text has to be copied into out within this statement, while the
    // decoded string still exists.
    out.emplace_back(trim(mirvok_radar_hdf5::bytes::lossy_utf8(piece)));
  }
  return out;
}

const mirvok_radar_hdf5::file::Object* H5File::object(const std::string& path) const { return file_->object(path); }

std::optional<size_t> H5File::object_index(const std::string& path) const {
  auto it = file_->paths.find(path);
  if (it == file_->paths.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> H5File::child_names(const std::string& group) const { return file_->child_names(group); }

// The first attribute with a matching name decides the result. A missing object, a missing name
// and a value that is neither text, integer nor floating point all come back as nullopt.
std::optional<H5Attr> H5File::attr(const std::string& group, std::string_view name) const {
  const auto* o = file_->object(group);
  if (o == nullptr) return std::nullopt;
  for (const auto& a : o->attributes) {
    if (a.name != name) continue;
    // A text list is reduced to its first element, and an empty list becomes an empty string.
    if (auto s = a.values.strings()) return H5Attr{s->empty() ? std::string() : std::move((*s)[0])};
    if (auto ints = int_values(a.values)) {
      if (ints->size() == 1) return H5Attr{(*ints)[0]};
      return H5Attr{std::move(*ints)};
    }
    std::vector<double> fl;
    if (const auto* f = std::get_if<std::vector<float>>(&a.values.v)) {
      fl.assign(f->begin(), f->end());
    } else if (const auto* d = std::get_if<std::vector<double>>(&a.values.v)) {
      fl = *d;
    } else {
      return std::nullopt;
    }
    if (fl.size() == 1) return H5Attr{fl[0]};
    return H5Attr{std::move(fl)};
  }
  return std::nullopt;
}

namespace {

// A single text becomes a plain value; none or several become an array.
AttrValue texts_value(std::vector<std::string> texts) {
  if (texts.size() == 1) return AttrValue(std::move(texts[0]));
  return AttrValue(ArrayBuf(std::move(texts)));
}

}  // namespace

// Turns one attribute into one or more entries appended to out, calling itself for nested values
// and extending the key with dots. A compound "a" with members "x" and "y" yields "a.x" and "a.y".
// The enum test comes first because enum values are also plain integers.
void H5File::push_entries(std::string_view name, const dt::Datatype& type, const hv::Values& values,
                          Entries& out) const {
  const std::string key(name);
  auto ints = int_values(values);
  if (type.cls == dt::Class::Enum && ints) {
    const auto& members = type.enum_members;
    // A two-member enum counts as boolean only with the exact names FALSE = 0 and TRUE = 1, in
    // either order. Arrays of it are not turned into booleans but into member names below.
    const bool boolean = members.size() == 2 &&
                         ((members[0].name == "FALSE" && members[0].value == 0 && members[1].name == "TRUE" &&
                           members[1].value == 1) ||
                          (members[0].name == "TRUE" && members[0].value == 1 && members[1].name == "FALSE" &&
                           members[1].value == 0));
    if (boolean && ints->size() == 1) {
      out.emplace_back(key, AttrValue((*ints)[0] != 0));
      return;
    }
    std::vector<std::string> names;
    names.reserve(ints->size());
    for (int64_t v : *ints) {
      const dt::EnumMember* hit = nullptr;
      for (const auto& m : members)
        if (m.value == v) {
          hit = &m;
          break;
        }
      // Names are all or nothing: one value without a member ends the loop and leaves names
      // shorter than ints. With members A = 0 and B = 1, the values 0 and 7 give one name for two
      // values, so the numbers are stored instead.
      if (hit == nullptr) break;
      names.push_back(hit->name);
    }
    if (names.size() == ints->size()) {
      out.emplace_back(key, texts_value(std::move(names)));
    } else if (ints->size() == 1) {
      out.emplace_back(key, AttrValue(ScalarValue((*ints)[0])));
    } else {
      out.emplace_back(key, AttrValue(ArrayBuf(std::move(*ints))));
    }
    return;
  }
  if (values.kind() == hv::Kind::F32 || values.kind() == hv::Kind::F64) {
    std::vector<double> fl;
    for (size_t i = 0; i < values.count(); ++i) fl.push_back(values.get_f64(i).value_or(0.0));
    if (fl.size() == 1) {
      out.emplace_back(key, AttrValue(ScalarValue(fl[0])));
    } else {
      out.emplace_back(key, AttrValue(ArrayBuf(std::move(fl))));
    }
    return;
  }
  if (auto s = values.strings()) {
    out.emplace_back(key, texts_value(std::move(*s)));
    return;
  }
  if (const auto* refs = std::get_if<hv::References>(&values.v)) {
    std::vector<std::string> texts;
    texts.reserve(refs->size());
    for (const auto& r : *refs) {
      if (!r) {
        // A null reference keeps its place as an empty text, so later elements do not shift.
        texts.emplace_back();
        continue;
      }
      auto it = file_->header_index.find(*r);
      if (it != file_->header_index.end() && it->second < file_->objects.size() &&
          !file_->objects[it->second].path.empty()) {
        texts.push_back(file_->objects[it->second].path);
      } else {
        // A target that is not indexed or has no path is shown by its address in hex, for example
        // "@0x1f0".
        texts.push_back(fmt::format("@{:#x}", *r));
      }
    }
    out.emplace_back(key, texts_value(std::move(texts)));
    return;
  }
  if (const auto* seqs = std::get_if<std::vector<hv::Values>>(&values.v)) {
    static const dt::Datatype NONE;
    // Without a base type, a default descriptor is passed down so that the recursion still has one
    // to refer to.
    const dt::Datatype& base = type.base.empty() ? NONE : type.base[0];
    // A lone sequence keeps the plain key; several get ".0", ".1" and so on. An empty outer list
    // adds no entry.
    if (seqs->size() == 1) {
      push_entries(name, base, (*seqs)[0], out);
    } else {
      for (size_t i = 0; i < seqs->size(); ++i) push_entries(fmt::format("{}.{}", name, i), base, (*seqs)[i], out);
    }
    return;
  }
  if (const auto* rec = std::get_if<hv::Records>(&values.v)) {
    for (size_t i = 0; i < rec->members.size(); ++i) {
      // Member types are matched to member values by position, falling back to the enclosing type
      // when the type lists fewer members.
      const dt::Datatype& mt = i < type.members.size() ? type.members[i].datatype : type;
      push_entries(fmt::format("{}.{}", name, rec->members[i].name), mt, rec->members[i].values, out);
    }
    return;
  }
  if (const auto* raw = std::get_if<hv::Raw>(&values.v)) {
    std::vector<uint8_t> b(raw->bytes.size());
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(raw->bytes[i]);
    out.emplace_back(key, AttrValue(ArrayBuf(std::move(b))));
    return;
  }
  // Plain integers end up here, with ints still intact because the enum branch returned. Any other
  // remaining kind is recorded as an empty integer array.
  std::vector<int64_t> list = ints ? std::move(*ints) : std::vector<int64_t>{};
  if (list.size() == 1) {
    out.emplace_back(key, AttrValue(ScalarValue(list[0])));
  } else {
    out.emplace_back(key, AttrValue(ArrayBuf(std::move(list))));
  }
}

namespace {

// Supplies the type wording for the unsupported element error in read_dataset.
std::string type_description(const dt::Datatype& t) {
  switch (t.cls) {
    case dt::Class::Opaque: return "class 5 (opaque)";
    case dt::Class::Compound: return "class 6 (compound)";
    case dt::Class::Reference: return "class 7 (reference)";
    case dt::Class::VarLenSequence: return "class 9 (variable-length sequence)";
    case dt::Class::Array: return "class 10 (array)";
    case dt::Class::Other: return fmt::format("class {} ({} bytes)", t.other_class, t.size);
    default: return dt::describe(t);
  }
}

// Doubles hold integers exactly only up to 2^53, so larger 64-bit values are rounded:
// 9007199254740993 becomes 9007199254740992.
template <class From>
std::vector<double> widen(const std::vector<From>& v) {
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
  return out;
}

}  // namespace

// A prefetched result, including a failed one, is handed out once and removed; asking again reads
// the file. This changes prefetched_ without a lock despite being const, so calls on one object
// must not overlap.
Result<H5Dataset> H5File::dataset(const std::string& path) const {
  if (auto it = prefetched_.find(path); it != prefetched_.end()) {
    auto out = std::move(it->second);
    prefetched_.erase(it);
    return out;
  }
  return read_dataset(path);
}

// Adds up the declared size of the datasets before reading any, then reads them in parallel for
// dataset() to collect. When the total is over byte_limit nothing is stored, and dataset() reads
// each one on demand.
void H5File::prefetch(const std::vector<std::string>& paths, uint64_t byte_limit) {
  uint64_t declared = 0;
  for (const auto& p : paths) {
    auto info = file_->dataset_info(p);
    if (!info) continue;
    uint64_t bytes = std::max<uint64_t>(info->datatype.element_size(), 1);
    // Sizes saturate instead of wrapping, so a huge declared shape cannot appear small and pass
    // the limit. A 4-byte type with dims 1000 and 2000 counts as 8000000 bytes.
    for (auto d : info->dims) bytes = __builtin_mul_overflow(bytes, d, &bytes) ? UINT64_MAX : bytes;
    declared = __builtin_add_overflow(declared, bytes, &declared) ? UINT64_MAX : declared;
  }
  if (paths.size() < 2 || declared > byte_limit) return;
  // Each task writes only its own slot, so no lock is needed; the shared map is filled afterwards
  // on the calling thread.
  std::vector<std::optional<Result<H5Dataset>>> results(paths.size());
  tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) {
    try {
      // Calls read_dataset directly because dataset() would modify prefetched_ from several
      // threads.
      results[i] = read_dataset(paths[i]);
    } catch (const std::bad_alloc&) {
      // Left for the sequential read, which reports it in its own place.
    }
  });
  for (size_t i = 0; i < paths.size(); ++i)
    if (results[i]) prefetched_.emplace(paths[i], std::move(*results[i]));
}

// Moves the decoded values into the variant for the kinds it can hold, and widens 32-bit unsigned
// and both 64-bit integer kinds to double. Other kinds fail with an error naming the path and
// type.
Result<H5Dataset> H5File::read_dataset(const std::string& path) const {
  auto read = file_->dataset(path);
  if (!read) return mirvok_radar_base::fail(OdimError::from(read.error()));
  H5Dataset out;
  out.dims = std::move(read->dims);
  auto& v = read->values.v;
  switch (read->values.kind()) {
    case hv::Kind::U8: out.data = std::move(std::get<std::vector<uint8_t>>(v)); break;
    case hv::Kind::I8: out.data = std::move(std::get<std::vector<int8_t>>(v)); break;
    case hv::Kind::U16: out.data = std::move(std::get<std::vector<uint16_t>>(v)); break;
    case hv::Kind::I16: out.data = std::move(std::get<std::vector<int16_t>>(v)); break;
    case hv::Kind::I32: out.data = std::move(std::get<std::vector<int32_t>>(v)); break;
    case hv::Kind::F32: out.data = std::move(std::get<std::vector<float>>(v)); break;
    case hv::Kind::F64: out.data = std::move(std::get<std::vector<double>>(v)); break;
    case hv::Kind::U32: out.data = widen(std::get<std::vector<uint32_t>>(v)); break;
    case hv::Kind::I64: out.data = widen(std::get<std::vector<int64_t>>(v)); break;
    case hv::Kind::U64: out.data = widen(std::get<std::vector<uint64_t>>(v)); break;
    default:
      return mirvok_radar_base::fail(OdimError::invalid(
          fmt::format("dataset '{}': unsupported dataset element type {}", path, type_description(read->datatype))));
  }
  if (read->datatype.cls == dt::Class::Enum) {
    for (const auto& m : read->datatype.enum_members) {
      // Members whose value does not fit in int64_t are left out of the list; the dataset itself
      // is still returned.
      if (m.value < std::numeric_limits<int64_t>::min() || m.value > std::numeric_limits<int64_t>::max()) continue;
      out.enum_members.emplace_back(static_cast<int64_t>(m.value), m.name);
    }
  }
  return out;
}

}  // namespace mirvok_radar_io_odim::h5
