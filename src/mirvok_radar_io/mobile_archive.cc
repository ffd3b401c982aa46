// Reading the radar members of a mobile-radar ZIP archive with libzip, over the bytes in memory.
#include "mirvok_radar_io/mobile_archive.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_io/sniff.h"
#include "mirvok_radar_io_nexrad/read.h"

namespace mirvok_radar_io::mobile {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_base::Status;

namespace {

// The flag stays false unless the caller sets it, which means that the failure is final and the
// file must not be tried again as a plain ZIP wrapper.
ArchiveFailure failure(DoradeError e, bool not_a_mobile_archive = false) {
  return {IoError{IoError::Kind::Dorade, e.message(), false}, not_a_mobile_archive};
}

// Discarding closes the archive without writing anything back, and releases the source that the
// open archive owns.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Changes ASCII letters only and so does not depend on the locale; other bytes pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// The prefix is compared as unsigned bytes. Where char is signed, '\x8B' is -117 and would not
// equal the byte 139.
bool starts_with_bytes(const std::vector<uint8_t>& b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin(),
                                                 [](char p, uint8_t c) { return static_cast<uint8_t>(p) == c; });
}

// DORADE, AR2V, gzip or bzip2 content.
bool is_radar_content(const std::vector<uint8_t>& b) {
  const Bytes view = std::as_bytes(std::span(b));
  return looks_like_dorade_bytes(view) || starts_with_bytes(b, "AR2V") || starts_with_bytes(b, "\x1F\x8B") ||
         starts_with_bytes(b, "BZh");
}

}  // namespace

// Judges the lower-cased part after the last '/', so backslashes must have been replaced before
// the call. "a/SWEEP.DORADE" is tested as "sweep.dorade", while "dir/" leaves an empty base name
// and is refused.
bool is_candidate_name(std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string base = lowered(slash == std::string_view::npos ? name : name.substr(slash + 1));
  if (base.empty() || base.front() == '.') return false;
  if (base.size() >= 4 && (base.starts_with("swp.") || base.ends_with(".swp"))) return true;
  if (base.size() >= 7 && base.ends_with(".dorade")) return true;
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  static constexpr std::array<std::string_view, 7> EXTENSIONS = {"gz", "raw", "bz2", "v06", "v08", "ar2v", "msg31"};
  // What counts is the text after the last dot: "scan.gz" passes and "scan.gz.txt" does not.
  const std::string_view ext = std::string_view(base).substr(dot + 1);
  return std::find(EXTENSIONS.begin(), EXTENSIONS.end(), ext) != EXTENSIONS.end();
}

// All checks come before the counters change, so a refused member is not charged. Reaching a limit
// exactly is allowed: four members of 268435456 bytes add up to 1073741824 and pass, and one more
// byte is refused. The sum cannot overflow, since both terms are already bounded by their limits.
Status<DoradeError> MemberBudget::reserve(std::string_view name, uint64_t declared) {
  if (declared > MEMBER_LIMIT) {
    return fail(DoradeError::invalid(
        0, fmt::format("archive member {} declares {} bytes (per-member limit {})", name, declared, MEMBER_LIMIT)));
  }
  if (count + 1 > CANDIDATE_LIMIT) {
    return fail(DoradeError::invalid(
        0, fmt::format("mobile archive contains more than {} candidate radar members", CANDIDATE_LIMIT)));
  }
  if (declared_bytes + declared > DECLARED_LIMIT) {
    return fail(DoradeError::invalid(
        0, fmt::format("mobile archive candidate members exceed the {}-byte aggregate limit", DECLARED_LIMIT)));
  }
  ++count;
  declared_bytes += declared;
  return {};
}

Result<std::vector<RadarMember>, ArchiveFailure> read_radar_members(Bytes archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive is read from the buffer the caller holds; libzip neither copies nor frees it.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  std::unique_ptr<zip_t, ZipCloser> zip;
  if (source != nullptr) {
    zip.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    // A successful open hands the source to the archive. After a failed open it still belongs to
    // this function and has to be freed here.
    if (!zip) zip_source_free(source);
  }
  if (!zip) {
    // The text is copied before zip_error_fini, which releases what the error object holds.
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(failure(DoradeError::invalid(0, fmt::format("not a readable zip archive: {}", why)), true));
  }
  zip_error_fini(&error);

  // Admission first, from the central directory alone: every entry must open, and the candidates
  // must fit the limits, before any member is inflated.
  struct Candidate {
    zip_uint64_t index;
    std::string name;
    uint64_t declared;
  };
  std::vector<Candidate> candidates;
  MemberBudget budget;
  const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const auto entry_error = [&](std::string_view why) {
      return failure(DoradeError::invalid(0, fmt::format("zip entry {}: {}", i, why)));
    };
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), index, 0, &st) != 0) return fail(entry_error(zip_strerror(zip.get())));
    // Only stored and deflate members, never encrypted ones, whatever their name.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      return fail(entry_error("encrypted entries are unsupported"));
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) != 0 && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return fail(entry_error(fmt::format("compression method {} is unsupported", st.comp_method)));
    }
    // Opened only to prove that it can be; the handle lives in the if statement and is closed at
    // its end.
    if (std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip.get(), index, 0)); !file) {
      return fail(entry_error(zip_strerror(zip.get())));
    }
    // Unnamed entries and directories are passed over here, after the checks above, so an
    // unsupported entry fails the archive even if its name would be skipped.
    const std::string_view raw_name = (st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr ? st.name : "";
    if (raw_name.empty() || raw_name.back() == '/' || raw_name.back() == '\\') continue;
    std::string name(raw_name);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!is_candidate_name(name)) continue;
    // A missing size counts as 0, and the comparison after reading then accepts nothing but an
    // empty member.
    const uint64_t declared = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    if (auto admitted = budget.reserve(name, declared); !admitted) return fail(failure(std::move(admitted).error()));
    candidates.push_back({index, std::move(name), declared});
  }

  std::vector<RadarMember> members;
  for (Candidate& c : candidates) {
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip.get(), c.index, 0));
    if (!file) return fail(failure(DoradeError::invalid(0, fmt::format("zip entry {}: {}", c.index, zip_strerror(zip.get())))));
    // Adapts zip_fread, which reports an error as a negative count, to the reader's Result. It
    // refers to this iteration's `file` and must not outlive it.
    mirvok_radar_core::ByteReader reader = [&](std::span<uint8_t> out) -> Result<size_t, std::string> {
      const zip_int64_t got = zip_fread(file.get(), out.data(), out.size());
      if (got < 0) return fail(std::string(zip_file_strerror(file.get())));
      return static_cast<size_t>(got);
    };
    // The limit applies to the bytes that really come out, whatever size the central directory
    // declared.
    auto bytes = mirvok_radar_core::detail::read_to_end_limited(reader, "mobile archive member", MEMBER_LIMIT);
    if (!bytes) {
      const DoradeError inner = DoradeError::compression(std::move(bytes).error());
      return fail(failure(DoradeError::invalid(0, fmt::format("archive member {}: {}", c.name, inner.message()))));
    }
    if (bytes->size() != c.declared) {
      return fail(failure(DoradeError::invalid(
          0, fmt::format("zip entry {} decoded to {} bytes, expected {}", c.name, bytes->size(), c.declared))));
    }
    // A file with a fitting name but other content is dropped without an error, although it was
    // charged to the budget.
    if (!is_radar_content(*bytes)) continue;
    members.push_back(RadarMember{std::move(c.name), std::move(*bytes)});
  }
  // Names are compared byte by byte, so "swp.10" comes before "swp.2". The stable sort keeps
  // members of the same name in archive order.
  std::stable_sort(members.begin(), members.end(),
                   [](const RadarMember& a, const RadarMember& b) { return a.name < b.name; });
  return members;
}

Result<std::vector<MobileVolume>, ArchiveFailure> read_mobile_archive(Bytes archive, std::string_view source_text) {
  MIRVOK_TRY_ASSIGN(std::vector<RadarMember> members, read_radar_members(archive));
  // The second case that sets the flag, next to the unreadable ZIP. Once a radar member has been
  // found, later failures leave it false.
  if (members.empty()) {
    return fail(failure(
        DoradeError::invalid(0, fmt::format("zip archive {} contains no radar members (swp.* or .msg31/AR2V)", source_text)),
        true));
  }
  // Reduces the reader's error to its text, the form that Level2Decoder asks for.
  const Level2Decoder level2 = [](Bytes bytes) -> Result<mirvok_radar_core::model::Volume, std::string> {
    auto v = mirvok_radar_io_nexrad::read_volume_from_bytes(bytes);
    if (!v) return fail(v.error().message());
    return std::move(*v);
  };
  auto volumes = decode_members(std::move(members), source_text, level2);
  if (!volumes) return fail(failure(std::move(volumes).error()));
  return std::move(*volumes);
}

}  // namespace mirvok_radar_io::mobile
