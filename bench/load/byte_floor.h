// The byte floor: the CPU that moving a link's bytes must cost at the least on this machine, as
// TLS 1.3 moves them here: AES-256-GCM in records of 16 KiB, over loopback TCP.
#pragma once

#include <cstddef>

namespace corvane::bench {

// Nanoseconds a byte, each measured as the CPU time of the thread that does it.
struct ByteCosts {
  double encrypt = 0;  // AES-256-GCM sealing a 16 KiB record, through OpenSSL's EVP
  double decrypt = 0;  // opening one, its tag checked
  double send = 0;     // a 16 KiB write on loopback TCP (on loopback the sender pays the delivery)
  double receive = 0;  // a 16 KiB read on the other end, on another thread

  // Milliseconds for a link that receives `received` bytes and sends `sent`.
  double floor_ms(double received, double sent) const {
    return (received * (decrypt + receive) + sent * (encrypt + send)) / 1e6;
  }
};

// Measures each cost over `bytes` bytes.
ByteCosts measure_byte_costs(std::size_t bytes = std::size_t{256} << 20);

}  // namespace corvane::bench
