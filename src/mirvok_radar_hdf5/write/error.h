// The error of the HDF5 and netCDF-4 writers. Its display text is part of the interface: the
// CfRadial 2 and ODIM_H5 writers embed it in their own errors.
#pragma once

#include <cstddef>
#include <expected>
#include <new>
#include <string>
#include <string_view>

#include "mirvok_radar_base/quoted.h"

namespace mirvok_radar_hdf5::write {

// The index of a node in a Writer's node list; the root group is 0.
using ObjectId = std::size_t;

struct WriteError {
  enum class Kind {
    InvalidName,           // text: the link name
    InvalidAttributeName,  // text: the attribute name
    Duplicate,             // text: the name
    NotAGroup,             // object
    UnknownObject,         // object
    Invalid,               // text: the message
    TooLarge,              // text: the message
    Unsupported,           // text: the message
    Compression,           // text: the compressor's error text
  };

  Kind kind = Kind::Invalid;
  std::string text;
  ObjectId object = 0;

  static WriteError invalid_name(std::string name) { return {Kind::InvalidName, std::move(name), 0}; }
  static WriteError invalid_attribute_name(std::string name) {
    return {Kind::InvalidAttributeName, std::move(name), 0};
  }
  static WriteError duplicate(std::string name) { return {Kind::Duplicate, std::move(name), 0}; }
  static WriteError not_a_group(ObjectId id) { return {Kind::NotAGroup, {}, id}; }
  static WriteError unknown_object(ObjectId id) { return {Kind::UnknownObject, {}, id}; }
  static WriteError invalid(std::string message) { return {Kind::Invalid, std::move(message), 0}; }
  static WriteError too_large(std::string message) { return {Kind::TooLarge, std::move(message), 0}; }
  static WriteError unsupported(std::string message) { return {Kind::Unsupported, std::move(message), 0}; }
  static WriteError compression(std::string message) { return {Kind::Compression, std::move(message), 0}; }
  // What a failed allocation of the writer becomes: never an abort.
  static WriteError out_of_memory(std::string_view what);

  // The display text, e.g. `duplicate name "x"`.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const WriteError&, const WriteError&) = default;
};

// Runs `body` (which returns a Result or Status of WriteError) and turns a failed allocation
// into an error value, so that no exception leaves the writer's public functions.
template <class F>
auto guard_alloc(std::string_view what, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return std::unexpected(WriteError::out_of_memory(what));
  }
}

// Names in messages are printed in their quoted debug form.
using mirvok_radar_base::quoted;

}  // namespace mirvok_radar_hdf5::write
