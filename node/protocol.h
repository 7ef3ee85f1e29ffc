// protocol.h -- what the node shares with its peers, its devices and its own page: the
// version it reports, the ports, the datagram tags, the header of node-to-node
// requests, the conversation key forms, and the upload limit the page checks too.
// Nothing here depends on the rest of the node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The version shown in the banner, the status page and the API. The build reads it
// from this line (CMakeLists.txt: packages, the Windows version resource).
inline constexpr const char* kVersion = "1.0.0";
inline const std::string kUserAgent = std::string("tovrak-lan/") + kVersion;  // on every outgoing request

// The first HTTP port the node tries by default; also the port of a peer that names
// none (or 0, or a negative one).
inline constexpr int64_t kDefaultHttpPort = 8090;
inline constexpr int64_t kDefaultPeerPort = kDefaultHttpPort;
// Hellos and device announcements: sent to and heard on this UDP port, told apart by
// their "proto" tag.
inline constexpr uint16_t kHelloPort = 52347;
inline constexpr std::string_view kHelloTag = "corvant1";
inline constexpr std::string_view kSmartTag = "corvant.smart";

// The header every request to a peer or a device carries, with this value.
inline constexpr const char* kNodeHeader = "X-Corvant";
inline constexpr const char* kNodeHeaderValue = "1";

// Conversation keys: "all", "dm:" and a peer's node id, or any other text for a group.
inline constexpr std::string_view kDirectPrefix = "dm:";
inline bool isDirectKey(std::string_view key) { return key.starts_with(kDirectPrefix); }

// The largest upload, 300 MiB. The page refuses a larger file before sending it: the
// build writes this number into web/app.js (cmake/embed_web.cmake).
inline constexpr int64_t kMaxUpload = 314572800;
