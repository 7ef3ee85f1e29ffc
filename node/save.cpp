// save.cpp -- the node record, its editors, and saving it to node.journal and
// node.json. node.json is written whole, but the record is not encoded whole for it:
// each part (a conversation, a message log, a file record, a contact, an outbox
// entry) is kept encoded until it changes, and a snapshot re-encodes only what was
// marked changed and joins the rest. The record is changed only through the editors here, each of which
// marks what it hands out, so no change can miss its mark.
//
// saveLocked, under nodeMu, numbers the save and encodes what changed since the last
// one as a journal record (journal.cpp has its form), straight from the record. The
// saver thread, without nodeMu, appends the records to node.journal and flushes them
// to the storage device: that is what acknowledges a change. Records made while a
// write runs are appended together by the next one, with one flush (group commit).
// Now and then the saver writes a snapshot of the parts (shared, immutable strings)
// as node.json (node.json.tmp, flushed, renamed over it) and empties the journal: a
// compaction. Only then are the kept parts brought up to date and a snapshot taken
// (the saver asks the next save for one, which holds every record before it), so a
// save that only appends copies nothing but its own record. It compacts when the
// journal passes max(1 MiB, 1/4 of node.json), after a quiet spell, at a clean stop
// (finalSaveLocked, which also removes the journal), at the start-up save, and for
// any save after a failed write (whose record is not in the journal). waitSaved
// tells a reply when its change is on disk.
#include <cerrno>
#include <condition_variable>
#include <set>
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
    uint64_t gen = 0;    // the newest save's number
    size_t bytes = 0;    // the document's size at the last snapshot
} parts GUARDED_BY(nodeMu);

// What a save writes: the parts of the document in order. Joined, they are exactly
// encodeDB(db) as it stood when the snapshot was taken.
struct Snapshot {
    uint64_t gen = 0;
    std::string dir;   // the data directory it was taken for (dataDir, read under nodeMu)
    std::string path;  // node.json in it
    std::string journalPath;  // node.journal in it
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
bool appendMessages(std::string& s, std::vector<size_t>& starts, const MsgLog& log, size_t from) {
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

LogParts encodeLog(const std::string& key, const MsgLog& log) {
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
bool extendLog(const std::string& key, LogParts& old, const LogChange& ch, const MsgLog& log) {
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

// When the journal is compacted into node.json. The size bound keeps a start's replay
// short and the bytes written per change near the change's own: each compaction
// writes node.json once for at least a quarter of its size in records, so a change
// costs its record, the page its flush rewrites, and four times its record of
// compaction. (An eighth would double that last part: at a 700-byte record, past the
// 8 KiB a message may cost; a quarter keeps a start's replay of a full journal short.) The quiet
// spell folds a burst of changes in once it is over, so that node.json alone is
// current for a backup or a person; it is spaced out so that changes that come a
// minute apart all day do not each cost a whole node.json again.
constexpr uint64_t kJournalMinBytes = 1 << 20;
constexpr auto kQuietSpell = std::chrono::seconds(60);
constexpr auto kQuietSpacing = std::chrono::minutes(30);

// The saver's state, guarded by its own mutex (taken after nodeMu, never before it:
// the lock order is in node.h). Never destroyed: the detached saver thread may still
// use it while the process ends.
struct Saver {
    Mutex mu ACQUIRED_AFTER(nodeMu);
    std::condition_variable_any work;  // the saver waits for a save
    std::condition_variable_any done;  // waitSaved waits for a write
    std::shared_ptr<const Snapshot> next GUARDED_BY(mu);  // a snapshot of the newest save not yet taken, if it has one
    std::string frames GUARDED_BY(mu);       // the journal records of the saves not yet taken, in order
    std::string journal GUARDED_BY(mu);      // node.journal of the newest one's data directory
    bool mustCompact GUARDED_BY(mu) = false;  // one of them has changes no record holds (a record replaced whole)
    bool foldAsked GUARDED_BY(mu) = false;    // one of them is the last save of a clean stop
    // Set by the saver: the journal it appends to ("" when there is none it can:
    // the next save must bring a snapshot), and whether it wants one for a compaction.
    std::string appendTo GUARDED_BY(mu);
    bool wantSnapshot GUARDED_BY(mu) = false;
    uint64_t latest GUARDED_BY(mu) = 0;   // the newest save made
    uint64_t taken GUARDED_BY(mu) = 0;    // the newest one the saver took
    uint64_t durable GUARDED_BY(mu) = 0;  // the newest one on disk
    uint64_t failed GUARDED_BY(mu) = 0;   // the newest one whose write failed
    bool failing GUARDED_BY(mu) = false;  // the last write failed (and that was logged)
    bool running GUARDED_BY(mu) = false;  // the thread is there
    // A write is under way, by the saver thread or by a waiter writing for it (below):
    // whoever set it alone uses the journal (journalState) until it is cleared.
    bool writing GUARDED_BY(mu) = false;
    std::map<uint64_t, int> waiting GUARDED_BY(mu);  // generations waited for, with their waiters
    int released GUARDED_BY(mu) = 0;      // waiters the last write answered
    int arrived GUARDED_BY(mu) = 0;       // saves made since the saver took one
    bool unannounced GUARDED_BY(mu) = false;  // a save came that the saver was not woken for
    bool folding GUARDED_BY(mu) = false;  // the saver thread writes node.json beside the appends (foldBesideAppends)
    std::function<void(int)> foldStep GUARDED_BY(mu);  // observeFolds
    std::chrono::steady_clock::duration lastWrite GUARDED_BY(mu){};
    std::chrono::steady_clock::time_point lastChange GUARDED_BY(mu){};  // when the newest save came
    std::chrono::steady_clock::duration quietSpell GUARDED_BY(mu) = kQuietSpell;
    std::chrono::steady_clock::duration quietSpacing GUARDED_BY(mu) = kQuietSpacing;
};

Saver& saver() {
    static Saver* s = new Saver;
    return *s;
}

// The longest a write waits for the changes of the replies the last one released.
constexpr auto kMaxGather = std::chrono::milliseconds(10);

// Whether the file holds exactly these bytes.
template <class EachChunk>
bool fileHoldsChunks(const std::string& path, EachChunk&& eachChunk) {
    std::FILE* f = openFileRead(path);
    if (!f) return false;
    std::vector<char> buf(256 * 1024);
    bool same = true;
    eachChunk([&](std::string_view c) {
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

// The buffer of the whole-file writes: few large writes. Left uninitialised, so that
// only the pages a write fills are ever touched (a start's first node.json and journal
// header are a few dozen bytes each), and one for every kind of write. Used by the
// saver thread alone (a waiter only appends), one write at a time.
constexpr size_t kWriteBuffer = 1 << 20;
constexpr size_t kWriteOutEvery = 2 << 20;
char* writeBuffer() {
    static char* buffer = new char[kWriteBuffer];
    return buffer;
}

// Writes the chunks given by eachChunk to a complete temporary file beside path,
// flushed to the storage device, and renames it over path, the rename flushed too.
// On failure, why says what failed; path then still holds what it held.
template <class EachChunk>
bool writeFileDurably(const std::string& path, EachChunk&& eachChunk, std::string& why) {
    // The temporary name is fixed: only this thread writes it, one save at a time.
    const std::string tmp = path + ".tmp";
    std::FILE* f = createFile(tmp, 0644);
    if (!f) {
        why = "create " + tmp + ": " + errnoText(errno);
        return false;
    }
    std::setvbuf(f, writeBuffer(), _IOFBF, kWriteBuffer);
    bool ok = true;
    // Written out as it goes, a few MiB at a time: a large node.json then never has so
    // much waiting for the disk that a journal append's flush, which the file system
    // may make wait for it, waits long (it is written while changes go on).
    size_t held = 0;
    eachChunk([&](std::string_view c) {
        ok = ok && std::fwrite(c.data(), 1, c.size(), f) == c.size();
        held += c.size();
        if (ok && held >= kWriteOutEvery) {
            held = 0;
            ok = writeOutFile(f);
        }
    });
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

// The journal as the saver thread knows it. Used by that thread alone. The file is
// opened for each append and closed after it: a file left open for writing would keep
// its disk from being made read-only (or, on Windows, the journal from being copied
// or replaced by others), and the open costs little beside the flush.
struct Journal {
    bool usable = false;  // it follows node.json and holds every record so far; false: the next save compacts
    std::string path;
    uint64_t bytes = 0;          // its size
    uint64_t nodeJsonBytes = 0;  // node.json's, as the last compaction wrote it
    bool records = false;        // it holds records past its header
    uint64_t retryFrom = 0;      // after a failed compaction: the size at which to try again
    std::chrono::steady_clock::time_point compacted{};
    bool compactDue = false;     // it passed its bound: compact with the next snapshot
    // While node.json is written beside the appends: the records appended since its
    // snapshot, for the journal that follows it.
    bool folding = false;
    std::string since;

    void drop() {
        usable = false;
        records = false;
    }
    uint64_t limit() const { return std::max(kJournalMinBytes, nodeJsonBytes / 4); }
};

// The journal, used by whoever set Saver::writing, or under Saver::mu while no one has.
// Never destroyed, like the saver.
Journal& journalState() {
    static Journal* j = new Journal;
    return *j;
}

// Appends frames to the journal and flushes them to the storage device. On failure
// the journal is given up (its end may hold part of a frame, which a start drops),
// and the next save compacts.
bool appendFrames(Journal& j, std::string_view frames, std::string& why) {
    const char* step = "";
    if (!appendFileDurably(j.path, frames, step)) {
        why = std::string(step) + " " + j.path + ": " + errnoText(errno);
        j.drop();
        return false;
    }
    j.bytes += frames.size();
    return true;
}

// The records of saves, appended.
bool appendRecords(Journal& j, std::string_view frames, std::string& why) {
    if (frames.empty()) return true;
    if (!appendFrames(j, frames, why)) return false;
    j.records = true;
    if (j.folding) j.since.append(frames);
    return true;
}

// node.json's length and CRC-32C, as the header of the journal that follows it names them.
struct NodeJsonSize {
    uint64_t bytes = 0;
    uint32_t crc = 0;
};

NodeJsonSize measure(const Snapshot& s) {
    NodeJsonSize m;
    forEachChunk(s, [&](std::string_view c) {
        m.crc = crc32c(m.crc, c);
        m.bytes += c.size();
    });
    return m;
}

// Writes the snapshot as node.json (the first half of a compaction). False when it
// could not: node.json and the journal are then as they were. Once it is written, the
// journal no longer follows it: head is the header that the emptied journal begins
// with (resetJournal).
bool writeNodeJson(const Snapshot& s, Journal& j, std::string& head, std::string& why) {
    if (!s.ok) {
        why = "a value could not be encoded";
        return false;
    }
    makeDirs(s.dir);  // a failure shows in the create below
    auto chunks = [&](auto&& out) { forEachChunk(s, out); };
    const NodeJsonSize size = measure(s);
    // A start that changed nothing (no new name, nothing repaired, no journal to
    // fold in) rewrites nothing.
    if (!(s.fresh && fileHoldsChunks(s.path, chunks)) && !writeFileDurably(s.path, chunks, why)) return false;
    j.drop();
    j.path = s.journalPath;
    j.nodeJsonBytes = size.bytes;
    j.compacted = std::chrono::steady_clock::now();
    j.retryFrom = 0;
    head = journalHeader(size.bytes, size.crc);
    return true;
}

// The second half: the journal replaced by its header, naming the node.json just
// written, and the records that node.json does not hold (those appended while it was
// written beside the appends; none otherwise). False when it could not (a start then
// finds the journal does not follow node.json, and sets it aside, or replays it from
// its mark); the next save then compacts again.
bool resetJournal(Journal& j, const std::string& head, std::string_view since, std::string& why) {
    auto chunks = [&](auto&& out) {
        out(std::string_view(head));
        if (!since.empty()) out(since);
    };
    // (A journal that is its header alone already, as a start that changed nothing
    // leaves it, is not rewritten.)
    if (!(since.empty() && fileHoldsChunks(j.path, chunks)) && !writeFileDurably(j.path, chunks, why)) return false;
    j.usable = true;
    j.bytes = head.size() + since.size();
    j.records = !since.empty();
    return true;
}

// Writes the snapshot as node.json and then empties the journal. False: node.json and
// the journal are as they were, or node.json holds the snapshot but the journal could
// not be emptied.
bool compact(const Snapshot& s, Journal& j, std::string& why) {
    std::string head;
    return writeNodeJson(s, j, head, why) && resetJournal(j, head, {}, why);
}

// Logs a failed write when it starts a run of failures, and the first success after
// one.
void noteOutcome(Saver& s, bool ok, const std::string& why) {
    bool logFailure, logRecovery;
    {
        MutexLock lock(s.mu);
        logFailure = !ok && !s.failing;
        logRecovery = ok && s.failing;
        s.failing = !ok;
    }
    if (logFailure) logLine("[save] node.json 保存失败：" + why);
    if (logRecovery) logLine("[save] node.json 又能保存了");
}

// Records how the write of generation gen ended and wakes its waiters; endsWriting:
// the writer is done with the journal.
void finishWrite(Saver& s, uint64_t gen, bool ok, const std::string& why, bool endsWriting = false) {
    {
        MutexLock lock(s.mu);
        if (endsWriting) s.writing = false;
        if (ok) s.durable = std::max(s.durable, gen);
        else s.failed = std::max(s.failed, gen);
        s.released = 0;
        for (auto it = s.waiting.begin(); it != s.waiting.end() && it->first <= gen; ++it) s.released += it->second;
    }
    s.done.notify_all();
    noteOutcome(s, ok, why);
}

// Tells the saves what the journal is now: where the next records can go ("" when
// nowhere, and the next save must bring a snapshot).
void publishJournalLocked(Saver& s, const Journal& j) REQUIRES(s.mu) {
    s.appendTo = j.usable ? j.path : std::string();
}

// After a write by the saver thread or a waiter: whether the journal is now due for a
// compaction (an append that went well and passed its bound; none after a compaction
// or a failure), and what the saves are told: how long the write took, the journal,
// and that the next save must bring a snapshot when a compaction is due and the
// writer has none in hand.
void noteWritten(Saver& s, Journal& j, bool ok, bool compacted, std::chrono::steady_clock::duration took,
                 bool haveSnapshot) EXCLUDES(s.mu) {
    if (compacted || !ok) j.compactDue = false;
    else if (j.usable && !j.folding && j.bytes > j.limit() && j.bytes >= j.retryFrom) j.compactDue = true;
    MutexLock lock(s.mu);
    s.lastWrite = took;
    publishJournalLocked(s, j);
    if (j.compactDue && j.usable && !haveSnapshot) s.wantSnapshot = true;  // so does the next quiet spell
}

// Waits until no one writes the journal, and takes it.
void takeJournal(Saver& s) EXCLUDES(s.mu) {
    MutexLock lock(s.mu);
    while (s.writing) s.done.wait(lock);
    s.writing = true;
}

void releaseJournal(Saver& s, const Journal& j) EXCLUDES(s.mu) {
    {
        MutexLock lock(s.mu);
        publishJournalLocked(s, j);
        s.writing = false;
    }
    s.done.notify_all();  // waiters that found the journal taken write now
}

// A compaction nobody waits for (the journal grew past its bound, or went quiet),
// made beside the appends: node.json is written from the snapshot while later saves'
// records still go to the journal, written by their waiters, so that no reply waits
// for a whole node.json. Entered holding the journal, with the snapshot's records in
// it; returns having let it go.
//   1. node.json's length and checksum, from the snapshot;
//   2. a mark appended: the node.json to come, and the offset of the first record
//      after the snapshot (a start that finds that node.json replays from there);
//   3. node.json written and renamed;
//   4. the journal replaced by its header, naming that node.json, and the records
//      appended since the snapshot.
// Only 2 and 4 hold the journal, each for a write of a few records. When node.json
// cannot be written, the journal goes on as it was (its mark is then never used).
void foldBesideAppends(Saver& s, const Snapshot& snap, Journal& j) {
    const uint64_t from = j.bytes;
    const std::string path = j.path;
    j.folding = true;
    j.since.clear();
    std::function<void(int)> observe;
    {
        MutexLock lock(s.mu);
        s.folding = true;
        observe = s.foldStep;
    }
    releaseJournal(s, j);
    auto stepDone = [&](int step) {
        if (observe) observe(step);
    };
    std::string why;
    if (!snap.ok) why = "a value could not be encoded";
    bool ok = snap.ok && snap.journalPath == path;
    const NodeJsonSize size = ok ? measure(snap) : NodeJsonSize{};
    stepDone(1);
    if (ok) {
        takeJournal(s);
        try {
            ok = j.usable && j.path == path && appendFrames(j, journalMark(size.bytes, size.crc, from), why);
        } catch (...) {
            ok = false;
            j.drop();  // its end may hold part of the mark: the next save writes node.json whole
        }
        releaseJournal(s, j);
    }
    stepDone(2);
    bool written = false;
    try {
        written = ok && writeFileDurably(snap.path, [&](auto&& out) { forEachChunk(snap, out); }, why);
    } catch (...) {
        written = false;
    }
    stepDone(3);
    takeJournal(s);
    j.folding = false;
    bool done = written;
    if (written) {
        // node.json holds the snapshot. Unless an append failed meanwhile (the next
        // save then writes node.json whole), the journal now follows it.
        try {
            if (j.usable && j.path == path) done = resetJournal(j, journalHeader(size.bytes, size.crc), j.since, why);
        } catch (...) {
            done = false;
        }
        if (!done) j.drop();
        j.nodeJsonBytes = size.bytes;
        j.retryFrom = 0;
    } else if (j.usable) {
        // Tried again once the journal has grown by another eighth of its bound, or
        // after the next quiet spell.
        j.retryFrom = j.bytes + j.limit() / 8;
    }
    j.compacted = std::chrono::steady_clock::now();
    std::string().swap(j.since);
    {
        MutexLock lock(s.mu);
        s.folding = false;
    }
    releaseJournal(s, j);
    if (why.empty() && !done) why = "unknown failure";
    noteOutcome(s, done, why);
    stepDone(4);
}

void saveForSaver() EXCLUDES(nodeMu);  // below, with the saves

// When the quiet spell after the newest change is over (the journal is then folded in).
std::chrono::steady_clock::time_point quietFrom(const Saver& s, const Journal& j) REQUIRES(s.mu) {
    return std::max(s.lastChange + s.quietSpell, j.compacted + s.quietSpacing);
}

void saverLoop() {
    Saver& s = saver();
    Journal& j = journalState();
    bool& compactDue = j.compactDue;
    for (;;) {
        std::shared_ptr<const Snapshot> snap;
        std::string frames, journal;
        uint64_t gen = 0;
        bool whole = false, fold = false, quiet = false, ask = false;
        {
            MutexLock lock(s.mu);
            // The journal is read only while no one writes (a waiter may be).
            for (;;) {
                if (s.writing) {
                    s.work.wait(lock);
                } else if (s.taken < s.latest) {
                    break;
                } else if (j.usable && j.records) {
                    // Woken when the quiet spell is over, and at least once a spell
                    // meanwhile (below). A save that a waiter writes wakes no one, so
                    // the spell is measured again after every wake.
                    using std::chrono::steady_clock;
                    s.work.wait_until(lock, std::min(quietFrom(s, j), steady_clock::now() + s.quietSpell));
                    quiet = !s.writing && s.taken == s.latest && steady_clock::now() >= quietFrom(s, j);
                    if (quiet) break;
                } else {
                    // Timed: a save whose caller was to wait for it, and failed before
                    // it did, wakes no one; it is written after a spell at the latest.
                    s.work.wait_for(lock, s.quietSpell);
                }
            }
            if (quiet) {
                ask = true;
                compactDue = true;  // a quiet spell after changes: node.json is brought up to date
            } else {
                // Group commit: the replies the last write released tend to come back
                // at once with new changes. Waiting a moment for them (a fraction of a
                // write) lets one write carry them all, instead of every other write
                // carrying half. A lone client is never made to wait.
                if (s.released > 1) {
                    auto until = std::chrono::steady_clock::now() +
                                 std::min<std::chrono::steady_clock::duration>(kMaxGather, s.lastWrite / 4);
                    while (s.arrived < s.released) {
                        if (s.work.wait_until(lock, until) == std::cv_status::timeout) break;
                    }
                }
                journal = s.journal;
                whole = s.mustCompact;
                fold = s.foldAsked;
                // node.json is to be written whole, and no save brought a snapshot:
                // the journal was given up (or the folder changed) after they looked.
                ask = s.next == nullptr && (!j.usable || j.path != journal);
                if (!ask) {
                    snap = std::move(s.next);
                    s.next = nullptr;
                    frames.swap(s.frames);
                    gen = s.latest;
                    s.taken = gen;
                    s.mustCompact = s.foldAsked = false;
                    s.arrived = 0;
                    s.writing = true;
                }
            }
        }
        if (ask) {
            try {
                saveForSaver();
            } catch (...) {
                // No snapshot to be had (memory): what waits fails, as a failed
                // write would, rather than being asked for again and again.
                uint64_t g;
                {
                    MutexLock lock(s.mu);
                    s.frames.clear();
                    g = s.taken = s.latest;
                }
                finishWrite(s, g, false, "no snapshot could be taken");
            }
            continue;
        }
        std::string why;
        bool ok = false;
        bool compacted = false;
        auto start = std::chrono::steady_clock::now();
        // The records go to the journal unless it is not there (the first save, or one
        // after a failed write), or a change could not be put in a record.
        const bool append = !whole && j.usable && j.path == journal;
        try {
            std::string head;
            if (append && fold) {
                // A clean stop leaves node.json alone holding everything, and no
                // journal: node.json is written whole at once (the records are in it),
                // which costs the stop no more flushes than it ever did. Should that
                // fail, the records go to the journal as usual. (Were the removal lost
                // to a power cut, the journal left would not match this node.json, and
                // a start would set it aside: everything in it is in node.json.)
                if (writeNodeJson(*snap, j, head, why)) {
                    removeFile(j.path);
                    ok = compacted = true;
                } else {
                    ok = appendRecords(j, frames, why);
                }
            } else if (append) {
                ok = appendRecords(j, frames, why);
            } else {
                // (Every save after one that must write node.json whole brings a
                // snapshot; a missing one fails the write rather than the process.)
                if (!snap) why = "no snapshot to write";
                ok = compacted = snap && compact(*snap, j, why);
                if (!ok) j.drop();  // it lacks this save's changes: the next save compacts
            }
        } catch (const std::exception& e) {
            why = e.what();
            ok = false;
            j.drop();
        } catch (...) {
            why = "unknown failure";
            ok = false;
            j.drop();
        }
        noteWritten(s, j, ok, compacted, std::chrono::steady_clock::now() - start, snap != nullptr);
        const bool compactNow = compactDue && j.usable && snap;
        finishWrite(s, gen, ok, why, !compactNow);
        if (!compactNow) continue;
        // The snapshot holds every record just appended.
        compactDue = false;
        foldBesideAppends(s, *snap, j);
    }
}

// Whether a waiter may write the pending records itself: a plain append to the
// journal, with no snapshot to write, while no one else writes, and no gathering of
// several clients' changes to wait for (a lone client's change). It saves the two
// wake-ups of handing the write to the saver thread and back.
bool waiterMayWrite(Saver& s) REQUIRES(s.mu) {
    return !s.writing && s.taken < s.latest && s.next == nullptr && !s.mustCompact && !s.foldAsked &&
           !s.appendTo.empty() && s.appendTo == s.journal && (s.released <= 1 || s.folding);
}

// A waiter takes the pending records to write them, as the saver thread would.
uint64_t takeForWaiter(Saver& s, std::string& frames) REQUIRES(s.mu) {
    frames.swap(s.frames);
    s.taken = s.latest;
    s.arrived = 0;
    s.writing = true;
    return s.taken;
}

void writeForWaiter(Saver& s, uint64_t gen, const std::string& frames) EXCLUDES(s.mu) {
    Journal& j = journalState();
    auto start = std::chrono::steady_clock::now();
    std::string why;
    bool ok = false;
    try {
        ok = appendRecords(j, frames, why);
    } catch (...) {
        why = "unknown failure";
        j.drop();
    }
    noteWritten(s, j, ok, false, std::chrono::steady_clock::now() - start, false);
    bool more;
    {
        MutexLock lock(s.mu);
        more = s.taken < s.latest;
    }
    finishWrite(s, gen, ok, why, true);
    if (more) s.work.notify_one();  // the saver thread may be waiting for the journal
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

// What changed since the last save, for its journal record. Guarded by nodeMu.
struct Changes {
    std::set<std::string> convs, files;
    std::set<std::string> logs;                 // logs changed otherwise: written whole
    std::map<std::string, size_t> logAppended;  // messages added at the end
    bool outboxWhole = false;                   // the outbox written whole
    // For each entry of the outbox as it is: its position at the last save, or -1 for
    // one added since. None while the outbox is as it was then.
    std::optional<std::vector<int64_t>> outboxFrom;
    size_t outboxWas = 0;  // entries at the last save
    bool all = false;      // the record replaced or edited wholesale: no record can say it
} changes GUARDED_BY(nodeMu);

// Starts following the outbox's entries, which were `was` at the last save.
void outboxFromNowLocked(size_t was) REQUIRES(nodeMu) {
    if (changes.outboxFrom) return;
    changes.outboxWas = was;
    changes.outboxFrom.emplace(changes.outboxWas);
    for (size_t i = 0; i < changes.outboxWas; ++i) (*changes.outboxFrom)[i] = int64_t(i);
}

void markConvLocked(const std::string& key) REQUIRES(nodeMu) {
    parts.convs.changed[key];
    changes.convs.insert(key);
}
void markLogLocked(const std::string& key) REQUIRES(nodeMu) {
    parts.logs.changed[key].full = true;
    changes.logs.insert(key);
}
void markLogAppendedLocked(const std::string& key, size_t dropped) REQUIRES(nodeMu) {
    LogChange& c = parts.logs.changed[key];
    c.dropped += dropped;
    ++c.added;
    ++changes.logAppended[key];
}
void markFileLocked(const std::string& id) REQUIRES(nodeMu) {
    parts.files.changed[id];
    changes.files.insert(id);
}
// Contacts are not journaled: they reach node.json with the next compaction.
void markKnownLocked(const std::string& id) REQUIRES(nodeMu) { parts.known.changed[id]; }
// After the entry was added.
void markOutboxAppendedLocked() REQUIRES(nodeMu) {
    ++parts.outboxAppended;
    outboxFromNowLocked(record.Outbox->size() - 1);
    changes.outboxFrom->push_back(-1);
}
// The entries at these positions (ascending) are about to go: their pieces go with
// them, and so do the marks of those added since the last save (the last ones).
void markOutboxRemovedLocked(const std::vector<size_t>& positions) REQUIRES(nodeMu) {
    if (positions.empty()) return;
    outboxFromNowLocked(record.Outbox ? record.Outbox->size() : 0);
    std::vector<int64_t>& from = *changes.outboxFrom;
    size_t kept = 0, next = 0;
    for (size_t i = 0; i < from.size(); ++i) {
        if (next < positions.size() && positions[next] == i) {
            ++next;
            continue;
        }
        from[kept++] = from[i];
    }
    from.resize(kept);

    parts.outboxRemoved = true;
    if (parts.all || parts.outboxAll) return;
    size_t encoded = parts.outbox.size();
    kept = 0, next = 0;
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
void markOutboxLocked() REQUIRES(nodeMu) {
    parts.outboxAll = true;
    changes.outboxWhole = true;
}
// An absent outbox made an empty list: the save reads null or a list from the record
// itself, so nothing kept changes; the journal says the list whole.
void markOutboxMadeLocked() REQUIRES(nodeMu) { changes.outboxWhole = true; }
void markAllLocked() REQUIRES(nodeMu) {
    parts.all = true;
    changes.all = true;
}

void makeOutboxLocked() REQUIRES(nodeMu) {
    if (record.Outbox) return;
    markOutboxMadeLocked();
    record.Outbox.emplace();
}

}  // namespace

const DB& db = record;

// The editors also tell the change stream (events.cpp) what changed: by the time a page
// that reads the event asks for the part, this change is made (it holds nodeMu).
Conv& editConvLocked(const std::string& key) {
    markConvLocked(key);
    publishEvent("conv", JsonObject().set("conv", key));
    return record.Convs[key];
}

void appendLogLocked(const std::string& key, Msg m, size_t cap) {
    publishEvent("message", JsonObject().set("conv", key).set("dir", m.Dir).set("id", m.ID));
    MsgLog& log = record.Msgs[key];
    log.push_back(std::move(m));
    // A log loaded longer than the cap loses everything beyond it at once.
    size_t dropped = log.size() > cap ? log.size() - cap : 0;
    log.erase(log.begin(), log.begin() + std::ptrdiff_t(dropped));
    markLogAppendedLocked(key, dropped);
}

MsgLog& editLogLocked(const std::string& key) {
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
    publishEvent("outbox", JsonObject().set("mid", o.Mid).set("peer", o.PeerID).set("state", "queued"));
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
    snap->journalPath = nodeJournalPath();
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
    size_t bytes = 0;
    forEachChunk(*snap, [&](std::string_view c) { bytes += c.size(); });
    parts.bytes = bytes;
    return snap;
}

// The journal record of the changes since the last save, encoded from the record
// itself: the changed conversations, file records, outbox entries and messages, each
// as node.json has it. It touches nothing kept for node.json (the parts catch up
// only when a snapshot is taken), so an append costs what changed. "" when nothing
// it holds changed; ok false when a value could not be encoded.
std::string journalRecordLocked(bool& ok) REQUIRES(nodeMu) {
    std::string rec = "{";
    JsonOut w;
    auto section = [&](const char* name) {
        if (rec.size() > 1) rec.push_back(',');
        appendJsonString(rec, name);
        rec.push_back(':');
    };
    // Appends a value as write encodes it.
    auto value = [&](const auto& v, auto write) {
        w.out.clear();
        write(w, v);
        ok = ok && w.ok;
        rec.append(w.out);
    };
    // Values from..end of a list, comma-separated.
    auto list = [&](const auto& items, size_t from, auto write) {
        for (size_t i = from; i < items.size(); ++i) {
            if (i > from) rec.push_back(',');
            value(items[i], write);
        }
    };
    // A table's changed entries: each as node.json has it, or null when gone.
    auto entries = [&](const char* name, const std::set<std::string>& keys, const auto& table, auto write) {
        if (keys.empty()) return;
        section(name);
        rec.push_back('{');
        bool first = true;
        for (const std::string& k : keys) {
            if (!first) rec.push_back(',');
            first = false;
            appendJsonString(rec, k);
            rec.push_back(':');
            auto it = table.find(k);
            if (it == table.end()) rec.append("null");
            else write(it->second);
        }
        rec.push_back('}');
    };
    entries("convs", changes.convs, db.Convs, [&](const Conv& c) { value(c, writeConv); });
    entries("files", changes.files, db.Files, [&](const FileRec& f) { value(f, writeFileRec); });

    // A log to which messages were only added (and its oldest dropped) gives the
    // count it keeps and the new ones; any other, itself whole.
    std::set<std::string> whole = changes.logs;
    std::vector<std::pair<const std::string*, size_t>> edits;  // key, messages added
    for (const auto& [k, added] : changes.logAppended) {
        auto it = db.Msgs.find(k);
        if (whole.count(k)) continue;
        if (it == db.Msgs.end() || added > it->second.size()) whole.insert(k);
        else edits.emplace_back(&k, added);
    }
    entries("msgs", whole, db.Msgs, [&](const MsgLog& log) {
        rec.push_back('[');
        list(log, 0, writeMsg);
        rec.push_back(']');
    });
    if (!edits.empty()) {
        section("msgs_edit");
        rec.push_back('{');
        for (size_t e = 0; e < edits.size(); ++e) {
            const auto& [k, added] = edits[e];
            const MsgLog& log = db.Msgs.at(*k);
            if (e) rec.push_back(',');
            appendJsonString(rec, *k);
            rec.append(":{\"add\":[");
            list(log, log.size() - added, writeMsg);
            rec.append("],\"keep\":");
            rec.append(std::to_string(log.size() - added));
            rec.push_back('}');
        }
        rec.push_back('}');
    }

    const std::vector<OutItem> none;
    const std::vector<OutItem>& outbox = db.Outbox ? *db.Outbox : none;
    if (changes.outboxWhole) {
        section("outbox");
        if (!db.Outbox) {
            rec.append("null");
        } else {
            rec.push_back('[');
            list(outbox, 0, writeOutItem);
            rec.push_back(']');
        }
    } else if (changes.outboxFrom) {
        const std::vector<int64_t>& from = *changes.outboxFrom;
        section("outbox_edit");
        rec.append("{\"add\":[");
        size_t firstAdded = from.size();
        while (firstAdded > 0 && from[firstAdded - 1] < 0) --firstAdded;
        list(outbox, firstAdded, writeOutItem);
        rec.append("],\"del\":[");
        size_t next = 0;
        bool first = true;
        for (size_t i = 0; i < changes.outboxWas; ++i) {
            if (next < firstAdded && from[next] == int64_t(i)) {
                ++next;
                continue;
            }
            if (!first) rec.push_back(',');
            first = false;
            rec.append(std::to_string(i));
        }
        rec.append("]}");
    }
    rec.push_back('}');
    changes = Changes{};
    return rec.size() > 2 ? rec : std::string();
}

#ifndef NDEBUG
// The snapshot just taken, joined, equals a full encode of the record (checked on small
// records: its size is the one snapshotLocked noted).
void checkSnapshotLocked(const Snapshot& snap) REQUIRES(nodeMu) {
    if (!snap.ok) return;
    if (parts.bytes <= kCheckBytes) assert(joined(snap) == encodeDB(db) && "a change was made without its mark");
}
#endif

// Hands the journal record of the changes since the last save to the saver, with a
// snapshot of the record when the saver is to write node.json whole: it asked for
// one (a compaction is due, the journal is gone or is another folder's), or a
// change cannot be said in a record, or fold asks for a compaction (a clean stop).
// Any other save leaves the kept parts as they are: an append costs what changed.
uint64_t submitLocked(bool fold, bool forSaver = false, bool awaited = false) REQUIRES(nodeMu) {
    bool all = changes.all;
    std::string frame;
    if (!all) {
        bool ok = true;
        if (std::string rec = journalRecordLocked(ok); !rec.empty()) appendJournalFrame(frame, rec);
        all = !ok;  // the snapshot cannot be written either: the save fails, and says why
    }
    changes = Changes{};
    const std::string journal = nodeJournalPath();

    Saver& s = saver();
    bool snapshot = all || fold || forSaver;
    if (!snapshot) {
        MutexLock lock(s.mu);
        // Once a snapshot waits, every save after it brings a newer one: the one the
        // saver takes then holds every record it takes.
        snapshot = s.wantSnapshot || s.next != nullptr || s.appendTo != journal;
    }
    std::shared_ptr<Snapshot> snap;
    if (snapshot) {
        snap = snapshotLocked();
#ifndef NDEBUG
        checkSnapshotLocked(*snap);
#endif
    }
#ifndef NDEBUG
    else if (parts.bytes <= kCheckBytes) {
        // Builds with assertions check the marks on every save of a small record.
        checkSnapshotLocked(*snapshotLocked());
    }
#endif
    const uint64_t gen = ++parts.gen;
    if (snap) snap->gen = gen;

    bool start = false;
    {
        MutexLock lock(s.mu);
        if (snap) {
            s.next = std::move(snap);
            s.wantSnapshot = false;
        }
        s.frames += frame;
        s.journal = journal;
        s.mustCompact = s.mustCompact || all;
        s.foldAsked = s.foldAsked || fold;
        s.latest = gen;
        s.unannounced = s.unannounced || awaited;
        if (!forSaver) {
            s.lastChange = std::chrono::steady_clock::now();
            ++s.arrived;
        }
        start = !s.running;
        s.running = true;
    }
    if (start) {
        try {
            std::thread(saverLoop).detach();
        } catch (const std::exception& e) {
            // No thread to be had: this save fails, and the next one tries again,
            // with node.json written whole (this record is gone).
            {
                MutexLock lock(s.mu);
                s.running = false;
                s.next = nullptr;
                s.frames.clear();
                s.taken = s.latest;
                s.mustCompact = true;
            }
            finishWrite(s, gen, false, std::string("no saver thread: ") + e.what());
            return gen;
        }
    }
    // A save that its caller waits for is the waiter's to write or to announce
    // (waitSaved): waking the saver thread here would only make it race the waiter.
    if (awaited && !start) return gen;
    s.work.notify_one();
    return gen;
}

// The saver's own save: a snapshot taken for it, when it must write node.json whole
// and no save brought one (the journal went quiet, or was given up while a save was
// on its way).
void saveForSaver() EXCLUDES(nodeMu) {
    NodeLock lock(nodeMu);
    submitLocked(false, true);
}

}  // namespace

std::string keptEncodingLocked() {
    auto snap = snapshotLocked();
    return snap->ok ? joined(*snap) : std::string();
}

uint64_t saveLocked() {
    return submitLocked(false);
}

uint64_t saveAwaitedLocked() {
    return submitLocked(false, false, true);
}

uint64_t finalSaveLocked() {
    return submitLocked(true);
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
    while (s.durable < gen && s.failed < gen) {
        if (!waiterMayWrite(s)) {
            if (std::exchange(s.unannounced, false)) s.work.notify_one();
            s.done.wait(lock);
            continue;
        }
        std::string frames;
        uint64_t taken = takeForWaiter(s, frames);
        lock.unlock();
        writeForWaiter(s, taken, frames);
        lock.lock();
    }
    if (--s.waiting[gen] == 0) s.waiting.erase(gen);
    return s.durable >= gen;
}

void observeFolds(std::function<void(int step)> f) {
    Saver& s = saver();
    MutexLock lock(s.mu);
    s.foldStep = std::move(f);
}

void setQuietSpell(std::chrono::steady_clock::duration spell, std::chrono::steady_clock::duration spacing) {
    Saver& s = saver();
    {
        MutexLock lock(s.mu);
        s.quietSpell = spell;
        s.quietSpacing = spacing;
    }
    s.work.notify_one();  // a saver waiting for the old spell's end measures it again
}

void writeJSONWhenSaved(HttpReply& rep, JsonObject reply, uint64_t gen) {
    if (gen && !waitSaved(gen)) reply.set("saved", false);
    writeJSON(rep, reply);
}
