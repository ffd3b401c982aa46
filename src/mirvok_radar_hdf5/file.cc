// Opening an HDF5 file: superblock, object table, links, attributes; dataset description and
// reading.
#include "mirvok_radar_hdf5/file.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "mirvok_radar_hdf5/btree1.h"
#include "mirvok_radar_hdf5/btree2.h"
#include "mirvok_radar_hdf5/chunks.h"
#include "mirvok_radar_hdf5/superblock.h"

namespace mirvok_radar_hdf5::file {

using bytes::Bytes;
using bytes::UNDEF;
using error::invalid;
using error::invalid_at;
using header::HeaderMessage;
using header::ObjectHeader;
using TypeCache = std::unordered_map<uint64_t, datatype::Datatype>;

// Charges one link or attribute and its name to totals that run over the whole open, since one
// Walk is passed through it. read_links and parse_attribute call it before they keep the entry.
// Saturating sums cannot wrap back under a limit.
Status Walk::entry(uint64_t name_length) {
  entries = bytes::saturating_add(entries, 1);
  if (entries > error::MAX_ENTRIES)
    return std::unexpected(error::limit(fmt::format("HDF5 file has more than {} links and attributes (limit)", error::MAX_ENTRIES)));
  name_bytes = bytes::saturating_add(name_bytes, name_length);
  if (name_bytes > error::MAX_NAME_BYTES)
    return std::unexpected(error::limit(fmt::format("HDF5 link and attribute names exceed {} bytes per file (limit)", error::MAX_NAME_BYTES)));
  return {};
}

// Reads a heap on first use and finds it by address afterwards. A failed read returns before the
// insertion, so the cache holds only heaps that were read successfully.
Result<fractal::FractalHeap*> Walk::fractal_heap(const space::Space& space, uint64_t address) {
  auto it = fractal_heaps.find(address);
  if (it == fractal_heaps.end()) {
    H5_TRY_ASSIGN(fractal::FractalHeap h, fractal::FractalHeap::read(space, address));
    it = fractal_heaps.emplace(address, std::move(h)).first;
  }
  return &it->second;
}

Result<uint64_t> checked_bytes(uint64_t count, uint64_t size) {
  uint64_t n;
  // Overflow is tested before the limit, because a wrapped product could look small: 2^61 elements
  // of 8 bytes would come out as 0.
  if (__builtin_mul_overflow(count, size, &n)) return std::unexpected(invalid("HDF5 attribute byte-size overflow"));
  if (n > error::MAX_DATA_BYTES)
    return std::unexpected(error::limit(fmt::format("{} requires {} bytes (limit {})", "HDF5 attribute", n, error::MAX_DATA_BYTES)));
  return n;
}

// Gives a value only for a single element. An integer is tried first, then a floating value that
// is whole: 3.0 gives 3, while 3.5, NaN and infinity give nothing.
std::optional<int64_t> Attribute::as_i64() const {
  if (values.count() != 1) return std::nullopt;
  if (auto v = values.get_i64(0)) return v;
  if (auto x = values.get_f64(0)) {
    // The bound lies just below 2^63, about 9.223e18, so the cast stays within the range of
    // int64_t; outside it the conversion would be undefined.
    if (std::isfinite(*x) && std::trunc(*x) == *x && std::fabs(*x) < 9.2e18) return static_cast<int64_t>(*x);
  }
  return std::nullopt;
}

namespace {

// A link name that is empty, "." or ".." or holds "/" would make a path that names something else.
bool joinable(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The root is passed as an empty string, so its child "a" becomes "/a" and not "//a".
std::string join(const std::string& group, const std::string& name) { return group + "/" + name; }

}  // namespace

// Collects a group's links from up to three places. Those of the symbol table go to `a` in the
// order group_node delivers them; those from link messages and the dense heap go to `b`, which is
// ordered separately and appended.
Result<std::vector<link::Link>> H5File::read_links(const ObjectHeader& h, Walk& walk) {
  std::vector<link::Link> a, b;
  for (const auto& m : h.messages) {
    if (m.msg_type != header::MSG_SYMBOL_TABLE) continue;
    bytes::Cursor c(m.body, m.offset);
    H5_TRY_ASSIGN(uint64_t tree, c.addr(space.offset_size));
    H5_TRY_ASSIGN(uint64_t heap_addr, c.addr(space.offset_size));
    H5_TRY_ASSIGN(heap::LocalHeap lh, heap::LocalHeap::read(space, heap_addr));
    std::vector<btree1::SymbolEntry> entries;
    btree1::Visited visited;
    H5_TRY(btree1::group_node(space, tree, entries, visited));
    for (const auto& e : entries) {
      // A symbol entry holds only an offset for its name; the text lies in the local heap named by
      // the same message.
      H5_TRY_ASSIGN(Bytes name, lh.string(space, e.name_offset));
      H5_TRY(walk.entry(name.size()));
      a.push_back(link::Link{std::nullopt, bytes::lossy_utf8(name), link::Hard{e.address}});
    }
  }
  for (const auto& m : h.messages) {
    if (m.msg_type != header::MSG_LINK) continue;
    H5_TRY_ASSIGN(link::Link l, link::parse_link(m.body, m.offset, space.offset_size));
    H5_TRY(walk.entry(l.name.size()));
    b.push_back(std::move(l));
  }
  // Set when the records come from the creation-order index. They then arrive in the wanted order
  // and the sort further down is skipped.
  bool by_order_index = false;
  if (const HeaderMessage* li = h.first(header::MSG_LINK_INFO)) {
    H5_TRY_ASSIGN(link::DenseInfo d, link::parse_dense_info(li->body, li->offset, space.offset_size, 8, "link info"));
    // An undefined heap address means that the group has no dense storage, so the link messages
    // are the whole of `b`.
    if (d.heap != UNDEF) {
      H5_TRY_ASSIGN(fractal::FractalHeap * fh, walk.fractal_heap(space, d.heap));
      (void)fh;
      bool use_order = d.has_order_index && d.order_index != UNDEF;
      by_order_index = use_order;
      // An index record begins with its key, an 8-byte creation order or a 4-byte name hash; the
      // heap ID follows.
      size_t prefix = use_order ? 8 : 4;
      size_t dense = 0;
      uint64_t heap_address = d.heap;
      auto on_record = [&](Bytes rec) -> Status {
        if (dense >= error::MAX_ENTRIES)
          return std::unexpected(error::limit(fmt::format("HDF5 group has more than {} entries (limit)", error::MAX_ENTRIES)));
        // subspan(prefix) below needs a record at least that long.
        if (rec.size() < prefix) return std::unexpected(invalid("link index record shorter than its heap ID"));
        // The heap was put in the cache just before the iteration, so it is normally found here.
        // The check avoids using an end iterator.
        auto it = walk.fractal_heaps.find(heap_address);
        if (it == walk.fractal_heaps.end()) return std::unexpected(invalid("fractal heap cache"));
        H5_TRY_ASSIGN(Bytes obj, it->second.object(space, rec.subspan(prefix), walk.fractal_budget));
        // The link was copied out of a heap object, so error positions count from the start of
        // that object, not of the file.
        H5_TRY_ASSIGN(link::Link l, link::parse_link(obj, 0, space.offset_size));
        H5_TRY(walk.entry(l.name.size()));
        b.push_back(std::move(l));
        ++dense;
        return {};
      };
  // Record type 6 is the creation-order index of links and type 5 the name index. The lengths 9
  // and 5 are the key plus one byte of heap ID.
  H5_TRY(btree2::for_each_record(space, use_order ? d.order_index : d.name_index, {uint8_t(use_order ? 6 : 5)},
                                     use_order ? 9 : 5, on_record));
    }
  }
  if (!by_order_index) {
    // Sorting by creation order reads the optional without a test, so a single link that lacks one
    // switches the whole list to name order. Stable sorting keeps equal keys as they were read.
    bool all_ordered = std::all_of(b.begin(), b.end(), [](const link::Link& l) { return l.creation_order.has_value(); });
    if (all_ordered)
      std::stable_sort(b.begin(), b.end(), [](const link::Link& x, const link::Link& y) { return *x.creation_order < *y.creation_order; });
    else
      std::stable_sort(b.begin(), b.end(), [](const link::Link& x, const link::Link& y) { return x.name < y.name; });
  }
  a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  if (a.size() > error::MAX_ENTRIES)
    return std::unexpected(error::limit(fmt::format("HDF5 group has more than {} entries (limit)", error::MAX_ENTRIES)));
  // Names that cannot form a path are dropped last, after they have counted against the limits.
  // Neither walk_group nor child_names sees them.
  std::erase_if(a, [](const link::Link& l) { return !joinable(l.name); });
  return a;
}

// Gives the object number for a header address, parsing the header on the first visit. The number
// indexes both `objects` and `headers`, so the two vectors must grow together. An object reached
// by several hard links keeps the path it was first loaded under.
Result<size_t> H5File::load(uint64_t address, const std::string& path, Walk& walk) {
  if (auto it = header_index.find(address); it != header_index.end()) return it->second;
  // Tested before parsing, so the table holds at most MAX_OBJECTS entries.
  if (objects.size() >= error::MAX_OBJECTS)
    return std::unexpected(error::limit(fmt::format("HDF5 file indexes more than {} objects (limit)", error::MAX_OBJECTS)));
  H5_TRY_ASSIGN(ObjectHeader h, header::parse(space, address));
  // Headers may overlap in a hostile file; bound the header bytes one open parses.
  walk.header_bytes = bytes::saturating_add(walk.header_bytes, h.block_bytes);
  if (walk.header_bytes > error::MAX_FRACTAL_BUDGET)
    return std::unexpected(error::limit(fmt::format("HDF5 object headers exceed {} bytes per file (limit)", error::MAX_FRACTAL_BUDGET)));
  Object o;
  // The order of tests matters: a dataset also has a datatype message, so the layout is looked for
  // first. A datatype without a dataspace marks a committed type.
  if (h.has(header::MSG_LAYOUT)) o.kind = ObjectKind::Dataset;
  else if (h.has(header::MSG_SYMBOL_TABLE) || h.has(header::MSG_LINK_INFO) || h.has(header::MSG_LINK) || h.has(header::MSG_GROUP_INFO))
    o.kind = ObjectKind::Group;
  else if (h.has(header::MSG_DATATYPE) && !h.has(header::MSG_DATASPACE)) o.kind = ObjectKind::NamedDatatype;
  else o.kind = ObjectKind::Other;
  // The first object loaded is the root. Its links are read whatever its header suggests, and
  // open_with then sets its kind to Group.
  if (o.kind == ObjectKind::Group || objects.empty()) {
    H5_TRY_ASSIGN(o.links, read_links(h, walk));
  }
  o.path = path;
  o.address = address;
  o.header_version = h.version;
  // Taken before the push, this is the index the new object will have. No step that returns an
  // error follows, so a failed load leaves no partial entry.
  size_t n = objects.size();
  objects.push_back(std::move(o));
  headers.push_back(std::move(h));
  header_index.emplace(address, n);
  return n;
}

// Walks the hard links depth first, loading each target and recording its path. Soft links are
// only noted in `aliases`, because their targets may not have been indexed yet. A target that is
// neither hard nor soft gets no path.
Status H5File::walk_group(size_t number, const std::string& group_path, unsigned depth, std::vector<bool>& visited,
                          std::vector<std::pair<std::string, std::string>>& aliases, Walk& walk) {
  if (depth > error::MAX_GROUP_DEPTH)
    return std::unexpected(error::limit(fmt::format("HDF5 group nesting is deeper than {} levels (limit)", error::MAX_GROUP_DEPTH)));
  // A copy is needed: load() appends to `objects`, and a reallocation would leave a reference to
  // these links dangling.
  std::vector<link::Link> links = objects[number].links;
  for (const auto& l : links) {
    std::string child = join(group_path, l.name);
    // The first link to claim a path keeps it; a later duplicate name in the group is ignored.
    if (paths.contains(child)) continue;
    if (const auto* hard = std::get_if<link::Hard>(&l.target)) {
      walk.path_bytes = bytes::saturating_add(walk.path_bytes, child.size());
      // Paths are limited separately from objects, since many hard links can name one object
      // without adding to the object table.
      if (walk.path_bytes > error::MAX_PATH_BYTES || paths.size() > error::MAX_OBJECTS - 1)
        return std::unexpected(error::limit(fmt::format("HDF5 file indexes more than {} objects or {} path bytes (limit)",
                                                        error::MAX_OBJECTS, error::MAX_PATH_BYTES)));
      H5_TRY_ASSIGN(size_t n, load(hard->address, child, walk));
      paths.emplace(child, n);
      if (objects[n].kind == ObjectKind::Group) {
        // Object numbers are handed out during the walk, so the vector grows as they appear.
        if (visited.size() <= n) visited.resize(n + 1, false);
        // A group is entered once. If /a/up links back to the root, that path is recorded for
        // object 0 but not descended into, which ends the cycle. A group with two names likewise
        // has its children listed under the first one walked.
        if (!visited[n]) {
          visited[n] = true;
          H5_TRY(walk_group(n, child, depth + 1, visited, aliases, walk));
        }
      }
    } else if (const auto* soft = std::get_if<link::Soft>(&l.target)) {
      // A target starting with "/" counts from the root, another from the group that holds the
      // link: "x" inside /g becomes "/g/x".
      std::string target = !soft->path.empty() && soft->path[0] == '/' ? soft->path : join(group_path, soft->path);
      aliases.emplace_back(child, target);
    }
  }
  return {};
}

// Decodes the datatype message of the object at `address`. A header that is already indexed is
// reused; otherwise it is parsed for this call and not added to the table. `message_offset`
// belongs to the referring message and is used for errors.
Result<datatype::Datatype> H5File::committed_datatype(uint64_t address, uint64_t message_offset) const {
  const ObjectHeader* h = nullptr;
  // Declared outside the branch so that `h` still points at a live header after it.
  ObjectHeader parsed;
  if (auto it = header_index.find(address); it != header_index.end()) {
    h = &headers[it->second];
  } else {
    H5_TRY_ASSIGN(parsed, header::parse(space, address));
    h = &parsed;
  }
  const HeaderMessage* m = h->first(header::MSG_DATATYPE);
  if (!m) return std::unexpected(invalid_at(message_offset, "committed datatype object has no datatype message"));
  // One step of indirection is the limit, so a chain or loop of shared types cannot be followed.
  if (m->shared()) return std::unexpected(invalid_at(message_offset, "committed datatype refers to another shared datatype"));
  bytes::Cursor c(m->body, m->offset);
  return datatype::parse_at(c, space.offset_size, 0);
}

// Resolves a datatype that is either stored inline or shared. The second part of the result is the
// committed type's address, and it is empty for an inline type.
Result<std::pair<datatype::Datatype, std::optional<uint64_t>>> H5File::message_datatype(Bytes b, uint64_t message_offset,
                                                                                       uint8_t flags, TypeCache& cache) const {
  // Bit 1 marks a shared message, whose body is a reference instead of a datatype.
  if (flags & 2) {
    H5_TRY_ASSIGN(uint64_t addr, header::shared_address(b, message_offset, space.offset_size, space.length_size));
    if (auto it = cache.find(addr); it != cache.end()) return std::pair{it->second, std::optional<uint64_t>(addr)};
    H5_TRY_ASSIGN(datatype::Datatype t, committed_datatype(addr, message_offset));
    // The cache takes its copy first, because the next line moves `t` away.
    cache.emplace(addr, t);
    return std::pair{std::move(t), std::optional<uint64_t>(addr)};
  }
  bytes::Cursor c(b, message_offset);
  H5_TRY_ASSIGN(datatype::Datatype t, datatype::parse_at(c, space.offset_size, 0));
  return std::pair{std::move(t), std::optional<uint64_t>()};
}

// Reads the field sizes, then the name, datatype and dataspace fields, and decodes the rest of the
// body as values. Each size is checked and charged to the Walk before decoding, so an oversized
// attribute fails without its values being built.
Result<Attribute> H5File::parse_attribute(Bytes body, uint64_t offset, Walk& walk, TypeCache& cache) {
  bytes::Cursor c(body, offset);
  H5_TRY_ASSIGN(uint8_t version, c.u8());
  if (version < 1 || version > 3) return std::unexpected(invalid_at(offset, fmt::format("attribute version {} unsupported", version)));
  H5_TRY_ASSIGN(uint8_t flags, c.u8());
  H5_TRY_ASSIGN(uint16_t name_size, c.u16());
  H5_TRY_ASSIGN(uint16_t type_size, c.u16());
  H5_TRY_ASSIGN(uint16_t space_size, c.u16());
  // Version 3 adds one byte for the character set of the name, which is not used here.
  if (version == 3) H5_TRY(c.skip(1));
  // Version 1 pads its three fields to multiples of 8: a 5-byte name takes 8 bytes and an 8-byte
  // name stays at 8. Later versions store them unpadded.
  auto field = [&](size_t n) { return version == 1 ? (n + 7) / 8 * 8 : n; };
  H5_TRY_ASSIGN(Bytes name_field, c.take(field(name_size)));
  // Noted before the field is taken, so that errors in the datatype report its position in the
  // body.
  uint64_t type_off = c.offset();
  H5_TRY_ASSIGN(Bytes type_field, c.take(field(type_size)));
  uint64_t space_off = c.offset();
  H5_TRY_ASSIGN(Bytes space_field, c.take(field(space_size)));
  Attribute a;
  a.name = bytes::lossy_utf8(bytes::until_nul(name_field.first(std::min<size_t>(name_size, name_field.size()))));
  H5_TRY(walk.entry(a.name.size()));
  uint8_t type_flags = 0;
  // The flag byte has a meaning from version 2 on. Its bit 0 for a shared datatype is translated
  // to 2, the bit that message_datatype tests.
  if (version >= 2) {
    if (flags & 2) return std::unexpected(error::unsupported("shared attribute dataspaces (SOHM)"));
    if (flags & 1) type_flags = 2;
  }
  // first(type_size) leaves off the padding that version 1 may have added.
  H5_TRY_ASSIGN(auto typed, message_datatype(type_field.first(type_size), type_off, type_flags, cache));
  a.datatype = std::move(typed.first);
  H5_TRY_ASSIGN(dataspace::Dataspace ds, dataspace::parse(space_field.first(space_size), space_off, space.length_size));
  a.is_null = ds.null;
  H5_TRY_ASSIGN(uint64_t count, ds.element_count());
  uint64_t data_size;
  // element_size() may be UNDEF for an overflowing array; with two or more elements the product is
  // caught here, with one by the limit below.
  if (__builtin_mul_overflow(count, a.datatype.element_size(), &data_size))
    return std::unexpected(invalid(fmt::format("{} byte-size overflow", "HDF5 attribute")));
  if (data_size > error::MAX_DATA_BYTES)
    return std::unexpected(error::limit(fmt::format("HDF5 attribute requires {} bytes (limit {})", data_size, error::MAX_DATA_BYTES)));
  if (data_size > error::MAX_ATTRIBUTE_BYTES)
    return std::unexpected(error::limit(fmt::format("HDF5 attribute requires {} bytes (limit {})", data_size, error::MAX_ATTRIBUTE_BYTES)));
  // This total runs over the attributes of the whole file, so many small ones are bounded as well
  // as one large one.
  walk.attribute_bytes = bytes::saturating_add(walk.attribute_bytes, data_size);
  if (walk.attribute_bytes > error::MAX_DATA_BYTES)
    return std::unexpected(error::limit(fmt::format("HDF5 attributes exceed {} decoded bytes per file (limit)", error::MAX_DATA_BYTES)));
  values::Decoder dec(space, walk.global_heaps, error::MAX_ATTRIBUTE_BYTES);
  H5_TRY_ASSIGN(a.values, dec.decode(a.datatype, c.rest(), count));
  // What the decoder used is added as well, and the check for the next attribute then takes it
  // into account.
  walk.attribute_bytes = bytes::saturating_add(walk.attribute_bytes, dec.used());
  // A scalar also has no dimensions, so is_null is what tells the two apart.
  a.dims = ds.null ? std::vector<uint64_t>{} : ds.dims;
  return a;
}

// Returns the attributes in the header first, then those of the dense heap. `number` must come
// from load(), since it indexes `headers`.
Result<std::vector<Attribute>> H5File::read_attributes(size_t number, Walk& walk, TypeCache& cache) {
  const ObjectHeader& h = headers[number];
  std::vector<Attribute> compact;
  for (const auto& m : h.messages) {
    if (m.msg_type != header::MSG_ATTRIBUTE) continue;
    if (m.shared()) return std::unexpected(error::unsupported("shared attribute messages (SOHM)"));
    if (compact.size() >= error::MAX_ATTRIBUTES)
      return std::unexpected(error::limit(fmt::format("HDF5 object has more than {} attributes (limit)", error::MAX_ATTRIBUTES)));
    H5_TRY_ASSIGN(Attribute a, parse_attribute(m.body, m.offset, walk, cache));
    if (m.creation_order) a.creation_order = *m.creation_order;
    compact.push_back(std::move(a));
  }
  // The comparison reads both optionals, so sorting needs a creation order on each attribute;
  // otherwise the header's order stands.
  if (compact.size() >= 2 &&
      std::all_of(compact.begin(), compact.end(), [](const Attribute& a) { return a.creation_order.has_value(); }))
    std::stable_sort(compact.begin(), compact.end(),
                     [](const Attribute& x, const Attribute& y) { return *x.creation_order < *y.creation_order; });
  if (const HeaderMessage* ai = h.first(header::MSG_ATTRIBUTE_INFO)) {
    H5_TRY_ASSIGN(link::DenseInfo d, link::parse_dense_info(ai->body, ai->offset, space.offset_size, 2, "attribute info"));
    if (d.heap != UNDEF) {
      H5_TRY_ASSIGN(fractal::FractalHeap * fh, walk.fractal_heap(space, d.heap));
      // The heap ID comes first in an attribute record, so its length is needed to find the flags
      // and the order behind it.
      uint16_t idlen = fh->id_length;
      bool use_order = d.has_order_index && d.order_index != UNDEF;
      std::vector<Attribute> dense;
      uint64_t heap_address = d.heap;
      auto on_record = [&](Bytes rec) -> Status {
        // Counts both kinds together, before the next attribute is decoded.
        if (compact.size() + dense.size() >= error::MAX_ATTRIBUTES)
          return std::unexpected(error::limit(fmt::format("HDF5 object has more than {} attributes (limit)", error::MAX_ATTRIBUTES)));
        bytes::Cursor rc(rec, 0);
        H5_TRY_ASSIGN(Bytes id, rc.take(idlen));
        H5_TRY_ASSIGN(uint8_t mflags, rc.u8());
        H5_TRY_ASSIGN(uint32_t order, rc.u32());
        if (mflags & 2) return std::unexpected(error::unsupported("shared attribute messages (SOHM)"));
        auto it = walk.fractal_heaps.find(heap_address);
        if (it == walk.fractal_heaps.end()) return std::unexpected(invalid("fractal heap cache"));
        H5_TRY_ASSIGN(Bytes obj, it->second.object(space, id, walk.fractal_budget));
        H5_TRY_ASSIGN(Attribute a, parse_attribute(obj, 0, walk, cache));
        // The order comes from the index record, not from the attribute. It serves the sort below
        // even if the file does not track creation order.
        a.creation_order = order;
        dense.push_back(std::move(a));
        return {};
      };
  // Record type 9 is the creation-order index of attributes and type 8 the name index. An ID, one
  // flag byte and a 4-byte order make up the length: an 8-byte ID gives 13.
  H5_TRY(btree2::for_each_record(space, use_order ? d.order_index : d.name_index, {uint8_t(use_order ? 9 : 8)},
                                     uint64_t{idlen} + 5, on_record));
      // The name index is arranged by name hash, so its records are put into creation order here.
      if (!use_order) {
        if (dense.size() >= 2)
          std::stable_sort(dense.begin(), dense.end(), [](const Attribute& x, const Attribute& y) {
            if (!x.creation_order || !y.creation_order) return !x.creation_order && y.creation_order;
            return *x.creation_order < *y.creation_order;
          });
        // Without tracking, the numbers have done their work once the sort is over, and they are
        // cleared so that callers do not see them.
        if (!d.tracked)
          for (auto& a : dense) a.creation_order.reset();
      }
      for (auto& a : dense) compact.push_back(std::move(a));
    }
  }
  if (compact.size() > error::MAX_ATTRIBUTES)
    return std::unexpected(error::limit(fmt::format("HDF5 object has more than {} attributes (limit)", error::MAX_ATTRIBUTES)));
  return compact;
}

// Runs in a fixed order: superblock, root, hard links, soft links, shared datatypes, attributes.
// The later steps rely on the finished object table, and the first failure ends the open.
Result<H5File> H5File::open_with(Bytes data) {
  H5_TRY_ASSIGN(superblock::Superblock sb, superblock::parse(data));
  H5File f;
  f.space.bytes = data;
  // The base is where the signature was found, which need not be the first byte of the data.
  f.space.base = sb.signature_offset;
  f.space.offset_size = sb.offset_size;
  f.space.length_size = sb.length_size;
  f.space.verify_checksums = true;
  f.superblock_version = sb.version;
  Walk walk;
  // The root must be loaded first: object number 0 is what load() and the `visited` vector below
  // take it to be.
  H5_TRY_ASSIGN(size_t root, f.load(sb.root, "/", walk));
  f.objects[root].kind = ObjectKind::Group;
  f.paths.emplace("/", root);
  std::vector<bool> visited(1, true);
  std::vector<std::pair<std::string, std::string>> aliases;
  H5_TRY(f.walk_group(root, "", 0, visited, aliases, walk));
  // Resolved after the walk, when the hard-linked paths are known. An alias shares its target's
  // object number; one whose target is not found, or whose path is taken, is left out without an
  // error.
  for (const auto& [alias, target] : aliases) {
    auto it = f.paths.find(target);
    if (it != f.paths.end() && f.paths.size() < error::MAX_OBJECTS && !f.paths.contains(alias)) f.paths.emplace(alias, it->second);
  }
  TypeCache cache;
  // Decodes shared datatypes up front, so a bad one fails the open, and fills the cache that the
  // attributes and later info_of use.
  for (const auto& h : f.headers) {
    const HeaderMessage* m = h.first(header::MSG_DATATYPE);
    if (m && m->shared()) H5_TRY(f.message_datatype(m->body, m->offset, m->flags, cache));
  }
  for (size_t i = 0; i < f.objects.size(); ++i) {
    auto attrs = f.read_attributes(i, walk, cache);
    if (!attrs) {
      const error::Error& e = attrs.error();
      // Limits and unsupported features keep their kind, so a caller can tell them from damage.
      // Other errors become InvalidMessage with the path and header position of the object.
      if (e.kind == error::ErrorKind::LimitExceeded || e.kind == error::ErrorKind::Unsupported) return std::unexpected(e);
      return std::unexpected(invalid_at(f.space.offset_of(f.objects[i].address),
                                        fmt::format("an attribute of HDF5 object '{}' cannot be read: {}", f.objects[i].path, e.message())));
    }
    f.objects[i].attributes = std::move(*attrs);
  }
  // Moved last, because reading the attributes may still add types to the cache.
  f.committed_types = std::move(cache);
  return f;
}

// Returns nullptr for an unknown path. A path made by a soft link gives the target's object, whose
// own `path` is the one it was first loaded under.
const Object* H5File::object(const std::string& path) const {
  auto it = paths.find(path);
  return it == paths.end() ? nullptr : &objects[it->second];
}

// Builds the description from the header messages without reading any data. Dataspace, datatype
// and layout are required; filters and fill value are optional. `path` serves only the error
// texts.
Result<std::pair<DatasetInfo, layout::Layout>> H5File::info_of(size_t index, const std::string& path) const {
  const ObjectHeader& h = headers[index];
  DatasetInfo info;
  const HeaderMessage* dsm = h.first(header::MSG_DATASPACE);
  if (!dsm) return std::unexpected(invalid(fmt::format("dataset '{}' has no dataspace", path)));
  H5_TRY_ASSIGN(dataspace::Dataspace ds, dataspace::parse(dsm->body, dsm->offset, space.length_size));
  const HeaderMessage* dtm = h.first(header::MSG_DATATYPE);
  if (!dtm) return std::unexpected(invalid(fmt::format("dataset '{}' has no datatype", path)));
  if (dtm->shared()) {
    H5_TRY_ASSIGN(uint64_t addr, header::shared_address(dtm->body, dtm->offset, space.offset_size, space.length_size));
    // open_with has normally decoded this type already. The fallback parses it again and stores
    // nothing, as this method is const and may run on several threads through datasets().
    if (auto it = committed_types.find(addr); it != committed_types.end()) {
      info.datatype = it->second;
    } else {
      H5_TRY_ASSIGN(info.datatype, committed_datatype(addr, dtm->offset));
    }
    info.committed_type = addr;
  } else {
    bytes::Cursor c(dtm->body, dtm->offset);
    H5_TRY_ASSIGN(info.datatype, datatype::parse_at(c, space.offset_size, 0));
  }
  const HeaderMessage* lm = h.first(header::MSG_LAYOUT);
  if (!lm) return std::unexpected(invalid(fmt::format("dataset '{}' has no layout", path)));
  H5_TRY_ASSIGN(layout::Layout lay, layout::parse(lm->body, lm->offset, space.offset_size, space.length_size));
  if (h.has(header::MSG_EXTERNAL)) return std::unexpected(error::unsupported(fmt::format("dataset '{}' stores its data in external files", path)));
  if (const HeaderMessage* fm = h.first(header::MSG_FILTERS)) {
    H5_TRY_ASSIGN(info.filters, filters::parse(fm->body, fm->offset));
  }
  // The newer fill message takes precedence if the header has both.
  if (const HeaderMessage* fv = h.first(header::MSG_FILL)) {
    H5_TRY_ASSIGN(info.fill_value, layout::parse_fill(fv->body, fv->offset));
  } else if (const HeaderMessage* fo = h.first(header::MSG_FILL_OLD)) {
    H5_TRY_ASSIGN(info.fill_value, layout::parse_fill_old(fo->body, fo->offset));
  }
  info.dims = ds.dims_usize();
  info.max_dims = ds.max_dims;
  info.null = ds.null;
  // Must precede the return, which moves the layout away.
  info.storage = layout::describe(lay);
  return std::pair{std::move(info), std::move(lay)};
}

Result<DatasetInfo> H5File::dataset_info(const std::string& path) const {
  auto it = paths.find(path);
  if (it == paths.end()) return std::unexpected(error::not_found(path));
  H5_TRY_ASSIGN(auto pair, info_of(it->second, path));
  return std::move(pair.first);
}

// An unknown path gives an empty list, the same as a group without links. Soft links are listed
// even if their targets were not found.
std::vector<std::string> H5File::child_names(const std::string& path) const {
  std::vector<std::string> out;
  if (const Object* o = object(path))
    for (const auto& l : o->links) out.push_back(l.name);
  return out;
}

namespace {

// Bytes that one element is reckoned at after decoding, which can be more than in the file: a
// 3-byte integer counts as 8. stored_size uses it to limit memory.
uint64_t decoded_element_size(const datatype::Datatype& t) {
  using datatype::Class;
  switch (t.cls) {
    case Class::Integer:
    case Class::Bitfield:
      return (t.size == 1 || t.size == 2 || t.size == 4 || t.size == 8) ? t.size : 8;
    case Class::Reference: return 16;
    case Class::VarLenString:
    case Class::VarLenSequence: return 24;
    // At least 1, so that a huge count of zero-size elements still meets the limit.
    default: return std::max<uint64_t>(t.element_size(), 1);
  }
}

void fill_pattern(std::span<std::byte> out, const layout::FillValue& fill, uint64_t element_size, bool zeroed) {
  if (out.empty()) return;  // an empty dataset: nothing to fill, and no buffer to copy into
  // A fill value of the wrong size is ignored, and one made of zero bytes is handled by the
  // cheaper zero branch.
  if (fill && fill->size() == element_size && !fill->empty() &&
      std::any_of(fill->begin(), fill->end(), [](std::byte b) { return b != std::byte{0}; })) {
    // One element, then the filled prefix copied onto the rest in doubling blocks: a few large
    // copies instead of one small copy per element.
    const size_t n = std::min(fill->size(), out.size());
    std::memcpy(out.data(), fill->data(), n);
    // A 4-byte element in a 20-byte buffer grows from 4 to 8 to 16 to 20 bytes. A step is no
    // longer than the part already filled, so source and target do not overlap, as memcpy
    // requires.
    for (size_t done = n; done < out.size();) {
      const size_t step = std::min(done, out.size() - done);
      std::memcpy(out.data() + done, out.data(), step);
      done += step;
    }
  } else if (!zeroed) {
    std::memset(out.data(), 0, out.size());
  }
}

}  // namespace

// Returns the size in the file's form but checks the decoded form too. 12,000,000 variable-length
// strings of 16 bytes store 192,000,000 bytes and pass; at 24 bytes decoded they need 288,000,000
// and fail.
Result<uint64_t> H5File::stored_size(const DatasetInfo& info, uint64_t count) const {
  uint64_t es = info.datatype.element_size();
  uint64_t stored;
  if (__builtin_mul_overflow(count, es, &stored)) return std::unexpected(invalid(fmt::format("{} byte-size overflow", "HDF5 dataset")));
  if (stored > error::MAX_DATA_BYTES)
    return std::unexpected(error::limit(fmt::format("{} requires {} bytes (limit {})", "HDF5 dataset", stored, error::MAX_DATA_BYTES)));
  uint64_t decoded;
  if (__builtin_mul_overflow(count, decoded_element_size(info.datatype), &decoded))
    return std::unexpected(invalid(fmt::format("{} byte-size overflow", "decoded HDF5 dataset")));
  if (decoded > error::MAX_DATA_BYTES)
    return std::unexpected(error::limit(fmt::format("{} requires {} bytes (limit {})", "decoded HDF5 dataset", decoded, error::MAX_DATA_BYTES)));
  return stored;
}

// Copies the dataset's bytes into `out` in the file's own byte order. The caller sizes `out` to
// count times element size, and the size of `out` decides how much is read. `zeroed` says that
// `out` already holds zeros, which saves clearing it again.
Status H5File::gather(const DatasetInfo& info, const layout::Layout& lay, const std::string& path,
                      std::span<std::byte> out, bool zeroed) const {
  uint64_t es = info.datatype.element_size();
  uint64_t stored = out.size();
  if (const auto* c = std::get_if<layout::Compact>(&lay)) {
    if (stored > c->data.size())
      return std::unexpected(invalid(fmt::format("dataset '{}' raw stream too short: {} < {}", path, c->data.size(), stored)));
    if (stored) std::memcpy(out.data(), c->data.data(), stored);
    return {};
  }
  if (const auto* c = std::get_if<layout::Contiguous>(&lay)) {
    // No address means that no storage was allocated, so the dataset consists of its fill value.
    if (c->address == UNDEF) {
      fill_pattern(out, info.fill_value, es, zeroed);
      return {};
    }
    uint64_t len = stored;
    // The layout may state fewer bytes than the shape needs. The slice then stays within the
    // stated size and the next check reports it: 64 present for 80 needed gives "64 < 80".
    if (c->size && *c->size < len) len = *c->size;
    H5_TRY_ASSIGN(Bytes b, space.slice(c->address, len));
    if (b.size() < stored)
      return std::unexpected(invalid(fmt::format("dataset '{}' raw stream too short: {} < {}", path, b.size(), stored)));
    // An empty vector or slice may have a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (stored) std::memcpy(out.data(), b.data(), stored);
    return {};
  }
  if (const auto* c = std::get_if<layout::Chunked>(&lay)) {
    // Fails on an unsupported filter before the chunk index is read.
    H5_TRY(filters::check_supported(info.filters));
    if (c->chunk_dims.size() != info.dims.size()) return std::unexpected(invalid("HDF5 chunk dimensionality does not match dataset rank"));
    chunks::Geometry g;
    g.dims.assign(info.dims.begin(), info.dims.end());
    g.max_dims = info.max_dims ? *info.max_dims : g.dims;
    g.chunk = c->chunk_dims;
    g.element_size = es;
    // Filled before the chunks are put in place, so elements that no chunk covers keep the fill
    // value.
    fill_pattern(out, info.fill_value, es, zeroed);
    if (stored != 0 || !info.null) {
      // A dimension of 0 leaves nothing to read, so the chunk index is not visited.
      bool any = true;
      for (size_t d : info.dims) any &= d != 0;
      if (any && !info.null) {
        H5_TRY_ASSIGN(auto list, chunks::collect(space, c->index, g));
        H5_TRY(chunks::assemble(space, list, g, info.filters, (c->flags & 1) != 0, out,
                                bytes::saturating_add(stored, error::MAX_DATA_BYTES)));
      }
    }
    return {};
  }
  return std::unexpected(error::unsupported("virtual dataset layout"));
}

// The shared first step of dataset and dataset_raw: looks up the path, describes the dataset and
// counts its elements. A null space counts 0 and a scalar 1.
Result<std::pair<std::pair<DatasetInfo, layout::Layout>, uint64_t>> H5File::prepare(const std::string& path) const {
  auto it = paths.find(path);
  if (it == paths.end()) return std::unexpected(error::not_found(path));
  H5_TRY_ASSIGN(auto pair, info_of(it->second, path));
  uint64_t count = 0;
  if (!pair.first.null) {
    count = 1;
    for (size_t d : pair.first.dims)
      if (__builtin_mul_overflow(count, uint64_t{d}, &count)) return std::unexpected(invalid("HDF5 dataset element count overflow"));
  }
  return std::pair{std::move(pair), count};
}

Result<RawDataset> H5File::dataset_raw(const std::string& path) const {
  H5_TRY_ASSIGN(auto prepared, prepare(path));
  auto& [info, lay] = prepared.first;
  uint64_t count = prepared.second;
  H5_TRY_ASSIGN(uint64_t stored, stored_size(info, count));
  RawDataset out;
  out.bytes.resize(stored);
  // Passes true because the resize above has just filled the buffer with zeros.
  H5_TRY(gather(info, lay, path, out.bytes, true));
  out.dims.assign(info.dims.begin(), info.dims.end());
  out.count = count;
  // Moved only after gather, which still needs the element size from it.
  out.datatype = std::move(info.datatype);
  return out;
}

namespace {

// Plain numbers go straight into their typed list: no second copy of the data.
template <class T>
Status read_numbers(const H5File& f, const DatasetInfo& info, const layout::Layout& lay, const std::string& path,
                    uint64_t count, values::Values& out) {
  // The vector starts as zeros, which is why gather is told `zeroed`.
  std::vector<T> v(count);
  // A byte view of the vector itself. T must be as wide as the stored element, because gather
  // takes the length to read from this span.
  std::span<std::byte> raw(reinterpret_cast<std::byte*>(v.data()), count * sizeof(T));
  auto ok = f.gather(info, lay, path, raw, true);
  if (!ok) return ok;
  if constexpr (sizeof(T) > 1) {
    if (info.datatype.order == datatype::ByteOrder::BigEndian) {
      using U = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
      // std::byteswap works on integers only, so a float passes through the unsigned type of its
      // width and back without a change of bits.
      for (auto& x : v) x = std::bit_cast<T>(std::byteswap(std::bit_cast<U>(x)));
    }
  }
  out.v = std::move(v);
  return {};
}

}  // namespace

// Plain numbers are read straight into a typed list; other types are read as raw bytes and then
// decoded. Both ways go through prepare and gather and give the same kind of result.
Result<Dataset> H5File::dataset(const std::string& path) const {
  H5_TRY_ASSIGN(auto prepared, prepare(path));
  auto& [info, lay] = prepared.first;
  uint64_t count = prepared.second;
  // Called for its checks alone, so that the limits hold before read_numbers allocates its vector.
  H5_TRY(stored_size(info, count));
  const datatype::Datatype& t = info.datatype;
  Dataset out;
  // True if the value fills its storage. A 12-bit integer in 2 bytes is not whole and goes to the
  // decoder, which takes the full datatype.
  bool whole = t.bit_offset == 0 && t.precision == 8 * t.size;
  Status done = std::unexpected(error::invalid(""));
  bool fast = true;
  // No such test is needed for floats, since parse_at gives Class::Float only to the two IEEE
  // layouts.
  if (t.cls == datatype::Class::Float && t.size == 4) done = read_numbers<float>(*this, info, lay, path, count, out.values);
  else if (t.cls == datatype::Class::Float && t.size == 8) done = read_numbers<double>(*this, info, lay, path, count, out.values);
  else if (t.cls == datatype::Class::Integer && whole) {
    // Size and sign form one key: a signed 4-byte integer is 4 * 2 + 1 = 9. Sizes such as 3 match
    // no case and take the decoder.
    switch (t.size * 2 + (t.is_signed ? 1 : 0)) {
      case 2: done = read_numbers<uint8_t>(*this, info, lay, path, count, out.values); break;
      case 3: done = read_numbers<int8_t>(*this, info, lay, path, count, out.values); break;
      case 4: done = read_numbers<uint16_t>(*this, info, lay, path, count, out.values); break;
      case 5: done = read_numbers<int16_t>(*this, info, lay, path, count, out.values); break;
      case 8: done = read_numbers<uint32_t>(*this, info, lay, path, count, out.values); break;
      case 9: done = read_numbers<int32_t>(*this, info, lay, path, count, out.values); break;
      case 16: done = read_numbers<uint64_t>(*this, info, lay, path, count, out.values); break;
      case 17: done = read_numbers<int64_t>(*this, info, lay, path, count, out.values); break;
      default: fast = false;
    }
  } else {
    fast = false;
  }
  if (fast) {
    H5_TRY(done);
  } else {
    H5_TRY_ASSIGN(uint64_t stored, stored_size(info, count));
    std::vector<std::byte> raw(stored);
    H5_TRY(gather(info, lay, path, raw, true));
    // Local to this call, so reads running in parallel do not share a heap cache.
    heap::GlobalHeaps heaps;
    values::Decoder dec(space, heaps, error::MAX_DATA_BYTES);
    H5_TRY_ASSIGN(out.values, dec.decode(t, raw, count));
  }
  out.dims.assign(info.dims.begin(), info.dims.end());
  // Must wait until here: `t` refers to this datatype and the decoder has used it.
  out.datatype = std::move(info.datatype);
  return out;
}

// Results stand in the order of the paths. A failed read fills only its own entry and the others
// go on.
std::vector<Result<Dataset>> H5File::datasets(std::span<const std::string> paths) const {
  std::vector<Result<Dataset>> out(paths.size());
  // Reads share nothing but the file's bytes and parsed headers, which they only read.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
    // Each index belongs to one task, and the vector has its full size beforehand, so the writes
    // need no lock.
    for (size_t k = r.begin(); k != r.end(); ++k) out[k] = dataset(paths[k]);
  });
  return out;
}

}  // namespace mirvok_radar_hdf5::file
