// The kept metadata messages of one read and their passthrough into the volume's extra variables.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <span>

#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_nexrad/messages/raw_message.h"
#include "mirvok_radar_io_nexrad/passthrough/conventions.h"

namespace mirvok_radar_io_nexrad::passthrough {

template <class T>
struct Kept {
  MessageHeader header;
  T record;
};

// A clutter map with the body bytes after it.
template <class T>
struct KeptMap {
  MessageHeader header;
  T record;
  std::vector<std::byte> trailing;
};

// The adaptation data with the body it was decoded from (flags stored as neither "T" nor "F"
// are carried as that body's byte).
struct KeptAdaptation {
  MessageHeader header;
  messages::RdaAdaptationData record;
  std::vector<std::byte> body;
};

// A kept message without a decoded form: its frames verbatim (each frame from its 16-byte message
// header to the end of the 2432-byte frame; a variable-length message its header and body).
struct KeptBytes {
  MessageHeader header;
  std::vector<std::byte> bytes;
};

// What a copy type's new message is: a new distinct copy, a repeat of a carried copy, or past
// the cap of 16 distinct copies.
enum class CopyVerdict : uint8_t { New, Repeated, NotCarried };

inline constexpr size_t MAX_DISTINCT_COPIES = 16;
inline constexpr size_t MAX_PROBLEMS = 20;

struct MetadataMessages {
  // Lists by message type, in file order; the copy types (3, 5 and 7, 8, 13, 15, 18, 32) hold
  // distinct copies only.
  std::vector<Kept<messages::RdaStatus>> rda_status;
  std::vector<Kept<messages::PerformanceMaintenance>> performance;
  std::vector<Kept<messages::VolumeCoveragePattern>> vcp;
  std::vector<KeptAdaptation> adaptation;
  std::vector<KeptMap<messages::ClutterFilterMap>> clutter_filter_maps;
  std::vector<KeptMap<messages::ClutterFilterBypassMap>> bypass_maps;
  std::vector<Kept<messages::ClutterCensorZones>> censor_zones;
  std::vector<Kept<messages::RdaPrfData>> prf;
  std::vector<Kept<messages::ConsoleMessage>> console;
  std::vector<Kept<messages::RdaLogData>> rda_log;
  std::vector<Kept<messages::RdaControlCommands>> control_commands;
  std::vector<Kept<messages::RequestForData>> requests;
  std::vector<Kept<messages::LoopbackMessage>> loopback;
  std::vector<KeptBytes> unparsed;
  uint64_t messages_not_decoded = 0;
  uint64_t messages_repeated = 0;
  uint64_t messages_not_carried = 0;
  uint64_t frames_not_kept = 0;
  // The decoding errors of the messages the metadata record keeps (types 2, 3, 5, 7, 8, 13, 15,
  // 18, 32), the first MAX_PROBLEMS of them.
  std::vector<std::string> problems;

  // Bodies already carried, per copy type (5 and 7 share one list); the passthrough does not
  // read them.
  std::vector<std::pair<uint8_t, std::vector<std::byte>>> carried_bodies;

  // Whether a message of a copy type with this body is a new distinct copy; counts a repeat or a
  // message past the cap, and remembers a new body.
  CopyVerdict distinct(uint8_t message_type, Bytes body);

  // Decodes one kept message and files it: RDA log data through decode_limited with what is left
  // of `log_allowance` (reduced by its decoded size), copy types through `distinct`, messages
  // without a decoded form with `kept_bytes`; a message that does not decode is counted in
  // messages_not_decoded. Message 31 radials are not metadata and are dropped.
  void collect(messages::RawMessage message, std::vector<std::byte> kept_bytes, uint64_t& log_allowance);

  // The finishing step's entry: `kept_frames` is the whole buffer of kept frames the message was
  // found in (its kept bytes are taken from there); RDA log data is decoded under the smaller of
  // the budget's remaining bytes and `rda_allowance`, and its decoded size is charged to both.
  void handle(messages::RawMessage message, std::span<const uint8_t> kept_frames,
              mirvok_radar_core::DecodeBudget& budget, uint64_t& rda_allowance);

  // Appends the passthrough of every collected message to `out`, in the passthrough's step order
  // (bookkeeping, RDA status, performance, VCP, adaptation, censor zones, bypass maps, clutter
  // filter maps, PRF data, console, control commands, requests, loopback, unparsed, RDA log).
  void append_variables(std::vector<ExtraVariable>& out, ReferenceMs reference) const;

  // Appends the passthrough to the volume's extra variables (message times relative to its time
  // reference) and sets the sweeps' pulse parameters from the pattern. Never fails.
  static void attach(MetadataMessages messages, model::Volume& volume);
};

// The instant as whole milliseconds since 1970 (the sub-millisecond part dropped).
[[nodiscard]] ReferenceMs reference_ms(const model::Instant& instant);

// True for the message types whose later copies are carried only when they differ.
[[nodiscard]] bool is_copy_type(uint8_t message_type);

}  // namespace mirvok_radar_io_nexrad::passthrough
