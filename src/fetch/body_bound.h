// How much of a body the fetch client holds, free of I/O: a body is read straight into the
// string it is handed back in, checked against its bound before each piece is appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::fetch {

// Why a body is refused before any of it is read: a declared length above `max`.
std::optional<std::string> refuse_declared_length(std::optional<std::uint64_t> length, std::size_t max);

// The capacity to reserve before the first piece: the declared length, or the bound itself when
// the length is unknown (chunked, or until close). Reserving the bound costs address space only:
// pages are touched as bytes arrive, and the string never reallocates, so no body is ever held
// twice.
std::size_t body_capacity(std::optional<std::uint64_t> length, std::size_t max);

// Whether `extra` more bytes may follow the `held` ones.
bool body_fits(std::size_t held, std::size_t extra, std::size_t max);

}  // namespace corvane::fetch
