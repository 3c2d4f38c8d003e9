#include "byte_floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

namespace corvane::bench {
namespace {

constexpr std::size_t record_bytes = 16 * 1024;
constexpr std::size_t tag_bytes = 16;

double thread_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One record sealed (or opened) as TLS 1.3 does it: a fresh nonce, the 5-byte record header as
// additional data, the tag made (or checked).
bool gcm_record(EVP_CIPHER_CTX* ctx, bool seal, std::uint64_t sequence, const unsigned char* in, unsigned char* out,
                unsigned char* tag) {
  std::array<unsigned char, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<unsigned char>(sequence >> (8 * i));
  const std::array<unsigned char, 5> header{0x17, 0x03, 0x03, 0x40, 0x11};
  int n = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), seal ? 1 : 0) != 1) return false;
  if (EVP_CipherUpdate(ctx, nullptr, &n, header.data(), header.size()) != 1) return false;
  if (EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(record_bytes)) != 1) return false;
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tag_bytes, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx, out + n, &n) != 1) return false;
  return !seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tag_bytes, tag) == 1;
}

// Seals `bytes` in records, then opens them again; the nanoseconds a byte of each.
std::pair<double, double> gcm_costs(std::size_t bytes) {
  const std::array<unsigned char, 32> key{1, 2, 3};
  const std::size_t records = bytes / record_bytes;
  // A ring of sixteen records, written in turn, so the bytes come from the cache as a record
  // just received would. A slot's nonce is its index: every sealing of it is the same record.
  constexpr std::size_t ring = 16;
  const std::vector<unsigned char> plain(record_bytes, 'p');
  std::vector<unsigned char> sealed(ring * record_bytes), opened(record_bytes);
  std::vector<std::array<unsigned char, tag_bytes>> tags(ring);
  double ns[2] = {};
  for (int pass = 0; pass < 2; ++pass) {
    const bool seal = pass == 0;
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr, seal ? 1 : 0) != 1)
      fail("load_bench: AES-256-GCM");
    const double start = thread_cpu_ns();
    for (std::size_t r = 0; r < records; ++r) {
      unsigned char* slot = sealed.data() + (r % ring) * record_bytes;
      const bool ok = seal ? gcm_record(ctx.get(), true, r % ring, plain.data(), slot, tags[r % ring].data())
                           : gcm_record(ctx.get(), false, r % ring, slot, opened.data(), tags[r % ring].data());
      if (!ok) fail("load_bench: AES-256-GCM record");
    }
    ns[pass] = thread_cpu_ns() - start;
  }
  const double total = static_cast<double>(records * record_bytes);
  return {ns[0] / total, ns[1] / total};
}

// `bytes` over loopback TCP in 16 KiB writes and reads, between two threads; the nanoseconds a
// byte of the sender's and of the receiver's CPU.
std::pair<double, double> loopback_costs(std::size_t bytes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fail("load_bench: loopback listener");
  const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sender < 0 || ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail("load_bench: loopback connect");
  const int receiver = ::accept(listener, nullptr, nullptr);
  if (receiver < 0) fail("load_bench: loopback accept");
  ::close(listener);
  double receive_ns = 0;
  std::thread reading([&] {
    std::vector<char> buffer(record_bytes);
    const double start = thread_cpu_ns();
    for (std::size_t got = 0; got < bytes;) {
      const ssize_t n = ::read(receiver, buffer.data(), buffer.size());
      if (n <= 0) fail("load_bench: loopback read");
      got += static_cast<std::size_t>(n);
    }
    receive_ns = thread_cpu_ns() - start;
  });
  const std::vector<char> record(record_bytes, 'c');
  const double start = thread_cpu_ns();
  for (std::size_t sent = 0; sent < bytes;) {
    const ssize_t n = ::write(sender, record.data(), std::min(record.size(), bytes - sent));
    if (n <= 0) fail("load_bench: loopback write");
    sent += static_cast<std::size_t>(n);
  }
  const double send_ns = thread_cpu_ns() - start;
  reading.join();
  ::close(sender);
  ::close(receiver);
  return {send_ns / static_cast<double>(bytes), receive_ns / static_cast<double>(bytes)};
}

}  // namespace

ByteCosts measure_byte_costs(std::size_t bytes) {
  ByteCosts costs;
  std::tie(costs.encrypt, costs.decrypt) = gcm_costs(bytes);
  std::tie(costs.send, costs.receive) = loopback_costs(bytes);
  return costs;
}

}  // namespace corvane::bench
