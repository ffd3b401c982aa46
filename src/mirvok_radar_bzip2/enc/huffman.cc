/*
 * Turns a block's MTF symbols into Huffman tables and writes them with the coded symbols. send()
 * starts from rough tables, then alternates between giving each group of 50 symbols its cheapest
 * table and rebuilding each table from the groups it got, through make_code_lengths(). Only then
 * are codes assigned and bits written. State carries selectors, lengths and codes from step to
 * step, so the order of the steps matters.
 */
#include "mirvok_radar_bzip2/enc/huffman.h"

#include <algorithm>

namespace mirvok_radar_bzip2::enc::huffman {

// One entry per 50 symbols covers 900,100 symbols; send() indexes it without growing it.
State::State() : selectors(18002, 0) {}

// Repeatedly joins the two lightest nodes of a min-heap and takes each symbol's length as its
// number of parent steps to the root. If any length is above max_len, the weights are flattened
// and the tree is built again.
void make_code_lengths(State& st, std::uint8_t* lengths, const std::uint32_t* freq, int alphabet,
                       int max_len) {
  auto& heap = st.heap;
  auto& weight = st.weight;
  auto& parent = st.parent;
  for (int i = 0; i < alphabet; ++i) {
    // The frequency sits above a low byte that holds subtree depth, so ties in frequency favour
    // the shallower node. A zero frequency counts as 1, which gives each symbol a code. The total
    // must stay below 2^23 to fit a signed 32-bit weight.
    weight[i + 1] = static_cast<std::int32_t>((freq[i] == 0 ? 1 : freq[i]) << 8);
  }
  for (;;) {
    int nodes = alphabet;
    int size = 0;
    // Node 0 is a sentinel of weight 0, which stops up() at the root without a bounds check.
    heap[0] = 0;
    weight[0] = 0;
    parent[0] = -2;
    auto up = [&](int z) {
      const int tmp = heap[z];
      while (weight[tmp] < weight[heap[z >> 1]]) {
        heap[z] = heap[z >> 1];
        z >>= 1;
      }
      heap[z] = tmp;
    };
    auto down = [&](int z) {
      const int tmp = heap[z];
      for (;;) {
        int y = z << 1;
        if (y > size) break;
        if (y < size && weight[heap[y + 1]] < weight[heap[y]]) ++y;
        if (weight[tmp] < weight[heap[y]]) break;
        heap[z] = heap[y];
        z = y;
      }
      heap[z] = tmp;
    };
    for (int i = 1; i <= alphabet; ++i) {
      parent[i] = -1;
      heap[++size] = i;
      up(size);
    }
    while (size > 1) {
      const int n1 = heap[1];
      heap[1] = heap[size--];
      down(1);
      const int n2 = heap[1];
      heap[1] = heap[size--];
      down(1);
      ++nodes;
      parent[n1] = parent[n2] = nodes;
      const std::int32_t w1 = weight[n1], w2 = weight[n2];
      // Frequencies add, and the depth is one more than the deeper child's: 3 at depth 0 and 5 at
      // depth 2 give 8 at depth 3.
      weight[nodes] = static_cast<std::int32_t>((w1 & 0xFFFFFF00) + (w2 & 0xFFFFFF00)) |
                      (1 + std::max(w1 & 0xFF, w2 & 0xFF));
      parent[nodes] = -1;
      heap[++size] = nodes;
      up(size);
    }
    bool too_long = false;
    for (int i = 1; i <= alphabet; ++i) {
      int depth = 0;
      for (int k = i; parent[k] >= 0; k = parent[k]) ++depth;
      lengths[i - 1] = static_cast<std::uint8_t>(depth);
      if (depth > max_len) too_long = true;
    }
    if (!too_long) return;
    for (int i = 1; i <= alphabet; ++i) {
      // Halving narrows the spread while + 1 keeps weights above zero: 100 and 1 become 51 and 1.
      weight[i] = ((weight[i] >> 8) / 2 + 1) << 8;
    }
  }
}

void send(State& st, const std::uint16_t* symbols, std::uint32_t count,
          const std::array<std::uint32_t, 258>& freq, const std::array<bool, 256>& used,
          std::uint32_t used_count, BitWriter& out) {
  const int alphabet = static_cast<int>(used_count) + 2;
  const int tables = count < 200 ? 2 : count < 600 ? 3 : count < 1200 ? 4 : count < 2400 ? 5 : 6;

  // Initial tables: consecutive ranges of the alphabet with about equal frequency.
  {
    int part = tables;
    std::int64_t remaining = count;
    int gs = 0;
    while (part > 0) {
      const std::int64_t target = remaining / part;
      int ge = gs - 1;
      std::int64_t sum = 0;
      while (sum < target && ge < alphabet - 1) {
        ++ge;
        sum += freq[static_cast<std::size_t>(ge)];
      }
      if (ge > gs && part != tables && part != 1 && ((tables - part) % 2 == 1)) {
        sum -= freq[static_cast<std::size_t>(ge)];
        --ge;
      }
      auto& len = st.lengths[static_cast<std::size_t>(part - 1)];
      for (int v = 0; v < alphabet; ++v) len[static_cast<std::size_t>(v)] = (v >= gs && v <= ge) ? 0 : 15;
      --part;
      gs = ge + 1;
      remaining -= sum;
    }
  }

  const std::uint32_t groups = (count + 49) / 50;
  for (int pass = 0; pass < 4; ++pass) {
    for (int t = 0; t < tables; ++t) std::fill(st.freq[t].begin(), st.freq[t].begin() + alphabet, 0);
    for (int v = 0; v < alphabet; ++v) {
      std::uint64_t w = 0;
      // Six 10-bit fields hold every table's cost in one word, so one addition per symbol prices a
      // group in all tables at once. 50 symbols of at most 17 bits make 850, below 1024, so no
      // field carries into the next.
      for (int t = 0; t < tables; ++t) w |= std::uint64_t{st.lengths[t][v]} << (10 * t);
      st.cost[v] = w;
    }
    for (std::uint32_t g = 0; g < groups; ++g) {
      const std::uint32_t from = g * 50;
      const std::uint32_t to = std::min(count, from + 50);
      std::uint64_t sum = 0;
      for (std::uint32_t i = from; i < to; ++i) sum += st.cost[symbols[i]];
      int best = 0;
      std::uint32_t best_cost = static_cast<std::uint32_t>(sum & 0x3FF);
      for (int t = 1; t < tables; ++t) {
        const std::uint32_t c = static_cast<std::uint32_t>((sum >> (10 * t)) & 0x3FF);
        if (c < best_cost) {
          best_cost = c;
          best = t;
        }
      }
      st.selectors[g] = static_cast<std::uint8_t>(best);
      auto& f = st.freq[best];
      for (std::uint32_t i = from; i < to; ++i) ++f[symbols[i]];
    }
    for (int t = 0; t < tables; ++t) {
      make_code_lengths(st, st.lengths[t].data(), st.freq[t].data(), alphabet, kMaxCodeLen);
    }
  }

  // Canonical codes.
  for (int t = 0; t < tables; ++t) {
    int lo = 32, hi = 0;
    for (int v = 0; v < alphabet; ++v) {
      lo = std::min<int>(lo, st.lengths[t][v]);
      hi = std::max<int>(hi, st.lengths[t][v]);
    }
    // Codes count upward by length, then by symbol, doubling at each longer length: lengths 2, 1,
    // 2 give codes 10, 0, 11.
    std::uint32_t code = 0;
    for (int len = lo; len <= hi; ++len) {
      for (int v = 0; v < alphabet; ++v) {
        if (st.lengths[t][v] == len) st.codes[t][v] = (code++ << 5) | static_cast<std::uint32_t>(len);
      }
      code <<= 1;
    }
  }

  // Symbol map.
  std::uint32_t groups16 = 0;
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      if (used[16 * i + j]) {
        groups16 |= 0x8000u >> i;
        break;
      }
    }
  }
  out.put(groups16, 16);
  for (int i = 0; i < 16; ++i) {
    if (!(groups16 & (0x8000u >> i))) continue;
    std::uint32_t m = 0;
    for (int j = 0; j < 16; ++j) {
      if (used[16 * i + j]) m |= 0x8000u >> j;
    }
    out.put(m, 16);
  }

  out.put(static_cast<std::uint32_t>(tables), 3);
  out.put(groups, 15);
  std::array<std::uint8_t, kMaxTables> order = {0, 1, 2, 3, 4, 5};
  for (std::uint32_t g = 0; g < groups; ++g) {
    // Selectors are sent as positions in a move-to-front list: a first selector of 2 has pos 2, is
    // written as 110, and leaves the order starting 2, 0, 1.
    const std::uint8_t sel = st.selectors[g];
    std::uint32_t pos = 0;
    while (order[pos] != sel) ++pos;
    for (std::uint32_t k = pos; k > 0; --k) order[k] = order[k - 1];
    order[0] = sel;
    // pos one bits and a zero bit.
    out.put(((1u << pos) - 1) << 1, pos + 1);
  }

  // Lengths are sent as steps from the previous one: 10 adds one, 11 subtracts one, 0 accepts.
  // After a 4, a 6 is written 10 10 0.
  for (int t = 0; t < tables; ++t) {
    int cur = st.lengths[t][0];
    out.put(static_cast<std::uint32_t>(cur), 5);
    for (int v = 0; v < alphabet; ++v) {
      const int len = st.lengths[t][v];
      while (cur < len) {
        out.put(2, 2);
        ++cur;
      }
      while (cur > len) {
        out.put(3, 2);
        --cur;
      }
      out.put(0, 1);
    }
  }

  for (std::uint32_t g = 0; g < groups; ++g) {
    const auto& code = st.codes[st.selectors[g]];
    const std::uint32_t from = g * 50;
    const std::uint32_t to = std::min(count, from + 50);
    for (std::uint32_t i = from; i < to; ++i) {
      const std::uint32_t c = code[symbols[i]];
      out.put(c >> 5, c & 31);
    }
  }
}

}  // namespace mirvok_radar_bzip2::enc::huffman
