// The addresses the fetch client never connects to. A page's redirect or a record's image URL
// is outside input: pointed at the cloud's metadata service, it would have the bot post what
// that service says into a channel.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fetch {

class AddressDenyList {
 public:
  // The link-local networks alone, where metadata services answer: 169.254.0.0/16, fe80::/10,
  // and fd00:ec2::254 (the IPv6 one of EC2).
  AddressDenyList();

  // The link-local networks and `text`'s: CIDRs ("10.0.0.0/8", "fd00::/8") or single addresses,
  // separated by commas or white space. Error: the first entry that is not a network address
  // with its prefix, nor an address, as a sentence.
  static boost::system::result<AddressDenyList, std::string> parse(std::string_view text);

  // An IPv4 address is the same whether it comes as it is or mapped into IPv6
  // (::ffff:169.254.169.254); entries are read the same way.
  bool denies(const boost::asio::ip::address& address) const;

 private:
  // IPv4 networks are kept mapped into IPv6 (their prefix 96 longer): one comparison for both
  // families, within one family.
  struct Network {
    std::array<unsigned char, 16> bytes{};
    unsigned prefix = 0;
    bool v4 = false;
  };
  std::vector<Network> networks_;
};

}  // namespace corvane::fetch
