// Test helpers: a minimal walk over files this writer produced (superblock, version-2 object
// headers, link and layout messages), enough for tests to find objects and check layouts.
// Test code only; every read is bounds-checked and fails the test rather than read past the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_hdf5/write/checksum.h"

namespace mirvok_radar_hdf5::write::testing {

inline std::uint64_t le(std::span<const std::uint8_t> b, std::size_t at, unsigned width) {
  std::uint64_t v = 0;
  if (at + width > b.size()) {
    ADD_FAILURE() << "read of " << width << " bytes at " << at << " beyond " << b.size();
    return 0;
  }
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

struct Msg {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint16_t creation_order = 0;
  std::vector<std::uint8_t> data;
};

// The messages of the object header at `address`; checks signature, version and checksum.
inline std::vector<Msg> header_at(std::span<const std::uint8_t> f, std::uint64_t address) {
  std::vector<Msg> out;
  if (address + 6 > f.size() || std::string_view(reinterpret_cast<const char*>(f.data() + address), 4) != "OHDR") {
    ADD_FAILURE() << "no object header at " << address;
    return out;
  }
  EXPECT_EQ(f[address + 4], 2);
  const std::uint8_t flags = f[address + 5];
  EXPECT_EQ(flags & 0x04, 0x04);
  const unsigned width = 1u << (flags & 3);
  const std::uint64_t size = le(f, address + 6, width);
  std::size_t pos = address + 6 + width;
  const std::size_t end = pos + size;
  if (end + 4 > f.size()) {
    ADD_FAILURE() << "object header at " << address << " runs past the file";
    return out;
  }
  EXPECT_EQ(le(f, end, 4), lookup3(f.subspan(address, end - address))) << "checksum of header " << address;
  while (pos < end) {
    Msg m;
    m.type = f[pos];
    const auto len = static_cast<std::size_t>(le(f, pos + 1, 2));
    m.flags = f[pos + 3];
    m.creation_order = static_cast<std::uint16_t>(le(f, pos + 4, 2));
    if (pos + 6 + len > end) {
      ADD_FAILURE() << "message runs past its header";
      return out;
    }
    m.data.assign(f.begin() + static_cast<std::ptrdiff_t>(pos + 6), f.begin() + static_cast<std::ptrdiff_t>(pos + 6 + len));
    out.push_back(std::move(m));
    pos += 6 + len;
  }
  return out;
}

inline const Msg* find_msg(const std::vector<Msg>& msgs, std::uint8_t type) {
  for (const auto& m : msgs) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

// The object header address of the link `name` of the group whose header is at `group`.
inline std::uint64_t child(std::span<const std::uint8_t> f, std::uint64_t group, std::string_view name) {
  for (const Msg& m : header_at(f, group)) {
    if (m.type != 0x06) continue;
    const auto& d = m.data;
    const std::uint8_t flags = d[1];
    std::size_t pos = 2;
    if (flags & 0x04) pos += 8;
    if (flags & 0x10) pos += 1;
    const unsigned width = 1u << (flags & 3);
    const auto len = static_cast<std::size_t>(le(d, pos, width));
    pos += width;
    if (std::string_view(reinterpret_cast<const char*>(d.data() + pos), len) == name) return le(d, pos + len, 8);
  }
  ADD_FAILURE() << "no link " << name;
  return 0;
}

// Layout message fields of a contiguous or chunked dataset: its class and address.
struct LayoutInfo {
  std::uint8_t layout_class = 0xFF;
  std::uint64_t address = 0;
  std::uint64_t size = 0;  // contiguous only
};

inline LayoutInfo layout_of(std::span<const std::uint8_t> f, std::uint64_t dataset) {
  LayoutInfo info;
  const auto msgs = header_at(f, dataset);
  const Msg* m = find_msg(msgs, 0x08);
  if (!m) {
    ADD_FAILURE() << "no layout message";
    return info;
  }
  info.layout_class = m->data[1];
  if (info.layout_class == 1) {
    info.address = le(m->data, 2, 8);
    info.size = le(m->data, 10, 8);
  } else if (info.layout_class == 2) {
    info.address = le(m->data, 3, 8);
  }
  return info;
}

inline constexpr std::uint64_t kUndef = ~std::uint64_t{0};

}  // namespace mirvok_radar_hdf5::write::testing
