// One group of a netCDF-4 file seen as a netCDF view: the dimensions in scope, the visible
// attributes, and variables, with variable-length, opaque and compound variables spread into
// plain-looking ones.
#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_io_cfradial/netcdf.h"

namespace mirvok_radar_io_cfradial::netcdf {

using mirvok_radar_base::fail;
using netcdf3::IntKind;
using netcdf3::IntList;
using netcdf3::NcValue;
namespace h5 = mirvok_radar_hdf5;
namespace h5v = mirvok_radar_hdf5::values;

namespace {

// netcdf4_group looks up the group, then walks its path up to the root to collect the dimension
// ids in scope; a dimension's place in that list is its place in the view, and the made-up
// dimensions go behind it. The variables are then translated one after another, each with a
// Location that says how its data is to be read later. Attributes go through attributes, spread
// and value: value converts what fits one NcValue, and spread breaks up the rest under dotted
// names. The view borrows the HDF5 file through its backend pointer, so the source file must
// outlive it. The constant below bounds the recursion through nested compounds in both
// compound_members and spread.
constexpr unsigned MAX_COMPOUND_DEPTH = 16;

// Trailing slashes go first, so "/a/b/" gives "/a". A path directly below the root, an empty one
// or one without a slash gives "/", which is what lets the upward walk in netcdf4_group end.
std::string parent_path(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  const auto cut = p.rfind('/');
  if (cut == std::string::npos || cut == 0) return "/";
  return p.substr(0, cut);
}

// Derives the code from class, size and sign: a signed 2-byte integer is 3, an unsigned one 8.
// Widths without a netCDF type, such as a 2-byte float, give 0. It serves compound members and the
// base type of sequences, which come as bare HDF5 datatypes.
uint32_t code_of_datatype(const h5::datatype::Datatype& t) {
  using h5::datatype::Class;
  switch (t.cls) {
    case Class::Integer:
      switch (t.size) {
        case 1: return t.is_signed ? 1 : 7;
        case 2: return t.is_signed ? 3 : 8;
        case 4: return t.is_signed ? 4 : 9;
        case 8: return t.is_signed ? 10 : 11;
        default: return 0;
      }
    case Class::Float: return t.size == 4 ? 5 : t.size == 8 ? 6 : 0;
    case Class::FixedString: return 2;
    case Class::VarLenString: return 12;
    default: return 0;
  }
}

// The codes don't follow signed and unsigned pairs: Byte is 1 but UByte is 7, so the mapping is
// spelled out instead of computed.
uint32_t code_of_class(h5::netcdf4::NcType t) {
  using h5::netcdf4::NcType;
  switch (t) {
    case NcType::Byte: return 1;
    case NcType::UByte: return 7;
    case NcType::Char: return 2;
    case NcType::Short: return 3;
    case NcType::UShort: return 8;
    case NcType::Int: return 4;
    case NcType::UInt: return 9;
    case NcType::Int64: return 10;
    case NcType::UInt64: return 11;
    case NcType::Float: return 5;
    case NcType::Double: return 6;
    case NcType::String: return 12;
    case NcType::Other: return 0;
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, which lets
  // a compiler warn when an enumerator is added.
  return 0;
}

// Depth-first walk that appends one entry per non-compound member, with its path from the
// outermost name. A type that is not a compound leaves out empty, and the caller relies on that to
// recognise plain variables. Compounds nested deeper than the limit add no leaves.
void compound_members(const h5::datatype::Datatype& t, std::vector<std::string>& prefix,
                      std::vector<std::pair<std::vector<std::string>, h5::datatype::Datatype>>& out, unsigned depth) {
  if (depth > MAX_COMPOUND_DEPTH || t.cls != h5::datatype::Class::Compound) return;
  for (const auto& m : t.members) {
    // prefix is one stack shared by the whole recursion; each push is matched by the pop below,
    // and leaves store a copy of it.
    prefix.push_back(m.name);
    if (m.datatype.cls == h5::datatype::Class::Compound) compound_members(m.datatype, prefix, out, depth + 1);
    else out.emplace_back(prefix, m.datatype);
    prefix.pop_back();
  }
}

// The values become 64-bit while kind remembers the stored width and sign. For uint64_t the caller
// must first check that the values fit, or large ones would turn negative.
template <class T>
IntList widen(const std::vector<T>& v, IntKind kind) {
  IntList out;
  out.kind = kind;
  out.values.reserve(v.size());
  for (T x : v) out.values.push_back(static_cast<int64_t>(x));
  return out;
}

// The variant index alone is not enough, as 16-bit and 32-bit integers both sit in an IntList;
// their kind has to match too.
bool same_kind(const NcValue& a, const NcValue& b) {
  if (a.index() != b.index()) return false;
  if (const auto* ia = std::get_if<IntList>(&a)) return ia->kind == std::get<IntList>(b).kind;
  return true;
}

}  // namespace

// Strings are tried first: exactly one becomes Text, any other number, zero included, a
// StringList. Kinds with no single NcValue form, such as records, raw bytes and sequences, give
// none and are left to spread.
std::optional<NcValue> value(const h5v::Values& values) {
  if (auto s = values.strings()) {
    if (s->size() == 1) return NcValue{std::move(s->front())};
    return NcValue{netcdf3::StringList{std::move(*s)}};
  }
  switch (values.kind()) {
    case h5v::Kind::U64: {
      const auto& v = std::get<std::vector<uint64_t>>(values.v);
      bool fits = true;
      // A single value above INT64_MAX turns the whole list into doubles, which drops the U64 kind
      // and rounds integers beyond 2^53 that a double can't hold.
      for (uint64_t x : v) fits = fits && x <= uint64_t{INT64_MAX};
      if (!fits) {
        std::vector<double> d;
        d.reserve(v.size());
        for (uint64_t x : v) d.push_back(static_cast<double>(x));
        return NcValue{std::move(d)};
      }
      return NcValue{widen(v, IntKind::U64)};
    }
    case h5v::Kind::F32: return NcValue{std::get<std::vector<float>>(values.v)};
    case h5v::Kind::F64: return NcValue{std::get<std::vector<double>>(values.v)};
    case h5v::Kind::I8: return NcValue{widen(std::get<std::vector<int8_t>>(values.v), IntKind::I8)};
    case h5v::Kind::U8: return NcValue{widen(std::get<std::vector<uint8_t>>(values.v), IntKind::U8)};
    case h5v::Kind::I16: return NcValue{widen(std::get<std::vector<int16_t>>(values.v), IntKind::I16)};
    case h5v::Kind::U16: return NcValue{widen(std::get<std::vector<uint16_t>>(values.v), IntKind::U16)};
    case h5v::Kind::I32: return NcValue{widen(std::get<std::vector<int32_t>>(values.v), IntKind::I32)};
    case h5v::Kind::U32: return NcValue{widen(std::get<std::vector<uint32_t>>(values.v), IntKind::U32)};
    case h5v::Kind::I64: return NcValue{widen(std::get<std::vector<int64_t>>(values.v), IntKind::I64)};
    default: return std::nullopt;
  }
}

// Members of a record are stored as name.member, so an attribute "a" with members x and y becomes
// "a.x" and "a.y". Plain values are stored before the depth check, so the limit stops further
// nesting but not a leaf.
void spread(const std::string& name, const h5v::Values& values, NcAttrs& attrs, unsigned depth) {
  if (auto v = value(values)) {
    attrs.insert(name, std::move(*v));
    return;
  }
  if (depth > MAX_COMPOUND_DEPTH) return;
  if (const auto* raw = std::get_if<h5v::Raw>(&values.v)) {
    IntList l;
    l.kind = IntKind::U8;
    for (std::byte b : raw->bytes) l.values.push_back(static_cast<uint8_t>(b));
    attrs.insert(name, std::move(l));
    return;
  }
  if (const auto* rec = std::get_if<h5v::Records>(&values.v)) {
    for (const auto& m : rec->members) spread(fmt::format("{}.{}", name, m.name), m.values, attrs, depth + 1);
    return;
  }
  if (const auto* seqs = std::get_if<std::vector<h5v::Values>>(&values.v)) {
    // Without a first sequence there is no element type to give the attribute, so none is stored.
    if (seqs->empty()) return;
    IntList lengths;
    lengths.kind = IntKind::I64;
    std::optional<NcValue> merged;
    // Joins the sequences end to end and notes their lengths: {1, 2} and {3} become the values 1,
    // 2, 3 and the lengths 2, 1. Both attributes are inserted after the loop, so an early return
    // leaves neither behind.
    for (const auto& s : *seqs) {
      lengths.values.push_back(static_cast<int64_t>(s.count()));
      auto v = value(s);
      if (!v) return;
      if (!merged) {
        merged = std::move(*v);
        continue;
      }
      // Sequences that differ in kind can't share one list; this includes two U64 sequences of
      // which just one had to become doubles. Strings are accepted for a single sequence but not
      // joined.
      if (!same_kind(*merged, *v) || std::holds_alternative<std::string>(*merged) ||
          std::holds_alternative<netcdf3::StringList>(*merged)) {
        return;
      }
      std::visit(
          [&](auto& dst) {
            using T = std::decay_t<decltype(dst)>;
            // The visitor is compiled for the string alternatives as well, so the branches are
            // chosen at compile time; the check above keeps those alternatives from getting here.
            if constexpr (std::is_same_v<T, IntList>) {
              auto& src = std::get<IntList>(*v).values;
              dst.values.insert(dst.values.end(), src.begin(), src.end());
            } else if constexpr (std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::vector<double>>) {
              auto& src = std::get<T>(*v);
              dst.insert(dst.end(), src.begin(), src.end());
            }
          },
          *merged);
    }
    attrs.insert(name, std::move(*merged));
    attrs.insert(fmt::format("{}.lengths", name), std::move(lengths));
  }
}

NcAttrs attributes(const std::vector<h5::file::Attribute>& list) {
  NcAttrs out;
  for (const auto& a : list) {
    // A null attribute has no values: a string type is kept as empty text, and other types are
    // left out.
    if (a.is_null) {
      const auto cls = a.datatype.cls;
      if (cls == h5::datatype::Class::FixedString || cls == h5::datatype::Class::VarLenString) out.insert(a.name, std::string());
      continue;
    }
    spread(a.name, a.values, out, 0);
  }
  return out;
}

Result<NcFile> NcFile::netcdf4_group(const h5::netcdf4::NcFile& file, const std::string& path) {
  const h5::netcdf4::NcGroup* group = file.group(path);
  if (!group) return fail(CfRadialError::invalid(fmt::format("netCDF-4 group '{}' not found", path)));
  std::vector<size_t> scope;
  // Innermost group first: for "/sweep_0" its own dimensions come before those of "/". A path on
  // the way that names no group adds nothing.
  for (std::string p = path;;) {
    if (const auto* g = file.group(p)) scope.insert(scope.end(), g->dims.begin(), g->dims.end());
    if (p == "/") break;
    p = parent_path(p);
  }
  NcFile view;
  view.backend = &file.file;
  for (size_t id : scope) {
    // An id outside the file's list still gets a nameless entry of length 0, because skipping it
    // would shift the later positions away from those in scope.
    if (id < file.dims.size()) view.dims.push_back({file.dims[id].name, file.dims[id].len});
    else view.dims.push_back({std::string(), 0});
  }
  size_t index = 0;
  auto add = [&](NcVar v) {
    // The key is copied out before the variable is moved. A later variable of the same name
    // replaces the earlier one.
    std::string key = v.name;
    view.vars.insert_or_assign(std::move(key), std::move(v));
  };
  for (const auto& var : group->variables) {
    std::vector<size_t> dims;
    for (size_t id : var.dims) {
      // Turns a file-wide dimension id into a position in the view; find takes the first match,
      // hence the innermost group's entry.
      auto it = std::find(scope.begin(), scope.end(), id);
      if (it == scope.end()) {
        return fail(CfRadialError::invalid(
            fmt::format("netCDF-4 variable '{}' uses a dimension outside its group's scope", var.name)));
      }
      dims.push_back(static_cast<size_t>(it - scope.begin()));
    }
    NcAttrs attrs = attributes(var.attributes);
    const auto& t = var.datatype;
    if (t.cls == h5::datatype::Class::VarLenSequence) {
      // One 64-bit length (code 10) per sequence, in the shape of the original variable. It takes
      // copies of dims and attrs, as attrs is needed again for the values.
      NcVar lengths{fmt::format("{}.lengths", var.name), dims, attrs, netcdf3::VlenLengths{var.path}, index, 10};
      add(std::move(lengths));
      // The number of joined values is not in the header, so the data is read here to size the
      // extra dimension. If that fails, the lengths variable stands alone and the index advances
      // by one instead of two.
      auto d = file.file.dataset(var.path);
      std::optional<size_t> count;
      if (d) {
        if (auto parts = vlen_parts(std::move(d->values), var.name)) count = parts->second.size();
      }
      if (count) {
        // Appended behind the scope, so positions already given to other variables stay valid; the
        // new one is size() - 1.
        view.dims.push_back({fmt::format("{}.values", var.name), *count});
        const uint32_t code = t.base.empty() ? 0 : code_of_datatype(t.base[0]);
        add(NcVar{fmt::format("{}.values", var.name), {view.dims.size() - 1}, std::move(attrs),
                  netcdf3::VlenValues{var.path}, index + 1, code});
        index += 2;
      } else {
        index += 1;
      }
      continue;
    }
    if (t.cls == h5::datatype::Class::Opaque) {
      // The bytes of an element become an innermost dimension: 10 elements of 16 bytes read as a
      // 10 by 16 array of unsigned bytes (code 7).
      view.dims.push_back({fmt::format("{}.bytes", var.name), t.size});
      dims.push_back(view.dims.size() - 1);
      add(NcVar{fmt::format("{}.bytes", var.name), std::move(dims), std::move(attrs), netcdf3::Opaque{var.path}, index, 7});
      ++index;
      continue;
    }
    std::vector<std::string> prefix;
    std::vector<std::pair<std::vector<std::string>, h5::datatype::Datatype>> leaves;
    compound_members(t, prefix, leaves, 0);
    if (!leaves.empty()) {
      for (auto& [members, leaf] : leaves) {
        std::string name = var.name;
        // The name must be complete before members is moved into the location below.
        for (const auto& m : members) name += "." + m;
        add(NcVar{std::move(name), dims, attrs, netcdf3::CompoundMember{var.path, std::move(members)}, index,
                  code_of_datatype(leaf)});
        ++index;
      }
      continue;
    }
    add(NcVar{var.name, std::move(dims), std::move(attrs), netcdf3::Dataset{var.path}, index, code_of_class(var.nc_type)});
    ++index;
  }
  view.attrs = attributes(group->attributes);
  return view;
}

}  // namespace mirvok_radar_io_cfradial::netcdf
