// journal.cpp -- node.journal, the changes made since node.json was last written whole:
// its framing (each record its length and a CRC-32C, then one change of the record in
// the node's JSON form), the header that ties a journal to the node.json it follows,
// and its replay onto the record loaded from that node.json. What a record holds is
// made by the saves (save.cpp); the file is written by the saver thread.
//
// A frame is: the payload's length (4 bytes, little-endian), the CRC-32C of those 4
// bytes followed by the payload (4 bytes, little-endian), the payload. The first
// frame is the header, {"journal":1,"node_json_bytes":N,"node_json_crc32c":C}, naming
// the exact node.json the records apply to: a journal left behind by a compaction
// that ended after node.json was renamed but before the journal was reset does not
// match the new node.json, and is never applied to it twice.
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

std::string journalHeader(uint64_t nodeJsonBytes, uint32_t nodeJsonCrc) {
    std::string payload = JsonObject()
                              .set("journal", int64_t(1))
                              .set("node_json_bytes", int64_t(nodeJsonBytes))
                              .set("node_json_crc32c", int64_t(nodeJsonCrc))
                              .encode();
    std::string frame;
    appendJournalFrame(frame, payload);
    return frame;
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

// ---- Applying a record --------------------------------------------------------------------

namespace {

using boost::json::value;

const value* member(const boost::json::object& o, std::string_view key) { return o.if_contains(key); }

template <class T, class Read>
bool readRecordValue(const value& v, T& out, Read read) {
    if (!v.is_object()) return false;
    JsonFieldReader r;
    out = T{};
    read(r, v, out);
    return !r.bad;
}

bool readMsgs(const value& v, std::vector<Msg>& out) {
    if (!v.is_array()) return false;
    for (const value& e : v.get_array()) {
        Msg m;
        if (!readRecordValue(e, m, readMsg)) return false;
        out.push_back(std::move(m));
    }
    return true;
}

bool readOutItems(const value& v, std::vector<OutItem>& out) {
    if (!v.is_array()) return false;
    for (const value& e : v.get_array()) {
        OutItem o;
        if (!readRecordValue(e, o, readOutItem)) return false;
        out.push_back(std::move(o));
    }
    return true;
}

// A table set entry by entry; null removes.
template <class T, class Read>
bool applyTable(const value& v, std::map<std::string, T>& table, Read read) {
    if (!v.is_object()) return false;
    for (const auto& kv : v.get_object()) {
        std::string key(kv.key());
        if (kv.value().is_null()) {
            table.erase(key);
            continue;
        }
        T rec;
        if (!readRecordValue(kv.value(), rec, read)) return false;
        table[key] = std::move(rec);
    }
    return true;
}

bool count(const value* v, uint64_t& n) {
    if (!v || !v->is_int64() || v->get_int64() < 0) return false;
    n = uint64_t(v->get_int64());
    return true;
}

bool applyLogEdits(const value& v, DB& d) {
    if (!v.is_object()) return false;
    for (const auto& kv : v.get_object()) {
        if (!kv.value().is_object()) return false;
        const boost::json::object& e = kv.value().get_object();
        uint64_t keep;
        std::vector<Msg> add;
        const value* a = member(e, "add");
        if (!count(member(e, "keep"), keep) || !a || !readMsgs(*a, add)) return false;
        std::vector<Msg>& log = d.Msgs[std::string(kv.key())];
        if (keep > log.size()) return false;  // not the log this record was made against
        log.erase(log.begin(), log.end() - std::ptrdiff_t(keep));
        for (Msg& m : add) log.push_back(std::move(m));
    }
    return true;
}

bool applyOutboxEdit(const value& v, DB& d) {
    if (!v.is_object()) return false;
    const value* del = member(v.get_object(), "del");
    const value* add = member(v.get_object(), "add");
    std::vector<OutItem> added;
    if (!del || !del->is_array() || !add || !readOutItems(*add, added)) return false;
    if (!d.Outbox) d.Outbox.emplace();
    std::vector<OutItem>& items = *d.Outbox;
    std::vector<OutItem> kept;
    size_t next = 0;
    const boost::json::array& gone = del->get_array();
    for (size_t i = 0; i < items.size(); ++i) {
        if (next < gone.size()) {
            uint64_t at;
            if (!count(&gone[next], at) || at < i) return false;  // ascending, each once
            if (at == i) {
                ++next;
                continue;
            }
        }
        kept.push_back(std::move(items[i]));
    }
    if (next != gone.size()) return false;  // a position beyond the list
    for (OutItem& o : added) kept.push_back(std::move(o));
    items = std::move(kept);
    return true;
}

}  // namespace

bool applyJournalRecord(std::string_view payload, DB& d) {
    std::optional<value> parsed = parseJson(payload);
    if (!parsed || !parsed->is_object()) return false;
    const boost::json::object& rec = parsed->get_object();
    if (const value* v = member(rec, "convs"); v && !applyTable(*v, d.Convs, readConv)) return false;
    if (const value* v = member(rec, "files"); v && !applyTable(*v, d.Files, readFileRec)) return false;
    if (const value* v = member(rec, "msgs")) {
        if (!v->is_object()) return false;
        for (const auto& kv : v->get_object()) {
            std::string key(kv.key());
            if (kv.value().is_null()) {
                d.Msgs.erase(key);
                continue;
            }
            std::vector<Msg> log;
            if (!readMsgs(kv.value(), log)) return false;
            d.Msgs[key] = std::move(log);
        }
    }
    if (const value* v = member(rec, "msgs_edit"); v && !applyLogEdits(*v, d)) return false;
    if (const value* v = member(rec, "outbox")) {
        if (v->is_null()) {
            d.Outbox.reset();
        } else {
            std::vector<OutItem> items;
            if (!readOutItems(*v, items)) return false;
            d.Outbox = std::move(items);
        }
    }
    if (const value* v = member(rec, "outbox_edit"); v && !applyOutboxEdit(*v, d)) return false;
    return true;
}

// ---- Replay -------------------------------------------------------------------------------

JournalReplay replayJournal(std::string_view bytes, std::string_view nodeJson, DB& d) {
    JournalReplay out;
    if (bytes.empty()) return out;
    size_t tail = 0;
    std::vector<JournalFrame> frames = splitJournal(bytes, tail);
    // A frame that fails its check is a torn tail only when nothing follows it.
    auto torn = [&](size_t i) { return i + 1 == frames.size() && tail == 0 && !frames[i].ok; };
    if (frames.empty() || torn(0)) {
        out.tornBytes = bytes.size();  // a header cut short: the compaction that wrote it did not end
        out.result = JournalReplay::Torn;
        return out;
    }
    std::optional<value> head = frames[0].ok ? parseJson(frames[0].payload) : std::nullopt;
    const value* n = head && head->is_object() ? member(head->get_object(), "node_json_bytes") : nullptr;
    const value* c = head && head->is_object() ? member(head->get_object(), "node_json_crc32c") : nullptr;
    if (!n || !c || !n->is_int64() || !c->is_int64()) {
        out.result = JournalReplay::Bad;
        out.badRecord = 0;
        return out;
    }
    if (uint64_t(n->get_int64()) != nodeJson.size() || uint64_t(c->get_int64()) != crc32c(0, nodeJson)) {
        out.result = JournalReplay::Foreign;
        return out;
    }
    for (size_t i = 1; i < frames.size(); ++i) {
        if (torn(i)) {
            out.tornBytes = bytes.size() - frames[i].at;
            out.result = JournalReplay::Torn;
            return out;
        }
        if (!frames[i].ok || !applyJournalRecord(frames[i].payload, d)) {
            // The record may be partly applied: the record is made again from
            // node.json and the records before it.
            out.result = JournalReplay::Bad;
            out.badRecord = i;
            out.applied = 0;
            d = DB{};
            decodeDB(nodeJson, d);
            for (size_t k = 1; k < i; ++k, ++out.applied) applyJournalRecord(frames[k].payload, d);
            return out;
        }
        ++out.applied;
    }
    if (tail > 0) {
        out.tornBytes = tail;
        out.result = JournalReplay::Torn;
    }
    return out;
}
