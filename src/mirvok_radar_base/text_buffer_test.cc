#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/large_buffer.h"
#include "mirvok_radar_base/text_buffer.h"

namespace mirvok_radar_base {
namespace {

// Text written through reserve/commit and append keeps its bytes in order while the block
// grows from heap memory to mapped pages and is remapped, and moves with the buffer.
TEST(TextBuffer, KeepsItsTextWhileGrowingPastTheMappedSize) {
  TextBuffer b;
  EXPECT_TRUE(b.empty());
  std::string expected;
  for (size_t i = 0; expected.size() < 3 * LARGE_BUFFER_BYTES + 12345; ++i) {
    const std::string line = std::to_string(i * 7919) + (i % 3 == 0 ? ",\n" : ",");
    if (i % 2 == 0) {
      b.append(line);
    } else {
      char* p = b.reserve(line.size() + 64);
      for (char c : line) *p++ = c;
      b.commit(p);
    }
    expected += line;
  }
  ASSERT_EQ(b.view(), expected);
  char* end = b.reserve(size_t{5} << 20);  // a large room reserved at once
  b.commit(end);
  EXPECT_EQ(b.size(), expected.size());

  TextBuffer moved(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(moved.view(), expected);
  TextBuffer small;
  small.append("x");
  small = std::move(moved);
  EXPECT_EQ(small.view(), expected);
  small.clear();
  EXPECT_TRUE(small.empty());
  small.append("after");
  EXPECT_EQ(small.view(), "after");
}

TEST(JsonStream, ValueInSinkKeepsTheCallersTextInPlace) {
  TextBuffer text;
  BufferOut sink(text);
  JsonStream s(sink, false);
  s.begin_object();
  s.key("a");
  s.value_in_sink();
  text.append("[1,2]");
  s.key("b");
  s.boolean(true);
  s.end_object();
  ASSERT_TRUE(s.finish());
  EXPECT_EQ(text.view(), "{\"a\":[1,2],\"b\":true}");
}

}  // namespace
}  // namespace mirvok_radar_base
