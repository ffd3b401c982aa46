/*
 * Builds the errors of the downloads and listings and turns them into text. Each factory sets the
 * kind and only the fields that kind uses, leaving the others at their defaults. message() later
 * switches on the kind to choose which fields to print, so a factory and its case there must agree
 * on the meaning of the shared text field. HTTP failures carry their own cause chain, which
 * HttpFailure::text() flattens into one line.
 */
#include "mirvok_radar_data/error.h"

#include <fmt/format.h>

namespace mirvok_radar_data {

std::string HttpFailure::text() const {
  std::string out = description;
  for (const auto& cause : causes) {
    // Searches everything written so far, by substring. With the description "send failed: timed
    // out", a cause "timed out" adds nothing, while "reset" gives "send failed: timed out: reset".
    if (cause.empty() || out.find(cause) != std::string::npos) continue;
    out += ": ";
    out += cause;
  }
  return out;
}

DataSourceError DataSourceError::from_http(HttpFailure failure) {
  DataSourceError e;
  e.kind = DataSourceErrorKind::Http;
  e.http = std::move(failure);
  return e;
}

DataSourceError DataSourceError::xml(std::string message) {
  DataSourceError e;
  e.kind = DataSourceErrorKind::Xml;
  e.text = std::move(message);
  return e;
}

DataSourceError DataSourceError::json(std::string message) {
  DataSourceError e;
  e.kind = DataSourceErrorKind::Json;
  e.text = std::move(message);
  return e;
}

DataSourceError DataSourceError::io(IoErrorKind kind, std::string message) {
  DataSourceError e;
  e.kind = DataSourceErrorKind::Io;
  e.io_kind = kind;
  e.text = std::move(message);
  return e;
}

// The bucket goes into text and the rest into name; message() joins them with a slash, as in
// "l2/KABC".
DataSourceError DataSourceError::no_objects(std::string bucket, std::string name) {
  DataSourceError e;
  e.kind = DataSourceErrorKind::NoObjects;
  e.text = std::move(bucket);
  e.name = std::move(name);
  return e;
}

DataSourceError DataSourceError::size_mismatch(std::string what, uint64_t expected, uint64_t actual) {
  DataSourceError e;
  e.kind = DataSourceErrorKind::SizeMismatch;
  e.text = std::move(what);
  e.expected = expected;
  e.actual = actual;
  return e;
}

DataSourceError DataSourceError::cancelled(std::string text) {
  DataSourceError e;
  e.kind = DataSourceErrorKind::Cancelled;
  e.text = std::move(text);
  return e;
}

DataSourceError DataSourceError::worker_panicked() {
  DataSourceError e;
  e.kind = DataSourceErrorKind::WorkerPanicked;
  return e;
}

// Has no kind of its own: it is an Io error with InvalidData, so message() puts "I/O error: " in
// front. A label "listing" with limit 1024 reads "I/O error: listing exceeds the 1024-byte limit".
DataSourceError DataSourceError::over_cap(std::string_view label, uint64_t limit) {
  return io(IoErrorKind::InvalidData, fmt::format("{} exceeds the {}-byte limit", label, limit));
}

std::string DataSourceError::message() const {
  switch (kind) {
    case DataSourceErrorKind::Http:
      // An Http error made without a failure still prints, with nothing after the colon.
      return fmt::format("HTTP request failed: {}", http ? http->text() : std::string());
    case DataSourceErrorKind::Xml:
      return fmt::format("S3 XML parse failed: {}", text);
    case DataSourceErrorKind::Json:
      return fmt::format("JSON parse failed: {}", text);
    case DataSourceErrorKind::Io:
      return fmt::format("I/O error: {}", text);
    case DataSourceErrorKind::NoObjects:
      return fmt::format("no objects found for {}/{}", text, name);
    case DataSourceErrorKind::SizeMismatch:
      return fmt::format("downloaded {} size mismatch: expected {} bytes, got {}", text, expected, actual);
    case DataSourceErrorKind::Cancelled:
      return fmt::format("download cancelled: {}", text);
    case DataSourceErrorKind::WorkerPanicked:
      return "realtime chunk download worker panicked";
  }
  // Reached only when kind holds a value outside the enum, since each enumerator returns above.
  return {};
}

}  // namespace mirvok_radar_data
