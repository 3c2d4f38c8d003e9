// A private mount and network namespace for whole-binary tests: loopback only, and an /etc/hosts
// that points the real services' host names at local fakes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

// Moves this (still single-threaded) process into new mount and network namespaces, brings the
// loopback interface up and bind-mounts a hosts file with `hosts` (address, name) over /etc/hosts.
// Returns an empty string on success, else why it could not (not root, no unshare, ...).
std::string enter_private_network(const std::vector<std::pair<std::string, std::string>>& hosts);

}  // namespace corvane::test
