// netif_posix.cpp -- the system's list of network interfaces and their addresses,
// read with getifaddrs.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "node.h"

namespace {

std::vector<uint8_t> bytesOf(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        return {b, b + 4};
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return {b, b + 16};
}

}  // namespace

std::optional<std::vector<RawIface>> listInterfaces() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return std::nullopt;

    // getifaddrs gives one entry per interface and address; the interfaces come out
    // in the order in which each is first named (the link entries, by index, lead).
    std::vector<RawIface> out;
    auto find = [&](const std::string& name) -> RawIface* {
        for (auto& f : out)
            if (f.Name == name) return &f;
        return nullptr;
    };
    for (ifaddrs* a = head; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        std::string name = a->ifa_name;
        // An IPv4 address with a label ("eth0:1") belongs to its interface ("eth0").
        if (size_t colon = name.find(':'); colon != std::string::npos && find(name.substr(0, colon)))
            name.resize(colon);
        RawIface* f = find(name);
        if (!f) {
            out.push_back(RawIface{});
            f = &out.back();
            f->Name = name;
        }
        f->Up = (a->ifa_flags & IFF_UP) != 0;
        f->Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (!a->ifa_addr) continue;
        int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;  // link-layer and other entries
        RawAddr addr;
        addr.IP = bytesOf(a->ifa_addr);
        // The mask is read in the address's own family (some systems leave its family unset).
        if (a->ifa_netmask) {
            sockaddr_storage m{};
            std::memcpy(&m, a->ifa_netmask, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            m.ss_family = static_cast<sa_family_t>(family);
            addr.Mask = bytesOf(reinterpret_cast<const sockaddr*>(&m));
        }
        f->Addrs.push_back(std::move(addr));
    }
    ::freeifaddrs(head);
    return out;
}

int datagramTruncFlag() { return MSG_TRUNC; }
