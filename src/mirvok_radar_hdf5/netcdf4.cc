// Building the netCDF-4 view.
#include "mirvok_radar_hdf5/netcdf4.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace mirvok_radar_hdf5::netcdf4 {

using datatype::Class;
using file::Attribute;

// Builds a netCDF-4 view of groups, dimensions and variables over an HDF5 file.
// NcFile::from_hdf5() runs a Builder in two passes: walk() collects groups and datasets and turns
// dimension scales into dimensions, then variables() ties each dataset to dimensions, making new
// ones where none fit. The passes cannot be merged, because a dataset may refer to a scale in a
// group visited later. Groups and variables name dimensions by their index in dims, so entries may
// be appended but not reordered.
NcType nc_type_of(const datatype::Datatype& t) {
  switch (t.cls) {
    case Class::Integer:
      switch (t.size) {
        case 1: return t.is_signed ? NcType::Byte : NcType::UByte;
        case 2: return t.is_signed ? NcType::Short : NcType::UShort;
        case 4: return t.is_signed ? NcType::Int : NcType::UInt;
        case 8: return t.is_signed ? NcType::Int64 : NcType::UInt64;
        default: return NcType::Other;
      }
    case Class::FixedString: return NcType::Char;
    case Class::Float: return t.size == 4 ? NcType::Float : NcType::Double;
    case Class::VarLenString: return NcType::String;
    default: return NcType::Other;
  }
}

const char* nc_type_name(NcType t) {
  // Indexed by the enum value, so the order must follow the declaration of NcType.
  static const char* names[] = {"byte", "ubyte", "char", "short", "ushort", "int", "uint", "int64", "uint64",
                                "float", "double", "string", "other"};
  return names[static_cast<size_t>(t)];
}

const NcVariable* NcGroup::variable(std::string_view name) const {
  for (const auto& v : variables)
    if (v.name == name) return &v;
  return nullptr;
}

// The pointer leads into groups, so it holds only while that vector is unchanged.
const NcGroup* NcFile::group(const std::string& path) const {
  auto it = group_index.find(path);
  return it == group_index.end() ? nullptr : &groups[it->second];
}

namespace {

constexpr std::string_view NON_COORD = "_nc4_non_coord_";
constexpr std::string_view DIM_ONLY = "This is a netCDF dimension but not a netCDF variable";

const Attribute* first_named(const std::vector<Attribute>& attrs, std::string_view name) {
  for (const auto& a : attrs)
    if (a.name == name) return &a;
  return nullptr;
}

// Gives nothing when the attribute is missing, has no string values or holds an empty list, so
// callers need a single test.
std::optional<std::string> first_text(const Attribute* a) {
  if (!a) return std::nullopt;
  auto s = a->values.strings();
  if (!s || s->empty()) return std::nullopt;
  return (*s)[0];
}

// netCDF adds this prefix to a variable that shares a dimension's name without being its
// coordinate variable: "_nc4_non_coord_lat" becomes "lat".
std::string strip_prefix(const std::string& name) {
  if (name.starts_with(NON_COORD)) return name.substr(NON_COORD.size());
  return name;
}

struct Scale {
  std::optional<int64_t> dimid;
  size_t dim;
};

struct Builder {
  const file::H5File& file;
  std::vector<NcDim> dims;
  std::vector<NcGroup> groups;
  // Parallel to groups: entry i lists the link name and path of each dataset in groups[i].
  std::vector<std::vector<std::pair<std::string, std::string>>> datasets;
  // Keyed by object address, so a scale reached through several hard links stands for one
  // dimension.
  std::unordered_map<uint64_t, Scale> scales;
  std::unordered_set<uint64_t> visited;

  // Must be called before each append to dims to keep the limit.
  error::Status new_dim_check() {
    if (dims.size() >= error::MAX_NC_DIMS)
      return std::unexpected(error::limit(fmt::format("netCDF-4 file defines more than {} dimensions (limit)", error::MAX_NC_DIMS)));
    return {};
  }

  error::Status walk(const std::string& path, const std::string& name, unsigned depth) {
    if (depth > error::MAX_NC_GROUP_DEPTH)
      return std::unexpected(error::limit(fmt::format("netCDF-4 group nesting is deeper than {} levels (limit)", error::MAX_NC_GROUP_DEPTH)));
    const file::Object* g = file.object(path);
    if (!g) return std::unexpected(error::not_found(path));
    // Hard links can form cycles. A group address seen before ends the walk here, so a group is
    // entered only under the first path that reaches it.
    if (!visited.insert(g->address).second) return {};
    // The position is kept rather than a reference, because the recursive calls append to groups
    // and may move its elements.
    size_t gi = groups.size();
    NcGroup ng;
    ng.name = name;
    ng.path = path;
    ng.attributes = visible(g->attributes);
    groups.push_back(std::move(ng));
    datasets.emplace_back();
    std::vector<std::pair<std::string, std::string>> subgroups;
    std::vector<std::pair<std::optional<int64_t>, size_t>> scale_list;
    for (const auto& l : g->links) {
      if (!std::holds_alternative<link::Hard>(l.target)) continue;
      std::string child = path == "/" ? "/" + l.name : path + "/" + l.name;
      const file::Object* o = file.object(child);
      if (!o) continue;
      if (o->kind == file::ObjectKind::Group) {
        subgroups.emplace_back(child, l.name);
      } else if (o->kind == file::ObjectKind::Dataset) {
        auto cls = first_text(first_named(o->attributes, "CLASS"));
        if (cls && *cls == "DIMENSION_SCALE" && !scales.contains(o->address)) {
          H5_TRY_ASSIGN(file::DatasetInfo info, file.dataset_info(child));
          // Only a scale of rank 1 defines a dimension. Others still go into datasets and are
          // treated as ordinary variables.
          if (info.dims.size() == 1) {
            H5_TRY(new_dim_check());
            NcDim d;
            d.name = strip_prefix(l.name);
            d.group = path;
            d.len = info.dims[0];
            d.unlimited = info.max_dims && !info.max_dims->empty() && (*info.max_dims)[0] == dataspace::UNLIMITED;
            std::optional<int64_t> dimid;
            if (const Attribute* a = first_named(o->attributes, "_Netcdf4Dimid")) dimid = a->as_i64();
            size_t idx = dims.size();
            dims.push_back(std::move(d));
            scales.emplace(o->address, Scale{dimid, idx});
            scale_list.emplace_back(dimid, idx);
          }
        }
        datasets[gi].emplace_back(l.name, child);
      }
    }
    // Dimensions are ordered by id only if each scale has one, which also makes the dereferences
    // in the comparison valid. Ids 2, 0, 1 are sorted to 0, 1, 2; if one is missing, link order
    // stays.
    if (scale_list.size() >= 2 && std::all_of(scale_list.begin(), scale_list.end(), [](const auto& s) { return s.first.has_value(); }))
      std::stable_sort(scale_list.begin(), scale_list.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (const auto& s : scale_list) groups[gi].dims.push_back(s.second);
    for (const auto& [cpath, cname] : subgroups) {
      groups[gi].groups.push_back(cname);
      H5_TRY(walk(cpath, cname, depth + 1));
    }
    return {};
  }

  // Resolves each axis to the first of its references that is a known scale. It is all or nothing:
  // a wrong length, a wrong kind or one unresolved axis gives nullopt, and variables() then
  // matches by extent instead.
  std::optional<std::vector<size_t>> dimension_list(const file::Object& o, size_t rank) {
    const Attribute* a = first_named(o.attributes, "DIMENSION_LIST");
    if (!a || a->values.kind() != values::Kind::Sequences) return std::nullopt;
    const auto& seq = std::get<std::vector<values::Values>>(a->values.v);
    if (seq.size() != rank) return std::nullopt;
    std::vector<size_t> out;
    for (const auto& entry : seq) {
      if (entry.kind() != values::Kind::References) return std::nullopt;
      std::optional<size_t> found;
      for (const auto& r : std::get<values::References>(entry.v)) {
        if (!r) continue;
        auto it = scales.find(*r);
        if (it != scales.end()) {
          found = it->second.dim;
          break;
        }
      }
      if (!found) return std::nullopt;
      out.push_back(*found);
    }
    return out;
  }

  error::Status variables() {
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      for (const auto& [name, path] : datasets[gi]) {
        const file::Object* o = file.object(path);
        if (!o) continue;
        auto sc = scales.find(o->address);
        bool is_scale = sc != scales.end();
        if (is_scale) {
          auto n = first_text(first_named(o->attributes, "NAME"));
          // Such a dataset exists only to carry a dimension, which walk() has recorded already, so
          // it yields no variable.
          if (n && n->starts_with(DIM_ONLY)) continue;
        }
        H5_TRY_ASSIGN(file::DatasetInfo info, file.dataset_info(path));
        size_t rank = info.null ? 0 : info.dims.size();
        std::vector<size_t> vd;
        if (is_scale) {
          // walk() registers only scales of rank 1, so one dimension, the scale's own, is enough.
          vd.push_back(sc->second.dim);
        } else if (auto dl = dimension_list(*o, rank)) {
          vd = *dl;
        } else {
          for (size_t i = 0; i < rank; ++i) {
            uint64_t ext = info.dims[i];
            bool unl = info.max_dims && i < info.max_dims->size() && (*info.max_dims)[i] == dataspace::UNLIMITED;
            std::optional<size_t> reuse;
            for (size_t d : groups[gi].dims) {
              // An axis reuses a dimension of its group with the same length and unlimited state,
              // unless this variable already uses it. In a file without dimensions, a 5 x 5
              // dataset creates phony_dim_0 and phony_dim_1; a second 5 x 5 dataset in that group
              // reuses both.
              if (dims[d].len == ext && dims[d].unlimited == unl && std::find(vd.begin(), vd.end(), d) == vd.end()) {
                reuse = d;
                break;
              }
            }
            if (!reuse) {
              H5_TRY(new_dim_check());
              NcDim nd;
              // The number is the index in the file-wide dims list, so it also counts named
              // dimensions: after 3 of them the first is phony_dim_3.
              nd.name = fmt::format("phony_dim_{}", dims.size());
              nd.group = groups[gi].path;
              nd.len = ext;
              nd.unlimited = unl;
              reuse = dims.size();
              dims.push_back(std::move(nd));
              groups[gi].dims.push_back(*reuse);
            }
            vd.push_back(*reuse);
          }
        }
        if (vd.size() != rank)
          return std::unexpected(error::invalid(fmt::format("netCDF-4 variable '{}' has {} dimensions for a rank-{} dataset", path, vd.size(), rank)));
        NcVariable v;
        v.shape = info.null ? std::vector<uint64_t>{} : std::vector<uint64_t>(info.dims.begin(), info.dims.end());
        // An unlimited dimension takes the largest extent among its variables: a scale of length 0
        // used by a variable of extent 12 ends with length 12.
        for (size_t i = 0; i < vd.size() && i < v.shape.size(); ++i)
          if (dims[vd[i]].unlimited) dims[vd[i]].len = std::max(dims[vd[i]].len, v.shape[i]);
        v.name = strip_prefix(name);
        v.path = path;
        v.dims = std::move(vd);
        v.nc_type = nc_type_of(info.datatype);
        v.attributes = visible(o->attributes);
        // Moved only after nc_type_of() has read it.
        v.datatype = std::move(info.datatype);
        groups[gi].variables.push_back(std::move(v));
      }
    }
    return {};
  }
};

}  // namespace

// Drops the attributes that netCDF-4 and dimension scales use for bookkeeping. Names must match
// exactly, and the order of the rest is kept.
std::vector<Attribute> visible(const std::vector<Attribute>& attributes) {
  static const std::string_view hidden[] = {"NAME", "CLASS", "_nc3_strict", "_Netcdf4Dimid", "_NCProperties",
                                            "REFERENCE_LIST", "DIMENSION_LIST", "_Netcdf4Coordinates"};
  std::vector<Attribute> out;
  for (const auto& a : attributes)
    if (std::find(std::begin(hidden), std::end(hidden), a.name) == std::end(hidden)) out.push_back(a);
  return out;
}

error::Result<NcFile> NcFile::from_hdf5(file::H5File file) {
  NcFile out;
  {
    // The builder refers to file, so it is confined to this block and gone before file is moved
    // into the result.
    Builder b{file, {}, {}, {}, {}, {}};
    H5_TRY(b.walk("/", "/", 0));
    H5_TRY(b.variables());
    out.groups = std::move(b.groups);
    out.dims = std::move(b.dims);
  }
  if (const file::Object* root = file.object("/")) {
    out.properties = first_text(first_named(root->attributes, "_NCProperties"));
    out.nc3_strict = first_named(root->attributes, "_nc3_strict") != nullptr;
  }
  // Built once groups is final, as it stores positions in that vector.
  for (size_t i = 0; i < out.groups.size(); ++i) out.group_index.emplace(out.groups[i].path, i);
  // Moved last, because the root attributes above are read from it.
  out.file = std::move(file);
  return out;
}

// Looks for netCDF's own markers on the root group first, then for a dataset with a dimension id
// or one that is a dimension scale. A plain HDF5 file with dimension scales therefore counts as
// netCDF-4 too.
bool is_netcdf4(const file::H5File& file) {
  if (file.paths.empty()) return false;
  if (const file::Object* root = file.object("/")) {
    for (const auto& a : root->attributes)
      if (a.name == "_NCProperties" || a.name == "_nc3_strict") return true;
  }
  for (const auto& [path, n] : file.paths) {
    const file::Object& o = file.objects[n];
    if (o.kind != file::ObjectKind::Dataset) continue;
    if (first_named(o.attributes, "_Netcdf4Dimid")) return true;
    auto cls = first_text(first_named(o.attributes, "CLASS"));
    if (cls && *cls == "DIMENSION_SCALE") return true;
  }
  return false;
}

}  // namespace mirvok_radar_hdf5::netcdf4
