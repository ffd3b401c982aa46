// Writes small classic netCDF files (CDF-1 or CDF-2) for tests: dimensions, attributes, fixed and
// record variables laid out as the classic format does, with hooks to damage the header.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace mirvok_radar_io_cfradial::testing {

// count is the number of values, not bytes: two shorts give a count of 2 and four bytes of data.
// Nothing checks type, count and data against each other, so an attribute built by hand can
// disagree with itself.
struct CAttr {
  std::string name;
  uint32_t type = 2;
  uint32_t count = 0;
  std::vector<uint8_t> data;  // big-endian values, unpadded
};

template <class T>
void put_be(std::vector<uint8_t>& out, T v) {
  using U = std::conditional_t<sizeof(T) == 1, uint8_t,
            std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
  // The bits are copied unchanged into an unsigned integer of the same width, so floats and
  // negative numbers can be shifted byte by byte. The float 0.5 is 0x3F000000 and is written as 3F
  // 00 00 00.
  U u = std::bit_cast<U>(v);
  for (int i = sizeof(T) - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

inline CAttr text_attr(std::string name, const std::string& text) {
  return {std::move(name), 2, static_cast<uint32_t>(text.size()), std::vector<uint8_t>(text.begin(), text.end())};
}
// The type code is written as given, so it must match the width of T. The helpers below fix the
// valid pairs.
template <class T>
CAttr num_attr(std::string name, uint32_t type, std::initializer_list<T> values) {
  CAttr a{std::move(name), type, static_cast<uint32_t>(values.size()), {}};
  for (T v : values) put_be(a.data, v);
  return a;
}
inline CAttr double_attr(std::string name, std::initializer_list<double> v) { return num_attr<double>(std::move(name), 6, v); }
inline CAttr float_attr(std::string name, std::initializer_list<float> v) { return num_attr<float>(std::move(name), 5, v); }
inline CAttr int_attr(std::string name, std::initializer_list<int32_t> v) { return num_attr<int32_t>(std::move(name), 4, v); }
inline CAttr short_attr(std::string name, std::initializer_list<int16_t> v) { return num_attr<int16_t>(std::move(name), 3, v); }

// dims holds ids returned by ClassicBuilder::dim(). data need not match the shape, since build()
// pads it with zeros or cuts it.
struct CVar {
  std::string name;
  std::vector<uint32_t> dims;
  uint32_t type = 6;
  std::vector<CAttr> attrs;
  std::vector<uint8_t> data;  // big-endian, all records back to back for a record variable
  // This changes only the offset written in the header; the data stays where the layout puts it.
  std::optional<uint64_t> begin = std::nullopt;  // forced begin offset
};

// A braced list picks this overload, while a named vector goes to the next one and lets T be
// deduced.
template <class T>
std::vector<uint8_t> be_values(std::initializer_list<T> values) {
  std::vector<uint8_t> out;
  for (T v : values) put_be(out, v);
  return out;
}
template <class T>
std::vector<uint8_t> be_values(const std::vector<T>& values) {
  std::vector<uint8_t> out;
  for (T v : values) put_be(out, v);
  return out;
}
// Text longer than width is cut. The 20 characters of "azimuth_surveillance" at width 32 are
// followed by 12 zero bytes.
inline std::vector<uint8_t> chars(const std::string& s, size_t width) {
  std::vector<uint8_t> out(s.begin(), s.end());
  out.resize(width, 0);
  return out;
}

// Fill in the dimensions, attributes and variables first, then call build(), which works out every
// offset from them. Record variables also need numrecs set, or none of their data is written.
struct ClassicBuilder {
  std::vector<std::pair<std::string, uint32_t>> dims;  // length 0: the record dimension
  std::vector<CAttr> attrs;
  std::vector<CVar> vars;
  uint32_t numrecs = 0;
  bool cdf2 = false;
  // The header then gives 0xFFFFFFFF as the record count, while numrecs still decides how many
  // records follow.
  bool streaming = false;

  uint32_t dim(std::string name, uint32_t len) {
    dims.emplace_back(std::move(name), len);
    return static_cast<uint32_t>(dims.size() - 1);
  }

  // Any code not listed counts as one byte, which covers bytes and characters and also lets a test
  // use an invalid type.
  [[nodiscard]] static size_t elem(uint32_t type) { return type == 3 ? 2 : type == 4 || type == 5 ? 4 : type == 6 ? 8 : 1; }
  // Only the first dimension can make a variable a record variable, and an id outside dims is
  // tolerated so that a broken header can still be built.
  [[nodiscard]] bool is_record(const CVar& v) const { return !v.dims.empty() && v.dims[0] < dims.size() && dims[v.dims[0]].second == 0; }
  // Gives the unpadded bytes of a whole fixed variable, or of one record. The record dimension is
  // skipped because its length of 0 would make the product 0. Four rays by three gates of shorts
  // give 24.
  [[nodiscard]] size_t slab(const CVar& v) const {
    size_t n = elem(v.type);
    for (size_t k = is_record(v) ? 1 : 0; k < v.dims.size(); ++k) n *= v.dims[k] < dims.size() ? dims[v.dims[k]].second : 1;
    return n;
  }

  // Padding is measured on the whole buffer, which works because everything written before a name
  // already ends on a 4-byte boundary. "range" takes 5 bytes and 3 zeros.
  static void name(std::vector<uint8_t>& out, const std::string& s) {
    put_be(out, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    while (out.size() % 4) out.push_back(0);
  }
  static void attr_list(std::vector<uint8_t>& out, const std::vector<CAttr>& list) {
    // An empty list is written as two zero words, not as its tag with a count of 0.
    if (list.empty()) {
      put_be(out, uint32_t{0});
      put_be(out, uint32_t{0});
      return;
    }
    put_be(out, uint32_t{12});
    put_be(out, static_cast<uint32_t>(list.size()));
    for (const auto& a : list) {
      name(out, a.name);
      put_be(out, a.type);
      put_be(out, a.count);
      out.insert(out.end(), a.data.begin(), a.data.end());
      while (out.size() % 4) out.push_back(0);
    }
  }

  [[nodiscard]] std::vector<uint8_t> header(const std::vector<uint64_t>& begins) const {
    std::vector<uint8_t> out = {'C', 'D', 'F', static_cast<uint8_t>(cdf2 ? 2 : 1)};
    put_be(out, streaming ? 0xFFFFFFFFu : numrecs);
    if (dims.empty()) {
      put_be(out, uint32_t{0});
      put_be(out, uint32_t{0});
    } else {
      put_be(out, uint32_t{10});
      put_be(out, static_cast<uint32_t>(dims.size()));
      for (const auto& [n, len] : dims) {
        name(out, n);
        put_be(out, len);
      }
    }
    attr_list(out, attrs);
    if (vars.empty()) {
      put_be(out, uint32_t{0});
      put_be(out, uint32_t{0});
    } else {
      put_be(out, uint32_t{11});
      put_be(out, static_cast<uint32_t>(vars.size()));
      for (size_t i = 0; i < vars.size(); ++i) {
        const auto& v = vars[i];
        name(out, v.name);
        put_be(out, static_cast<uint32_t>(v.dims.size()));
        for (uint32_t d : v.dims) put_be(out, d);
        attr_list(out, v.attrs);
        put_be(out, v.type);
        // The size is rounded up to a multiple of 4 even for a lone record variable, whose records
        // are stored unpadded.
        put_be(out, static_cast<uint32_t>((slab(v) + 3) / 4 * 4));
        if (cdf2) put_be(out, begins[i]);
        else put_be(out, static_cast<uint32_t>(begins[i]));
      }
    }
    return out;
  }

  [[nodiscard]] std::vector<std::byte> build() const {
    // Offsets have a fixed width, so a header with zero offsets is as long as the final one and
    // can be measured before the offsets are known.
    const size_t header_size = header(std::vector<uint64_t>(vars.size(), 0)).size();
    std::vector<uint64_t> begins(vars.size());
    size_t at = header_size;
    for (size_t i = 0; i < vars.size(); ++i) {
      // Fixed variables are placed first and all records follow them, whatever the order in vars.
      if (is_record(vars[i])) continue;
      begins[i] = at;
      at += (slab(vars[i]) + 3) / 4 * 4;
    }
    size_t rec_vars = 0;
    for (const auto& v : vars) rec_vars += is_record(v);
    size_t recsize = 0;
    for (size_t i = 0; i < vars.size(); ++i) {
      if (!is_record(vars[i])) continue;
      begins[i] = at + recsize;
      // A lone record variable is packed without padding: three shorts advance 6 bytes per record,
      // but 8 as soon as there is a second record variable.
      recsize += rec_vars == 1 ? slab(vars[i]) : (slab(vars[i]) + 3) / 4 * 4;
    }
    // Forced offsets come last so that they do not move any other variable.
    for (size_t i = 0; i < vars.size(); ++i)
      if (vars[i].begin) begins[i] = *vars[i].begin;
    std::vector<uint8_t> out = header(begins);
    for (size_t i = 0; i < vars.size(); ++i) {
      if (is_record(vars[i])) continue;
      auto d = vars[i].data;
      // The data must fill exactly the space reserved above, or every later variable would miss
      // its offset.
      d.resize((slab(vars[i]) + 3) / 4 * 4, 0);
      out.insert(out.end(), d.begin(), d.end());
    }
    for (uint32_t r = 0; rec_vars > 0 && r < numrecs; ++r) {
      for (const auto& v : vars) {
        if (!is_record(v)) continue;
        const size_t s = slab(v);
        // Both ends are clamped to the data, so records beyond it start as an empty slice and
        // become zeros.
        std::vector<uint8_t> d(v.data.begin() + std::min(v.data.size(), r * s), v.data.begin() + std::min(v.data.size(), (r + 1) * s));
        d.resize(rec_vars == 1 ? s : (s + 3) / 4 * 4, 0);
        out.insert(out.end(), d.begin(), d.end());
      }
    }
    std::vector<std::byte> bytes(out.size());
    std::memcpy(bytes.data(), out.data(), out.size());
    return bytes;
  }
};

}  // namespace mirvok_radar_io_cfradial::testing
