// store.cpp -- the node record and its file: the records' JSON form, loadDB and
// saveLocked for node.json, random identifiers, the clock, and log lines.
#include <array>
#include <chrono>
#include <cstdio>

#include "node.h"

NodeMutex nodeMu;
DB db;
std::map<std::string, PeerLive> livePeers;
std::map<std::string, boost::json::object> smartInfos;
std::map<std::string, Stamp> smartSeen;
std::map<std::string, Stamp> helloReplyAt;
std::string dataDir;
int64_t httpPort = 0;

// ---- Writing records ------------------------------------------------------------

namespace {

void writeTextList(JsonOut& w, const std::optional<std::vector<std::string>>& list) {
    if (!list) return w.null();
    w.beginArray();
    for (const auto& s : *list) w.str(s);
    w.endArray();
}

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

}  // namespace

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

// Reads a decoded node.json into d, taking every field that fits. Tables the
// document leaves absent (or null) come out empty.
void readDB(const boost::json::value& v, DB& d) {
    JsonFieldReader r;
    std::optional<std::map<std::string, Conv>> convs;
    std::optional<std::map<std::string, std::vector<Msg>>> msgs;
    std::optional<std::map<std::string, FileRec>> files;
    std::optional<std::map<std::string, Known>> known;
    r.object(v, kDBFields, [&](int i, const boost::json::value& x) {
        switch (i) {
        case 0: r.text(x, d.ID); break;
        case 1: r.text(x, d.Name); break;
        case 2: readTable(r, x, convs, readConv); break;
        case 3:
            // A table of message logs: each entry is a list of records.
            if (x.is_null()) {
                msgs.reset();
            } else if (!x.is_object()) {
                r.bad = true;
            } else {
                if (!msgs) msgs.emplace();
                for (const auto& kv : x.get_object()) {
                    std::optional<std::vector<Msg>> log;
                    readList(r, kv.value(), log, readMsg);
                    (*msgs)[std::string(kv.key())] = log ? std::move(*log) : std::vector<Msg>{};
                }
            }
            break;
        case 4: readTable(r, x, files, readFileRec); break;
        case 5: readList(r, x, d.Outbox, readOutItem); break;
        case 6: readTable(r, x, known, readKnown); break;
        }
    });
    if (convs) d.Convs = std::move(*convs);
    if (msgs) d.Msgs = std::move(*msgs);
    if (files) d.Files = std::move(*files);
    if (known) d.Known = std::move(*known);
}

}  // namespace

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

// ---- node.json ----------------------------------------------------------------------

std::string nodeJsonPath() { return joinPath(dataDir, "node.json"); }
std::string filesDir() { return joinPath(dataDir, "files"); }

namespace {

bool readWholeFile(const std::string& path, std::string& out) {
    std::FILE* f = openFileRead(path);
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool ok = !std::ferror(f);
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

// A free name beside node.json for a copy that is kept out of the way.
std::string asideName() {
    std::string stamp = localTimeStamp();  // YYYY/MM/DD HH:MM:SS
    std::string suffix;
    for (char c : stamp)
        if (c >= '0' && c <= '9') suffix.push_back(c);
    std::string base = nodeJsonPath() + ".broken-" + suffix;
    std::string path = base;
    // An earlier copy from the same second stays as it is.
    for (int i = 1; exists(path); ++i) path = base + "-" + std::to_string(i);
    return path;
}

// A node.json that holds something but is no node record is kept beside it under a
// name of its own before the start-up save replaces it, so no history is lost.
void setAside(const std::string& text) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;  // nothing to keep
    writeWholeFile(asideName(), text);
}

// A node.json that is there but cannot be read is moved aside whole, for the same
// reason. Where there is none, the rename simply fails.
void moveAside() { replaceFile(nodeJsonPath(), asideName()); }

}  // namespace

DB loadDB(const std::string& nameOption) {
    DB d;
    std::string text;
    if (readWholeFile(nodeJsonPath(), text)) {
        auto v = parseJson(text);
        if (v && v->is_object())
            readDB(*v, d);
        else
            setAside(text);
    } else {
        moveAside();
    }
    if (d.ID.empty()) d.ID = "qorp" + randHex(12);
    if (d.Name.empty()) {
        d.Name = hostName();
        if (d.Name.empty()) d.Name = "MIRTANU电脑";
    }
    if (!nameOption.empty()) d.Name = nameOption;
    return d;
}

void saveLocked() {
    REQUIRE_LOCKED();
    makeDirs(dataDir);
    std::string text = encodeDB(db);
    if (text.empty()) return;
    // The temporary name is fixed: saves run one at a time under nodeMu.
    std::string tmp = nodeJsonPath() + ".tmp";
    if (!writeWholeFile(tmp, text)) return;
    replaceFile(tmp, nodeJsonPath());
}

// ---- Identifiers, time, log ---------------------------------------------------------

std::string randHex(int64_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    size_t k = n > 0 ? static_cast<size_t>(n / 2) : 0;
    std::string bytes(k, '\0');
    randomBytes(bytes.data(), k);
    std::string out;
    out.reserve(2 * k);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

double nowTs() {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    return static_cast<double>(ns) / 1e9;
}

Stamp stampNow() { return Stamp{std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }

int64_t stampUnixSeconds(const Stamp& s) {
    auto secs = std::chrono::floor<std::chrono::seconds>(s.wall.time_since_epoch());
    return secs.count();
}

void logLine(std::string_view text) {
    std::string line = localTimeStamp();
    line.push_back(' ');
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    writeStderr(line);
}
