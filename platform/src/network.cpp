// SPDX-License-Identifier: MIT
#include "platform/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace platform {

// Finds the loopback network interface and recognises loopback hosts. The index is 0, which no
// interface has, when none is found.
int LoopbackInterfaceIndex() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int index = 0;
  for (ifaddrs* i = list; i != nullptr && index == 0; i = i->ifa_next)
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) index = static_cast<int>(if_nametoindex(i->ifa_name));
  freeifaddrs(list);
  return index;
}

bool IsLoopbackAddress(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace platform
