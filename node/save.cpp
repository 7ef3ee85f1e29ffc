// save.cpp -- the node record, its editors, and saving it to node.json. A save still
// writes the whole document, but it no longer encodes the whole record: each part (a
// conversation, a message log, a file record, a contact, an outbox entry) is kept
// encoded until it changes, and a save re-encodes only what was marked changed and
// joins the rest. The record is changed only through the editors here, each of which
// marks what it hands out, so no change can miss its mark.
//
// saveLocked, under nodeMu, takes a snapshot of the parts (shared, immutable
// strings: cheap to take) and numbers it; the saver thread writes the newest
// snapshot to node.json.tmp, flushes it to the storage device and renames it over
// node.json, all without nodeMu. Snapshots taken while a write runs are written
// together by the next one (group commit), and an older snapshot is never written
// after a newer one. waitSaved tells a reply when its change is on disk.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>

#include "node.h"

namespace {

using Piece = std::shared_ptr<const std::string>;
using PieceList = std::shared_ptr<const std::vector<Piece>>;

// A message log kept encoded, with where each message begins in it, so that the
// common change, one message added (and the oldest dropped past 300), costs a copy
// of the log and the new message's encoding instead of the whole log's.
struct LogParts {
    Piece piece;                // "key":[…]
    std::vector<size_t> starts; // where each message begins in *piece
};

// How a log changed since the last save: messages dropped from its front and added
// at its end (all that appendMsgLocked does), or anything else (full).
struct LogChange {
    size_t dropped = 0, added = 0;
    bool full = false;
};
struct AnyChange {};

// One table of the record, kept encoded: an entry per record ("key":value), the keys
// changed since the last save, and the pieces in key order as the last save took
// them (rebuilt only when something in the table changed).
template <class Entry, class Change>
struct TableParts {
    std::map<std::string, Entry> entries;
    std::map<std::string, Change> changed;
    PieceList list = std::make_shared<const std::vector<Piece>>();
};

Piece pieceOf(const Piece& p) { return p; }
Piece pieceOf(const LogParts& l) { return l.piece; }

// Everything here is guarded by nodeMu.
struct Parts {
    bool all = true;  // nothing kept yet, or db replaced: encode everything
    TableParts<Piece, AnyChange> convs, files, known;
    TableParts<LogParts, LogChange> logs;
    std::vector<Piece> outbox;  // a piece per entry, in order
    bool outboxAll = true;      // re-encode every entry
    size_t outboxAppended = 0;  // entries added at the end since the last save
    bool outboxRemoved = false; // entries removed (with their pieces) since the last save
    PieceList outboxList = std::make_shared<const std::vector<Piece>>();
    uint64_t gen = 0;  // the newest snapshot's number
} parts GUARDED_BY(nodeMu);

// What a save writes: the parts of the document in order. Joined, they are exactly
// encodeDB(db) as it stood when the snapshot was taken.
struct Snapshot {
    uint64_t gen = 0;
    std::string dir;   // the data directory it was taken for (dataDir, read under nodeMu)
    std::string path;  // node.json in it
    std::string head;  // {"id":…,"name":…
    PieceList convs, logs, files, known, outbox;
    bool outboxNull = false;
    bool ok = true;  // false when a part could not be encoded (a non-finite number)
    // Every part was encoded anew (the first save after loading): node.json may hold
    // these very bytes already, and is then left as it is.
    bool fresh = false;
};

// Hands the document to out in pieces, in order.
template <class Out>
void forEachChunk(const Snapshot& s, Out&& out) {
    auto list = [&](const std::vector<Piece>& pieces) {
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i) out(std::string_view(","));
            out(std::string_view(*pieces[i]));
        }
    };
    out(std::string_view(s.head));
    out(std::string_view(",\"convs\":{"));
    list(*s.convs);
    out(std::string_view("},\"msgs\":{"));
    list(*s.logs);
    out(std::string_view("},\"files\":{"));
    list(*s.files);
    if (s.outboxNull) {
        out(std::string_view("},\"outbox\":null"));
    } else {
        out(std::string_view("},\"outbox\":["));
        list(*s.outbox);
        out(std::string_view("]"));
    }
    out(std::string_view(",\"known\":{"));
    list(*s.known);
    out(std::string_view("}}"));
}

std::string joined(const Snapshot& s) {
    std::string text;
    forEachChunk(s, [&](std::string_view c) { text.append(c); });
    return text;
}

// A piece: the key (for a table entry) and the value, written by write. Null when
// the value could not be encoded.
template <class T, class Write>
Piece encodePiece(const std::string* key, const T& value, Write write) {
    JsonOut w;
    if (key) {
        appendJsonString(w.out, *key);
        w.out.push_back(':');
    }
    write(w, value);
    if (!w.ok) return nullptr;
    return std::make_shared<const std::string>(std::move(w.out));
}

// Appends messages to a log's text, noting where each begins. False when one could
// not be encoded.
bool appendMessages(std::string& s, std::vector<size_t>& starts, const std::vector<Msg>& log, size_t from) {
    JsonOut w;  // each message is a whole value: w.out holds just it
    for (size_t i = from; i < log.size(); ++i) {
        if (!starts.empty()) s.push_back(',');
        starts.push_back(s.size());
        w.out.clear();
        writeMsg(w, log[i]);
        if (!w.ok) return false;
        s.append(w.out);
    }
    s.push_back(']');
    return true;
}

LogParts encodeLog(const std::string& key, const std::vector<Msg>& log) {
    LogParts lp;
    std::string s;
    appendJsonString(s, key);
    s.append(":[");
    lp.starts.reserve(log.size());
    if (appendMessages(s, lp.starts, log, 0)) lp.piece = std::make_shared<const std::string>(std::move(s));
    return lp;
}

// The log after messages were only dropped from its front and added at its end: the
// messages kept are copied from its last encoding. False (and old untouched) when
// the change was another, or does not add up to the log as it is.
bool extendLog(const std::string& key, LogParts& old, const LogChange& ch, const std::vector<Msg>& log) {
    const size_t count = old.starts.size();
    if (ch.full || !old.piece || ch.dropped > count || count - ch.dropped + ch.added != log.size()) return false;
    LogParts lp;
    std::string s;
    appendJsonString(s, key);
    s.append(":[");
    lp.starts.reserve(log.size());
    if (ch.dropped < count) {
        const std::string& o = *old.piece;
        const size_t from = old.starts[ch.dropped];
        for (size_t i = ch.dropped; i < count; ++i) lp.starts.push_back(s.size() + old.starts[i] - from);
        s.append(o, from, o.size() - 1 - from);  // up to the closing bracket
    }
    if (!appendMessages(s, lp.starts, log, log.size() - ch.added)) return false;
    lp.piece = std::make_shared<const std::string>(std::move(s));
    old = std::move(lp);
    return true;
}

// A table encoded whole (the first save, which encodes all of a large record) is
// encoded on several cores when it has at least this many entries.
constexpr size_t kParallelEntries = 32;
constexpr size_t kEncodeThreads = 8;

// Brings a table's entries up to date with the table itself: each changed record is
// extended from its last encoding where extend can, else encoded anew by encode.
// False when a record could not be encoded.
template <class T, class Entry, class Change, class Encode, class Extend>
bool refreshTable(const std::map<std::string, T>& table, TableParts<Entry, Change>& tp, bool all, Encode encode,
                  Extend extend) {
    if (!all && tp.changed.empty()) return true;
    std::vector<const std::pair<const std::string, T>*> todo;
    if (all) {
        tp.entries.clear();
        todo.reserve(table.size());
        for (const auto& e : table) todo.push_back(&e);
    } else {
        for (const auto& [k, change] : tp.changed) {
            auto it = table.find(k);
            if (it == table.end()) tp.entries.erase(k);
            else if (!extend(k, tp.entries[k], change, it->second)) todo.push_back(&*it);
        }
    }
    tp.changed.clear();
    std::vector<Entry> done(todo.size());
    auto encodeOne = [&](size_t i) { done[i] = encode(todo[i]->first, todo[i]->second); };
    if (todo.size() >= kParallelEntries) {
        // Each call reads its own entry of db (stable: the caller holds nodeMu) and
        // writes its own slot.
        size_t cores = std::max(1u, std::thread::hardware_concurrency());
        parallelFor(todo.size(), std::min(cores, kEncodeThreads), encodeOne);
    } else {
        for (size_t i = 0; i < todo.size(); ++i) encodeOne(i);
    }
    for (size_t i = 0; i < todo.size(); ++i) tp.entries[todo[i]->first] = std::move(done[i]);

    auto list = std::make_shared<std::vector<Piece>>();
    list->reserve(tp.entries.size());
    bool ok = true;
    for (const auto& [k, e] : tp.entries) {
        list->push_back(pieceOf(e));
        ok = ok && list->back() != nullptr;
    }
    tp.list = std::move(list);
    return ok;
}

// The same for a table of plain records, each encoded whole by write.
template <class T, class Write>
bool refreshRecords(const std::map<std::string, T>& table, TableParts<Piece, AnyChange>& tp, bool all, Write write) {
    auto encode = [&](const std::string& k, const T& v) { return encodePiece(&k, v, write); };
    auto never = [](const std::string&, Piece&, const AnyChange&, const T&) { return false; };
    return refreshTable(table, tp, all, encode, never);
}

bool refreshOutboxLocked(bool all) REQUIRES(nodeMu) {
    const std::vector<OutItem> none;
    const std::vector<OutItem>& items = db.Outbox ? *db.Outbox : none;
    if (all || parts.outboxAll || parts.outbox.size() + parts.outboxAppended != items.size()) {
        parts.outbox.clear();
        for (const OutItem& o : items) parts.outbox.push_back(encodePiece(nullptr, o, writeOutItem));
    } else if (parts.outboxAppended > 0) {
        for (size_t i = items.size() - parts.outboxAppended; i < items.size(); ++i)
            parts.outbox.push_back(encodePiece(nullptr, items[i], writeOutItem));
    } else if (!parts.outboxRemoved) {
        return true;
    }
    parts.outboxAll = false;
    parts.outboxAppended = 0;
    parts.outboxRemoved = false;
    parts.outboxList = std::make_shared<const std::vector<Piece>>(parts.outbox);
    bool ok = true;
    for (const Piece& p : parts.outbox) ok = ok && p != nullptr;
    return ok;
}

// ---- The saver ----------------------------------------------------------------------

// The saver's state, guarded by its own mutex (taken after nodeMu, never before it:
// the lock order is in node.h). Never destroyed: the detached saver thread may still
// use it while the process ends.
struct Saver {
    Mutex mu ACQUIRED_AFTER(nodeMu);
    std::condition_variable_any work;  // the saver waits for a snapshot
    std::condition_variable_any done;  // waitSaved waits for a write
    std::shared_ptr<const Snapshot> next GUARDED_BY(mu);  // the newest snapshot not yet taken
    uint64_t latest GUARDED_BY(mu) = 0;   // the newest snapshot made
    uint64_t durable GUARDED_BY(mu) = 0;  // the newest one on disk
    uint64_t failed GUARDED_BY(mu) = 0;   // the newest one whose write failed
    bool failing GUARDED_BY(mu) = false;  // the last write failed (and that was logged)
    bool running GUARDED_BY(mu) = false;  // the thread is there
    std::map<uint64_t, int> waiting GUARDED_BY(mu);  // generations waited for, with their waiters
    int released GUARDED_BY(mu) = 0;      // waiters the last write answered
    int arrived GUARDED_BY(mu) = 0;       // snapshots made since the saver took one
    std::chrono::steady_clock::duration lastWrite GUARDED_BY(mu){};
};

Saver& saver() {
    static Saver* s = new Saver;
    return *s;
}

// The longest a write waits for the changes of the replies the last one released.
constexpr auto kMaxGather = std::chrono::milliseconds(10);

// Whether the file holds exactly the snapshot's bytes.
bool fileHolds(const std::string& path, const Snapshot& s) {
    std::FILE* f = openFileRead(path);
    if (!f) return false;
    std::vector<char> buf(256 * 1024);
    bool same = true;
    forEachChunk(s, [&](std::string_view c) {
        while (same && !c.empty()) {
            size_t n = std::min(c.size(), buf.size());
            same = std::fread(buf.data(), 1, n, f) == n && std::memcmp(buf.data(), c.data(), n) == 0;
            c.remove_prefix(n);
        }
    });
    same = same && std::fgetc(f) == EOF && !std::ferror(f);
    std::fclose(f);
    return same;
}

// Writes the snapshot as node.json: a complete temporary file, flushed to the
// storage device, renamed over node.json, the rename flushed too. On failure, why
// says what failed; node.json then still holds the last complete save.
bool writeSnapshot(const Snapshot& s, std::string& why) {
    if (!s.ok) {
        why = "a value could not be encoded";
        return false;
    }
    makeDirs(s.dir);  // a failure shows in the create below
    const std::string& path = s.path;
    // A start that changed nothing (no new name, nothing repaired) rewrites nothing.
    if (s.fresh && fileHolds(path, s)) return true;
    // The temporary name is fixed: only this thread writes it, one save at a time.
    const std::string tmp = path + ".tmp";
    std::FILE* f = createFile(tmp, 0644);
    if (!f) {
        why = "create " + tmp + ": " + errnoText(errno);
        return false;
    }
    static std::vector<char> buffer(1 << 20);  // this thread's alone; few large writes
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    bool ok = true;
    forEachChunk(s, [&](std::string_view c) { ok = ok && std::fwrite(c.data(), 1, c.size(), f) == c.size(); });
    if (!ok) why = "write " + tmp + ": " + errnoText(errno);
    if (ok && !syncFile(f)) {
        ok = false;
        why = "flush " + tmp + ": " + errnoText(errno);
    }
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        why = "close " + tmp + ": " + errnoText(errno);
    }
    if (ok && !replaceFileDurably(tmp, path)) {
        ok = false;
        why = "rename " + tmp + ": " + errnoText(errno);
    }
    if (!ok) removeFile(tmp);  // on a full disk, its space is what the next save needs
    return ok;
}

// Records how the write of generation gen ended and wakes its waiters. A failure is
// logged when it starts a run of failures, and the first success after one.
void finishWrite(Saver& s, uint64_t gen, bool ok, const std::string& why) {
    bool logFailure, logRecovery;
    {
        MutexLock lock(s.mu);
        if (ok) s.durable = std::max(s.durable, gen);
        else s.failed = std::max(s.failed, gen);
        logFailure = !ok && !s.failing;
        logRecovery = ok && s.failing;
        s.failing = !ok;
        s.released = 0;
        for (auto it = s.waiting.begin(); it != s.waiting.end() && it->first <= gen; ++it) s.released += it->second;
    }
    s.done.notify_all();
    if (logFailure) logLine("[save] node.json 保存失败：" + why);
    if (logRecovery) logLine("[save] node.json 又能保存了");
}

void saverLoop() {
    Saver& s = saver();
    for (;;) {
        std::shared_ptr<const Snapshot> snap;
        {
            MutexLock lock(s.mu);
            while (s.next == nullptr) s.work.wait(lock);
            // Group commit: the replies the last write released tend to come back at
            // once with new changes. Waiting a moment for them (a fraction of a write)
            // lets one write carry them all, instead of every other write carrying
            // half. A lone client is never made to wait.
            if (s.released > 1) {
                auto until = std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(
                                                                    kMaxGather, s.lastWrite / 4);
                while (s.arrived < s.released) {
                    if (s.work.wait_until(lock, until) == std::cv_status::timeout) break;
                }
            }
            snap = std::move(s.next);
            s.next = nullptr;
            s.arrived = 0;
        }
        std::string why;
        bool ok = false;
        auto start = std::chrono::steady_clock::now();
        try {
            ok = writeSnapshot(*snap, why);
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
            why = "unknown failure";
        }
        const uint64_t gen = snap->gen;
        snap.reset();  // its pieces may be the only hold on parts replaced since
        {
            MutexLock lock(s.mu);
            s.lastWrite = std::chrono::steady_clock::now() - start;
        }
        finishWrite(s, gen, ok, why);
    }
}

#ifndef NDEBUG
// Builds with assertions (every Linux build, not the Windows one) compare each
// snapshot of a small record with a full encode, so that a change made without its
// mark fails loudly in every test that saves.
constexpr size_t kCheckBytes = 1 << 20;
#endif

}  // namespace

// ---- The record and its editors ------------------------------------------------------
//
// The record itself is here, with the only ways to change it. Every editor makes its
// mark through one of the functions below, which say exactly what changed: a table
// entry, a log's added and dropped messages, the outbox's added and removed entries,
// or everything. They are where a change of the record is seen whole, so whatever must
// follow each change (the kept parts now) follows it from there.

namespace {

DB record GUARDED_BY(nodeMu);

void markConvLocked(const std::string& key) REQUIRES(nodeMu) { parts.convs.changed[key]; }
void markLogLocked(const std::string& key) REQUIRES(nodeMu) { parts.logs.changed[key].full = true; }
void markLogAppendedLocked(const std::string& key, size_t dropped) REQUIRES(nodeMu) {
    LogChange& c = parts.logs.changed[key];
    c.dropped += dropped;
    ++c.added;
}
void markFileLocked(const std::string& id) REQUIRES(nodeMu) { parts.files.changed[id]; }
void markKnownLocked(const std::string& id) REQUIRES(nodeMu) { parts.known.changed[id]; }
void markOutboxAppendedLocked() REQUIRES(nodeMu) { ++parts.outboxAppended; }
// The entries at these positions (ascending) are about to go: their pieces go with
// them, and so do the marks of those added since the last save (the last ones).
void markOutboxRemovedLocked(const std::vector<size_t>& positions) REQUIRES(nodeMu) {
    if (positions.empty()) return;
    parts.outboxRemoved = true;
    if (parts.all || parts.outboxAll) return;
    size_t encoded = parts.outbox.size(), kept = 0, next = 0;
    for (size_t i = 0; i < encoded; ++i) {
        if (next < positions.size() && positions[next] == i) {
            ++next;
            continue;
        }
        parts.outbox[kept++] = std::move(parts.outbox[i]);
    }
    parts.outbox.resize(kept);
    size_t appendedGone = positions.size() - next;
    if (appendedGone > parts.outboxAppended) parts.outboxAll = true;  // out of step: encode it all
    else parts.outboxAppended -= appendedGone;
}
void markOutboxLocked() REQUIRES(nodeMu) { parts.outboxAll = true; }
// An absent outbox made an empty list: the save reads null or a list from the record
// itself, so nothing kept changes.
void markOutboxMadeLocked() REQUIRES(nodeMu) {}
void markAllLocked() REQUIRES(nodeMu) { parts.all = true; }

void makeOutboxLocked() REQUIRES(nodeMu) {
    if (record.Outbox) return;
    markOutboxMadeLocked();
    record.Outbox.emplace();
}

}  // namespace

const DB& db = record;

Conv& editConvLocked(const std::string& key) {
    markConvLocked(key);
    return record.Convs[key];
}

void appendLogLocked(const std::string& key, Msg m, size_t cap) {
    std::vector<Msg>& log = record.Msgs[key];
    log.push_back(std::move(m));
    // A log loaded longer than the cap loses everything beyond it at once.
    size_t dropped = log.size() > cap ? log.size() - cap : 0;
    log.erase(log.begin(), log.begin() + std::ptrdiff_t(dropped));
    markLogAppendedLocked(key, dropped);
}

std::vector<Msg>& editLogLocked(const std::string& key) {
    markLogLocked(key);
    return record.Msgs[key];
}

FileRec& editFileLocked(const std::string& id) {
    markFileLocked(id);
    return record.Files[id];
}

::Known& editKnownLocked(const std::string& id) {
    markKnownLocked(id);
    return record.Known[id];
}

void eraseKnownLocked(const std::string& id) {
    markKnownLocked(id);
    record.Known.erase(std::string(id));  // id may be the key of the entry it erases
}

void appendOutboxLocked(OutItem o) {
    makeOutboxLocked();
    record.Outbox->push_back(std::move(o));
    markOutboxAppendedLocked();
}

void removeOutboxLocked(const std::vector<size_t>& positions) {
    makeOutboxLocked();
    std::vector<OutItem>& items = *record.Outbox;
    markOutboxRemovedLocked(positions);
    size_t kept = 0, next = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (next < positions.size() && positions[next] == i) {
            ++next;
            continue;
        }
        if (kept != i) items[kept] = std::move(items[i]);
        ++kept;
    }
    items.resize(kept);
}

std::vector<OutItem>& editOutboxLocked() {
    markOutboxLocked();
    makeOutboxLocked();
    return *record.Outbox;
}

DB& editDBLocked() {
    markAllLocked();
    return record;
}

// ---- Saving ---------------------------------------------------------------------------

namespace {

// The parts brought up to date with db, as a snapshot (numbered by the caller).
std::shared_ptr<Snapshot> snapshotLocked() REQUIRES(nodeMu) {
    auto snap = std::make_shared<Snapshot>();
    snap->fresh = parts.all;
    bool ok = refreshRecords(db.Convs, parts.convs, parts.all, writeConv);
    ok = refreshTable(db.Msgs, parts.logs, parts.all, encodeLog, extendLog) && ok;
    ok = refreshRecords(db.Files, parts.files, parts.all, writeFileRec) && ok;
    ok = refreshRecords(db.Known, parts.known, parts.all, writeKnown) && ok;
    ok = refreshOutboxLocked(parts.all) && ok;
    parts.all = false;
    snap->dir = dataDir;
    snap->path = nodeJsonPath();
    snap->head = "{\"id\":";
    appendJsonString(snap->head, db.ID);
    snap->head += ",\"name\":";
    appendJsonString(snap->head, db.Name);
    snap->convs = parts.convs.list;
    snap->logs = parts.logs.list;
    snap->files = parts.files.list;
    snap->known = parts.known.list;
    snap->outbox = parts.outboxList;
    snap->outboxNull = !db.Outbox.has_value();
    snap->ok = ok;
    return snap;
}

}  // namespace

std::string keptEncodingLocked() {
    auto snap = snapshotLocked();
    return snap->ok ? joined(*snap) : std::string();
}

uint64_t saveLocked() {
    std::shared_ptr<Snapshot> snap = snapshotLocked();
    snap->gen = ++parts.gen;
#ifndef NDEBUG
    if (snap->ok) {
        size_t bytes = 0;
        forEachChunk(*snap, [&](std::string_view c) { bytes += c.size(); });
        if (bytes <= kCheckBytes) assert(joined(*snap) == encodeDB(db) && "a change was made without its mark");
    }
#endif

    Saver& s = saver();
    bool start = false;
    {
        MutexLock lock(s.mu);
        s.next = std::move(snap);
        s.latest = parts.gen;
        ++s.arrived;
        start = !s.running;
        s.running = true;
    }
    if (start) {
        try {
            std::thread(saverLoop).detach();
        } catch (const std::exception& e) {
            // No thread to be had: this save fails, and the next one tries again.
            {
                MutexLock lock(s.mu);
                s.running = false;
                s.next = nullptr;
            }
            finishWrite(s, parts.gen, false, std::string("no saver thread: ") + e.what());
            return parts.gen;
        }
    }
    s.work.notify_one();
    return parts.gen;
}

uint64_t lastSaveLocked() {
    Saver& s = saver();
    {
        MutexLock lock(s.mu);
        if (s.latest > 0 && s.failed < s.latest) return s.latest;
    }
    return saveLocked();
}

bool waitSaved(uint64_t gen) {
    Saver& s = saver();
    MutexLock lock(s.mu);
    ++s.waiting[gen];
    while (s.durable < gen && s.failed < gen) s.done.wait(lock);
    if (--s.waiting[gen] == 0) s.waiting.erase(gen);
    return s.durable >= gen;
}


void writeJSONWhenSaved(HttpReply& rep, JsonObject reply, uint64_t gen) {
    if (gen && !waitSaved(gen)) reply.set("saved", false);
    writeJSON(rep, reply);
}
