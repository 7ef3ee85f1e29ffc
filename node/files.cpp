// files.cpp -- the file store: the name helpers, the upload and download endpoints
// (whole files and byte ranges), and the background fetch of attachments from peers.
//
// Stored files live in filesDir() as "<file id>_<name>"; the files table of the node
// record is their only index, so a file is never served before its record exists.
// Uploads and fetches write under a temporary name in the same folder and move the
// file to its own name only once it is complete, so a node stopped or killed midway
// never leaves a partial file under a stored name; the uploads such a stop leaves
// are removed at the next start, and the fetches go on.
// Bodies are streamed in both directions: an upload goes piece by piece into its
// file, a download is sent from the open file, and a fetch is copied as it arrives.
// Files are written unbuffered, in pieces of up to 256 KiB, straight from the
// buffer the bytes were read into.
//
// Fetches run on a few threads of their own, one attempt at a time each, over a
// bounded table of pending fetches; a fetch that fails is tried again, from the
// bytes it has, until it is stored or ends for good (logged once, with its reason).
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>

#include "http_client.h"
#include "node.h"
#include "pool.h"
#include "thread_safety.h"

namespace {

constexpr size_t kMaxNameBytes = 120;
constexpr size_t kPieceSize = 256 * 1024;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A path with a NUL byte would be cut short by the system call and name another file,
// so it is refused the way the file system refuses an unusable name.
bool cutShort(const std::string& path) { return path.find('\0') != std::string::npos; }

std::FILE* openIn(const std::string& path) {
    if (cutShort(path)) return nullptr;
    return openFileRead(path);
}

// The temporary names in the files folder: a prefix and 16 random hexadecimal digits.
// They begin with "." and have no "_", so none is ever the name of a stored file
// ("<id>_<name>", whatever id a peer chose), and only such names are removed at start.
constexpr std::string_view kUploadPrefix = ".upload-";    // an upload being received
constexpr std::string_view kFetchPrefix = ".fetch-";      // a fetch being received
constexpr std::string_view kReplacedPrefix = ".replaced-";  // a stored file moved aside (see replaceStored)
constexpr size_t kTempDigits = 16;

std::string tempName(std::string_view prefix) { return std::string(prefix) + randHex(kTempDigits); }

bool isTempName(std::string_view name) {
    for (std::string_view prefix : {kUploadPrefix, kFetchPrefix, kReplacedPrefix}) {
        if (name.size() != prefix.size() + kTempDigits || !name.starts_with(prefix)) continue;
        return name.substr(prefix.size()).find_first_not_of(kHexDigits) == std::string_view::npos;
    }
    return false;
}

// Puts a complete fetched file in place of the stored one. Where the system cannot
// rename over a file that is open (Windows without POSIX rename semantics: older
// versions, FAT drives), a download of the old file in progress would make that
// fail; the old file can still be moved aside (it is open with share-delete), so it
// is, and removed once the new one is in place (on Windows, when its last download
// ends).
bool replaceStored(const std::string& from, const std::string& to, const std::string& dir) {
    if (replaceFile(from, to)) return true;
    std::string aside = joinPath(dir, tempName(kReplacedPrefix));
    if (!replaceFile(to, aside)) return false;
    if (!replaceFile(from, to)) {
        replaceFile(aside, to);
        return false;
    }
    removeFile(aside);
    return true;
}

// A file being written under a temporary name in the files folder, moved to its own
// name by moveTo once complete. Until then it is removed when it goes out of scope, so
// that no failure (or exception) leaves a partial file behind; one that a stop of the
// process leaves is removed at the next start (removeTempFiles).
struct PartialFile {
    std::string dir;
    std::string path;
    std::FILE* f = nullptr;
    bool opened = false;  // created by us: ours to remove
    bool keep = false;

    ~PartialFile() {
        if (f) std::fclose(f);
        if (opened && !keep) removeFile(path);
    }
    bool create(std::string folder, std::string_view prefix, int perm) {
        dir = std::move(folder);
        path = joinPath(dir, tempName(prefix));
        f = createFile(path, perm);
        opened = f != nullptr;
        // The pieces written are large already: a buffer would only copy them again.
        if (f) std::setvbuf(f, nullptr, _IONBF, 0);
        return opened;
    }
    bool write(const char* data, size_t n) { return std::fwrite(data, 1, n, f) == n; }
    // Closes the file, flushed to the storage device first: its record is saved
    // (and an upload acknowledged) only after this, so after a power loss node.json
    // never names a file that lost its bytes. False when they could not be written.
    bool close() {
        std::FILE* g = f;
        f = nullptr;
        bool ok = syncFile(g);
        return (std::fclose(g) == 0) && ok;
    }
    // Closes and removes it now (frees the space at once, e.g. on a full disk).
    void discard() {
        if (f) std::fclose(f);
        f = nullptr;
        if (opened) removeFile(path);
        opened = false;
    }
    // Gives the closed, complete file its own name `to` in the same folder; from then
    // on it is kept. A fresh name (an upload's) is moved durably: the upload's reply
    // promises its file is on disk, and after a power loss the rename could otherwise
    // be lost while node.json names the file. A fetch replaces the file an earlier
    // fetch of its id stored, even while that one is being downloaded.
    bool moveTo(const std::string& to, bool freshName) {
        if (cutShort(to)) {
            errno = EINVAL;
            return false;
        }
        if (freshName && !replaceFileDurably(path, to)) {
            // The rename may have been made before flushing it failed; the name is
            // fresh, so whatever stands under it is this file.
            int e = errno;
            removeFile(to);
            errno = e;
            return false;
        }
        if (!freshName && !replaceStored(path, to, dir)) return false;
        path = to;
        keep = true;
        return true;
    }
};

void failReply(HttpReply& rep, const char* word) { writeJSON(rep, errorReply(word)); }

// Reads the body into buf until it is full or the body ends, so that the file is
// written in large pieces whatever sizes the reads come in: the count (0 at the
// end), or -1 on a failed read.
int64_t readFull(HttpRequest& req, char* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        int64_t n = req.readBody(buf + got, size - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}

// A declared body length over the limit: such a body can only end in "read", so it
// is refused before a byte is read.
bool declaredTooLong(const HttpRequest& req) {
    std::string v = headerValue(req, "Content-Length");
    if (v.empty()) return false;
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        if (n > kMaxUpload) return true;
        n = n * 10 + (c - '0');
    }
    return n > kMaxUpload;
}

// A file id from a peer becomes part of a path, so it must name a file directly
// inside the files folder: no separator, no NUL, no ":" (a drive or a stream name on
// Windows). It must also be valid UTF-8: node.json stores text as UTF-8, and an id
// that changed on the way through it would no longer match its record, its path or
// the file on disk.
bool usableFileID(std::string_view id) {
    if (id.empty()) return false;
    if (id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
    return validUtf8(id);
}

// The name a fetched file is stored under after "<id>_". A name that says nothing
// ("file") is replaced by the first 8 bytes of the id, or the whole id when it is
// shorter; a cut inside a character moves back to the character's start, so the
// path stays valid UTF-8.
std::string fetchLocalName(const std::string& fileID, const std::string& fileName) {
    std::string name = safeName(fileName);
    if (name != "file") return name;
    size_t n = std::min<size_t>(8, fileID.size());
    while (n > 0 && n < fileID.size() && isContinuationByte(fileID[n])) --n;
    return fileID.substr(0, n);
}

}  // namespace

// ---- Names ------------------------------------------------------------------------

// A cut at 120 bytes that falls inside a character would leave its last bytes at the
// front of the name; those stray continuation bytes are dropped (the name is then a
// little shorter than 120 bytes). The result is always valid UTF-8, so the record's
// name, its path and the file on disk still agree after node.json is written and
// read back.
std::string safeName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        char32_t cp;
        size_t n = decodeUtf8(name, i, cp);
        if (cp < 0x80 && std::string_view("\\/:*?\"<>|").find(static_cast<char>(cp)) != std::string_view::npos)
            out.push_back('_');
        else if (n == 1 && cp == 0xFFFD)
            appendUtf8(out, 0xFFFD);
        else
            out.append(name.substr(i, n));
        i += n;
    }
    out = trimSpace(out);
    if (out.empty()) return "file";
    if (out.size() > kMaxNameBytes) {
        size_t cut = out.size() - kMaxNameBytes;
        while (cut < out.size() && isContinuationByte(out[cut])) ++cut;
        out.erase(0, cut);
    }
    return out;
}

bool isImgName(std::string_view name) {
    std::string s = lowerForMatch(name);
    for (const char* ext : {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp"})
        if (s.ends_with(ext)) return true;
    return false;
}

std::string mimeByExt(std::string_view name) {
    std::string s = lowerForMatch(name);
    if (s.ends_with(".png")) return "image/png";
    if (s.ends_with(".gif")) return "image/gif";
    if (s.ends_with(".webp")) return "image/webp";
    if (s.ends_with(".bmp")) return "image/bmp";
    return "image/jpeg";
}

// ---- Upload -------------------------------------------------------------------------

// The body is streamed into its file while it is counted, yet the replies are those of
// reading it whole first: a body that fails, is empty or is too long is "read" even
// when the folder or the file could not be made. So the first piece is read before
// anything is created, and after a "mkdir" or "write" failure the rest of the body is
// still read (and dropped) to tell those apart from "read".
void handleUpload(HttpReply& rep, HttpRequest& req) {
    if (req.method != "POST") return failReply(rep, "POST only");

    std::string raw = headerValue(req, "X-File-Name");
    std::string decoded;
    std::string name = safeName(queryUnescape(raw, decoded) ? decoded : raw);

    if (declaredTooLong(req) || !req.readBody) return failReply(rep, "read");
    std::vector<char> buf(kPieceSize);
    int64_t n = req.readBody(buf.data(), buf.size());
    if (n <= 0) return failReply(rep, "read");

    std::string id = randHex(32);
    std::string dir = filesDir();
    std::string finalPath = joinPath(dir, id + "_" + name);
    PartialFile part;
    const char* failure = nullptr;
    if (!makeDirs(dir))
        failure = "mkdir";
    else if (cutShort(finalPath) || !part.create(dir, kUploadPrefix, 0644))
        failure = "write";

    int64_t size = 0;
    for (;;) {
        // Each piece is topped up to the whole buffer before it is written; a short
        // one is the body's last.
        int64_t more = readFull(req, buf.data() + n, buf.size() - static_cast<size_t>(n));
        if (more < 0) return failReply(rep, "read");
        n += more;
        size += n;
        if (size > kMaxUpload) return failReply(rep, "read");
        if (n > 0 && part.f && !part.write(buf.data(), static_cast<size_t>(n))) {
            part.discard();
            failure = "write";
        }
        if (n < static_cast<int64_t>(buf.size())) break;
        n = 0;
    }
    if (part.f && !part.close()) failure = "write";
    // A name the file system refuses fails here, once the body has been read.
    if (!failure && !part.moveTo(finalPath, true)) failure = "write";
    if (failure) return failReply(rep, failure);

    FileRec rec;
    rec.ID = id;
    rec.Name = name;
    rec.Path = part.path;
    rec.Size = size;
    rec.Kind = isImgName(name) ? "image" : "file";
    uint64_t gen;
    {
        NodeLock lock(nodeMu);
        editFileLocked(id) = rec;
        gen = saveAwaitedLocked();
    }
    JsonObject reply = JsonObject()
                           .set("ok", true)
                           .set("file_id", id)
                           .set("id", id)
                           .set("name", rec.Name)
                           .set("size", rec.Size)
                           .set("kind", rec.Kind);
    // The file is stored and served; only its record may not reach node.json yet.
    writeJSONWhenSaved(rep, std::move(reply), gen);
}

// ---- Download -----------------------------------------------------------------------

namespace {

// What a download sends of the file: all of it (200), one range (206), or nothing
// because the one range asked for lies past its end (416).
struct FileRange {
    enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
    int64_t first = 0;
    int64_t length = 0;
};

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only; a number too large for 63 bits is held at its largest, which lies past
// the end of any file.
bool parseCount(std::string_view s, int64_t& n) {
    if (s.empty()) return false;
    n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (c - '0');
    }
    return true;
}

// A "Range" of bytes ("bytes=a-b", "bytes=a-", "bytes=-n"). A value that does not
// parse is ignored (the whole file), and so are several ranges: browsers and peers
// ask for one, and a multipart answer would buy nothing here.
FileRange rangeOf(std::string_view value, int64_t size) {
    FileRange whole{FileRange::Whole, 0, size};
    size_t eq = value.find('=');
    if (eq == std::string_view::npos || !equalsNoCase(trimOWS(value.substr(0, eq)), "bytes")) return whole;
    std::string_view range;
    int ranges = 0;
    for (std::string_view rest = value.substr(eq + 1);;) {
        size_t comma = rest.find(',');
        std::string_view one = trimOWS(rest.substr(0, comma));
        if (!one.empty()) {
            range = one;
            ++ranges;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    size_t dash = range.find('-');
    if (ranges != 1 || dash == std::string_view::npos) return whole;
    std::string_view a = range.substr(0, dash), b = range.substr(dash + 1);
    int64_t first = 0, last = 0;
    if (a.empty()) {  // the last n bytes
        if (!parseCount(b, last)) return whole;
        if (last == 0 || size == 0) return {FileRange::Unsatisfiable};
        first = size - std::min(last, size);
        return {FileRange::Part, first, size - first};
    }
    if (!parseCount(a, first)) return whole;
    if (b.empty())
        last = INT64_MAX;
    else if (!parseCount(b, last) || last < first)
        return whole;
    if (first >= size) return {FileRange::Unsatisfiable};
    last = std::min(last, size - 1);
    return {FileRange::Part, first, last - first + 1};
}

// "If-Range": the range is sent only while the file is still the one the validator
// names; otherwise the whole file. A date counts only when it names the exact second
// of the last change and that change lies more than a second back (a file changed
// twice within one second would otherwise carry one date for two contents).
bool ifRangeHolds(std::string_view value, const std::string& etag, const std::string& lastModified,
                  int64_t modifiedNs) {
    if (value.empty()) return true;
    if (value.front() == '"' || value.starts_with("W/")) return value == etag;  // weak tags never match
    int64_t now = static_cast<int64_t>(nowTs());
    return value == lastModified && modifiedNs / 1000000000 < now - 1;
}

}  // namespace

// The file is sent straight from the open file, whole or one range of it. Its strong
// validator comes from what identifies the stored bytes, the size and the time of the
// last change: a fetch that replaces the file writes a new one and moves it in place.
void handleFile(HttpReply& rep, HttpRequest& req) {
    std::string id = queryValue(req, "id");
    std::optional<FileRec> rec;
    {
        NodeLock lock(nodeMu);
        auto it = db.Files.find(id);
        if (it != db.Files.end()) rec = it->second;
    }
    if (!rec) return plainError(rep, 404, "not found");

    std::string path = rec->Path.empty() ? joinPath(filesDir(), rec->ID + "_" + safeName(rec->Name)) : rec->Path;
    std::shared_ptr<std::FILE> f(openIn(path), [](std::FILE* p) {
        if (p) std::fclose(p);
    });
    int64_t size = -1, modifiedNs = 0;
    if (!f || !regularFileStamp(f.get(), size, modifiedNs)) return plainError(rep, 404, "missing");

    char tag[48];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(modifiedNs));
    std::string etag = tag;
    std::string lastModified = httpDateOf(modifiedNs / 1000000000);
    FileRange range{FileRange::Whole, 0, size};
    std::string rangeHeader = headerValue(req, "Range");
    if ((req.method == "GET" || req.method == "HEAD") && !rangeHeader.empty() &&
        ifRangeHolds(headerValue(req, "If-Range"), etag, lastModified, modifiedNs))
        range = rangeOf(rangeHeader, size);

    if (range.kind == FileRange::Unsatisfiable) {
        plainError(rep, 416, "range not satisfiable");
        setHeader(rep, "Accept-Ranges", "bytes");
        setHeader(rep, "Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    std::string disposition = queryValue(req, "dl") == "1" ? "attachment" : "inline";
    setHeader(rep, "Content-Type", rec->Kind == "image" ? mimeByExt(rec->Name) : "application/octet-stream");
    setHeader(rep, "Content-Length", std::to_string(range.length));
    setHeader(rep, "Accept-Ranges", "bytes");
    setHeader(rep, "Content-Disposition", disposition + "; filename*=UTF-8''" + pathSegmentEscape(rec->Name));
    setHeader(rep, "ETag", etag);
    setHeader(rep, "Last-Modified", lastModified);
    rep.status = 200;
    if (range.kind == FileRange::Part) {
        rep.status = 206;
        setHeader(rep, "Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.first + range.length - 1) + "/" +
                                            std::to_string(size));
    }
    rep.file = std::move(f);
    rep.fileOffset = range.first;
    rep.fileSize = range.length;
}

namespace {

// ---- Fetches from peers -------------------------------------------------------------
//
// A fetch lives from the message that names its file until the file is stored, the
// sender says it no longer has it, or 7 days have passed. Each attempt asks for the
// bytes it lacks ("Range: bytes=<have>-" with "If-Range" and the sender's validator)
// and appends what a 206 brings; a 200 (a sender of an older version, or a file that
// changed) starts the partial over. Between attempts it waits, from a few seconds up
// to five minutes, or until the sender is heard again. The partial stays under its
// temporary name ".fetch-<digits>", beside a sidecar ".fetch-<digits>.json" that says
// what it is, so a fetch goes on after a restart of either node; only a complete file
// is moved to its own name and recorded.

constexpr auto kIdleLimit = std::chrono::seconds(60);  // no byte for this long ends an attempt
// The slowest rate an attempt may keep, over each minute: a trickling peer gives up its
// thread for the others (its bytes are kept, and the next attempt goes on from them).
// Far below any working LAN or Wi-Fi link (1 Mbit/s is 122 KiB/s).
constexpr int64_t kRateFloor = 16 * 1024;
constexpr auto kRateWindow = std::chrono::seconds(60);
// An attempt's limit for all of it; the idle time and the floor end it long before.
constexpr auto kAttemptLimit = std::chrono::hours(24);
// Files fetched at once: each holds a connection and a file while it runs.
constexpr size_t kFetchThreads = 4;
// Of those, at most this many for one sender, so a sender that takes connections and
// never answers leaves a thread to the others.
constexpr int kMaxRunningPerSender = 3;
// Fetches pending and failed (shown in /api/fetches); past it the oldest waiting one is
// dropped. Each holds a sidecar and, once bytes came, a partial file.
constexpr size_t kMaxFetches = 1024;
// What the partials may hold on disk in all; past it the oldest waiting fetch is
// dropped as well.
constexpr int64_t kMaxPartialBytes = int64_t(64) << 30;
constexpr int64_t kGiveUpAfter = 7 * 24 * 3600;  // seconds, like the outbox
constexpr auto kFirstWait = std::chrono::seconds(5);
constexpr auto kLongestWait = std::chrono::seconds(300);
// The sidecar's count of bytes is what a restart goes on from, so it only ever names
// bytes already flushed to the device: after a power loss a file system may keep a
// partial longer than what reached the disk, with zeros at its end, and its length
// cannot be trusted. During an attempt the partial is flushed and the count brought up
// to date every second (a kill then costs at most that much fetched again), or less
// often where flushing is slow: flushes take at most a tenth of an attempt's time, so
// a fast link to a slow disk is not held up by them. A clean stop and an attempt's end
// name every byte.
constexpr auto kSyncEvery = std::chrono::seconds(1);
constexpr int kSyncShare = 10;

using FetchClock = std::chrono::steady_clock;

enum class FetchState { Waiting, Fetching, Failed };

const char* stateName(FetchState s) {
    return s == FetchState::Fetching ? "fetching" : s == FetchState::Waiting ? "waiting" : "failed";
}

struct Fetch {
    std::string fileID;
    std::string fileName;
    std::string senderID;
    std::string host;
    int64_t port = 0;
    int64_t announced = 0;  // the size the message gave
    std::string part;       // ".fetch-<digits>" in the files folder
    std::string validator;  // the sender's ETag (or Last-Modified) for the bytes so far
    int64_t have = 0;       // bytes in the partial (in the sidecar: those flushed to the device)
    int64_t total = -1;     // the file's size, once an answer told it
    int64_t since = 0;      // Unix time of the first request
    FetchState state = FetchState::Waiting;
    FetchClock::time_point nextAt{};
    int64_t nextAtUnix = 0;
    std::chrono::seconds wait{0};
    std::string lastError;
    uint64_t seq = 0;  // order of arrival
    FetchClock::time_point shownAt{};  // the change stream's last progress event
};

// Progress reaches the change stream at most this often per fetch.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

void publishFetch(const Fetch& f, const char* state) {
    publishEvent("fetch", JsonObject()
                              .set("bytes", f.have)
                              .set("file_id", f.fileID)
                              .set("state", state)
                              .set("total", f.total >= 0 ? f.total : f.announced));
}

// The fetch table is the files unit's own bookkeeping, not node state, so it has a
// mutex of its own; nodeMu is never taken while it is held.
Mutex fetchMu;
std::condition_variable_any fetchCv;
std::map<std::string, Fetch> fetches GUARDED_BY(fetchMu);  // by file id
std::map<std::string, int> runningBySender GUARDED_BY(fetchMu);
size_t fetchThreads GUARDED_BY(fetchMu) = 0;  // fetch loops given to the pool
uint64_t fetchSeq GUARDED_BY(fetchMu) = 0;
bool dropLogged GUARDED_BY(fetchMu) = false;  // drops are logged once until there is room again

std::string senderKey(const Fetch& f) { return f.senderID.empty() ? f.host : f.senderID; }

std::string partPath(const Fetch& f) { return joinPath(filesDir(), f.part); }
std::string sidecarPath(const Fetch& f) { return partPath(f) + ".json"; }

// Written whole under a name of its own, then moved over the last one. f.have must
// name only bytes of the partial already flushed to the device; a sidecar that names
// bytes is flushed itself before it replaces the last one, so that a power loss leaves
// the one or the other, never a torn one that would lose those bytes.
void writeSidecar(const Fetch& f) {
    std::string text = JsonObject()
                           .set("file_id", f.fileID)
                           .set("file_name", f.fileName)
                           .set("sender_id", f.senderID)
                           .set("host", f.host)
                           .set("port", f.port)
                           .set("size", f.announced)
                           .set("validator", f.validator)
                           .set("have", f.have)
                           .set("since", f.since)
                           .encode();
    std::string path = sidecarPath(f), tmp = partPath(f) + ".new";
    if (!makeDirs(filesDir())) return;
    std::FILE* out = createFile(tmp, 0666);
    if (!out) return;
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (ok && f.have > 0) ok = syncFile(out);
    ok = std::fclose(out) == 0 && ok;
    if (!ok || !replaceFile(tmp, path)) removeFile(tmp);
}

void removeFetchFiles(const Fetch& f) {
    removeFile(partPath(f));
    removeFile(sidecarPath(f));
}

constexpr std::array<std::string_view, 9> kSidecarFields = {"file_id", "file_name", "sender_id", "host", "port",
                                                             "size",    "validator", "have",      "since"};

std::optional<Fetch> readSidecar(const std::string& dir, const std::string& part) {
    std::FILE* in = openIn(joinPath(dir, part + ".json"));
    if (!in) return std::nullopt;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0 && text.size() < 65536) text.append(buf, n);
    std::fclose(in);
    auto v = parseJson(text);
    if (!v || !v->is_object()) return std::nullopt;
    // What is missing or of the wrong type stays empty or 0.
    Fetch f;
    JsonFieldReader r;
    r.object(*v, kSidecarFields, [&](int i, const boost::json::value& x) {
        switch (i) {
        case 0: r.text(x, f.fileID); break;
        case 1: r.text(x, f.fileName); break;
        case 2: r.text(x, f.senderID); break;
        case 3: r.text(x, f.host); break;
        case 4: r.int64(x, f.port); break;
        case 5: r.int64(x, f.announced); break;
        case 6: r.text(x, f.validator); break;
        case 7: r.int64(x, f.have); break;
        case 8: r.int64(x, f.since); break;
        }
    });
    f.part = part;
    f.have = std::max<int64_t>(0, f.have);
    if (!usableFileID(f.fileID) || f.host.empty()) return std::nullopt;
    return f;
}

// The sender's address as last heard: its live entry, else its known contact.
void followSender(std::string& host, int64_t& port, const std::string& senderID) EXCLUDES(nodeMu) {
    if (senderID.empty()) return;
    NodeLock lock(nodeMu);
    auto live = livePeers.find(senderID);
    if (live != livePeers.end() && !live->second.IP.empty()) {
        host = live->second.IP;
        port = live->second.Port;
        return;
    }
    auto known = db.Known.find(senderID);
    if (known != db.Known.end() && !known->second.IP.empty()) {
        host = known->second.IP;
        port = known->second.Port;
    }
}

std::string fieldOf(const HttpHeaders& fields, std::string_view name) {
    for (const auto& [k, v] : fields)
        if (equalsNoCase(k, name)) return v;
    return "";
}

// "bytes a-b/total" of a 206: false unless it is one range with a known total.
bool parseContentRange(std::string_view v, int64_t& first, int64_t& last, int64_t& total) {
    if (!v.starts_with("bytes ")) return false;
    v.remove_prefix(6);
    size_t dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    return parseCount(v.substr(0, dash), first) && parseCount(v.substr(dash + 1, slash - dash - 1), last) &&
           parseCount(v.substr(slash + 1), total) && first <= last && last < total;
}

// What one attempt came to.
struct AttemptResult {
    enum Kind { Stored, Retry, GiveUp } kind = Retry;
    std::string reason;  // why it did not store the file
    bool progressed = false;
};

void noteProgress(const std::string& fileID, int64_t have, int64_t total) {
    MutexLock lock(fetchMu);
    auto it = fetches.find(fileID);
    if (it == fetches.end()) return;
    it->second.have = have;
    it->second.total = total;
    auto now = FetchClock::now();
    if (now - it->second.shownAt >= kProgressEvery || have == total) {
        it->second.shownAt = now;
        publishFetch(it->second, "fetching");
    }
}

// A running attempt's partial, shared by the client's thread, which writes what comes
// and flushes it now and then, and a clean stop, which flushes it and names its bytes
// in the sidecar (flushFetchesForStop). While the request runs, the attempt's copy of
// the fetch and its file are used only under mu.
struct PartialWriter {
    Mutex mu;
    Fetch* fetch GUARDED_BY(mu) = nullptr;
    std::FILE* file GUARDED_BY(mu) = nullptr;
    int64_t synced GUARDED_BY(mu) = 0;  // bytes flushed and named in the sidecar
    bool stopping GUARDED_BY(mu) = false;  // the node is stopping: nothing more is written
};
std::set<std::shared_ptr<PartialWriter>> partialWriters GUARDED_BY(fetchMu);

// Lists a writer for a clean stop while the request runs, however it ends: one left
// listed would name a fetch that is gone.
struct ListedWriter {
    std::shared_ptr<PartialWriter> w;
    explicit ListedWriter(std::shared_ptr<PartialWriter> writer) EXCLUDES(fetchMu) : w(std::move(writer)) {
        MutexLock lock(fetchMu);
        partialWriters.insert(w);
    }
    ~ListedWriter() EXCLUDES(fetchMu) {
        MutexLock lock(fetchMu);
        partialWriters.erase(w);
    }
    ListedWriter(const ListedWriter&) = delete;
    ListedWriter& operator=(const ListedWriter&) = delete;
};

// Flushes the partial and then names its bytes in the sidecar; false when the flush
// failed (the last sidecar stays: it names fewer bytes).
bool syncPartial(PartialWriter& w) REQUIRES(w.mu) {
    if (w.fetch->have != w.synced && !syncFile(w.file)) return false;
    w.synced = w.fetch->have;
    writeSidecar(*w.fetch);
    return true;
}

// One request for the bytes the fetch lacks. Runs without any lock; f is this
// thread's copy, brought up to date as the bytes come.
AttemptResult attemptFetch(Fetch& f) EXCLUDES(nodeMu, fetchMu) {
    AttemptResult out;
    std::string dir = filesDir();
    std::string finalPath = joinPath(dir, f.fileID + "_" + fetchLocalName(f.fileID, f.fileName));
    if (cutShort(finalPath)) return {AttemptResult::GiveUp, "写入磁盘失败：" + errnoText(EINVAL)};
    int64_t port = f.port > 0 ? f.port : kDefaultPeerPort;

    // The bytes already here are asked to go on from only when the sender named the
    // version they belong to; an older sender names none and always sends the whole.
    // The partial is cut to the count the sidecar names (what is past it may not have
    // reached the disk); a partial shorter than that goes on from its own length.
    auto w = std::make_shared<PartialWriter>();
    MutexLock wl(w->mu);
    w->fetch = &f;
    int64_t named = f.have;
    if (f.have > 0 && !f.validator.empty()) w->file = openFileToExtend(partPath(f), f.have);
    if (!w->file) f.have = 0;
    if (f.have < named) writeSidecar(f);
    w->synced = f.have;
    bool resuming = w->file != nullptr;

    HttpClientRequest req;
    req.method = "GET";
    req.url = "http://" + f.host + ":" + std::to_string(port) + "/api/file?id=" + queryEscape(f.fileID);
    req.headers.emplace_back(kNodeHeader, kNodeHeaderValue);
    if (resuming) {
        req.headers.emplace_back("Range", "bytes=" + std::to_string(f.have) + "-");
        req.headers.emplace_back("If-Range", f.validator);
    }
    req.limit = kAttemptLimit;
    req.idle = kIdleLimit;

    int status = 0;
    bool diskFailed = false, tooSlow = false, badRange = false;
    int diskError = 0;
    auto syncedAt = FetchClock::now();
    auto syncTook = FetchClock::duration::zero();
    auto windowAt = syncedAt;
    int64_t windowHave = f.have;
    auto diskFailure = [&] {
        diskFailed = true;
        diskError = errno;
        return false;
    };
    // Both run on the client's thread while this one waits for the end.
    auto onStatus = [&](int st, const HttpHeaders& fields) {
        MutexLock lock(w->mu);
        if (w->stopping) return false;
        status = st;
        std::string tag = fieldOf(fields, "ETag");
        if (tag.empty() || tag.starts_with("W/")) tag = fieldOf(fields, "Last-Modified");
        if (st == 206) {
            int64_t first, last, total;
            if (!w->file || !parseContentRange(fieldOf(fields, "Content-Range"), first, last, total) ||
                first != f.have || last != total - 1) {
                badRange = true;
                return false;
            }
            f.total = total;
            return true;
        }
        if (st < 200 || st > 299) return false;
        // The whole file: what is here is dropped and it starts over.
        if (w->file) std::fclose(w->file);
        w->file = nullptr;
        f.have = w->synced = 0;
        f.validator = tag;
        int64_t length;
        f.total = st == 200 && parseCount(fieldOf(fields, "Content-Length"), length) ? length : -1;
        errno = 0;
        if (!makeDirs(dir)) return diskFailure();
        w->file = createFile(partPath(f), 0666);
        if (!w->file) return diskFailure();
        std::setvbuf(w->file, nullptr, _IONBF, 0);
        writeSidecar(f);
        return true;
    };
    auto onBody = [&](const char* data, size_t n) {
        int64_t have, total;
        {
            MutexLock lock(w->mu);
            if (w->stopping) return false;
            errno = 0;
            if (std::fwrite(data, 1, n, w->file) != n) return diskFailure();
            f.have += static_cast<int64_t>(n);
            out.progressed = true;
            auto now = FetchClock::now();
            if (now - syncedAt >= std::max<FetchClock::duration>(kSyncEvery, syncTook * (kSyncShare - 1))) {
                syncPartial(*w);
                syncedAt = FetchClock::now();
                syncTook = syncedAt - now;
            }
            if (now - windowAt >= kRateWindow) {
                auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - windowAt).count();
                if (f.have - windowHave < kRateFloor * secs) {
                    tooSlow = true;
                    return false;
                }
                windowAt = now;
                windowHave = f.have;
            }
            have = f.have;
            total = f.total;
        }
        noteProgress(f.fileID, have, total);
        return true;
    };
    if (w->file) std::setvbuf(w->file, nullptr, _IONBF, 0);
    wl.unlock();
    HttpClientResult res;
    {
        ListedWriter listed(w);
        res = sharedHttpClient().send(std::move(req), onStatus, onBody);
    }
    wl.lock();
    // From here on a clean stop leaves this partial to the end below, which names
    // every byte itself; unless the stop came first and named them already.
    bool stopped = w->stopping;
    w->stopping = true;
    if (stopped) {
        // The node is stopping and has named what the partial holds: nothing more.
        if (w->file) std::fclose(w->file);
        w->file = nullptr;
        return {AttemptResult::Retry, "连接中断", out.progressed};
    }
    if (w->file) {
        // Unbuffered, so the bytes counted are written; a close that fails still
        // loses what this attempt added, so the partial is counted again. Otherwise
        // the last sidecar stays: it names fewer bytes, all of them flushed.
        bool durable = f.have == w->synced || syncFile(w->file);
        bool closed = std::fclose(w->file) == 0;
        w->file = nullptr;
        if (!closed) {
            int64_t n = -1;
            std::FILE* g = openIn(partPath(f));
            if (g) n = regularFileSize(g), std::fclose(g);
            f.have = std::max<int64_t>(0, std::min(f.have, n));
        } else if (durable) {
            writeSidecar(f);
        }
    } else {
        writeSidecar(f);
    }
    wl.unlock();

    if (diskFailed)
        return {AttemptResult::GiveUp, "写入磁盘失败" + (diskError ? "：" + errnoText(diskError) : std::string()),
                out.progressed};
    if (status == 404 || status == 410) return {AttemptResult::GiveUp, failureText(HttpFailure::None, status, kIdleLimit)};
    if (badRange || status == 416) {
        // The sender's file is not what the bytes here were taken from: start over.
        f.have = 0;
        f.validator.clear();
        return {AttemptResult::Retry, "对方的文件已改变", false};
    }
    if (tooSlow) return {AttemptResult::Retry, "传输太慢", true};
    if (res.failure != HttpFailure::None)
        return {AttemptResult::Retry, failureText(res.failure, status, kIdleLimit), out.progressed};
    if (status < 200 || status > 299) return {AttemptResult::Retry, failureText(HttpFailure::None, status, kIdleLimit)};
    bool complete = res.bodyComplete && res.error.empty() && (f.total < 0 || f.have == f.total);
    if (!complete) return {AttemptResult::Retry, "连接中断", out.progressed};
    if (f.have == 0) return {AttemptResult::GiveUp, "对方发来的文件是空的"};

    // Complete: flushed to the device, moved to its own name, recorded, as an upload.
    errno = 0;
    std::FILE* done = openFileToExtend(partPath(f), f.have);
    bool synced_ = done && syncFile(done);
    if (done) std::fclose(done);
    if (!synced_ || !replaceStored(partPath(f), finalPath, dir))
        return {AttemptResult::GiveUp, "写入磁盘失败" + (errno ? "：" + errnoText(errno) : std::string())};
    removeFile(sidecarPath(f));
    FileRec rec;
    rec.ID = f.fileID;
    rec.Name = f.fileName;
    rec.Path = finalPath;
    rec.Size = f.have;
    rec.Kind = isImgName(f.fileName) ? "image" : "file";
    NodeLock lock(nodeMu);
    editFileLocked(f.fileID) = std::move(rec);
    saveLocked();
    return {AttemptResult::Stored, "", true};
}

int64_t unixNow() { return static_cast<int64_t>(nowTs()); }

void scheduleFetch(Fetch& f, std::chrono::seconds wait) REQUIRES(fetchMu) {
    f.state = FetchState::Waiting;
    f.nextAt = FetchClock::now() + wait;
    f.nextAtUnix = unixNow() + wait.count();
}

// Ends a fetch for good: logged once with its reason; the entry stays for the page
// (state "failed", with a retry), its files go.
void giveUpFetch(Fetch& f, const std::string& reason) REQUIRES(fetchMu) {
    f.state = FetchState::Failed;
    f.lastError = reason;
    f.nextAtUnix = 0;
    removeFetchFiles(f);
    f.have = 0;
    logLine(fetchFailedLine(f.fileID, f.fileName, f.host, f.port, reason));
}

// Keeps the table within its bounds: the oldest failed entries go first, then the
// oldest waiting fetches (logged once per run of drops). Running ones stay.
void trimFetches() REQUIRES(fetchMu) {
    for (;;) {
        size_t n = fetches.size();
        int64_t bytes = 0;
        for (const auto& [id, f] : fetches) bytes += f.have;
        if (n <= kMaxFetches && bytes <= kMaxPartialBytes) {
            if (n < kMaxFetches) dropLogged = false;
            return;
        }
        auto victim = fetches.end();
        for (auto it = fetches.begin(); it != fetches.end(); ++it) {
            if (it->second.state == FetchState::Fetching) continue;
            if (victim == fetches.end()) {
                victim = it;
                continue;
            }
            bool failedFirst = (it->second.state == FetchState::Failed) != (victim->second.state == FetchState::Failed);
            if (failedFirst ? it->second.state == FetchState::Failed : it->second.seq < victim->second.seq) victim = it;
        }
        if (victim == fetches.end()) return;
        if (victim->second.state == FetchState::Waiting && !dropLogged) {
            dropLogged = true;
            logLine("[fetch] 等待获取的文件已有 " + std::to_string(kMaxFetches) +
                    " 个（或未完成的部分太大），最早的一个不再获取（消息照常保存）；有空位之前不再重复记录");
        }
        if (victim->second.state != FetchState::Failed) removeFetchFiles(victim->second);
        fetches.erase(victim);
    }
}

// The next fetch due, preferring senders with the fewest running (so one sender's many
// files do not hold every thread), then the oldest; null when none is due, with
// wakeAt the earliest time one will be.
Fetch* nextDueFetch(FetchClock::time_point now, FetchClock::time_point& wakeAt) REQUIRES(fetchMu) {
    Fetch* best = nullptr;
    int bestRunning = 0;
    wakeAt = FetchClock::time_point::max();
    for (auto& [id, f] : fetches) {
        if (f.state != FetchState::Waiting) continue;
        if (f.nextAt > now) {
            wakeAt = std::min(wakeAt, f.nextAt);
            continue;
        }
        auto r = runningBySender.find(senderKey(f));
        int running = r == runningBySender.end() ? 0 : r->second;
        if (running >= kMaxRunningPerSender) continue;
        if (!best || running < bestRunning || (running == bestRunning && f.seq < best->seq)) {
            best = &f;
            bestRunning = running;
        }
    }
    return best;
}

void fetchLoop() {
    for (;;) {
        Fetch job;
        {
            MutexLock lock(fetchMu);
            Fetch* due = nullptr;
            for (;;) {
                auto now = FetchClock::now();
                FetchClock::time_point wakeAt;
                due = nextDueFetch(now, wakeAt);
                if (due) break;
                if (wakeAt == FetchClock::time_point::max())
                    fetchCv.wait(lock);
                else
                    fetchCv.wait_until(lock, wakeAt);
            }
            if (unixNow() - due->since > kGiveUpAfter) {
                giveUpFetch(*due, "7 天内没能获取");
                continue;
            }
            due->state = FetchState::Fetching;
            ++runningBySender[senderKey(*due)];
            job = *due;
        }
        // Runs on a thread of its own: nothing may escape it.
        AttemptResult r{AttemptResult::Retry, "意外错误"};
        std::string key = senderKey(job);
        try {
            followSender(job.host, job.port, job.senderID);
            r = attemptFetch(job);
        } catch (...) {
        }
        MutexLock lock(fetchMu);
        if (--runningBySender[key] <= 0) runningBySender.erase(key);
        fetchCv.notify_all();
        auto it = fetches.find(job.fileID);
        if (it == fetches.end()) continue;
        Fetch& f = it->second;
        f.host = job.host;
        f.port = job.port;
        f.have = job.have;
        f.total = job.total;
        f.validator = job.validator;
        if (r.kind == AttemptResult::Stored) {
            publishFetch(f, "stored");
            fetches.erase(it);
            continue;
        }
        if (r.kind == AttemptResult::GiveUp) {
            giveUpFetch(f, r.reason);
            publishFetch(f, "failed");
            continue;
        }
        f.lastError = r.reason;
        f.wait = r.progressed ? kFirstWait : std::min(kLongestWait, std::max(kFirstWait, f.wait * 2));
        scheduleFetch(f, f.wait);
        publishFetch(f, "waiting");
    }
}

// The fetch threads are a bounded pool's, each running the fetch loop for the whole
// run: the table above is their queue, so the pool's own holds at most the loops that
// wait for a thread. Made at the first fetch; a thread that cannot be made is tried
// again at the next. fetchMu is taken before the pool's own mutex.
BoundedPool& fetchPool() {
    static BoundedPool* pool = new BoundedPool(kFetchThreads, kFetchThreads);  // its threads outlive main
    return *pool;
}

bool startFetchThreads() REQUIRES(fetchMu) {
    fetchPool().startThreads();
    while (fetchThreads < kFetchThreads && fetchPool().submit(fetchLoop)) ++fetchThreads;
    return fetchThreads > 0;
}

// Adds a fetch (or starts a failed one again) and wakes a thread for it.
void addFetch(Fetch f) REQUIRES(fetchMu) {
    f.seq = ++fetchSeq;
    scheduleFetch(f, std::chrono::seconds(0));
    std::string id = f.fileID;
    writeSidecar(f);
    fetches[id] = std::move(f);
    trimFetches();
    startFetchThreads();
    fetchCv.notify_all();
}

}  // namespace

// ---- A clean stop -------------------------------------------------------------------

// The partials of the running fetches are flushed and their bytes named in their
// sidecars, so that the next start goes on from every byte that came; nothing more is
// written to them. The fetches themselves are not waited for.
void flushFetchesForStop() {
    std::vector<std::shared_ptr<PartialWriter>> running;
    {
        MutexLock lock(fetchMu);
        running.assign(partialWriters.begin(), partialWriters.end());
    }
    for (const auto& w : running) {
        MutexLock lock(w->mu);
        if (w->stopping) continue;  // its attempt has ended, and named its bytes
        w->stopping = true;
        if (w->file) syncPartial(*w);
    }
}

// ---- Start-up ---------------------------------------------------------------------

// What a run that was stopped midway left under temporary names: uploads being
// received then and stored files moved aside are removed (none has a record, so none
// is ever served); a fetch's partial with a readable sidecar is kept, and its fetch
// goes on. Stored files and anything else are left alone.
void removeTempFiles() {
    std::string dir = filesDir();
    std::vector<std::string> names = listDir(dir);
    std::set<std::string> present(names.begin(), names.end());
    std::vector<Fetch> resumed;
    for (const std::string& name : names) {
        std::string_view n = name;
        bool sidecar = n.ends_with(".json"), fresh = n.ends_with(".new");
        std::string_view base = sidecar ? n.substr(0, n.size() - 5) : fresh ? n.substr(0, n.size() - 4) : n;
        if (!isTempName(base)) continue;
        if (fresh) {
            removeFile(joinPath(dir, name));
            continue;
        }
        if (!base.starts_with(kFetchPrefix)) {
            removeFile(joinPath(dir, name));
            continue;
        }
        std::string part(base);
        if (!sidecar) {
            if (!present.count(part + ".json")) removeFile(joinPath(dir, name));
            continue;
        }
        std::optional<Fetch> f = readSidecar(dir, part);
        if (!f) {
            removeFile(joinPath(dir, name));
            removeFile(joinPath(dir, part));
            continue;
        }
        // It goes on from the count its sidecar names, never from a longer partial's
        // length (see kSidecarEvery); the first attempt cuts the partial to it.
        std::FILE* p = present.count(part) ? openIn(joinPath(dir, part)) : nullptr;
        f->have = std::min(f->have, p ? std::max<int64_t>(0, regularFileSize(p)) : 0);
        if (p) std::fclose(p);
        resumed.push_back(std::move(*f));
    }
    MutexLock lock(fetchMu);
    for (Fetch& f : resumed) {
        if (fetches.count(f.fileID)) {  // two sidecars for one id: the first one wins
            removeFetchFiles(f);
            continue;
        }
        if (f.since <= 0) f.since = unixNow();
        addFetch(std::move(f));
    }
}

// ---- Fetch from peers ---------------------------------------------------------------

void pullFile(std::string host, int64_t port, std::string fileID, std::string fileName, std::string senderID,
              int64_t size) {
    if (fileID.empty() || host.empty()) return;
    if (!usableFileID(fileID)) {
        logLine(fetchFailedLine(fileID, fileName, host, port, "文件 id 不能用作文件名，不获取"));
        return;
    }
    try {
        MutexLock lock(fetchMu);
        auto it = fetches.find(fileID);
        // One fetch per file id: a later message naming it only brings the fetch on.
        if (it != fetches.end() && it->second.state != FetchState::Failed) {
            if (it->second.state == FetchState::Waiting) scheduleFetch(it->second, std::chrono::seconds(0));
            fetchCv.notify_all();
            return;
        }
        Fetch f;
        f.fileID = std::move(fileID);
        f.fileName = std::move(fileName);
        f.senderID = std::move(senderID);
        f.host = std::move(host);
        f.port = port;
        f.announced = size;
        f.part = tempName(kFetchPrefix);
        f.since = unixNow();
        addFetch(std::move(f));
    } catch (...) {
        // out of memory: dropped like a failed fetch
    }
}

void fetchSenderHeard(const std::string& senderID, const std::string& ip, int64_t port) {
    MutexLock lock(fetchMu);
    bool woke = false;
    for (auto& [id, f] : fetches) {
        if (f.senderID != senderID || f.state != FetchState::Waiting) continue;
        if (!ip.empty()) f.host = ip;
        if (port > 0) f.port = port;
        scheduleFetch(f, std::chrono::seconds(0));
        woke = true;
    }
    if (woke) fetchCv.notify_all();
}

// GET /api/fetches: the fetches pending and failed, oldest first.
void handleFetches(HttpReply& rep, HttpRequest&) {
    std::vector<std::pair<uint64_t, std::string>> items;
    {
        MutexLock lock(fetchMu);
        for (const auto& [id, f] : fetches)
            items.emplace_back(f.seq, JsonObject()
                                          .set("file_id", f.fileID)
                                          .set("name", f.fileName)
                                          .set("peer", f.senderID)
                                          .set("host", f.host)
                                          .set("bytes", f.have)
                                          .set("total", f.total >= 0 ? f.total : f.announced)
                                          .set("state", stateName(f.state))
                                          .set("next_at", f.state == FetchState::Waiting ? f.nextAtUnix : int64_t(0))
                                          .set("error", f.lastError)
                                          .encode());
    }
    std::sort(items.begin(), items.end());
    std::string list = "[";
    for (const auto& [seq, text] : items) list += (list.size() > 1 ? "," : "") + text;
    list += "]";
    writeJSON(rep, JsonObject().set("ok", true).set("fetches", JsonRaw{list}));
}

// POST /api/fetches/retry {"file_id":"…"}: a failed or waiting fetch is tried at once.
void handleFetchRetry(HttpReply& rep, HttpRequest& req) {
    if (req.method != "POST") return failReply(rep, "POST only");
    auto body = readJsonBody(req);
    if (!body || !body->is_object()) return failReply(rep, "bad json");
    auto it = body->get_object().find("file_id");
    if (it == body->get_object().end() || !it->value().is_string()) return failReply(rep, "bad json");
    std::string id(it->value().get_string());
    MutexLock lock(fetchMu);
    auto f = fetches.find(id);
    if (f == fetches.end()) return failReply(rep, "not found");
    if (f->second.state == FetchState::Failed) {
        f->second.since = unixNow();
        f->second.lastError.clear();
        f->second.wait = std::chrono::seconds(0);
        writeSidecar(f->second);
    }
    if (f->second.state != FetchState::Fetching) scheduleFetch(f->second, std::chrono::seconds(0));
    fetchCv.notify_all();
    writeJSON(rep, JsonObject().set("ok", true));
}
