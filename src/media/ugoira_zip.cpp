/*
 * Reads a zip held in memory through libzip. `open` checks the directory against the bounds and
 * records each entry's name and size; `find` turns a name into an index, and `read` unpacks that
 * entry and holds it to the recorded size. Failures reported by libzip are turned into MediaError
 * text where they occur.
 */
#include "media/ugoira_zip.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::media {
namespace {

// The message may belong to the error, so it is copied before the error is released. The caller
// must not use `error` afterwards.
std::string zip_reason(zip_error_t& error) {
  std::string reason = zip_error_strerror(&error);
  zip_error_fini(&error);
  return reason;
}

struct ArchiveClose {
  // Discarding closes the archive without trying to write anything back.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

MediaError unreadable(std::string why) { return MediaError{"the zip does not read: " + why}; }

}  // namespace

// Boost.System finds this by argument-dependent lookup, so it has to stay in MediaError's
// namespace.
void throw_exception_from_error(const MediaError& error, const boost::source_location&) {
  throw std::runtime_error(error.reason);
}

struct UgoiraZip::State {
  std::unique_ptr<zip_t, ArchiveClose> archive;
  std::vector<std::string> names;
  std::vector<std::uint64_t> sizes;
  std::unordered_map<std::string_view, std::size_t> by_name;  // views into `names`
};

UgoiraZip::UgoiraZip(std::unique_ptr<State> state) : state_(std::move(state)) {}
UgoiraZip::UgoiraZip(UgoiraZip&&) noexcept = default;
UgoiraZip& UgoiraZip::operator=(UgoiraZip&&) noexcept = default;
UgoiraZip::~UgoiraZip() = default;

MediaResult<UgoiraZip> UgoiraZip::open(std::string_view bytes) {
  // libzip opens no bytes as an empty archive; for a download, it is one that broke off.
  if (bytes.empty()) return unreadable("no bytes");
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the bytes with the caller: libzip will not free them.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return unreadable(zip_reason(error));
  zip_t* opened = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (opened == nullptr) {
    // Only a successful open takes over the source; after a failed one it is still ours to free.
    zip_source_free(source);
    return unreadable(zip_reason(error));
  }
  zip_error_fini(&error);
  auto state = std::make_unique<State>();
  state->archive.reset(opened);

  const zip_int64_t count = zip_get_num_entries(opened, 0);
  if (count < 0) return unreadable("no directory");
  if (static_cast<std::uint64_t>(count) > max_zip_entries)
    return media_error("the zip holds {} entries, more than {}", count, max_zip_entries);
  std::uint64_t unpacked = 0;
  state->names.reserve(count);
  state->sizes.reserve(count);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    // libzip flags which fields it filled in; a name or size without its flag must not be read.
    if (zip_stat_index(opened, i, 0, &stat) != 0 || (stat.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) !=
                                                        (ZIP_STAT_NAME | ZIP_STAT_SIZE))
      return unreadable(fmt::format("entry {}: {}", i, zip_strerror(opened)));
    unpacked += stat.size;
    // Entries of 200 MiB and 100 MiB are refused at the second one, while exactly 256 MiB in all
    // passes.
    if (unpacked > max_unpacked_bytes)
      return media_error("the zip unpacks to more than {} MiB", max_unpacked_bytes >> 20);
    state->names.emplace_back(stat.name);
    state->sizes.push_back(stat.size);
  }
  // Only once `names` has stopped growing: a reallocation moves short strings and would leave the
  // views dangling. Of two equal names, emplace keeps the first. Moving a UgoiraZip moves only the
  // pointer to State, so the views survive it.
  for (std::size_t i = 0; i < state->names.size(); ++i) state->by_name.emplace(state->names[i], i);
  return UgoiraZip(std::move(state));
}

std::size_t UgoiraZip::size() const noexcept { return state_->names.size(); }

std::string_view UgoiraZip::name(std::size_t index) const { return state_->names.at(index); }

std::size_t UgoiraZip::find(std::string_view name) const {
  const auto found = state_->by_name.find(name);
  return found == state_->by_name.end() ? size() : found->second;
}

MediaResult<void> UgoiraZip::read(std::size_t index, std::string& into) const {
  // at() throws std::out_of_range on a bad index, which also covers the unchecked `sizes[index]`
  // below, as both vectors have the same length. When a read fails partway, `into` may be left
  // with part of the entry.
  const std::string& name = state_->names.at(index);
  std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(state_->archive.get(), index, 0));
  if (!file) return media_error("entry {} does not unpack: {}", name, zip_strerror(state_->archive.get()));
  // Up to one byte more than the directory states: an entry that unpacks to more is refused rather
  // than cut, and reading up to its end makes libzip check its checksum. The buffer grows with what
  // comes, not with what the directory claims.
  const std::uint64_t size = state_->sizes[index];
  // For a stated 70000 bytes, up to 70001 are asked for: a chunk of 65536, then one of 4465 that
  // brings 4464, then one of 1 that brings 0 and ends the loop. An empty entry still gets one
  // read.
  const std::uint64_t most = size + 1;
  into.clear();
  while (into.size() < most) {
    const std::size_t at = into.size();
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(most - at, std::uint64_t{1} << 16));
    into.resize(at + chunk);
    const zip_int64_t n = zip_fread(file.get(), into.data() + at, chunk);
    if (n < 0) return media_error("entry {} does not unpack: {}", name, zip_file_strerror(file.get()));
    // Trims the chunk to what arrived, so size() is both the count so far and the next write
    // position.
    into.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  const std::uint64_t got = into.size();
  if (got > size) return media_error("entry {} unpacks to more than the {} bytes its directory states", name, size);
  if (got < size) return media_error("entry {} unpacks to {} bytes, not the {} its directory states", name, got, size);
  return {};
}

}  // namespace corvane::media
