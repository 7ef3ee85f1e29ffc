// store.cpp -- the node record's file: the node lock and the four in-memory tables
// (the record itself and its editors are in save.cpp), the records' JSON form,
// loading node.json (loadDB; a large file is read on several cores; saves are in
// save.cpp) and replaying node.journal's records onto it (the journal's framing is in
// journal.cpp), and random identifiers.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "node.h"

NodeMutex nodeMu;
std::map<std::string, PeerLive> livePeers GUARDED_BY(nodeMu);
std::map<std::string, boost::json::object> smartInfos GUARDED_BY(nodeMu);
std::map<std::string, Stamp> smartSeen GUARDED_BY(nodeMu);
std::map<std::string, Stamp> helloReplyAt GUARDED_BY(nodeMu);
std::string dataDir;
int64_t httpPort = 0;

void NodeMutex::reentered() {
    // A fault in the code, not in any input: waiting would deadlock this thread for good.
    logLine("[lock] nodeMu taken again by the thread that holds it (the lock is not re-entrant)");
    std::abort();
}

// ---- Writing records ------------------------------------------------------------

namespace {

void writeTextList(JsonOut& w, const std::optional<std::vector<std::string>>& list) {
    if (!list) return w.null();
    w.beginArray();
    for (const auto& s : *list) w.str(s);
    w.endArray();
}

}  // namespace

void writeOutItem(JsonOut& w, const OutItem& o) {
    w.beginObject();
    w.key("peer_id"), w.str(o.PeerID);
    w.key("mid"), w.str(o.Mid);
    w.key("body"), w.str(o.Body);
    w.key("at"), w.i64(o.At);
    w.endObject();
}

void writeKnown(JsonOut& w, const Known& k) {
    w.beginObject();
    w.key("id"), w.str(k.ID);
    w.key("name"), w.str(k.Name);
    w.key("ip"), w.str(k.IP);
    w.key("port"), w.i64(k.Port);
    w.key("last_seen"), w.dbl(k.LastSeen);
    w.endObject();
}

void writeConv(JsonOut& w, const Conv& c) {
    w.beginObject();
    w.key("id"), w.str(c.ID);
    w.key("name"), w.str(c.Name);
    w.key("type"), w.str(c.Type);
    w.key("peer_id"), w.str(c.PeerID);
    w.key("members"), writeTextList(w, c.Members);
    w.key("last"), w.str(c.Last);
    w.key("ts"), w.dbl(c.Ts);
    w.key("unread"), w.i64(c.Unread);
    w.key("seenTs"), w.dbl(c.SeenTs);
    w.key("online"), w.boolean(c.Online);
    w.endObject();
}

void writeMsg(JsonOut& w, const Msg& m) {
    w.beginObject();
    w.key("id"), w.str(m.ID);
    if (!m.Conv.empty()) w.key("conv"), w.str(m.Conv);
    w.key("kind"), w.str(m.Kind);
    w.key("text"), w.str(m.Text);
    w.key("file_id"), w.str(m.FileID);
    w.key("file_name"), w.str(m.FileName);
    w.key("size"), w.i64(m.Size);
    w.key("ts"), w.dbl(m.Ts);
    w.key("sender_id"), w.str(m.SenderID);
    w.key("sender_name"), w.str(m.SenderName);
    w.key("dir"), w.str(m.Dir);
    if (!m.Fst.empty()) w.key("fst"), w.str(m.Fst);
    w.endObject();
}

void writeFileRec(JsonOut& w, const FileRec& f) {
    w.beginObject();
    w.key("id"), w.str(f.ID);
    w.key("name"), w.str(f.Name);
    w.key("path"), w.str(f.Path);
    w.key("size"), w.i64(f.Size);
    w.key("kind"), w.str(f.Kind);
    w.endObject();
}

JsonRaw msgJson(const Msg& m) {
    JsonOut w;
    writeMsg(w, m);
    return JsonRaw{std::move(w.out)};
}

std::string encodeDB(const DB& d) {
    JsonOut w;
    w.out.reserve(4096);
    w.beginObject();
    w.key("id"), w.str(d.ID);
    w.key("name"), w.str(d.Name);
    w.key("convs"), w.beginObject();
    for (const auto& [k, c] : d.Convs) w.key(k), writeConv(w, c);
    w.endObject();
    w.key("msgs"), w.beginObject();
    for (const auto& [k, log] : d.Msgs) {
        w.key(k), w.beginArray();
        for (const auto& m : log) writeMsg(w, m);
        w.endArray();
    }
    w.endObject();
    w.key("files"), w.beginObject();
    for (const auto& [k, f] : d.Files) w.key(k), writeFileRec(w, f);
    w.endObject();
    w.key("outbox");
    if (!d.Outbox) {
        w.null();
    } else {
        w.beginArray();
        for (const auto& o : *d.Outbox) writeOutItem(w, o);
        w.endArray();
    }
    w.key("known"), w.beginObject();
    for (const auto& [k, c] : d.Known) w.key(k), writeKnown(w, c);
    w.endObject();
    w.endObject();
    if (!w.ok) return "";
    return std::move(w.out);
}

// ---- Reading records --------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 10> kConvFields = {
    "id", "name", "type", "peer_id", "members", "last", "ts", "unread", "seenTs", "online"};
constexpr std::array<std::string_view, 12> kMsgFields = {
    "id", "conv", "kind", "text", "file_id", "file_name", "size", "ts", "sender_id", "sender_name",
    "dir", "fst"};
constexpr std::array<std::string_view, 5> kFileFields = {"id", "name", "path", "size", "kind"};
constexpr std::array<std::string_view, 4> kOutFields = {"peer_id", "mid", "body", "at"};
constexpr std::array<std::string_view, 5> kKnownFields = {"id", "name", "ip", "port", "last_seen"};
constexpr std::array<std::string_view, 7> kDBFields = {"id",     "name",   "convs", "msgs",
                                                       "files", "outbox", "known"};

}  // namespace

void readFileRec(JsonFieldReader& r, const boost::json::value& v, FileRec& f) {
    r.object(v, kFileFields, [&](int i, const boost::json::value& x) {
        switch (i) {
        case 0: r.text(x, f.ID); break;
        case 1: r.text(x, f.Name); break;
        case 2: r.text(x, f.Path); break;
        case 3: r.int64(x, f.Size); break;
        case 4: r.text(x, f.Kind); break;
        }
    });
}

void readOutItem(JsonFieldReader& r, const boost::json::value& v, OutItem& o) {
    r.object(v, kOutFields, [&](int i, const boost::json::value& x) {
        switch (i) {
        case 0: r.text(x, o.PeerID); break;
        case 1: r.text(x, o.Mid); break;
        case 2: r.text(x, o.Body); break;
        case 3: r.int64(x, o.At); break;
        }
    });
}

namespace {

void readKnown(JsonFieldReader& r, const boost::json::value& v, Known& k) {
    r.object(v, kKnownFields, [&](int i, const boost::json::value& x) {
        switch (i) {
        case 0: r.text(x, k.ID); break;
        case 1: r.text(x, k.Name); break;
        case 2: r.text(x, k.IP); break;
        case 3: r.int64(x, k.Port); break;
        case 4: r.number(x, k.LastSeen); break;
        }
    });
}

constexpr int kMsgsField = 3;  // "msgs" in kDBFields

// One element of a message log: a message when it is an object.
void readLogElement(JsonFieldReader& r, const boost::json::value& x, MsgLog& log) {
    if (!x.is_object()) {
        r.bad = true;
        return;
    }
    Msg m{};
    readMsg(r, x, m);
    log.push_back(std::move(m));
}

// A table of records: null makes it absent, a non-object is a type error, and an
// entry that is not an object (null included) is skipped.
template <class T, class ReadFn>
void readTable(JsonFieldReader& r, const boost::json::value& v, std::optional<std::map<std::string, T>>& out,
               ReadFn readOne) {
    if (v.is_null()) {
        out.reset();
        return;
    }
    if (!v.is_object()) {
        r.bad = true;
        return;
    }
    if (!out) out.emplace();
    for (const auto& kv : v.get_object()) {
        if (!kv.value().is_object()) {
            if (!kv.value().is_null()) r.bad = true;
            continue;
        }
        T rec{};
        readOne(r, kv.value(), rec);
        (*out)[std::string(kv.key())] = std::move(rec);
    }
}

template <class T, class ReadFn>
void readList(JsonFieldReader& r, const boost::json::value& v, std::optional<std::vector<T>>& out, ReadFn readOne) {
    if (v.is_null()) {
        out.reset();
        return;
    }
    if (!v.is_array()) {
        r.bad = true;
        return;
    }
    out.emplace();
    for (const auto& e : v.get_array()) {
        if (!e.is_object()) {
            r.bad = true;
            continue;
        }
        T rec{};
        readOne(r, e, rec);
        out->push_back(std::move(rec));
    }
}

// Reads a whole text through streamJson.
JsonStreamResult streamText(std::string_view text, const JsonStreamCallbacks& cb) {
    size_t at = 0;
    auto read = [&](char* buf, size_t n) -> int64_t {
        n = std::min(n, text.size() - at);
        std::memcpy(buf, text.data() + at, n);
        at += n;
        return int64_t(n);
    };
    return streamJson(read, cb);
}

// Reads node.json's text into d, taking every field that fits; d changes only when
// the result is Ok and the document is an object (isRecord). The message logs,
// nearly all of a large record, are read one message at a time; every other member
// of the top object is read whole. Tables the document leaves absent (or null) come
// out empty.
//
// With logsRead, text is a skeleton whose message logs were read ahead (see
// readDBText) and left in it as empty lists: the n-th list met takes the n-th log
// read. aligned is false when the skeleton does not match them.
JsonStreamResult readDB(std::string_view text, DB& d, bool& isRecord,
                        std::vector<MsgLog>* logsRead = nullptr, bool* aligned = nullptr) {
    DB in;
    JsonFieldReader r;
    std::optional<std::map<std::string, Conv>> convs;
    std::optional<std::map<std::string, MsgLog>> msgs;
    std::optional<std::map<std::string, FileRec>> files;
    std::optional<std::map<std::string, Known>> known;
    auto member = [&](int i, const boost::json::value& x) {
        switch (i) {
        case 0: r.text(x, in.ID); break;
        case 1: r.text(x, in.Name); break;
        case 2: readTable(r, x, convs, readConv); break;
        case 3:  // a table of logs comes message by message; here only what is none
            if (x.is_null()) msgs.reset();
            else r.bad = true;
            break;
        case 4: readTable(r, x, files, readFileRec); break;
        case 5: readList(r, x, in.Outbox, readOutItem); break;
        case 6: readTable(r, x, known, readKnown); break;
        }
    };
    isRecord = false;
    bool inMsgs = false;
    std::string logKey;
    std::optional<MsgLog> log;  // the log being read
    size_t logsMet = 0;
    JsonStreamCallbacks cb;
    cb.descend = [&](int depth, std::string_view key, bool isObject) {
        if (depth == 0) return isRecord = isObject;
        if (depth == 1) {
            inMsgs = isObject && JsonFieldReader::jsonFieldIndex(key, kDBFields) == kMsgsField;
            if (inMsgs && !msgs) msgs.emplace();
            return inMsgs;
        }
        if (depth == 2 && inMsgs && !isObject) {
            logKey = key;
            log.emplace();
            return true;
        }
        return false;
    };
    cb.value = [&](int depth, std::string_view key, const boost::json::value& x) {
        if (!isRecord) return;
        if (depth == 1) {
            if (int i = JsonFieldReader::jsonFieldIndex(key, kDBFields); i >= 0) member(i, x);
        } else if (depth == 2 && inMsgs) {
            // A log that is null or no list at all is an empty log.
            if (!x.is_null()) r.bad = true;
            (*msgs)[std::string(key)] = {};
        } else if (depth == 3 && log) {
            readLogElement(r, x, *log);
        }
    };
    cb.leave = [&](int depth) {
        if (depth == 2 && log) {
            if (logsRead) {
                if (!log->empty() || logsMet >= logsRead->size()) *aligned = false;
                else *log = std::move((*logsRead)[logsMet]);
                ++logsMet;
            }
            (*msgs)[logKey] = std::move(*log);
            log.reset();
        } else if (depth == 1) {
            inMsgs = false;
        }
    };
    if (aligned) *aligned = true;
    JsonStreamResult res = streamText(text, cb);
    if (logsRead && logsMet != logsRead->size()) *aligned = false;
    if (res != JsonStreamResult::Ok || !isRecord) return res;
    if (convs) in.Convs = std::move(*convs);
    if (msgs) in.Msgs = std::move(*msgs);
    if (files) in.Files = std::move(*files);
    if (known) in.Known = std::move(*known);
    d = std::move(in);
    return res;
}

// ---- Reading a large node.json on several cores ------------------------------------------
//
// The message logs are nearly all of a large record and independent of each other, so
// they are read side by side: a quick scan that follows only strings and brackets finds
// where each log lies, each is read on its own, and the rest of the document (with
// every log left as an empty list) is read as usual. The full reading still checks the
// whole document: the skeleton and every log must each be well-formed, and so the text
// made of them is. When the scan and the skeleton disagree, or anything fails, the text
// is read again in one piece, which decides.

struct Span {
    size_t begin, end;
};

// A scanner over JSON text that does not decode anything.
struct Scan {
    std::string_view t;
    size_t p = 0;

    void space() {
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
    }
    bool take(char c) {
        space();
        if (p < t.size() && t[p] == c) {
            ++p;
            return true;
        }
        return false;
    }
    // A string; raw is what lies between its quotation marks.
    bool str(std::string_view& raw) {
        space();
        if (p >= t.size() || t[p] != '"') return false;
        size_t from = ++p;
        for (;;) {
            size_t q = t.find('"', p);
            if (q == std::string_view::npos) return false;
            size_t slashes = 0;
            while (q - slashes > from && t[q - slashes - 1] == '\\') ++slashes;
            p = q + 1;
            if (slashes % 2 == 0) {
                raw = t.substr(from, q - from);
                return true;
            }
        }
    }
    // Any one value.
    bool value() {
        space();
        if (p >= t.size()) return false;
        std::string_view raw;
        if (t[p] == '"') return str(raw);
        if (t[p] != '{' && t[p] != '[') {
            while (p < t.size() && std::string_view(",}] \t\r\n").find(t[p]) == std::string_view::npos) ++p;
            return true;
        }
        int depth = 0;
        while (p < t.size()) {
            char c = t[p];
            if (c == '"') {
                if (!str(raw)) return false;
                continue;
            }
            ++p;
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return true;
        }
        return false;
    }
};

// Where the logs of the top object's "msgs" lie; nothing when the text does not
// have the shape the node writes (a top-level key with an escape or a byte beyond
// ASCII, among others, so that the scan matches keys exactly as the reading does).
std::optional<std::vector<Span>> findLogs(std::string_view text) {
    Scan s{text};
    std::vector<Span> logs;
    if (!s.take('{')) return std::nullopt;
    if (s.take('}')) return logs;
    do {
        std::string_view key;
        if (!s.str(key) || !s.take(':')) return std::nullopt;
        for (char c : key)
            if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        s.space();
        bool isMsgs = JsonFieldReader::jsonFieldIndex(key, kDBFields) == kMsgsField && s.p < text.size() &&
                      text[s.p] == '{';
        if (!isMsgs) {
            if (!s.value()) return std::nullopt;
            continue;
        }
        ++s.p;
        if (s.take('}')) continue;
        do {
            std::string_view logKey;
            if (!s.str(logKey) || !s.take(':')) return std::nullopt;
            s.space();
            size_t begin = s.p;
            bool isList = begin < text.size() && text[begin] == '[';
            if (!s.value()) return std::nullopt;
            if (isList) logs.push_back(Span{begin, s.p});
        } while (s.take(','));
        if (!s.take('}')) return std::nullopt;
    } while (s.take(','));
    if (!s.take('}')) return std::nullopt;
    return logs;
}

// Reads node.json's text into d as readDB does, its logs on several cores when the
// text has at least parallelFrom bytes and the machine has them.
JsonStreamResult readDBText(std::string_view text, DB& d, bool& isRecord, size_t parallelFrom) {
    size_t cores = std::thread::hardware_concurrency();
    std::optional<std::vector<Span>> spans;
    if (text.size() >= parallelFrom && cores > 1) spans = findLogs(text);
    if (!spans || spans->size() < 2) return readDB(text, d, isRecord);

    std::vector<MsgLog> logs(spans->size());
    std::vector<char> logOK(spans->size(), 0);
    bool ran = parallelFor(spans->size(), std::min<size_t>(cores, 8), [&](size_t i) {
        const Span& sp = (*spans)[i];
        JsonFieldReader r;
        JsonStreamCallbacks cb;
        cb.descend = [&](int depth, std::string_view, bool isObject) { return depth == 0 && !isObject; };
        cb.value = [&](int depth, std::string_view, const boost::json::value& x) {
            if (depth == 1) readLogElement(r, x, logs[i]);
        };
        cb.leave = [](int) {};
        logOK[i] = streamText(text.substr(sp.begin, sp.end - sp.begin), cb) == JsonStreamResult::Ok;
    });
    bool allRead = ran && std::find(logOK.begin(), logOK.end(), 0) == logOK.end();
    if (allRead) {
        std::string skeleton;
        skeleton.reserve(text.size() / 8);
        size_t at = 0;
        for (const Span& sp : *spans) {
            skeleton.append(text.substr(at, sp.begin - at));
            skeleton.append("[]");
            at = sp.end;
        }
        skeleton.append(text.substr(at));
        DB out;
        bool aligned = false;
        JsonStreamResult res = readDB(skeleton, out, isRecord, &logs, &aligned);
        if (res == JsonStreamResult::Ok && aligned) {
            if (isRecord) d = std::move(out);
            return res;
        }
    }
    return readDB(text, d, isRecord);
}

}  // namespace

bool decodeDB(std::string_view text, DB& d, size_t parallelFrom) {
    bool isRecord = false;
    return readDBText(text, d, isRecord, parallelFrom) == JsonStreamResult::Ok && isRecord;
}

void readConv(JsonFieldReader& r, const boost::json::value& v, Conv& c) {
    r.object(v, kConvFields, [&](int i, const boost::json::value& x) {
        switch (i) {
        case 0: r.text(x, c.ID); break;
        case 1: r.text(x, c.Name); break;
        case 2: r.text(x, c.Type); break;
        case 3: r.text(x, c.PeerID); break;
        case 4: r.textList(x, c.Members); break;
        case 5: r.text(x, c.Last); break;
        case 6: r.number(x, c.Ts); break;
        case 7: r.int64(x, c.Unread); break;
        case 8: r.number(x, c.SeenTs); break;
        case 9: r.boolean(x, c.Online); break;
        }
    });
}

void readMsg(JsonFieldReader& r, const boost::json::value& v, Msg& m) {
    r.object(v, kMsgFields, [&](int i, const boost::json::value& x) {
        switch (i) {
        case 0: r.text(x, m.ID); break;
        case 1: r.text(x, m.Conv); break;
        case 2: r.text(x, m.Kind); break;
        case 3: r.text(x, m.Text); break;
        case 4: r.text(x, m.FileID); break;
        case 5: r.text(x, m.FileName); break;
        case 6: r.int64(x, m.Size); break;
        case 7: r.number(x, m.Ts); break;
        case 8: r.text(x, m.SenderID); break;
        case 9: r.text(x, m.SenderName); break;
        case 10: r.text(x, m.Dir); break;
        case 11: r.text(x, m.Fst); break;
        }
    });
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

// An array of records, each read by the reading rules; false at the first that is not one.
template <class T, class Read>
bool readRecordArray(const value& v, T& out, Read read) {
    if (!v.is_array()) return false;
    for (const value& e : v.get_array()) {
        typename T::value_type item;
        if (!readRecordValue(e, item, read)) return false;
        out.push_back(std::move(item));
    }
    return true;
}

bool readMsgs(const value& v, MsgLog& out) { return readRecordArray(v, out, readMsg); }
bool readOutItems(const value& v, std::vector<OutItem>& out) { return readRecordArray(v, out, readOutItem); }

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
        MsgLog add;
        const value* a = member(e, "add");
        if (!count(member(e, "keep"), keep) || !a || !readMsgs(*a, add)) return false;
        MsgLog& log = d.Msgs[std::string(kv.key())];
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
            MsgLog log;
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

namespace {

// A header frame's payload (the first frame, or a mark): the node.json it names, and
// for a mark where its records begin. Records never begin with "journal", as their
// members do not; a payload that does is parsed to be sure.
struct JournalHead {
    uint64_t bytes = 0;
    uint32_t crc = 0;
    std::optional<uint64_t> recordsFrom;
};

std::optional<JournalHead> readJournalHead(std::string_view payload) {
    if (!payload.starts_with("{\"journal\":")) return std::nullopt;
    std::optional<value> head = parseJson(payload);
    if (!head || !head->is_object()) return std::nullopt;
    const value* n = member(head->get_object(), "node_json_bytes");
    const value* c = member(head->get_object(), "node_json_crc32c");
    if (!n || !c || !n->is_int64() || !c->is_int64()) return std::nullopt;
    JournalHead h{uint64_t(n->get_int64()), uint32_t(c->get_int64()), std::nullopt};
    if (const value* f = member(head->get_object(), "records_from"); f && f->is_int64() && f->get_int64() >= 0)
        h.recordsFrom = uint64_t(f->get_int64());
    return h;
}

}  // namespace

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
    std::optional<JournalHead> head = frames[0].ok ? readJournalHead(frames[0].payload) : std::nullopt;
    if (!head || head->recordsFrom) {
        out.result = JournalReplay::Bad;
        out.badRecord = 0;
        return out;
    }
    const uint64_t size = nodeJson.size();
    const uint32_t crc = crc32c(0, nodeJson);
    auto names = [&](const JournalHead& h) { return h.bytes == size && h.crc == crc; };
    // The records follow the header, or, for the node.json a compaction wrote while
    // records went on, the offset its mark gives (the newest mark naming it).
    size_t first = 1;
    if (!names(*head)) {
        size_t mark = 0;
        uint64_t from = 0;
        for (size_t i = frames.size(); i-- > 1 && !mark;) {
            std::optional<JournalHead> h = frames[i].ok ? readJournalHead(frames[i].payload) : std::nullopt;
            if (h && h->recordsFrom && names(*h)) {
                mark = i;
                from = *h->recordsFrom;
            }
        }
        if (!mark) {
            out.result = JournalReplay::Foreign;
            return out;
        }
        while (first <= mark && frames[first].at != from) ++first;
        if (first > mark) {
            out.result = JournalReplay::Bad;  // it points at no record of this journal
            out.badRecord = mark;
            return out;
        }
    }
    auto isHead = [&](size_t i) { return frames[i].ok && readJournalHead(frames[i].payload).has_value(); };
    for (size_t i = first; i < frames.size(); ++i) {
        if (torn(i)) {
            out.tornBytes = bytes.size() - frames[i].at;
            out.result = JournalReplay::Torn;
            return out;
        }
        if (isHead(i)) continue;
        if (!frames[i].ok || !applyJournalRecord(frames[i].payload, d)) {
            // The record may be partly applied: the record is made again from
            // node.json and the records before it.
            out.result = JournalReplay::Bad;
            out.badRecord = i;
            out.applied = 0;
            d = DB{};
            decodeDB(nodeJson, d);
            for (size_t k = first; k < i; ++k) {
                if (isHead(k)) continue;
                applyJournalRecord(frames[k].payload, d);
                ++out.applied;
            }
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

// ---- node.json ----------------------------------------------------------------------

std::string nodeJsonPath() { return joinPath(dataDir, "node.json"); }
std::string filesDir() { return joinPath(dataDir, "files"); }
std::string nodeJournalPath() { return joinPath(dataDir, "node.journal"); }

namespace {

// False with err set to errno when the file cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& out, int& err) {
    std::FILE* f = openFileRead(path);
    if (!f) {
        err = errno;
        return false;
    }
    // In one piece when the size is known: growing the text as it comes would copy a
    // large node.json several times over.
    if (int64_t size = regularFileSize(f); size > 0) {
        out.resize(static_cast<size_t>(size));
        out.resize(std::fread(out.data(), 1, out.size(), f));
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool ok = !std::ferror(f);
    if (!ok) err = errno;
    std::fclose(f);
    return ok;
}

bool writeWholeFile(const std::string& path, std::string_view data) {
    std::FILE* f = createFile(path, 0644);
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

bool exists(const std::string& path) {
    std::FILE* f = openFileRead(path);
    if (f) std::fclose(f);
    return f != nullptr;
}

// A free name beside path (node.json, node.journal) for a copy kept out of the way.
std::string asideName(const std::string& of) {
    std::string stamp = localTimeStamp();  // YYYY/MM/DD HH:MM:SS
    std::string suffix;
    for (char c : stamp)
        if (c >= '0' && c <= '9') suffix.push_back(c);
    std::string base = of + ".broken-" + suffix;
    std::string path = base;
    // An earlier copy from the same second stays as it is.
    for (int i = 1; exists(path); ++i) path = base + "-" + std::to_string(i);
    return path;
}

// A node.json that is there but cannot be read is moved aside whole, so that the
// start-up save never replaces history it could not read. False (with the reason)
// when it is still in the way.
bool moveAside(std::string& why, const std::string& path = nodeJsonPath(), std::string* to = nullptr) {
    std::string aside = asideName(path);
    if (to) *to = aside;
    if (replaceFile(path, aside)) return true;
    int e = errno;
    if (e == ENOENT) return true;  // gone meanwhile: nothing left to keep
    why = errnoText(e);
    return false;
}

// A node.json that holds something but is no node record is kept beside it under a
// name of its own, and stays in place until the start-up save replaces it. When no
// copy can be made, it is moved aside instead.
bool setAside(std::string_view text, std::string& why) {
    if (writeWholeFile(asideName(nodeJsonPath()), text)) return true;
    return moveAside(why);
}

// Replays node.journal onto d, the record read from nodeJson (node.json's text, ""
// when there was none). A journal cut short at its end keeps what came before the
// cut; one that is damaged before its end, or follows another node.json, is moved
// aside whole, as an unreadable node.json is. False (with the problem and why) when
// it can be neither read nor moved aside.
bool replayJournalFile(std::string_view nodeJson, DB& d, std::string& problem, std::string& why, size_t& applied) {
    const std::string path = nodeJournalPath();
    std::string bytes;
    int err = 0;
    if (!readWholeFile(path, bytes, err)) {
        if (err == ENOENT || err == ENOTDIR) return true;
        std::string to;
        if (!moveAside(why, path, &to)) {
            problem = errnoText(err);
            return false;
        }
        if (!exists(to)) return true;  // gone meanwhile
        logLine("[db] 无法读取 " + path + "（" + errnoText(err) + "），已把它移到 " + to + "；其中的改动未载入");
        return true;
    }
    JournalReplay r = replayJournal(bytes, nodeJson, d);
    applied = r.result == JournalReplay::Ok || r.result == JournalReplay::Torn ? r.applied : 0;
    switch (r.result) {
    case JournalReplay::Ok: return true;
    case JournalReplay::Torn:
        logLine("[db] " + path + " 末尾有一条没写完的记录（" + std::to_string(r.tornBytes) + " 字节），已丢弃；之前的 " +
                std::to_string(r.applied) + " 条改动已载入");
        return true;
    case JournalReplay::Foreign:
    case JournalReplay::Bad: {
        size_t tail = 0;
        if (r.result == JournalReplay::Foreign && splitJournal(bytes, tail).size() <= 1)
            return true;  // a header alone: no change is lost with it
        std::string to;
        if (!moveAside(why, path, &to)) {
            problem = r.result == JournalReplay::Foreign ? "与 node.json 不符" : "记录已损坏";
            return false;
        }
        if (r.result == JournalReplay::Foreign)
            logLine("[db] " + path + " 不是接着现在的 node.json 写的，已把它移到 " + to + "；其中的改动未载入");
        else
            logLine("[db] " + path + " 的第 " + std::to_string(r.badRecord) + " 条记录已损坏，已把它移到 " + to +
                    "；之前的 " + std::to_string(r.applied) + " 条改动已载入，其后的未载入");
        return true;
    }
    }
    return true;
}

}  // namespace

DB loadDB(const std::string& nameOption, std::string* fatal, bool* folding) {
    DB d;
    const std::string path = nodeJsonPath();
    std::string text, problem, why;
    int err = 0;
    bool decoded = false;
    if (!readWholeFile(path, text, err)) {
        // No file (or no folder for it) is a first start; any other failure to read
        // it leaves history that must not be overwritten.
        if (err != ENOENT && err != ENOTDIR && !moveAside(why)) problem = errnoText(err);
    } else if (decoded = decodeDB(text, d); !decoded) {
        bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;  // nothing to keep
        if (!blank && !setAside(text, why)) problem = "不是节点记录";
    }
    std::string failedPath = path;
    size_t applied = 0;  // journal records replayed
    if (problem.empty()) {
        // Only a node.json that was read has changes after it: the journal's header
        // names the node.json it follows.
        if (!replayJournalFile(decoded ? std::string_view(text) : std::string_view(), d, problem, why, applied)) failedPath = nodeJournalPath();
    }
    if (!problem.empty()) {
        if (fatal)
            *fatal = "无法读取 " + failedPath + "（" + problem + "），也无法把它移到一旁（" + why +
                     "）；为免覆盖其中的记录，节点退出";
        return DB{};
    }
    if (folding) *folding = applied > 0 && !d.ID.empty() && !d.Name.empty() && (nameOption.empty() || nameOption == d.Name);
    if (d.ID.empty()) d.ID = "qorp" + randHex(12);
    if (d.Name.empty()) {
        d.Name = hostName();
        if (d.Name.empty()) d.Name = "MIRTANU电脑";
    }
    if (!nameOption.empty()) d.Name = nameOption;
    return d;
}


// ---- Work on several cores ------------------------------------------------------------

bool parallelFor(size_t n, size_t threads, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    auto run = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) {
            try {
                work(i);
            } catch (...) {
                ok = false;
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (size_t t = 1; t < std::min(threads, n); ++t) helpers.emplace_back(run);
    } catch (const std::exception&) {
        // Fewer threads than asked for: the ones there (this one at least) do it all.
    }
    run();
    for (std::thread& t : helpers) t.join();
    return ok;
}

// ---- Identifiers -----------------------------------------------------------------------

std::string randHex(int64_t n) {
    size_t k = n > 0 ? static_cast<size_t>(n / 2) : 0;
    std::string bytes(k, '\0');
    randomBytes(bytes.data(), k);
    std::string out;
    out.reserve(2 * k);
    for (unsigned char b : bytes) appendHex(out, b, 2);
    return out;
}
