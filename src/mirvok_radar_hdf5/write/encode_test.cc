// Byte-exact encodings of datatypes, dataspaces, header messages and element values.
#include "mirvok_radar_hdf5/write/encode.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "mirvok_radar_hdf5/write/writer.h"

namespace mirvok_radar_hdf5::write {
namespace {

// Reads lowercase hex digits in pairs and skips every other character, so the expected bytes can
// be grouped by field with spaces. A pair may span a space, and an odd digit at the end is
// dropped.
Buffer hex(std::string_view text) {
  Buffer out;
  int nibble = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Checks each kind of datatype byte for byte. Most rows hold no values because the encoding
// depends on the kind of data, not on its content.
TEST(Encode, Datatypes) {
  Compound u8_f64;
  u8_f64.members.push_back({"a", Data(std::vector<std::uint8_t>{1})});
  u8_f64.members.push_back({"b", Data(std::vector<double>{1})});
  struct Row {
    const char* name;
    Data data;
    std::string bytes;
  };
  const Row rows[] = {
      {"I16", std::vector<std::int16_t>{}, "10 08 00 00 02000000 0000 1000"},
      {"U64", std::vector<std::uint64_t>{}, "10 00 00 00 08000000 0000 4000"},
      {"F32", std::vector<float>{}, "11 20 1f 00 04000000 0000 2000 17 08 00 17 7f000000"},
      {"F64", std::vector<double>{}, "11 20 3f 00 08000000 0000 4000 34 0b 00 34 ff030000"},
      {"fixed string, space padded UTF-8", FixedString{"", 7, CharSet::utf8(), StringPadding::space_pad()},
       "13 12 00 00 07000000"},
      {"variable-length string", VarString{{}, CharSet::utf8()}, "19 01 01 00 10000000 10 00 00 00 01000000 0000 0800"},
      {"object reference", ObjectReference{}, "17 00 00 00 08000000"},
      {"reference sequence", ReferenceSequence{}, "19 00 00 00 10000000 17 00 00 00 08000000"},
      {"reference list", ReferenceList{},
       "36 02 00 00 10000000 64617461736574 00 00 17 00 00 00 08000000"
       " 64696d656e73696f6e 00 08 10 08 00 00 04000000 0000 2000"},
      {"boolean enumeration", Bool{}, "38 02 00 00 01000000 10 08 00 00 01000000 0000 0800 46414c534500 5452554500 00 01"},
      {"compound of U8 and F64", u8_f64,
       "36 02 00 00 09000000 6100 00 10 00 00 00 01000000 0000 0800 6200 01 11 20 3f 00 08000000 0000 4000 34 0b 00 34 ff030000"},
  };
  for (const auto& row : rows) EXPECT_EQ(encode::datatype(row.data), hex(row.bytes)) << row.name;
  // 48 is the 8-byte head, then 8 + 1 + 8 for "dataset" and 10 + 1 + 12 for "dimension", each as
  // name, offset and type.
  EXPECT_EQ(encode::reference_list_type().size(), 48u);
  // 33 is the 8-byte head, a 12-byte base type, 11 bytes of names and 2 values.
  EXPECT_EQ(encode::bool_enum_type().size(), 33u);
}

// The members take 255 and 1 bytes, so the size is exactly 256, the first that needs 2-byte
// offsets.
TEST(Encode, CompoundOffsetsWidenWithTheSize) {
  Compound c;
  c.members.push_back({"a", Data(FixedString{std::string(255, 'x'), 255, {}, {}})});
  c.members.push_back({"b", Data(std::vector<std::uint8_t>{1})});
  const Buffer t = encode::datatype(Data(c));
  // Bytes 4 to 7 of a datatype hold its size, lowest byte first.
  EXPECT_EQ(t[4], 0x00);  // size 256
  EXPECT_EQ(t[5], 0x01);
  // member "a": name, 2-byte offset 0, its 8-byte type; member "b": name, 2-byte offset 255.
  EXPECT_EQ(Buffer(t.begin() + 8, t.begin() + 12), hex("6100 0000"));
  // Member "b" starts at 20: the 8-byte head plus the 2 + 2 + 8 bytes of "a".
  EXPECT_EQ(Buffer(t.begin() + 20, t.begin() + 24), hex("6200 ff00"));
}

// Scalar and null differ only in the last byte. The extent 258 is 0x0102, so its bytes 02 01 also
// prove the byte order.
TEST(Encode, Dataspaces) {
  EXPECT_EQ(encode::dataspace(Shape::scalar()), hex("02 00 00 00"));
  EXPECT_EQ(encode::dataspace(Shape::null()), hex("02 00 00 02"));
  EXPECT_EQ(encode::dataspace(Shape::simple({3, 258})), hex("02 02 00 01 0300000000000000 0201000000000000"));
}

// Group sizes 8 and 9 lie on either side of the point where the limits must be written out. The
// link rows do the same for the width of the name length.
TEST(Encode, GroupMessages) {
  EXPECT_EQ(encode::group_info(8), hex("00 00"));
  EXPECT_EQ(encode::group_info(9), hex("00 01 09 00 06 00"));
  EXPECT_EQ(encode::link_info(3), hex("00 01 0300000000000000 ffffffffffffffff ffffffffffffffff"));
  EXPECT_EQ(encode::attribute_info(2), hex("00 01 0200 ffffffffffffffff ffffffffffffffff"));
  struct Row {
    const char* name;
    std::string link_name;
    std::string head;  // version, flags, creation order, [charset], length
  };
  // Flags 04, 05 and 06 differ only in the length code. The accented name adds 0x10 and a
  // character set byte, and its length is 5 because the last letter takes two bytes.
  const Row rows[] = {
      {"255 bytes: 1-byte length", std::string(255, 'a'), "01 04 0200000000000000 ff"},
      {"256 bytes: 2-byte length", std::string(256, 'a'), "01 05 0200000000000000 0001"},
      {"65,536 bytes: 4-byte length", std::string(65536, 'a'), "01 06 0200000000000000 00000100"},
      {"accented name: UTF-8 character set", "caf\xc3\xa9", "01 14 0200000000000000 01 05"},
  };
  for (const auto& row : rows) {
    const Buffer m = encode::link(row.link_name, 2, 0x1122);
    const Buffer head = hex(row.head);
    // Stops the test before the slices below could run past the end of a message that is too
    // short.
    ASSERT_GE(m.size(), head.size() + row.link_name.size() + 8) << row.name;
    EXPECT_EQ(Buffer(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(head.size())), head) << row.name;
    EXPECT_EQ(m.size(), head.size() + row.link_name.size() + 8) << row.name;
    // The target address 0x1122 closes the message, after the name.
    EXPECT_EQ(Buffer(m.end() - 8, m.end()), hex("2211000000000000")) << row.name;
  }
}

// 400 is 0x190 and 720 is 0x2d0, so each checks a value wider than one byte. The chunked case
// expects 3 dimensions for a chunk of rank 2, the third being the element size.
TEST(Encode, Layouts) {
  EXPECT_EQ(encode::contiguous_layout(kUndefAddress, 400), hex("03 01 ffffffffffffffff 9001000000000000"));
  EXPECT_EQ(encode::compact_layout(hex("0102")), hex("03 00 0200 0102"));
  EXPECT_EQ(encode::chunked_layout(0x30, {2, 720}, 4), hex("03 02 03 3000000000000000 02000000 d0020000 04000000"));
  // Two chunk offsets and the trailing one make a key of 4 + 4 + 3 * 8 = 32 bytes.
  Buffer key;
  const std::uint64_t offsets[] = {4, 0};
  chunked::push_key(key, 99, offsets, 0);
  EXPECT_EQ(key, hex("63000000 00000000 0400000000000000 0000000000000000 0000000000000000"));
}

TEST(ElementBytes, SerialisesEveryKind) {
  // Object ids index this array, so id 2 must come out as 0x3000. The slot's collection number 0
  // picks 0x4000 in the same way.
  const std::uint64_t objects[] = {0x1000, 0x2000, 0x3000};
  const std::uint64_t collections[] = {0x4000};
  const AddressContext ctx{objects, collections};
  const HeapSlot slot{0, 3};
  EXPECT_EQ(element_bytes(Data(Bool{{true, false}}), {}, ctx), hex("01 00"));
  EXPECT_EQ(element_bytes(Data(std::vector<std::int16_t>{-2, 3}), {}, ctx), hex("feff 0300"));
  EXPECT_EQ(element_bytes(Data(VarString{{"hello"}, {}}), std::span(&slot, 1), ctx),
            hex("05000000 0040000000000000 03000000"));
  // Unknown collection addresses (the measuring pass) are written as 0.
  EXPECT_EQ(element_bytes(Data(VarString{{"hello"}, {}}), std::span(&slot, 1), AddressContext{}),
            hex("05000000 0000000000000000 03000000"));
  // The length is 2, the number of references and not their 16 bytes. The references themselves do
  // not appear here, only the heap identifier.
  EXPECT_EQ(element_bytes(Data(ReferenceSequence{{{1, 2}}}), std::span(&slot, 1), ctx),
            hex("02000000 0040000000000000 03000000"));
  EXPECT_EQ(element_bytes(Data(ObjectReference{{2, 0}}), {}, ctx), hex("0030000000000000 0010000000000000"));
  // Index -1 keeps its bit pattern, and the last four bytes are the padding of the 16-byte entry.
  EXPECT_EQ(element_bytes(Data(ReferenceList{{{1, -1}}}), {}, ctx), hex("0020000000000000 ffffffff 00000000"));
  // Two columns of two values must come out interleaved, 3 bytes to a row with no gap after the
  // U8.
  Compound c;
  c.members.push_back({"a", Data(std::vector<std::uint8_t>{1, 2})});
  c.members.push_back({"b", Data(std::vector<std::uint16_t>{0x0304, 0x0506})});
  EXPECT_EQ(element_bytes(Data(c), {}, ctx), hex("01 0403 02 0605"));
}

// The messages of node `id` of a writer, with the given planned storage.
std::vector<encode::Message> messages_of(const Writer& w, ObjectId id, std::optional<Storage> storage = std::nullopt) {
  Planned plan;
  // One empty slot list per attribute, enough for attributes that keep nothing in the heap.
  plan.attr_slots.resize(w.node(id).attrs.size());
  plan.storage = std::move(storage);
  // Default addresses will do here, since the tests using this helper check no real file address.
  auto r = w.messages(id, plan, AddressContext{}, StorageAddresses{});
  EXPECT_TRUE(r) << r.error().message();
  // A failure is recorded above and gives an empty list, so the missing value is not read.
  return r ? *r : std::vector<encode::Message>{};
}

// Fixes the order for a group: link info, group info, links, attribute info, attributes. Node 0 is
// used as the parent without being added first.
TEST(Messages, GroupOrderAndCreationOrder) {
  Writer w;
  ASSERT_TRUE(w.add_group(0, "a"));
  ASSERT_TRUE(w.add_group(0, "b"));
  ASSERT_TRUE(w.add_group(0, "c"));
  ASSERT_TRUE(w.add_attribute(0, "x", Value::text_nul("1")));
  ASSERT_TRUE(w.add_attribute(0, "y", Value::text_nul("2")));
  const auto msgs = messages_of(w, 0);
  std::vector<int> types, orders;
  for (const auto& m : msgs) {
    types.push_back(m.type);
    orders.push_back(m.creation_order);
  }
  EXPECT_EQ(types, (std::vector<int>{0x02, 0x0A, 0x06, 0x06, 0x06, 0x15, 0x0C, 0x0C}));
  // Only attributes carry an index in the message record. A link's order is inside its body, so
  // the records of all three links show 0.
  EXPECT_EQ(orders, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
  // Byte 2 follows version and flags and is the low byte of an 8-byte field, which is enough for
  // these small numbers.
  EXPECT_EQ(msgs[0].data[2], 3);  // maximum creation index = number of links
  for (int i = 0; i < 3; ++i) EXPECT_EQ(msgs[2 + i].data[2], i);  // the links' creation orders
}

// 43 is 9 fixed bytes, 2 for the name and its nul, 20 (0x14) for the type, 4 for the scalar
// dataspace and 8 for the value.
TEST(Messages, ScalarF64AttributeIs43Bytes) {
  Writer w;
  ASSERT_TRUE(w.add_attribute(0, "a", Value{Shape::scalar(), Data(std::vector<double>{1.0})}));
  const auto msgs = messages_of(w, 0);
  const auto& m = msgs.back();
  EXPECT_EQ(m.type, 0x0C);
  EXPECT_EQ(m.data, hex("03 00 0200 1400 0400 00 6100"
                        "11 20 3f 00 08000000 0000 4000 34 0b 00 34 ff030000"
                        "02 00 00 00 000000000000f03f"));
  EXPECT_EQ(m.data.size(), 43u);
}

TEST(Messages, DatasetMessagesAndFillValue) {
  Writer w;
  const ObjectId id =
      w.add_dataset(0, "d",
                    NewDataset{Value::vector(std::vector<float>{1, 2}), StorageRequest::contiguous(), std::nullopt, false,
                               std::vector<float>{-9999.0f}})
          .value();
  Storage st;
  st.kind = Storage::Kind::Contiguous;
  st.byte_size = 8;
  const auto msgs = messages_of(w, id, st);
  std::vector<std::pair<int, int>> kinds;
  for (const auto& m : msgs) kinds.emplace_back(m.type, m.flags);
  // Attribute info is present even without attributes, and no filter pipeline appears for
  // contiguous storage. Datatype and fill value carry the constant flag.
  EXPECT_EQ(kinds, (std::vector<std::pair<int, int>>{{0x01, 0}, {0x03, 1}, {0x05, 1}, {0x08, 0}, {0x15, 0}}));
  // 0x2a combines late allocation (2), write if set (8) and value present (32). The 4-byte size
  // and the value follow.
  EXPECT_EQ(msgs[2].data, hex("03 2a 04000000 003c1cc6"));
  // Confirms the expected bytes above: 0xc61c3c00 stored lowest byte first is 00 3c 1c c6.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(-9999.0f), 0xc61c3c00u);
}

// With no fill value the body is just two bytes, and only the allocation time varies: 1, 2 or 3,
// each combined with 8.
TEST(Messages, FillValueFlagsFollowTheStorage) {
  struct Row {
    Storage::Kind kind;
    std::uint8_t flags;
  };
  const Row rows[] = {{Storage::Kind::Compact, 0x09}, {Storage::Kind::Contiguous, 0x0A}, {Storage::Kind::Unallocated, 0x0A},
                      {Storage::Kind::Chunked, 0x0B}};
  for (const auto& row : rows) {
    Writer w;
    // The request is contiguous in every row, yet the flags differ, because messages goes by the
    // planned storage and not by the request.
    const ObjectId id = w.add_dataset(0, "d", NewDataset{Value::vector(std::vector<float>{1}), StorageRequest::contiguous(),
                                                         std::nullopt, false, std::nullopt})
                            .value();
    Storage st;
    st.kind = row.kind;
    st.chunk = {1};
    // The fill value is the third message, after dataspace and datatype.
    EXPECT_EQ(messages_of(w, id, st)[2].data, (Buffer{3, row.flags}));
  }
}

// Covers each mix of filters. Shuffle must be listed before deflate, level 0 still counts as a
// deflate filter, and shuffle is dropped for one-byte elements, which can leave no message at all.
TEST(Messages, FilterPipeline) {
  struct Row {
    const char* name;
    Data data;
    // Unset means no deflate, which is not the same as level 0.
    std::optional<std::uint32_t> deflate;
    bool shuffle;
    std::string pipeline;  // empty: no pipeline message
  };
  const Row rows[] = {
      {"shuffle and deflate", std::vector<float>{1}, 4u, true, "02 02 0200 0100 0100 04000000 0100 0100 0100 04000000"},
      {"deflate level 0", std::vector<float>{1}, 0u, false, "02 01 0100 0100 0100 00000000"},
      {"shuffle alone", std::vector<std::int16_t>{1}, std::nullopt, true, "02 01 0200 0100 0100 02000000"},
      {"shuffle on one byte with deflate", std::vector<std::uint8_t>{1}, 9u, true, "02 01 0100 0100 0100 09000000"},
      {"shuffle on one byte alone", std::vector<std::uint8_t>{1}, std::nullopt, true, ""},
      {"no filters", std::vector<float>{1}, std::nullopt, false, ""},
  };
  for (const auto& row : rows) {
    Writer w;
    const ObjectId id = w.add_dataset(0, "d", NewDataset{Value::vector(row.data), StorageRequest::chunked({1}), row.deflate,
                                                         row.shuffle, std::nullopt})
                            .value();
    Storage st;
    st.kind = Storage::Kind::Chunked;
    st.chunk = {1};
    st.deflate = row.deflate;
    st.shuffle = row.shuffle;
    const auto msgs = messages_of(w, id, st);
    // Stays null if no pipeline message is found. Otherwise it points into msgs, which must stay
    // alive and unchanged until the checks are done.
    const encode::Message* pipe = nullptr;
    for (const auto& m : msgs) {
      if (m.type == 0x0B) pipe = &m;
    }
    if (row.pipeline.empty()) {
      EXPECT_EQ(pipe, nullptr) << row.name;
    } else {
      ASSERT_NE(pipe, nullptr) << row.name;
      EXPECT_EQ(pipe->data, hex(row.pipeline)) << row.name;
      EXPECT_EQ(pipe->flags, 1) << row.name;
    }
  }
}

TEST(Messages, AttributeAndMessageSizeLimits) {
  // Attribute "a" of N U8 values: 9 fixed + 2 name + 12 type + 12 dataspace + N bytes.
  for (std::size_t n : {65500u, 65501u}) {
    Writer w;
    // 65,500 values give 35 + 65,500 = 65,535 bytes, the largest body allowed; one more value must
    // fail with the attribute's name in the error.
    ASSERT_TRUE(w.add_attribute(0, "a", Value::vector(std::vector<std::uint8_t>(n))));
    Planned plan;
    plan.attr_slots.resize(1);
    const auto r = w.messages(0, plan, AddressContext{}, StorageAddresses{});
    if (n == 65500) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "too large: attribute a needs 65536 bytes; compact attributes hold at most 65,535");
    }
  }
  Writer w;
  // A name this long needs a 4-byte length, so the link takes 1 + 1 + 8 + 4 + 70,000 + 8 = 70,022
  // bytes. It is no attribute, so the general check reports it by message type.
  ASSERT_TRUE(w.add_group(0, std::string(70000, 'n')));
  const auto r = w.messages(0, Planned{}, AddressContext{}, StorageAddresses{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too large: header message of type 0x06 needs 70022 bytes");
  const ObjectId id = w.add_dataset(0, "d", NewDataset{Value::vector(std::vector<float>{1}), StorageRequest::contiguous(),
                                                       std::nullopt, false, std::nullopt})
                          .value();
  // The oversized link belongs to the parent group, so it does not affect this call. The dataset
  // fails only because its plan holds no storage.
  EXPECT_EQ(w.messages(id, Planned{}, AddressContext{}, StorageAddresses{}).error().message(),
            "invalid value: dataset without planned storage");
}

}  // namespace
}  // namespace mirvok_radar_hdf5::write
