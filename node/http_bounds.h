// http_bounds.h -- the bounds of the HTTP server and of its reading of requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http_bounds {

// ---- Bounds ----------------------------------------------------------------------------
// Every resource a client can make the server hold, in one place (each is listed in
// the README). No time limit is among them: the connection cap with its eviction rule
// is what keeps idle and slow clients from locking anyone out.

// Open connections. A node serves one web app and the peers of a LAN, a few dozen
// connections; an idle one costs about 1 KiB here, so 16,384 is far above any real use
// and still only some 16 MiB. Kept below the descriptor limit (see startHttpServer).
constexpr size_t kMaxConnections = 16384;
// Descriptors left for everything else: files being sent or stored, outgoing
// deliveries and fetches, the UDP sockets.
constexpr int64_t kReservedDescriptors = 512;
// A request header: 64 KiB in all is what the big servers allow (browsers send under
// 8 KiB without large cookies, and this API sets none), and 100 fields is four times
// what a browser sends. Either one past its limit is answered with 431.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxHeaderFields = 100;
// A JSON request body (send, inbox, read, smart/cmd): a chat message is a few KiB at
// most, so 1 MiB leaves a wide margin. A longer body is not read at all: the endpoint
// answers as for a bad body and the connection ends.
constexpr size_t kMaxJsonBody = 1024 * 1024;
// All read buffers beyond a connection's first kSmallBuffer (long headers, JSON
// bodies) together. 1,000 connections with a full 64 KiB header fit; past it, the
// longest-waiting connection holding such a buffer is closed, and with none, 503.
constexpr size_t kLargeBufferBudget = 64 * 1024 * 1024;
// The first buffer of a connection that reads a request: a browser's header and a
// chat message fit. Idle connections hold none.
constexpr size_t kSmallBuffer = 8 * 1024;
constexpr size_t kSmallBuffersKept = 32;  // per thread, for reuse
// Handler pool: its handlers mostly wait (a send posts to peers one after another, up
// to 4 s each; a device command up to 5 s; saves), so 16 threads let that many waits
// overlap. 256 waiting requests absorb a burst of deliveries from peers' outboxes;
// past that, 503 (peers retry from their outbox, the web app shows the error).
constexpr size_t kPoolThreads = 16;
constexpr size_t kPoolQueue = 256;
// Stream pool: uploads and downloads, each holding its thread while the client sends
// or reads. Eight at once is more than one web app shows; 64 more may wait (a gallery
// of pictures); past that, 503.
constexpr size_t kStreamThreads = 8;
constexpr size_t kStreamQueue = 64;
// A body the handler did not read is read and dropped up to this much so the
// connection can be kept; a longer one ends the connection after the reply.
constexpr size_t kDrainLimit = 256 * 1024;
// How long a closing connection that still had body bytes coming keeps reading and
// dropping them, so that the client sees the reply instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// An event stream's socket send buffer, and the write buffer it keeps past one write.
constexpr int kStreamSendBuffer = 64 * 1024;
constexpr size_t kStreamChunkBytes = 64 * 1024;
constexpr size_t kMaxIoThreads = 64;
// Pieces of a file reply handed to the system at once.
constexpr size_t kFilePiece = 1024 * 1024;

}  // namespace http_bounds
