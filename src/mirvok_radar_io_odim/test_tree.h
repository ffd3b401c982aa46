// Test code only: small ODIM_H5 files described as paths with attributes and datasets, written
// with the project's HDF5 writer and opened with its reader.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirvok_radar_hdf5/file.h"
#include "mirvok_radar_hdf5/write/writer.h"
#include "mirvok_radar_io_odim/odim.h"

namespace mirvok_radar_io_odim::testing {

namespace hw = mirvok_radar_hdf5::write;

// Builds small ODIM_H5 files in memory for tests and reads them back. A test usually starts from
// base_tree, changes single attributes through the chained Tree calls, and hands the tree to
// decode. Tree keeps a flat node list in which parents stand ahead of their children; bytes()
// replays that list through the HDF5 writer, so the order has to hold. The resulting buffer is
// owned by an Opened together with the file that reads from it.
inline hw::Value text(std::string_view t) { return hw::Value::text_nul(t); }
inline hw::Value f64(double x) { return hw::Value{hw::Shape::scalar(), hw::Data(std::vector<double>{x})}; }
inline hw::Value i64(int64_t x) { return hw::Value{hw::Shape::scalar(), hw::Data(std::vector<int64_t>{x})}; }
inline hw::Value f64s(std::vector<double> x) { return hw::Value::vector(hw::Data(std::move(x))); }

class Tree {
 public:
  struct Node {
    std::string path;
    std::vector<std::pair<std::string, hw::Value>> attrs;
    std::optional<hw::Value> data;  // a dataset instead of a group
  };

  // Sets (or replaces) an attribute of the object at `path`, creating groups on the way.
  Tree& set(const std::string& path, const std::string& name, hw::Value v) {
    Node& n = node(path);
    // Replacing keeps the attribute's position, so the order in the file stays that of the first
    // set of each name.
    auto it = std::find_if(n.attrs.begin(), n.attrs.end(), [&](const auto& p) { return p.first == name; });
    if (it != n.attrs.end()) {
      it->second = std::move(v);
    } else {
      n.attrs.emplace_back(name, std::move(v));
    }
    return *this;
  }
  Tree& erase(const std::string& path, const std::string& name) {
    // Going through node() means that erasing from a path not yet in the tree creates the path as
    // an empty group.
    Node& n = node(path);
    std::erase_if(n.attrs, [&](const auto& p) { return p.first == name; });
    return *this;
  }
  Tree& remove(const std::string& path) {
    // The added slash limits the match to true descendants: removing "/dataset1" takes
    // "/dataset1/what" with it but leaves "/dataset10".
    std::erase_if(nodes_, [&](const Node& n) { return n.path == path || n.path.starts_with(path + "/"); });
    return *this;
  }
  Tree& dataset(const std::string& path, hw::Data data, std::vector<uint64_t> dims) {
    // Attributes already set on the node stay; giving it data is what makes bytes() write a
    // dataset instead of a group.
    node(path).data = hw::Value{hw::Shape::simple(std::move(dims)), std::move(data)};
    return *this;
  }

  [[nodiscard]] std::vector<uint8_t> bytes() const {
    hw::Writer w;
    // The root is seeded as object 0, so that the parent of "/what", which is the empty string,
    // can be looked up.
    std::map<std::string, hw::ObjectId> ids{{"", 0}};
    for (const auto& n : nodes_) {
      const auto slash = n.path.rfind('/');
      // at() needs the parent to be written already. For the root, rfind gives npos, so the parent
      // and the name both come out empty and the lookup still succeeds.
      const hw::ObjectId parent = ids.at(n.path.substr(0, slash));
      const std::string name = n.path.substr(slash + 1);
      hw::ObjectId id = 0;
      if (n.path.empty()) {
        id = 0;
      } else if (n.data) {
        hw::NewDataset ds;
        // A copy, so that one tree can be turned into bytes more than once.
        ds.value = *n.data;
        auto r = w.add_dataset(parent, name, std::move(ds));
        EXPECT_TRUE(r.has_value()) << n.path;
        id = *r;
      } else {
        auto r = w.add_group(parent, name);
        EXPECT_TRUE(r.has_value()) << n.path;
        id = *r;
      }
      ids[n.path] = id;
      for (const auto& [an, av] : n.attrs) EXPECT_TRUE(w.add_attribute(id, an, av).has_value()) << an;
    }
    auto out = std::move(w).finish();
    EXPECT_TRUE(out.has_value());
    return *out;
  }

 private:
  Node& node(const std::string& p) {
    // The root is stored under the empty path; "/" and "" name the same node.
    const std::string path = p == "/" ? "" : p;
    for (auto& n : nodes_)
      if (n.path == path) return n;
    // Missing ancestors go in first: "/dataset1/data1/what" adds "/dataset1", then
    // "/dataset1/data1", then itself. The returned reference holds only until another node is
    // added, since the vector may then move.
    if (!path.empty()) node(path.substr(0, path.rfind('/')));
    nodes_.push_back(Node{path, {}, std::nullopt});
    return nodes_.back();
  }
  std::vector<Node> nodes_{Node{"", {}, std::nullopt}};
};

// A PVOL of one dataset with one u8 DBZH plane of `rays` × `gates`, codes (r × gates + g) mod 256.
inline Tree base_tree(uint64_t rays = 4, uint64_t gates = 5) {
  Tree t;
  t.set("/", "Conventions", text("ODIM_H5/V2_2"));
  t.set("/what", "object", text("PVOL"))
      .set("/what", "version", text("H5rad 2.2"))
      .set("/what", "date", text("20200102"))
      .set("/what", "time", text("030405"))
      .set("/what", "source", text("WMO:01234,NOD:abcde"));
  t.set("/where", "lat", f64(50.0)).set("/where", "lon", f64(4.0)).set("/where", "height", f64(100.0));
  t.set("/how", "wavelength", f64(5.3));
  t.set("/dataset1/what", "product", text("SCAN"))
      .set("/dataset1/what", "startdate", text("20200102"))
      .set("/dataset1/what", "starttime", text("030405"))
      .set("/dataset1/what", "enddate", text("20200102"))
      .set("/dataset1/what", "endtime", text("030415"));
  t.set("/dataset1/where", "elangle", f64(0.5))
      .set("/dataset1/where", "rstart", f64(0.0))
      .set("/dataset1/where", "rscale", f64(250.0))
      .set("/dataset1/where", "nrays", i64(static_cast<int64_t>(rays)))
      .set("/dataset1/where", "nbins", i64(static_cast<int64_t>(gates)))
      .set("/dataset1/where", "a1gate", i64(0));
  t.set("/dataset1/data1/what", "quantity", text("DBZH"))
      .set("/dataset1/data1/what", "gain", f64(0.5))
      .set("/dataset1/data1/what", "offset", f64(-32.0))
      .set("/dataset1/data1/what", "nodata", f64(255.0))
      .set("/dataset1/data1/what", "undetect", f64(0.0));
  std::vector<uint8_t> codes(rays * gates);
  // The default 4 × 5 plane holds codes 0 to 19, so undetect (0) occurs once, at the first gate,
  // and nodata (255) not at all. Code 10 stands for 10 × 0.5 - 32 = -27.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i % 256);
  t.dataset("/dataset1/data1/data", hw::Data(std::move(codes)), {rays, gates});
  return t;
}

// The bytes and the opened file together, so the file's borrowed buffer outlives it.
struct Opened {
  std::vector<uint8_t> bytes;
  std::optional<mirvok_radar_hdf5::file::H5File> file;
};

inline std::unique_ptr<Opened> open(std::vector<uint8_t> bytes) {
  auto o = std::make_unique<Opened>();
  // The bytes move to their final owner before the file is opened on them, because the file keeps
  // pointing into this buffer.
  o->bytes = std::move(bytes);
  auto f = mirvok_radar_hdf5::file::H5File::open_with({reinterpret_cast<const std::byte*>(o->bytes.data()), o->bytes.size()});
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  if (f) o->file = std::move(*f);
  return o;
}

inline odim::Result<mirvok_radar_core::model::Volume> decode(const Tree& t) {
  auto o = open(t.bytes());
  return odim::decode(*o->file);
}

inline odim::Result<mirvok_radar_core::model::Volume> decode_bytes(std::vector<uint8_t> bytes) {
  auto o = open(std::move(bytes));
  // For input that may not open: the caller gets an error result, although open() has by then also
  // recorded a failed expectation.
  if (!o->file) return mirvok_radar_base::fail(h5::OdimError::invalid("not HDF5"));
  return odim::decode(*o->file);
}

}  // namespace mirvok_radar_io_odim::testing
