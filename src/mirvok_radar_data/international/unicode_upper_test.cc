// The full upper-case mapping of a first character, against cases whose mappings Python's
// str.upper gives (one to three code points) and text that is not well-formed UTF-8.
#include "mirvok_radar_data/international/unicode_upper.h"

#include <gtest/gtest.h>

namespace mirvok_radar_data::international {
namespace {

TEST(UnicodeUpper, FirstCharacterOnly) {
  const std::pair<std::string, std::string> rows[] = {
      {"kiruna", "Kiruna"},
      {"\u00e4ngby", "\u00c4ngby"},            // ä
      {"\u00dftest", "SStest"},                // ß: two code points
      {"\u0149x", "\u02bcNx"},                 // ŉ
      {"\u0390", "\u0399\u0308\u0301"},        // ΐ: three code points
      {"\u01c5a", "\u01c4a"},                  // ǅ (title case) to Ǆ
      {"\U00010428z", "\U00010400z"},          // Deseret
      {"\u00c4ngby", "\u00c4ngby"},            // already upper
      {"1abc", "1abc"},
      {"", ""},
      {"\xff" "abc", "\xff" "abc"},            // not UTF-8
      {"\xc3", "\xc3"},                        // cut sequence
      {"\xc0\xa1x", "\xc0\xa1x"},              // overlong
      {"\xed\xa0\x80x", "\xed\xa0\x80x"},      // surrogate
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(upper_first_char(in), out) << in;
}

}  // namespace
}  // namespace mirvok_radar_data::international
