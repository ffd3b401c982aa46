// DataSourceError, the one error of every download and listing, and HttpFailure, the HTTP
// client's own error with its chain of causes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirvok_radar_data {

// What went wrong inside the HTTP client; decides the resend and retry rules.
enum class HttpFailureKind {
  Builder,   // the client itself could not be built
  Request,   // the request could not be built (bad address, refused scheme)
  Connect,   // no connection (refused, DNS, TLS handshake or peer verification)
  Timeout,   // connect or total time-out
  Redirect,  // too many redirects
  Status,    // a 400-599 answer
  Body,      // the body could not be read to its end
  Decode,    // the body was read but could not be decoded
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Request;
  std::string description;          // the outermost description
  std::vector<std::string> causes;  // from the outermost inward
  std::optional<uint16_t> status;   // for Status
  // Ended by the stall limit (a Timeout before the answer's headers, a Body failure after).
  bool stalled = false;

  // The description, then each cause after ": " unless the text so far already holds it.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool is_status() const { return kind == HttpFailureKind::Status; }
};

enum class DataSourceErrorKind { Http, Xml, Json, Io, NoObjects, SizeMismatch, Cancelled, WorkerPanicked };

enum class IoErrorKind { InvalidData, Other };

struct DataSourceError {
  DataSourceErrorKind kind = DataSourceErrorKind::Io;
  std::optional<HttpFailure> http;  // Http
  IoErrorKind io_kind = IoErrorKind::Other;  // Io
  // Xml / Json: the reader's message; Io: the I/O message; NoObjects: the bucket;
  // SizeMismatch: what was downloaded; Cancelled: the text.
  std::string text;
  std::string name;  // NoObjects: the name inside the bucket
  uint64_t expected = 0;  // SizeMismatch
  uint64_t actual = 0;    // SizeMismatch

  [[nodiscard]] static DataSourceError from_http(HttpFailure failure);
  [[nodiscard]] static DataSourceError xml(std::string message);
  [[nodiscard]] static DataSourceError json(std::string message);
  [[nodiscard]] static DataSourceError io(IoErrorKind kind, std::string message);
  [[nodiscard]] static DataSourceError no_objects(std::string bucket, std::string name);
  [[nodiscard]] static DataSourceError size_mismatch(std::string what, uint64_t expected, uint64_t actual);
  [[nodiscard]] static DataSourceError cancelled(std::string text);
  [[nodiscard]] static DataSourceError worker_panicked();

  // The cap error of the reading operations: "{label} exceeds the {limit}-byte limit".
  [[nodiscard]] static DataSourceError over_cap(std::string_view label, uint64_t limit);

  [[nodiscard]] std::string message() const;
  [[nodiscard]] bool is_http_kind(HttpFailureKind k) const {
    return kind == DataSourceErrorKind::Http && http && http->kind == k;
  }
};

}  // namespace mirvok_radar_data
