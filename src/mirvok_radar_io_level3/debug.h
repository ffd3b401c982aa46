// The textual debug form of the reader's records and its JSON form: a record prints as its type
// name and its fields in declaration order ("Radial { start_angle: 0, delta_angle: 10 }"), a
// variant as its name with its value in parentheses, lists in brackets, optional values as None
// or Some(..), texts quoted. One mechanism renders every record: each type names its fields once,
// in a field list (`Fields<T>`, in debug.cc), and one walk over those lists feeds either the text
// or a ValueSink.
#pragma once

#include <string>

#include "mirvok_radar_base/value_sink.h"

namespace mirvok_radar_io_level3 {
struct Level3Product;
struct Level3Message;
namespace header {
struct TextHeader;
struct MessageHeader;
struct ProductDescription;
}  // namespace header
namespace messages {
struct GeneralStatusMessage;
struct TextMessage;
}  // namespace messages
namespace packets {
struct Packet;
namespace generic {
struct GenericComponent;
}
}  // namespace packets
}  // namespace mirvok_radar_io_level3

namespace mirvok_radar_io_level3::debug {

[[nodiscard]] std::string debug_string(const Level3Message& v);
[[nodiscard]] std::string debug_string(const Level3Product& v);
[[nodiscard]] std::string debug_string(const header::TextHeader& v);
[[nodiscard]] std::string debug_string(const header::MessageHeader& v);
[[nodiscard]] std::string debug_string(const header::ProductDescription& v);
[[nodiscard]] std::string debug_string(const messages::GeneralStatusMessage& v);
[[nodiscard]] std::string debug_string(const messages::TextMessage& v);
[[nodiscard]] std::string debug_string(const packets::Packet& v);
[[nodiscard]] std::string debug_string(const packets::generic::GenericComponent& v);

using mirvok_radar_base::ValueSink;

// The JSON form of a record: the value mirvok_radar_io::to_json reads from its debug text, written
// without that text. A record is an object with its name under "@type" and its fields, a named
// value Name(x) is {"Name": x}, Some(x) is x, None, NaN and infinities null, a bare name a
// string, lists and pairs arrays. With `elide`, an array of more than 64 numbers becomes
// {"elided_values": its length}.
void write_json(const header::TextHeader& v, ValueSink& out);
void write_json(const header::MessageHeader& v, ValueSink& out);
void write_json(const header::ProductDescription& v, ValueSink& out);
void write_json(const messages::GeneralStatusMessage& v, ValueSink& out);
void write_json(const packets::Packet& v, ValueSink& out, bool elide);
// The packet's own record: what its {"Radial": record} form holds under its one key.
void write_record_json(const packets::Packet& v, ValueSink& out, bool elide);

// A floating-point value in its debug form: shortest round-trip digits, at least one digit after
// the point ("1.0", "0.25") from 1e-4 up to 1e16 and for zero, exponent form otherwise ("1e16").
[[nodiscard]] std::string debug_float(double v);
[[nodiscard]] std::string debug_float(float v);

}  // namespace mirvok_radar_io_level3::debug
