#include "private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace corvane::test {
namespace {

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string enter_private_network(const std::vector<std::pair<std::string, std::string>>& hosts) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failure("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("mount private");

  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return failure("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &request) == 0);
  const std::string why_not_up = up ? "" : failure("loopback up");
  ::close(sock);
  if (!up) return why_not_up;

  char dir[] = "/tmp/corvane-hosts-XXXXXX";
  if (!::mkdtemp(dir)) return failure("mkdtemp");
  const std::string path = std::string(dir) + "/hosts";
  {
    std::ofstream file(path);
    file << "127.0.0.1 localhost\n::1 localhost\n";
    for (const auto& [address, name] : hosts) file << address << ' ' << name << '\n';
  }
  if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return failure("bind /etc/hosts");
  return {};
}

}  // namespace corvane::test
