// netif_windows.cpp -- the system's list of network adapters and their addresses,
// read with GetAdaptersAddresses: the friendly name in UTF-8 ("Wi-Fi", "以太网 2"),
// "up" as operationally up, loopback by the adapter type, and each unicast prefix
// length as a mask. Anycast addresses come without a mask.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>

#include "node.h"

namespace {

std::string narrow(const wchar_t* w) {
    if (!w || !*w) return "";
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string s(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n - 1));  // the terminating NUL
    return s;
}

std::optional<std::vector<uint8_t>> bytesOf(const SOCKET_ADDRESS& sa) {
    const sockaddr* p = sa.lpSockaddr;
    if (!p) return std::nullopt;
    if (p->sa_family == AF_INET) {
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(p)->sin_addr);
        return std::vector<uint8_t>(b, b + 4);
    }
    if (p->sa_family == AF_INET6) {
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(p)->sin6_addr);
        return std::vector<uint8_t>(b, b + 16);
    }
    return std::nullopt;
}

// The mask of `ones` leading one bits in an address of `bytes` bytes; nothing when
// the prefix is longer than the address.
std::optional<std::vector<uint8_t>> prefixMask(unsigned ones, size_t bytes) {
    if (ones > bytes * 8) return std::nullopt;
    std::vector<uint8_t> m(bytes, 0);
    for (size_t i = 0; i < bytes && ones > 0; ++i) {
        unsigned n = ones >= 8 ? 8 : ones;
        m[i] = static_cast<uint8_t>(0xFF00u >> n);
        ones -= n;
    }
    return m;
}

}  // namespace

std::optional<std::vector<RawIface>> listInterfaces() {
    const ULONG flags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::unique_ptr<uint64_t[]> buf;  // 8-byte aligned, as the structures need
    ULONG ret = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && ret == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.reset(new uint64_t[size / sizeof(uint64_t) + 1]);
        ret = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()),
                                     &size);
    }
    if (ret == ERROR_NO_DATA) return std::vector<RawIface>{};
    if (ret != NO_ERROR) return std::nullopt;

    std::vector<RawIface> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
        RawIface f;
        f.Name = narrow(a->FriendlyName);
        f.Up = a->OperStatus == IfOperStatusUp;
        f.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            auto ip = bytesOf(u->Address);
            if (!ip) continue;
            f.Addrs.push_back(RawAddr{*ip, prefixMask(u->OnLinkPrefixLength, ip->size())});
        }
        for (auto* any = a->FirstAnycastAddress; any; any = any->Next) {
            auto ip = bytesOf(any->Address);
            if (!ip) continue;
            f.Addrs.push_back(RawAddr{*ip, std::nullopt});
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Windows reports a datagram larger than the buffer as a "message too long" error.
int datagramTruncFlag() { return 0; }
