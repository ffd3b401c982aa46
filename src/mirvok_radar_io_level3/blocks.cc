/*
 * Turns the text parts of a binary product into pages of lines. One function walks pages of
 * length-prefixed lines with big-endian counts; the other cuts undivided text into fixed records.
 * Both charge the caller's budget as they go, and the first failure ends the call with an error
 * instead of partial pages.
 */
#include "mirvok_radar_io_level3/blocks.h"

namespace mirvok_radar_io_level3::blocks {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;
using mirvok_radar_base::Result;

Result<std::vector<TextPage>, Level3Error> read_pages(Bytes data, size_t end, size_t start, budget::Budget& budget) {
  data = data.first(std::min(end, data.size()));
  const size_t n = data.size();
  // The first test must come first: the sizes are unsigned, so n - start would wrap for a start
  // past the end.
  if (start > n || n - start < 2) return fail(truncated_in("tabular page block divider", start, 2, n));
  const int16_t divider = load_be<int16_t>(data, start).value_or(0);
  if (divider != -1) return fail(Level3Error::divider("tabular page block divider", start, -1, divider));
  if (n - start < 4) return fail(truncated_in("tabular page count", start + 2, 2, n));
  const size_t count = load_be<uint16_t>(data, start + 2).value_or(0);
  std::vector<TextPage> pages;
  size_t p = start + 4;
  for (size_t k = 0; k < count; ++k) {
    TextPage page;
    for (;;) {
      if (p > n || n - p < 2) return fail(truncated_in("tabular line character count", p, 2, n));
      const int16_t count_or_flag = load_be<int16_t>(data, p).value_or(0);
      if (count_or_flag == -1) {
        p += 2;
        break;
      }
      // A count of 0 is an empty line and -1 ends the page; other negative values are errors.
      if (count_or_flag < 0) return fail(Level3Error::divider("tabular end of page flag", p, -1, count_or_flag));
      const size_t len = static_cast<size_t>(count_or_flag);
      if (n - p - 2 < len) return fail(truncated_in("tabular line", p + 2, len, n));
      MIRVOK_TRY_ASSIGN(auto line, budget.latin1(data.subspan(p + 2, len), "tabular line"));
      MIRVOK_TRY(budget.push(page.lines, std::move(line), "tabular lines"));
      p += 2 + len;
    }
    MIRVOK_TRY(budget.push(pages, std::move(page), "tabular pages"));
  }
  return pages;
}

Result<TextPage, Level3Error> radar_coded_message_page(Bytes text, budget::Budget& budget) {
  constexpr size_t RECORD = 70;
  // Rounds up, so 150 bytes give records of 70, 70 and 10; empty text gives a page without lines.
  const size_t records = (text.size() + RECORD - 1) / RECORD;
  TextPage page;
  MIRVOK_TRY_ASSIGN(page.lines, budget.vec<std::string>(records, "radar coded message records"));
  for (size_t k = 0; k < records; ++k) {
    MIRVOK_TRY_ASSIGN(auto line, budget.latin1(text.subspan(k * RECORD, std::min(RECORD, text.size() - k * RECORD)),
                                               "radar coded message record"));
    page.lines.push_back(std::move(line));
  }
  return page;
}

}  // namespace mirvok_radar_io_level3::blocks
