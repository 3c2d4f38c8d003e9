/*
 * Decides whether an address lies in a denied network, from a built-in list that configured text
 * can only extend. Parsing and lookup bring every address, IPv4 or IPv6, to the same form: 16
 * bytes and a family flag. The constructor fills in the built-in networks, parse adds one network
 * per entry and gives up the whole list at the first bad entry, and denies compares prefixes until
 * one matches.
 */
#include "fetch/address_deny.h"

#include <charconv>

namespace corvane::fetch {
namespace {

namespace ip = boost::asio::ip;

// An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d) is that IPv4 address.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::array<unsigned char, 16> as_v6_bytes(const ip::address& address) {
  if (address.is_v4()) return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
  return address.to_v6().to_bytes();
}

// Whole bytes are compared first, then the leading bits of the next one. With prefix 10, byte 0
// must be equal and byte 1 is masked with 0xC0, so febf:: matches fe80:: and fec0:: does not.
bool same_prefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, unsigned prefix) {
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i)
    if (a[i] != b[i]) return false;
  // Also keeps prefix 128 from reading a[16], past the end of the array.
  if (prefix % 8 == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - prefix % 8));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

AddressDenyList::AddressDenyList() {
  for (const auto& [text, prefix] : {std::pair{"169.254.0.0", 16u}, std::pair{"fe80::", 10u},
                                     std::pair{"fd00:ec2::254", 128u}}) {
    const auto address = ip::make_address(text);
    networks_.push_back({as_v6_bytes(address), address.is_v4() ? 96 + prefix : prefix, address.is_v4()});
  }
}

boost::system::result<AddressDenyList, std::string> AddressDenyList::parse(std::string_view text) {
  AddressDenyList list;
  constexpr std::string_view separators = ", \t\n";
  for (std::size_t start = text.find_first_not_of(separators); start != std::string_view::npos;
       start = text.find_first_not_of(separators, start)) {
    // The last entry has no separator after it: npos becomes the text's size.
    const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
    const std::string_view entry = text.substr(start, end - start);
    start = end;
    const std::size_t slash = entry.find('/');
    auto refuse = [&](std::string_view why) {
      return std::string("\"").append(entry).append("\" is ").append(why);
    };

    // Zones ("fe80::1%eth0") are refused: a network has none.
    const std::string_view address_text = entry.substr(0, slash);
    boost::system::error_code ec;
    const auto address = unmapped(ip::make_address(std::string(address_text), ec));
    if (ec || address_text.find('%') != std::string_view::npos)
      return refuse("not an IP address, nor a network in CIDR notation");
    const unsigned bits = address.is_v4() ? 32 : 128;
    // Without a slash the entry is a single address, so its prefix is the full length.
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      const char* const last = digits.data() + digits.size();
      const auto [stop, failed] = std::from_chars(digits.data(), last, prefix);
      // from_chars stops at the first non-digit, so "8x" leaves stop short of last; "08" is
      // refused for its leading zero, while "0" passes.
      if (digits.empty() || failed != std::errc{} || stop != last || prefix > bits || (digits.size() > 1 && digits[0] == '0'))
        return refuse(address.is_v4() ? "not a network: its prefix is not a length from 0 to 32"
                                      : "not a network: its prefix is not a length from 0 to 128");
    }
    const Network network{as_v6_bytes(address), 128 - bits + prefix, address.is_v4()};
    // A network address has nothing set past its prefix: "10.0.0.1/8" is most likely a typing
    // error, and what it was meant to say is not for us to guess.
    for (unsigned bit = network.prefix; bit < 128; ++bit)
      if (network.bytes[bit / 8] & (0x80 >> (bit % 8)))
        return refuse("not a network address: bits are set past its prefix");
    list.networks_.push_back(network);
  }
  return list;
}

bool AddressDenyList::denies(const ip::address& address) const {
  const auto plain = unmapped(address);
  const auto bytes = as_v6_bytes(plain);
  // The family must match too: "::/0" would otherwise cover the mapped form of every IPv4 address.
  for (const auto& network : networks_)
    if (network.v4 == plain.is_v4() && same_prefix(bytes, network.bytes, network.prefix)) return true;
  return false;
}

}  // namespace corvane::fetch
