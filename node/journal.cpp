// journal.cpp -- node.journal, the changes made since node.json was last written whole:
// its framing (each record its length and a CRC-32C, then one change of the record in
// the node's JSON form), and the header that ties a journal to the node.json it
// follows. What a record holds is made by the saves (save.cpp), and read back onto the
// record by loading (store.cpp, beside the other readings of the records); the file is
// written by the saver thread.
//
// A frame is: the payload's length (4 bytes, little-endian), the CRC-32C of those 4
// bytes followed by the payload (4 bytes, little-endian), the payload. The first
// frame is the header, {"journal":1,"node_json_bytes":N,"node_json_crc32c":C}, naming
// the exact node.json the records apply to: a journal left behind by a compaction
// that ended after node.json was renamed but before the journal was reset does not
// match the new node.json, and is never applied to it twice.
//
// A compaction that goes on while changes are still appended first appends a mark: a
// header naming the node.json it is about to write, with "records_from", the offset in
// this journal of the first record that node.json does not hold. A start that finds
// that node.json (the journal was not reset yet) replays the records from there; one
// that finds the node.json the first header names replays them all, marks aside.
//
// A record is an object with any of these members, applied in this order:
//   "convs": {key: Conv or null}        conversations set (null: removed)
//   "files": {id: FileRec or null}      file records set
//   "msgs": {key: [Msg...] or null}     logs set whole
//   "msgs_edit": {key: {"keep":n,"add":[Msg...]}}   a log keeps its newest n, then gains these
//   "outbox": [OutItem...] or null      the outbox set whole
//   "outbox_edit": {"del":[i...],"add":[OutItem...]}  entries at these positions removed
//                                       (ascending), then these added; absent becomes []
// Known contacts are not journaled: they reach node.json with the next compaction.
#include <array>
#include <cstring>

#include "node.h"

// ---- CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) ----------------------------

namespace {

struct CrcTables {
    uint32_t t[8][256];
    constexpr CrcTables() : t{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
};
constexpr CrcTables kCrc;

// Eight bytes a step (slicing by 8).
uint32_t crcSoft(uint32_t c, const unsigned char* p, size_t n) {
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;
        c = kCrc.t[7][lo & 0xff] ^ kCrc.t[6][(lo >> 8) & 0xff] ^ kCrc.t[5][(lo >> 16) & 0xff] ^ kCrc.t[4][lo >> 24] ^
            kCrc.t[3][hi & 0xff] ^ kCrc.t[2][(hi >> 8) & 0xff] ^ kCrc.t[1][(hi >> 16) & 0xff] ^ kCrc.t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ kCrc.t[0][(c ^ *p++) & 0xff];
    return c;
}

#if defined(__x86_64__) && defined(__GNUC__) && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
// The CPU's own instruction where it has one (SSE 4.2): a start-up checks the whole
// of node.json, and this is about ten times the speed of the tables.
__attribute__((target("sse4.2"))) uint32_t crcHard(uint32_t c, const unsigned char* p, size_t n) {
    uint64_t c64 = c;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c64 = __builtin_ia32_crc32di(c64, v);
        p += 8;
        n -= 8;
    }
    c = uint32_t(c64);
    while (n--) c = __builtin_ia32_crc32qi(c, *p++);
    return c;
}
const bool kHardCrc = __builtin_cpu_supports("sse4.2");
#else
uint32_t crcHard(uint32_t c, const unsigned char* p, size_t n) { return crcSoft(c, p, n); }
const bool kHardCrc = false;
#endif

}  // namespace

uint32_t crc32c(uint32_t crc, std::string_view bytes) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    uint32_t c = ~crc;
    c = kHardCrc ? crcHard(c, p, bytes.size()) : crcSoft(c, p, bytes.size());
    return ~c;
}

// ---- Frames -----------------------------------------------------------------------------

namespace {

void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

uint32_t getU32(std::string_view s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(s[at + size_t(i)])) << (8 * i);
    return v;
}

uint32_t frameCrc(std::string_view lengthBytes, std::string_view payload) {
    return crc32c(crc32c(0, lengthBytes), payload);
}

}  // namespace

void appendJournalFrame(std::string& out, std::string_view payload) {
    size_t at = out.size();
    putU32(out, uint32_t(payload.size()));
    putU32(out, frameCrc(std::string_view(out).substr(at, 4), payload));
    out.append(payload);
}

namespace {

JsonObject headerNaming(uint64_t nodeJsonBytes, uint32_t nodeJsonCrc) {
    return JsonObject()
        .set("journal", int64_t(1))
        .set("node_json_bytes", int64_t(nodeJsonBytes))
        .set("node_json_crc32c", int64_t(nodeJsonCrc));
}

std::string frameOf(const JsonObject& payload) {
    std::string frame;
    appendJournalFrame(frame, payload.encode());
    return frame;
}

}  // namespace

std::string journalHeader(uint64_t nodeJsonBytes, uint32_t nodeJsonCrc) {
    return frameOf(headerNaming(nodeJsonBytes, nodeJsonCrc));
}

std::string journalMark(uint64_t nodeJsonBytes, uint32_t nodeJsonCrc, uint64_t recordsFrom) {
    return frameOf(headerNaming(nodeJsonBytes, nodeJsonCrc).set("records_from", int64_t(recordsFrom)));
}

std::vector<JournalFrame> splitJournal(std::string_view bytes, size_t& tail) {
    std::vector<JournalFrame> frames;
    size_t p = 0;
    while (bytes.size() - p >= kJournalFrameHead) {
        uint32_t len = getU32(bytes, p);
        if (bytes.size() - p - kJournalFrameHead < len) break;  // short
        std::string_view payload = bytes.substr(p + kJournalFrameHead, len);
        frames.push_back(JournalFrame{p, payload, frameCrc(bytes.substr(p, 4), payload) == getU32(bytes, p + 4)});
        p += kJournalFrameHead + len;
    }
    tail = bytes.size() - p;
    return frames;
}
