// Finishing a Level II read: per-ray variables, the time reference, the kept metadata handed to
// the passthrough, sweep completion, the model invariants, the scan identity and time coverage.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_io_nexrad/builder.h"
#include "mirvok_radar_io_nexrad/metadata_hooks.h"
#include "mirvok_radar_io_nexrad/messages/raw_messages.h"
#include "mirvok_radar_io_nexrad/passthrough/nexrad_volume.h"
#include "mirvok_radar_io_nexrad/sweep_gaps.h"

namespace mirvok_radar_io_nexrad::builder {

using mirvok_radar_base::fail;

namespace {

constexpr uint64_t RDA_LOG_ALLOWANCE = 67'108'864;
constexpr std::string_view HEADER_VALUES = "Level II moment header values";

uint32_t shape_of(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

model::ExtraVariable ray_variable(std::string name, model::ArrayBuf values, size_t rays, std::string_view units) {
  model::ExtraVariable v;
  v.name = std::move(name);
  v.dims = {"time"};
  v.shape = {shape_of(rays)};
  v.values = std::move(values);
  v.attrs.emplace_back("comment",
                       model::AttrValue("ICD 2620002 Table XVII-B bytes 14-18 of each radial's moment header: "
                                        "the radials of this sweep do not all agree"));
  if (!units.empty()) v.attrs.emplace_back("units", model::AttrValue(units));
  return v;
}

Status<NexradError> moment_header_variables(model::Sweep& sw, SweepState& st, mirvok_radar_core::DecodeBudget& budget) {
  const size_t rays = sw.ray_count();
  for (const MomentExtrasRecord& rec : st.moment_headers) {
    if (rec.deviations.empty() || rec.field_index >= sw.fields.size()) continue;
    auto bytes = mirvok_radar_base::checked_mul<uint64_t>(rays, 17);
    if (!bytes) {
      return fail(NexradError::limit(fmt::format("{}: decoded size overflows the address space", HEADER_VALUES)));
    }
    const uint64_t left = budget.used > budget.limit ? 0 : budget.limit - budget.used;
    if (*bytes > left) {
      return fail(NexradError::limit(budget_refusal(HEADER_VALUES, *bytes, budget.used, budget.limit)));
    }
    budget.used += *bytes;
    const model::Field& fld = sw.fields[rec.field_index];
    struct Entry {
      bool present = false;
      uint16_t tover = 0;
      int16_t snr = 0;
      uint8_t flags = 0;
    };
    std::vector<Entry> table(rays);
    for (size_t r = 0; r < rays; ++r) {
      if (r < fld.rows && !std::binary_search(fld.absent_rows.begin(), fld.absent_rows.end(), static_cast<uint32_t>(r))) {
        table[r] = Entry{true, rec.tover_raw, rec.snr_threshold_raw, rec.control_flags};
      }
    }
    for (const auto& d : rec.deviations) {
      if (d.ray < rays) table[d.ray] = Entry{true, d.tover_raw, d.snr_threshold_raw, d.control_flags};
    }
    std::vector<float> tover(rays), snr(rays);
    std::vector<uint8_t> flags(rays);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t r = 0; r < rays; ++r) {
      tover[r] = table[r].present ? static_cast<float>(table[r].tover) * 0.1f : nan;
      snr[r] = table[r].present ? static_cast<float>(table[r].snr) * 0.125f : nan;
      flags[r] = table[r].present ? table[r].flags : uint8_t{255};
    }
    const std::string name(fld.name.as_str());
    sw.extra_variables.push_back(ray_variable("nexrad_tover_db_" + name, model::ArrayBuf(std::move(tover)), rays, "dB"));
    sw.extra_variables.push_back(
        ray_variable("nexrad_snr_threshold_db_" + name, model::ArrayBuf(std::move(snr)), rays, "dB"));
    sw.extra_variables.push_back(ray_variable("nexrad_recombination_" + name, model::ArrayBuf(std::move(flags)), rays, ""));
  }
  return {};
}

void shift_time_reference(model::Volume& v) {
  double t_min = std::numeric_limits<double>::infinity();
  for (const auto& sw : v.sweeps) {
    for (double t : sw.time) {
      if (!std::isnan(t) && t < t_min) t_min = t;
    }
  }
  if (!std::isfinite(t_min) || t_min >= 0) return;
  const int64_t old_ms = instant_to_ms(v.time_reference);
  const int64_t shift = mirvok_radar_base::saturating_round<int64_t>(t_min * 1000.0);
  int64_t cand_ms;
  if (__builtin_add_overflow(old_ms, shift, &cand_ms)) return;
  auto cand = instant_from_ms(cand_ms);
  if (!cand) return;
  const model::Instant fresh = model::floor_to_second(*cand);
  const int64_t delta = old_ms - instant_to_ms(fresh);
  for (auto& sw : v.sweeps) {
    for (double& t : sw.time) {
      const int64_t ms = std::isnan(t) ? 0 : mirvok_radar_base::saturating_round<int64_t>(t * 1000.0);
      t = static_cast<double>(ms + delta) / 1000.0;
    }
  }
  v.time_reference = fresh;
}

void message_header_variables(model::Volume& v, const std::vector<MessageHeader>& headers) {
  if (headers.empty()) return;
  auto comment = [](std::string_view halfword) {
    return fmt::format("ICD 2620002AA {} {}", "Table II",
                       fmt::format("message header {}, each non-radial message frame in file order", halfword));
  };
  constexpr std::string_view DIM = "nexrad_metadata_message";
  auto column = [&](auto pick) {
    using T = decltype(pick(headers.front()));
    std::vector<T> out;
    out.reserve(headers.size());
    for (const auto& h : headers) out.push_back(pick(h));
    return model::ArrayBuf(std::move(out));
  };
  auto& ev = v.extra_variables;
  ev.push_back(passthrough::vector("nexrad_metadata_message_type", DIM,
                                   column([](const MessageHeader& h) { return h.message_type; }),
                                   passthrough::attrs("", "Message type", comment("halfword 2, low byte"))));
  ev.push_back(passthrough::vector("nexrad_metadata_message_channels", DIM,
                                   column([](const MessageHeader& h) { return h.channel; }),
                                   passthrough::attrs("", "RDA redundant channel byte", comment("halfword 2, high byte"))));
  ev.push_back(passthrough::vector(
      "nexrad_metadata_message_size", DIM, column([](const MessageHeader& h) { return h.size_halfwords; }),
      passthrough::attrs("", "Message size in halfwords (65535: halfwords 7-8 hold the size in bytes)",
                         comment("halfword 1"))));
  ev.push_back(passthrough::vector("nexrad_metadata_message_sequence_number", DIM,
                                   column([](const MessageHeader& h) { return h.sequence_number; }),
                                   passthrough::attrs("", "Message sequence number", comment("halfword 3"))));
  ev.push_back(passthrough::vector("nexrad_metadata_message_date", DIM,
                                   column([](const MessageHeader& h) { return h.julian_date; }),
                                   passthrough::attrs("days since 1969-12-31T00:00:00Z",
                                                      "Message generation date (1 January 1970 is day 1)",
                                                      comment("halfword 4"))));
  ev.push_back(passthrough::vector(
      "nexrad_metadata_message_milliseconds", DIM, column([](const MessageHeader& h) { return h.milliseconds; }),
      passthrough::attrs("ms",
                         "Message generation time, milliseconds past midnight UTC of nexrad_metadata_message_date",
                         comment("halfwords 5-6"))));
  ev.push_back(passthrough::vector(
      "nexrad_metadata_message_segments", DIM, column([](const MessageHeader& h) { return h.segment_count; }),
      passthrough::attrs("", "Number of message segments (with a size of 65535: the high halfword of the size in bytes)",
                         comment("halfword 7"))));
  ev.push_back(passthrough::vector(
      "nexrad_metadata_message_segment_number", DIM, column([](const MessageHeader& h) { return h.segment_number; }),
      passthrough::attrs("", "Message segment number (with a size of 65535: the low halfword of the size in bytes)",
                         comment("halfword 8"))));
}

// The texts for what a sweep left out: each moment the sweep's range refused and each gate
// geometry of rays that could not be placed on their field's gates.
void left_out_texts(size_t sweep, const SweepState& st, std::vector<std::string>& out) {
  using mirvok_radar_base::shortest_float_text;
  for (const LeftOutGates& g : st.left_out) {
    const std::string head =
        fmt::format("sweep {}: moment {} left out of {} ray(s) from ray {}", sweep, g.field, g.rays, g.first_ray);
    if (g.whole_moment) {
      out.push_back(fmt::format("{}: {}", head, g.reason));
    } else {
      out.push_back(fmt::format(
          "{}: gates (first centre {} m, spacing {} m) cannot be placed on the field's gates (first centre {} m, "
          "spacing {} m)",
          head, shortest_float_text(g.first_m), shortest_float_text(g.spacing_m), shortest_float_text(g.grid_first_m),
          shortest_float_text(g.grid_spacing_m)));
    }
  }
  if (st.left_out_more > 0) {
    out.push_back(fmt::format("sweep {}: {} more ray(s) left out for other moments or gate geometries", sweep,
                              st.left_out_more));
  }
}

bool all_nan(const std::optional<std::vector<float>>& v) {
  return std::all_of(v->begin(), v->end(), [](float x) { return std::isnan(x); });
}

// The cut each sweep reads, by index: the cut its elevation number names (only numbers up to
// the pattern's count, when it has one). A radial that opened a sweep of its own by its number
// and was the sweep's only one (a stray number) reads no cut. A cut none of whose radials carries
// a usable number (0, or beyond the pattern's cuts) was placed by radial status and angle: it
// reads the pattern's next cut after the cut read before it, when no sweep carries that cut's
// number and the sweep lies at its angle (its median elevation within CUT_TOLERANCE_DEG of the
// pattern's).
std::vector<std::optional<uint32_t>> cuts_read(const model::Volume& v, const std::vector<SweepState>& states,
                                               const std::vector<float>& cut_angles) {
  constexpr size_t NUMBERS = 256;
  const size_t highest = cut_angles.empty() ? NUMBERS - 1 : std::min(cut_angles.size(), NUMBERS - 1);
  std::vector<std::optional<uint32_t>> cut(v.sweeps.size());
  std::array<bool, NUMBERS> numbered{};
  for (size_t i = 0; i < v.sweeps.size(); ++i) {
    const model::Sweep& sw = v.sweeps[i];
    const bool lone = sw.ray_count() == 1 && i < states.size() && !states[i].opened_by_start;
    if (sw.ray_count() > 0 && !lone && sw.elevation_number && *sw.elevation_number >= 1 &&
        *sw.elevation_number <= highest) {
      cut[i] = *sw.elevation_number;
      numbered[*sw.elevation_number] = true;
    }
  }
  uint32_t previous = 0;
  for (size_t i = 0; i < v.sweeps.size(); ++i) {
    if (cut[i]) {
      previous = *cut[i];
      continue;
    }
    const model::Sweep& sw = v.sweeps[i];
    const uint32_t next = previous + 1;
    if (sw.elevation.empty() || i >= states.size() || !states[i].opened_by_start || next > highest ||
        next > cut_angles.size() || numbered[next]) {
      continue;
    }
    std::vector<double> elevations(sw.elevation.begin(), sw.elevation.end());
    if (!(std::fabs(median(elevations) - static_cast<double>(cut_angles[next - 1])) <= double{CUT_TOLERANCE_DEG})) continue;
    cut[i] = next;
    numbered[next] = true;
    previous = next;
  }
  return cut;
}

// Cuts lost whole from the volume (the records or chunks holding one cut, or more): the cuts the
// sweeps read (cuts_read), in read order, skip cuts that no sweep reads, between two cuts read or
// before the first. A volume ended early by design (AVSET) keeps its numbers consecutive, and
// supplemental low cuts (SAILS, MESO-SAILS) carry numbers of their own, so neither skips. The
// coverage pattern gives each missing cut's angle when it lists the cut.
std::vector<std::string> missing_cut_texts(const model::Volume& v, const std::vector<SweepState>& states,
                                           const std::vector<float>& cut_angles) {
  const std::vector<std::optional<uint32_t>> cut = cuts_read(v, states, cut_angles);
  std::array<bool, 256> read{};
  for (const std::optional<uint32_t>& c : cut) {
    if (c) read[*c] = true;
  }
  read[0] = true;  // no cut is numbered 0
  std::vector<std::string> out;
  std::array<bool, 256> told{};
  uint32_t previous = 0;
  std::optional<size_t> previous_sweep;
  for (size_t i = 0; i < v.sweeps.size(); ++i) {
    if (!cut[i]) continue;
    const uint32_t number = *cut[i];
    for (uint32_t m = previous + 1; m < number; ++m) {
      if (read[m] || told[m]) continue;
      told[m] = true;
      const std::string angle =
          m - 1 < cut_angles.size()
              ? fmt::format(" ({} deg)", angle_text(cut_angles[m - 1]))
              : std::string();
      const std::string where =
          previous_sweep ? fmt::format("between sweeps {} and {}", *previous_sweep, i) : fmt::format("before sweep {}", i);
      out.push_back(fmt::format("incomplete volume: elevation cut {}{} is missing {}", m, angle, where));
    }
    previous = number;
    previous_sweep = i;
  }
  return out;
}

}  // namespace

void VolumeBuilder::elevation_number_texts(std::vector<std::string>& out) const {
  if (unnumbered_radials > 0) {
    out.push_back(fmt::format("{} of {} radials carry no elevation number: their cuts are taken from the radial "
                              "status and angle",
                              unnumbered_radials, placed_radials));
  }
  if (stray_numbers.empty()) return;
  const size_t cuts = vcp_cut_angles.size();
  const std::string listed = fmt::format("the {} cut{}", cuts, cuts == 1 ? "" : "s");
  const std::string pattern = volume.scan_strategy.vcp ? fmt::format("{} of VCP {}", listed, *volume.scan_strategy.vcp)
                                                       : fmt::format("{} of the coverage pattern", listed);
  constexpr size_t NAMED = 2;
  for (size_t k = 0; k < std::min(stray_numbers.size(), NAMED); ++k) {
    const StrayNumber& s = stray_numbers[k];
    out.push_back(fmt::format("sweep {}: {} radial{} carr{} elevation number {}, beyond {}: placed by radial status "
                              "and angle",
                              s.sweep, s.radials, s.radials == 1 ? "" : "s", s.radials == 1 ? "ies" : "y", s.number,
                              pattern));
  }
  if (stray_numbers.size() > NAMED) {
    uint64_t radials = 0;
    for (size_t k = NAMED; k < stray_numbers.size(); ++k) radials += stray_numbers[k].radials;
    out.push_back(fmt::format("{} more elevation numbers beyond {}, on {} radials: placed by radial status and angle",
                              stray_numbers.size() - NAMED, pattern, radials));
  }
}

Result<Finished, NexradError> VolumeBuilder::finish() && {
  model::Volume& v = volume;
  radial_extras::CalibrationTable table;
  const size_t n = std::min(v.sweeps.size(), sweep_states.size());
  std::vector<std::string> left_out;
  std::vector<SweepGaps> gaps(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t entries = sweep_states[i].columns.ray_count();
    if (entries == v.sweeps[i].ray_count()) {
      const radial_extras::RayColumns& c = sweep_states[i].columns;
      gaps[i] = find_sweep_gaps(c.azimuth_number, v.sweeps[i].azimuth, c.radial_status, sweep_states[i].saw_end);
    }
    if (entries != 0 && entries != v.sweeps[i].ray_count()) {
      left_out.push_back(fmt::format("sweep {}: per-ray header values left out: {} entries for {} rays", i, entries,
                                     v.sweeps[i].ray_count()));
    }
    radial_extras::RayColumns columns = std::move(sweep_states[i].columns);
    sweep_states[i].columns = radial_extras::RayColumns{};
    if (auto e = radial_extras::RayColumns::attach(std::move(columns), table.calibrations, v.sweeps[i],
                                                   table.positions, budget)) {
      return fail(NexradError::limit(*e));
    }
    MIRVOK_TRY(moment_header_variables(v.sweeps[i], sweep_states[i], budget));
    sweep_states[i].moment_headers.clear();
    for (const RowExtents& e : sweep_states[i].row_extents) {
      if (e.field < v.sweeps[i].fields.size()) MIRVOK_TRY(mark_unfilled_gates(v.sweeps[i].fields[e.field], e, budget));
    }
    sweep_states[i].row_extents.clear();
  }
  v.calibrations = std::move(table.calibrations);

  shift_time_reference(v);

  passthrough::MetadataMessages collected;
  collected.frames_not_kept = frames_not_kept;
  {
    uint64_t allowance = RDA_LOG_ALLOWANCE;
    const Bytes frames(reinterpret_cast<const std::byte*>(kept_frames.data()), kept_frames.size());
    messages::RawMessages walk(frames);
    while (auto item = walk.next()) {
      if (!*item) {
        collected.messages_not_decoded += 1;
        continue;
      }
      collected.handle(std::move(**item), kept_frames, budget, allowance);
    }
  }
  // The metadata record comes from the messages just decoded, not from a second decode.
  passthrough::NexradMetadata metadata = passthrough::metadata_of(collected);
  metadata.volume_header_time = instant_from_ms(header_time);
  metadata.rda_status_message = std::move(first_rda_status);
  metadata.vcp_message = std::move(first_vcp);
  metadata.adaptation_message = std::move(first_adaptation);
  metadata.in_volume_messages = std::move(in_volume);
  const size_t metadata_error_count = metadata.errors.size();
  for (std::string& p : problems) metadata.errors.push_back(std::move(p));
  for (std::string& p : left_out) metadata.errors.push_back(std::move(p));
  for (size_t i = 0; i < n; ++i) left_out_texts(i, sweep_states[i], metadata.errors);
  passthrough::MetadataMessages::attach(std::move(collected), v);
  message_header_variables(v, kept_headers);

  for (size_t i = 0; i < v.sweeps.size(); ++i) {
    model::Sweep& sw = v.sweeps[i];
    auto& rv = sw.ray_variables;
    if (rv.nyquist_velocity && all_nan(rv.nyquist_velocity)) rv.nyquist_velocity.reset();
    if (rv.unambiguous_range && all_nan(rv.unambiguous_range)) rv.unambiguous_range.reset();
    bool dual = false;
    for (const auto& f : sw.fields) {
      dual = dual || f.quantity == model::Quantity::DifferentialReflectivity ||
             f.quantity == model::Quantity::DifferentialPhase ||
             f.quantity == model::Quantity::CorrelationCoefficient;
    }
    sw.polarization_mode = model::PolarizationMode::of(dual ? model::PolarizationMode::Kind::HvSim
                                                            : model::PolarizationMode::Kind::Horizontal);
    if (sw.elevation_number && *sw.elevation_number >= 1 && *sw.elevation_number - 1u < vcp_cut_angles.size()) {
      sw.fixed_angle = vcp_cut_angles[*sw.elevation_number - 1u];
    }
  }
  // The sweep the last radial went to is cut short when the data ended inside a message, or
  // when no radial closed it (end of elevation or end of volume); a data end right after its
  // end-of-elevation radial leaves it whole. A volume whose sweeps are all closed still stops
  // short unless its last radial ends the volume: an input cut between sweeps, a real-time
  // series missing its last chunks. (A volume ended early on purpose, as AVSET does, still ends
  // with an end-of-volume radial.)
  std::optional<std::string> stop;
  if (last_sweep && *last_sweep < v.sweeps.size() && *last_sweep < sweep_states.size()) {
    if ((cut_short && last_status != 2) || !sweep_states[*last_sweep].saw_end) {
      v.sweeps[*last_sweep].complete = false;
      stop = cut_short ? fmt::format("incomplete volume: the input ends inside sweep {}", *last_sweep)
                       : fmt::format("incomplete volume: sweep {} has no end-of-elevation radial", *last_sweep);
    } else if (last_status != 4) {
      std::string declared;
      if (!vcp_cut_angles.empty()) {
        declared = v.scan_strategy.vcp
                       ? fmt::format("; VCP {} declares {} cuts", *v.scan_strategy.vcp, vcp_cut_angles.size())
                       : fmt::format("; its coverage pattern declares {} cuts", vcp_cut_angles.size());
      } else if (v.scan_strategy.vcp) {
        // Message 1 files name their pattern in every radial but may carry no pattern message.
        declared = fmt::format("; VCP {} (the volume carries no list of its cuts)", *v.scan_strategy.vcp);
      }
      stop = fmt::format("incomplete volume: the input ends after sweep {} with no end-of-volume radial{}",
                         *last_sweep, declared);
    }
  }
  // Radials lost inside the volume (a record, a chunk or frames taken out of its middle): every
  // sweep with a gap in its azimuth numbers, without its start or without its end radial is cut.
  // The sweep the last radial went to has its end named above.
  for (size_t i = 0; i < n; ++i) {
    if (auto text = sweep_gap_text(i, gaps[i], !(last_sweep && *last_sweep == i))) {
      v.sweeps[i].complete = false;
      metadata.errors.push_back(std::move(*text));
    }
  }
  elevation_number_texts(metadata.errors);
  std::vector<std::string> missing = missing_cut_texts(v, sweep_states, vcp_cut_angles);
  if (!stop && !missing.empty()) v.provenance.incomplete = missing.front();
  for (std::string& text : missing) metadata.errors.push_back(std::move(text));
  if (stop) {
    v.provenance.incomplete = *stop;
    metadata.errors.push_back(std::move(*stop));
  }
  // One place for what the read noticed: the reader's own findings as they are, the metadata
  // passthrough's under the name of the metadata.
  for (size_t i = 0; i < metadata.errors.size(); ++i) {
    v.provenance.warn(i < metadata_error_count ? fmt::format("Level II metadata: {}", metadata.errors[i])
                                               : metadata.errors[i]);
  }

  for (size_t i = 0; i < v.sweeps.size(); ++i) {
    model::Sweep& sw = v.sweeps[i];
    if (sw.sweep_number != i) {
      return fail(NexradError::invalid(0, fmt::format("decoded volume violates the model invariants: {}",
                                                      model::SweepError::sweep_number(i, sw.sweep_number).message())));
    }
    auto sealed = sw.seal();
    if (!sealed) {
      return fail(NexradError::invalid(
          0, fmt::format("decoded volume violates the model invariants: {}", sealed.error().message())));
    }
  }

  if (v.scan_strategy.vcp) {
    v.scan_strategy.scan_id = *v.scan_strategy.vcp;
    v.scan_strategy.scan_name = fmt::format("VCP-{}", *v.scan_strategy.vcp);
  }
  v.time_coverage = v.ray_time_extent();
  bool increase = true;
  double prev = std::numeric_limits<double>::quiet_NaN();
  for (const auto& sw : v.sweeps) {
    for (double t : sw.time) {
      if (t < prev) increase = false;
      prev = t;
    }
  }
  v.global_attrs.ray_times_increase = increase;
  v.provenance.message_count = message_count;
  v.provenance.decoded_ray_count = decoded_ray_count;
  v.provenance.skipped_message_count = skipped_message_count;
  return Finished{std::move(volume), std::move(sweep_states), std::move(metadata)};
}

}  // namespace mirvok_radar_io_nexrad::builder
