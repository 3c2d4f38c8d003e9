// A login that belongs to one origin: a header (a session cookie) that goes only to that origin
// over https, and that the process stops sending once the origin refuses it. No I/O here.
#pragma once

#include <boost/system/result.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fetch/url.h"

namespace corvane::fetch {

class Credential {
 public:
  // `origin` is "https://host[:port]"; `name` and `value` must be valid header text. The error
  // never repeats the value.
  static boost::system::result<std::shared_ptr<Credential>, std::string> for_origin(std::string_view origin,
                                                                                     std::string name,
                                                                                     std::string value);

  // Whether a request for `url` may carry it: https to the origin's own host and port. Through a
  // proxy only inside a CONNECT tunnel, which an https URL always takes. The fetch client also
  // keeps it off for the rest of a request once a redirect has led anywhere else.
  bool goes_to(const Url& url) const;

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }

  // Withdrawn: no request of the process carries it from now on. True for the one call that
  // withdrew it, so that the refusal is told once.
  bool withdraw() noexcept { return !withdrawn_.exchange(true, std::memory_order_relaxed); }
  bool withdrawn() const noexcept { return withdrawn_.load(std::memory_order_relaxed); }

  Credential(std::string host, std::uint16_t port, std::string name, std::string value)
      : host_(std::move(host)), port_(port), name_(std::move(name)), value_(std::move(value)) {}

 private:
  std::string host_;
  std::uint16_t port_;
  std::string name_;
  std::string value_;
  std::atomic<bool> withdrawn_{false};
};

}  // namespace corvane::fetch
