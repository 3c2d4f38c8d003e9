// The frames of an animation as pixiv ships them: a zip of numbered image files.
#pragma once

#include "media/media_error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::media {

// Bounds on what a zip may unpack to, checked against its directory before anything is unpacked
// and against each entry's bytes as they come.
inline constexpr std::size_t max_zip_entries = 1000;
inline constexpr std::uint64_t max_unpacked_bytes = std::uint64_t{256} << 20;


// A zip read in place from its bytes, which must outlive it. Stored and deflated entries.
class UgoiraZip {
 public:
  // Fails when the bytes are not a zip, or the directory exceeds the bounds above.
  static MediaResult<UgoiraZip> open(std::string_view bytes);

  UgoiraZip(UgoiraZip&&) noexcept;
  UgoiraZip& operator=(UgoiraZip&&) noexcept;
  ~UgoiraZip();

  std::size_t size() const noexcept;  // entries
  std::string_view name(std::size_t index) const;
  // The index of the entry named `name` exactly, or size().
  std::size_t find(std::string_view name) const;
  // Unpacks entry `index` into `into` (its old content dropped, its capacity kept), checking its
  // size and checksum.
  MediaResult<void> read(std::size_t index, std::string& into) const;

 private:
  struct State;
  explicit UgoiraZip(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::media
