/*
 * Turns the text of a radar coded message into a RadarCodedMessage. parse_within takes the header
 * words, cuts out the bodies of parts A, B and C with part_body, and hands each to one Parser,
 * which fills the message it refers to. Parts are divided at slashes or commas into groups, and
 * grid positions are decoded by box. A group that does not fit its pattern is kept as text in the
 * unparsed list instead of failing the parse. Errors come from the shared budget, which is charged
 * for the text and lists that are stored.
 */
#include "mirvok_radar_io_level3/rcm.h"

#include <algorithm>
#include <limits>

namespace mirvok_radar_io_level3::rcm {

using mirvok_radar_base::Result;
using mirvok_radar_base::Status;

namespace {

// The width of the white-space character at `i` (ASCII, or NEL / no-break space as UTF-8), or 0.
size_t space_at(std::string_view s, size_t i) {
  // The caller must pass an index inside `s`, since this byte is read unchecked. The cast keeps
  // bytes above 0x7F from comparing as negative where char is signed.
  const auto c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x09 && c <= 0x0D) || c == ' ') return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  return 0;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t w = space_at(s, i);
    if (w == 0) break;
    i += w;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  // Working backwards, the last byte is tried as a one-byte space first, then the last two bytes
  // as a two-byte one. A lone 0x85 or 0xA0 at the end does not count as space and stays.
  while (!s.empty()) {
    const size_t n = s.size();
    if (space_at(s, n - 1) == 1) {
      s.remove_suffix(1);
    } else if (n >= 2 && space_at(s, n - 2) == 2) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

// The next word of `s` from `pos` (advanced past it); empty at the end.
std::string_view next_word(std::string_view s, size_t& pos) {
  while (pos < s.size()) {
    const size_t w = space_at(s, pos);
    if (w == 0) break;
    pos += w;
  }
  // Stepping byte by byte is enough in UTF-8 text: 0xC2 can only be a lead byte, so a space is
  // never found inside another character.
  const size_t start = pos;
  while (pos < s.size() && space_at(s, pos) == 0) ++pos;
  return s.substr(start, pos - start);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    auto w = next_word(s, pos);
    if (w.empty()) return out;
    out.push_back(w);
  }
}

// Empty pieces are kept: "a,,b" gives three pieces and an empty input gives one, so callers skip
// the empty ones themselves. The pieces are views into `s` and must not outlive its storage.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t k = s.find(sep);
    out.push_back(s.substr(0, k));
    if (k == std::string_view::npos) return out;
    s.remove_prefix(k + 1);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::optional<uint32_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps `v` within 32 bits before the next multiplication, so the
    // 64-bit value cannot wrap however long the input is.
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

struct Counted {
  std::optional<uint32_t> count;
  std::string_view list;
};

// Splits a group such as "NI12:ABC3" with prefix "NI" into the count 12 and the list "ABC3".
// Without a colon the list is empty. A count that is not a number is null but the group still
// matches, and nothing compares the count with the length of the list.
std::optional<Counted> counted(std::string_view group, std::string_view prefix) {
  if (!group.starts_with(prefix)) return std::nullopt;
  std::string_view rest = group.substr(prefix.size());
  const size_t colon = rest.find(':');
  Counted c{digits(trim(rest.substr(0, colon))), colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1)};
  return c;
}

class Parser {
 public:
  Parser(RadarCodedMessage& m, budget::Budget& budget) : m_(m), budget_(budget) {}

  Result<std::string, Level3Error> string(std::string_view text, std::string_view what) {
    // The budget is charged before the copy is made, so text over the limit is refused without
    // being allocated.
    MIRVOK_TRY(budget_.charge(text.size(), what));
    return std::string(text);
  }
  // Returns a copy with white space removed everywhere, not just at the ends, so that a group
  // broken across lines becomes whole again.
  Result<std::string, Level3Error> compact(std::string_view text, std::string_view what) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      const size_t w = space_at(text, i);
      if (w > 0) {
        i += w;
      } else {
        out.push_back(text[i++]);
      }
    }
    MIRVOK_TRY(budget_.charge(out.size(), what));
    return out;
  }
  template <class T>
  Status<Level3Error> push(std::vector<T>& list, T value, std::string_view what) {
    return budget_.push(list, std::move(value), what);
  }
  // Keeps text that no pattern matched, with a prefix telling which part it came from, so one bad
  // group does not lose the rest of the message.
  Status<Level3Error> unparsed(std::string_view prefix, std::string_view text) {
    std::string joined;
    joined.reserve(prefix.size() + text.size());
    joined.append(prefix).append(text);
    MIRVOK_TRY(budget_.charge(joined.size(), "radar coded message unparsed group"));
    return push(m_.unparsed, std::move(joined), "radar coded message unparsed groups");
  }

  // The site, time text and time of a part; returns the rest of the body.
  Result<std::string_view, Level3Error> part_header(std::string_view body, PartHeader& h) {
    body = trim_start(body);
    size_t pos = 0;
    std::string_view first = next_word(body, pos);
    // A word starting with a slash already belongs to the groups, so the site is absent and the
    // body is returned with that word still in it.
    if (first.empty() || first.front() == '/') return body;
    MIRVOK_TRY_ASSIGN(h.site, string(first, "radar coded message part site"));
    size_t after_site = pos;
    std::string_view second = next_word(body, pos);
    // Here only the time is missing. The rest is taken from just after the site, because `pos` has
    // already moved past the word that was looked at.
    if (second.empty() || second.front() == '/') return trim_start(body.substr(after_site));
    MIRVOK_TRY_ASSIGN(h.time_text, string(second, "radar coded message part time"));
    // The time text is stored even when it cannot be read as a time, in which case `time` is null.
    h.time = part_time(second);
    return trim_start(body.substr(pos));
  }

  Status<Level3Error> part_a(std::string_view body) {
    PartA a;
    MIRVOK_TRY_ASSIGN(std::string_view rest, part_header(body, a));
    const size_t slash = rest.find('/');
    bool have_status = false;
    for (auto w : words(rest.substr(0, slash))) {
      if (w == "RADNE") {
        a.radne = true;
      } else if (w == "RADOM") {
        // The two flags may stand anywhere before the first slash. The first other word becomes
        // the status, and later ones go to the unparsed list.
        a.radom = true;
      } else if (!have_status) {
        MIRVOK_TRY_ASSIGN(a.status, string(w, "radar coded message status"));
        have_status = true;
      } else {
        MIRVOK_TRY(unparsed("A: ", w));
      }
    }
    if (slash != std::string_view::npos) {
      for (auto group : split(rest.substr(slash + 1), '/')) MIRVOK_TRY(group_a(a, group));
    }
    // Set even when the body held nothing, so a filled part_a means that the part was found in the
    // text.
    m_.part_a = std::move(a);
    return {};
  }

  Status<Level3Error> group_a(PartA& a, std::string_view group) {
    if (group.starts_with("MD")) {
      MIRVOK_TRY_ASSIGN(a.mode, string(trim(group.substr(2)), "radar coded message mode"));
    } else if (group.starts_with("SC")) {
      MIRVOK_TRY_ASSIGN(a.scan_strategy, string(trim(group.substr(2)), "radar coded message scan strategy"));
    } else if (auto ni = counted(group, "NI")) {
      a.intensity_count = ni->count;
      // The pieces below are views into this string, so it has to stay a named local for the whole
      // loop.
      MIRVOK_TRY_ASSIGN(const std::string list, compact(ni->list, "radar coded message intensity groups"));
      for (auto piece : split(list, ','))
        if (!piece.empty()) MIRVOK_TRY(intensity(a, piece));
    } else if (group.starts_with("MT")) {
      MIRVOK_TRY_ASSIGN(const std::string top, compact(group.substr(2), "radar coded message echo top"));
      const size_t colon = top.find(':');
      const auto value = digits(std::string_view(top).substr(0, colon));
      // "MT450:ABC" gives the value 450 at row 2, column 4. Exactly three characters must follow
      // the colon; if the box or the number is bad, the whole group is kept as unparsed.
      const auto where = colon == std::string::npos || top.size() - colon - 1 != 3 ? std::nullopt : box(std::string_view(top).substr(colon + 1));
      if (value && *value <= 65535 && where) {
        a.echo_top = RcmEchoTop{static_cast<uint16_t>(*value), where->first, where->second};
      } else {
        MIRVOK_TRY(unparsed("A: /", trim(group)));
      }
    } else if (auto nc = counted(group, "NCEN")) {
      a.centroid_count = nc->count;
      for (auto piece : split(nc->list, ',')) {
        // Pieces are trimmed but not compacted, because centroid reads fixed positions and a blank
        // inside the two-character id must keep its place.
        piece = trim(piece);
        if (!piece.empty()) MIRVOK_TRY(centroid(a, piece));
      }
    } else if (!trim(group).empty()) {
      MIRVOK_TRY(unparsed("A: /", trim(group)));
    }
    return {};
  }

  // Reads a box followed by run-length levels: a digit sets the level and fills one cell, and a
  // letter repeats it, A once more up to Z 26 times. "ABC3B2" starts at row 2, column 4 and gives
  // levels 3, 3, 3, 2. A letter straight after the box has no level to repeat, so such a group is
  // unparsed.
  Status<Level3Error> intensity(PartA& a, std::string_view g) {
    auto where = g.size() >= 3 ? box(g.substr(0, 3)) : std::nullopt;
    bool ok = where.has_value();
    for (size_t i = 3; ok && i < g.size(); ++i) ok = is_digit(g[i]) || is_upper(g[i]);
    if (ok && g.size() > 3) ok = is_digit(g[3]);
    if (!ok) return unparsed("A: ", g);
    IntensityRun run{.row = where->first, .column = where->second};
    // The grid has 100 columns and box never returns a column above 99, so there is room for at
    // least one cell and the subtraction cannot wrap.
    const size_t room = 100 - size_t{run.column};
    size_t asked = 0;
    uint8_t level = 0;
    auto add = [&](size_t n) {
      asked += n;
      while (n-- > 0 && run.levels.size() < room) run.levels.push_back(level);
    };
    for (size_t i = 3; i < g.size(); ++i) {
      if (is_digit(g[i])) {
        level = static_cast<uint8_t>(g[i] - '0');
        add(1);
      } else {
        add(static_cast<size_t>(g[i] - 'A' + 1));
      }
    }
    // Cells past the last column are counted but not stored: "AYI5C" starts at column 98 and asks
    // for four cells, so two are kept and two clipped. The running total stops at its maximum
    // instead of wrapping.
    const size_t clipped = asked - run.levels.size();
    a.clipped_cells = a.clipped_cells > std::numeric_limits<size_t>::max() - clipped ? std::numeric_limits<size_t>::max()
                                                                                     : a.clipped_cells + clipped;
    MIRVOK_TRY_ASSIGN(run.group, string(g, "radar coded message intensity group"));
    MIRVOK_TRY(budget_.charge(run.levels.size(), "radar coded message intensity levels"));
    return push(a.intensity_runs, std::move(run), "radar coded message intensity runs");
  }

  Status<Level3Error> centroid(PartA& a, std::string_view g) {
    auto where = g.size() >= 6 && g[0] == 'C' ? box(g.substr(3, 3)) : std::nullopt;
    std::string tail;
    for (size_t i = 6; where && i < g.size();) {
      const size_t w = space_at(g, i);
      if (w > 0) {
        i += w;
      } else {
        tail.push_back(g[i++]);
      }
    }
    // After the box come either no characters or six digits, ignoring spaces. "C 1ABC250030" gives
    // id "1" and the pair 250 and 30, while "C01ABC" leaves the pair unset. Checking the digits
    // first is what allows the results of digits to be dereferenced below.
    const bool numbers_ok = tail.empty() || (tail.size() == 6 && std::all_of(tail.begin(), tail.end(), is_digit));
    if (!where || !numbers_ok) return unparsed("A: ", g);
    RcmCentroid c{.row = where->first, .column = where->second};
    if (!tail.empty())
      c.numbers = std::pair{static_cast<uint16_t>(*digits(tail.substr(0, 3))), static_cast<uint16_t>(*digits(tail.substr(3)))};
    MIRVOK_TRY_ASSIGN(c.id, string(trim(g.substr(1, 2)), "radar coded message centroid"));
    return push(a.centroids, std::move(c), "radar coded message centroids");
  }

  Status<Level3Error> part_b(std::string_view body) {
    PartB b;
    MIRVOK_TRY_ASSIGN(std::string_view rest, part_header(body, b));
    MIRVOK_TRY_ASSIGN(const std::string all, compact(rest, "radar coded message winds"));
    for (auto piece : split(all, ',')) {
      if (piece.empty()) continue;
      if (piece == "VADNA") {
        b.vad_not_available = true;
        continue;
      }
      // A wind is three digits, a capital letter and six more digits: "050A180025" splits into 50,
      // A, 180 and 25. Three-digit numbers fit in 16 bits, so the casts lose nothing.
      const bool wind = piece.size() == 10 && is_upper(piece[3]) &&
                        std::all_of(piece.begin(), piece.begin() + 3, is_digit) &&
                        std::all_of(piece.begin() + 4, piece.end(), is_digit);
      if (!wind) {
        MIRVOK_TRY(unparsed("B: ", piece));
        continue;
      }
      RcmWind w{static_cast<uint16_t>(*digits(piece.substr(0, 3))), piece[3], static_cast<uint16_t>(*digits(piece.substr(4, 3))),
                static_cast<uint16_t>(*digits(piece.substr(7, 3)))};
      MIRVOK_TRY(push(b.winds, w, "radar coded message winds"));
    }
    m_.part_b = std::move(b);
    return {};
  }

  // "ID" pieces of TVS ("TVS" + 2 digits + box) and mesocyclones ("M" + 2 digits + box).
  Status<Level3Error> id_list(std::string_view list, std::string_view lead, std::string_view compact_what,
                              std::vector<RcmTvs>& out, std::string_view list_what) {
    MIRVOK_TRY_ASSIGN(const std::string all, compact(list, compact_what));
    for (auto piece : split(all, ',')) {
      if (piece.empty()) continue;
      const size_t n = lead.size();
      // The exact length is tested first, so the reads after the lead stay in range. With lead
      // "TVS", "TVS01ABC" gives id 1 at row 2, column 4; with lead "M", "M01ABC" gives the same.
      auto where = piece.size() == n + 5 && piece.starts_with(lead) && is_digit(piece[n]) && is_digit(piece[n + 1])
                       ? box(piece.substr(n + 2, 3))
                       : std::nullopt;
      if (!where) {
        MIRVOK_TRY(unparsed("C: ", piece));
        continue;
      }
      MIRVOK_TRY(push(out, RcmTvs{*digits(piece.substr(n, 2)), where->first, where->second}, list_what));
    }
    return {};
  }

  Status<Level3Error> part_c(std::string_view body) {
    PartC c;
    MIRVOK_TRY_ASSIGN(std::string_view rest, part_header(body, c));
    const size_t slash = rest.find('/');
    // Part C gives no meaning to words between its header and the first slash, so they are kept as
    // unparsed.
    for (auto w : words(rest.substr(0, slash))) MIRVOK_TRY(unparsed("C: ", w));
    if (slash != std::string_view::npos) {
      for (auto group : split(rest.substr(slash + 1), '/')) {
        if (auto t = counted(group, "NTVS")) {
          c.tvs_count = t->count;
          MIRVOK_TRY(id_list(t->list, "TVS", "radar coded message TVS groups", c.tvs, "radar coded message TVS"));
        } else if (auto me = counted(group, "NMES")) {
          c.mesocyclone_count = me->count;
          MIRVOK_TRY(id_list(me->list, "M", "radar coded message mesocyclone groups", c.mesocyclones,
                             "radar coded message mesocyclones"));
        } else if (auto nc = counted(group, "NCEN")) {
          c.storm_top_count = nc->count;
          for (auto piece : split(nc->list, ',')) {
            piece = trim(piece);
            if (!piece.empty()) MIRVOK_TRY(storm_top(c, piece));
          }
        } else {
          // A group with no known prefix is a remark. Its words are joined with single spaces,
          // which removes line breaks, and a slash inside a remark divides it into two entries.
          std::string remark;
          for (auto w : words(group)) {
            if (!remark.empty()) remark.push_back(' ');
            remark.append(w);
          }
          if (!remark.empty()) {
            MIRVOK_TRY(budget_.charge(remark.size(), "radar coded message remark"));
            MIRVOK_TRY(push(c.remarks, std::move(remark), "radar coded message remarks"));
          }
        }
      }
    }
    m_.part_c = std::move(c);
    return {};
  }

  // The fixed positions match those of centroid, but the tail must be S, a number, H and a mark:
  // "C01ABCS450HX" gives top 450 and mark X.
  Status<Level3Error> storm_top(PartC& c, std::string_view g) {
    auto where = g.size() >= 6 && g[0] == 'C' ? box(g.substr(3, 3)) : std::nullopt;
    if (!where) return unparsed("C: ", g);
    MIRVOK_TRY_ASSIGN(const std::string tail, compact(g.substr(6), "radar coded message storm top"));
    const size_t h = tail.find('H');
    // When H comes first, `h - 1` wraps to the largest size and substr just takes the remainder;
    // the test for a leading S then rejects the group.
    const auto top = h == std::string::npos ? std::nullopt : digits(std::string_view(tail).substr(1, h - 1));
    if (tail.empty() || tail[0] != 'S' || !top || *top > 65535 || h + 1 >= tail.size()) return unparsed("C: ", g);
    RcmStormTop s{.top = static_cast<uint16_t>(*top), .mark = tail[h + 1], .row = where->first, .column = where->second};
    MIRVOK_TRY_ASSIGN(s.id, string(trim(g.substr(1, 2)), "radar coded message storm top"));
    return push(c.storm_tops, std::move(s), "radar coded message storm tops");
  }

 private:
  RadarCodedMessage& m_;
  budget::Budget& budget_;
};

// The body of the part opened by `start`: up to its own end, the next "/NEXR" or "/ENDALL".
std::optional<std::string_view> part_body(std::string_view rest, std::string_view start, std::string_view end) {
  const size_t at = rest.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view body = rest.substr(at + start.size());
  // A marker that is not found gives npos, the largest value, so it never lowers `stop`. Stopping
  // at the next "/NEXR" keeps a part without its end marker from swallowing the following one.
  size_t stop = body.size();
  for (std::string_view marker : {end, std::string_view("/NEXR"), std::string_view("/ENDALL")})
    stop = std::min(stop, body.find(marker));
  return body.substr(0, stop);
}

}  // namespace

std::optional<std::pair<uint8_t, uint8_t>> box(std::string_view s) {
  if (s.size() != 3 || s[0] < 'A' || s[0] > 'Y' || s[1] < 'A' || s[1] > 'Y' || s[2] < 'A' || s[2] > 'P') return std::nullopt;
  // The first two letters pick one of 25 steps of four rows and four columns, and the third one of
  // 16 cells inside that square, counted down the rows first. "ABG" has c = 6, giving row 0 + 2
  // and column 4 + 1. Both results lie in 0 to 99.
  const int a = s[0] - 'A', b = s[1] - 'A', c = s[2] - 'A';
  return std::pair{static_cast<uint8_t>(4 * a + c % 4), static_cast<uint8_t>(4 * b + c / 4)};
}

std::optional<Instant> part_time(std::string_view t) {
  if (t.size() != 10 || !std::all_of(t.begin(), t.end(), is_digit)) return std::nullopt;
  auto two = [&](size_t i) { return static_cast<unsigned>((t[i] - '0') * 10 + (t[i + 1] - '0')); };
  const unsigned yy = two(4);
  // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
  const int year = static_cast<int>(yy < 70 ? 2000 + yy : 1900 + yy);
  // Hour and minute are checked here, while the pairs at positions 0 and 2 go to from_civil as
  // they are.
  if (two(6) > 23 || two(8) > 59) return std::nullopt;
  return Instant::from_civil(year, two(2), two(0), two(6), two(8), 0);
}

Result<RadarCodedMessage, Level3Error> RadarCodedMessage::parse_within(std::string_view text, budget::Budget& budget) {
  RadarCodedMessage m;
  Parser p(m, budget);
  text = trim_start(text);
  const size_t nexr = text.find("/NEXR");
  const auto head = words(text.substr(0, nexr));
  for (size_t k = 0; k < head.size(); ++k) {
    // The header has three slots, filled in order. Missing words leave their slots untouched, and
    // extra ones are kept as unparsed with no prefix.
    if (k < 3) {
      MIRVOK_TRY_ASSIGN(m.header[k], p.string(head[k], "radar coded message header"));
    } else {
      MIRVOK_TRY(p.unparsed("", head[k]));
    }
  }
  // With no part marker the whole text was treated as header words, and the message is returned
  // without parts; this is not an error.
  if (nexr == std::string_view::npos) return m;
  const std::string_view rest = text.substr(nexr);
  // Each part is searched for from the first marker onwards, so the parts may come in any order
  // and a missing one leaves its field unset.
  if (auto a = part_body(rest, "/NEXRAA", "/ENDAA")) MIRVOK_TRY(p.part_a(*a));
  if (auto b = part_body(rest, "/NEXRBB", "/ENDBB")) MIRVOK_TRY(p.part_b(*b));
  if (auto c = part_body(rest, "/NEXRCC", "/ENDCC")) MIRVOK_TRY(p.part_c(*c));
  return m;
}

}  // namespace mirvok_radar_io_level3::rcm
