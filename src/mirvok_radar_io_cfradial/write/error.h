// The error of the classic netCDF, CfRadial 1 and FM301 writers, with its fixed display forms.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/fm301/view.h"
#include "mirvok_radar_hdf5/write/error.h"

namespace mirvok_radar_io_cfradial::write {

// Tagged record in which kind says which one of text, hdf5 and view carries the payload; the
// others stay default-constructed, so read the payload only after checking kind.
struct CfWriteError {
  enum class Kind : uint8_t { Unrepresentable, Invalid, TooLarge, Hdf5, View };
  Kind kind = Kind::Invalid;
  std::string text;                            // Unrepresentable, Invalid, TooLarge
  mirvok_radar_hdf5::write::WriteError hdf5;   // Hdf5
  mirvok_radar_core::fm301::ViewError view;    // View

  // The factories fill the aggregate by position (kind, text, hdf5, view), so reordering the
  // fields means changing all five.
  static CfWriteError unrepresentable(std::string m) { return {Kind::Unrepresentable, std::move(m), {}, {}}; }
  static CfWriteError invalid(std::string m) { return {Kind::Invalid, std::move(m), {}, {}}; }
  static CfWriteError too_large(std::string m) { return {Kind::TooLarge, std::move(m), {}, {}}; }
  static CfWriteError from_hdf5(mirvok_radar_hdf5::write::WriteError e) { return {Kind::Hdf5, {}, std::move(e), {}}; }
  static CfWriteError from_view(mirvok_radar_core::fm301::ViewError e) { return {Kind::View, {}, {}, std::move(e)}; }

  [[nodiscard]] std::string message() const;
};

// Methods with nothing to hand back return WStatus, where `return {}` means success; WResult
// carries a value or the error.
template <class T>
using WResult = mirvok_radar_base::Result<T, CfWriteError>;
using WStatus = mirvok_radar_base::Status<CfWriteError>;

}  // namespace mirvok_radar_io_cfradial::write
