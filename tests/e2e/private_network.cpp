/*
 * Gives the calling process its own mounts and network, so that local fakes can take the fixed
 * ports and host names of real services. enter_private_network() has to succeed first:
 * SilentNameServer binds port 53 on the loopback interface it brought up and mounts over a file
 * under /etc, which would otherwise touch the machine itself. Both report trouble as text made
 * from errno, empty on success, and leave their files in /tmp.
 */
#include "private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
  // Mount changes may still propagate to the parent namespace until this is done, so it has to
  // come before the bind mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("mount private");

  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return failure("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the flags first and adds IFF_UP to them, so the interface's other flags are kept.
  const bool up = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &request) == 0);
  // Taken before close(), which could overwrite errno.
  const std::string why_not_up = up ? "" : failure("loopback up");
  ::close(sock);
  if (!up) return why_not_up;

  char dir[] = "/tmp/corvane-hosts-XXXXXX";
  if (!::mkdtemp(dir)) return failure("mkdtemp");
  const std::string path = std::string(dir) + "/hosts";
  {
    // The block closes the file, so its lines are written out before it is mounted.
    std::ofstream file(path);
    file << "127.0.0.1 localhost\n::1 localhost\n";
    for (const auto& [address, name] : hosts) file << address << ' ' << name << '\n';
  }
  if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return failure("bind /etc/hosts");
  return {};
}

SilentNameServer::SilentNameServer(int timeout_seconds) {
  // Non-blocking, so that queries() can drain what has arrived and return when there is nothing
  // left.
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    problem_ = failure("socket");
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    problem_ = failure("bind 127.0.0.1:53");
    return;
  }
  char dir[] = "/tmp/corvane-resolv-XXXXXX";
  if (!::mkdtemp(dir)) {
    problem_ = failure("mkdtemp");
    return;
  }
  const std::string path = std::string(dir) + "/resolv.conf";
  std::ofstream(path) << "nameserver 127.0.0.1\noptions timeout:" << timeout_seconds << " attempts:1\n";
  if (::mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) problem_ = failure("bind /etc/resolv.conf");
}

SilentNameServer::~SilentNameServer() {
  if (socket_ >= 0) ::close(socket_);
}

std::size_t SilentNameServer::queries() {
  char datagram[512];
  while (socket_ >= 0 && ::recv(socket_, datagram, sizeof datagram, 0) >= 0) ++queries_;
  return queries_;
}

}  // namespace corvane::test
