// files.cpp -- the file store: the name helpers, the upload and download endpoints,
// and the background fetch of attachments from peers.
//
// Stored files live in filesDir() as "<file id>_<name>"; the files table of the node
// record is their only index, so a file is never served before its record exists.
// Uploads and fetches write under a temporary name in the same folder and move the
// file to its own name only once it is complete, so a node stopped or killed midway
// never leaves a partial file under a stored name; the temporary files such a stop
// leaves are removed at the next start.
// Bodies are streamed in both directions: an upload goes piece by piece into its
// file, a download is sent from the open file, and a fetch is copied as it arrives.
// Files are written unbuffered, in pieces of up to 256 KiB, straight from the
// buffer the bytes were read into.
//
// Fetches run on a few threads of their own, one fetch at a time each, with a
// bounded queue in front of them; a fetch that finds the queue full is dropped, as
// a failed one is. A failed fetch is not tried again; it is logged once, with its
// reason.
#include <cerrno>
#include <cstring>
#include <set>

#include "http_client.h"
#include "node.h"
#include "pool.h"
#include "thread_safety.h"

namespace {

constexpr size_t kMaxNameBytes = 120;
constexpr size_t kPieceSize = 256 * 1024;
constexpr auto kFetchLimit = std::chrono::seconds(60);
// Files fetched at once: each holds a connection and a file for up to the 60 s
// limit, so a sender that never answers can hold no more than these.
constexpr size_t kFetchThreads = 4;
// Fetches waiting for a thread; a burst of messages naming files fits easily.
constexpr size_t kMaxWaitingFetches = 64;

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

// What became of one fetch: the peer is not told, but a failure is logged with its
// reason.
struct FetchResult {
    bool stored = false;
    HttpFailure failure = HttpFailure::None;  // why the transfer failed, when it did
    int status = 0;                           // the peer's status, when it answered
    bool diskFailed = false;                  // the folder, the file, a write or the rename failed
    int diskError = 0;                        // errno of the first disk failure, when the system set one
};

// Runs one step that touches the disk; a failure is noted with the system's reason.
template <class Step>
bool diskStep(FetchResult& out, Step&& step) {
    errno = 0;
    if (step()) return true;
    if (!out.diskFailed) out.diskError = errno;
    out.diskFailed = true;
    return false;
}

std::string fetchFailureText(const FetchResult& r) {
    if (r.diskFailed) return "写入磁盘失败" + (r.diskError ? "：" + errnoText(r.diskError) : std::string());
    if (r.failure != HttpFailure::None) return failureText(r.failure, r.status, kFetchLimit);
    if (r.status < 200 || r.status > 299) return failureText(HttpFailure::None, r.status, kFetchLimit);
    return "对方发来的文件是空的";
}

FetchResult fetchOnce(const std::string& host, int64_t port, const std::string& fileID, const std::string& fileName)
    EXCLUDES(nodeMu) {
    FetchResult out;
    if (port <= 0) port = kDefaultPeerPort;

    HttpClientRequest req;
    req.method = "GET";
    req.url = "http://" + host + ":" + std::to_string(port) + "/api/file?id=" + queryEscape(fileID);
    req.headers.emplace_back(kNodeHeader, kNodeHeaderValue);
    req.limit = kFetchLimit;

    // The bytes replace "<id>_<name>" only when complete: a fetch that fails never
    // touches a file that an earlier fetch of the same id recorded, and a download of
    // that file in progress is never cut short.
    std::string dir = filesDir();
    std::string finalPath = joinPath(dir, fileID + "_" + fetchLocalName(fileID, fileName));
    PartialFile part;
    int64_t got = 0;
    // Both run on the client's thread while this one waits for the end.
    auto onStatus = [&](int status) {
        out.status = status;
        if (status < 200 || status > 299) return false;
        return diskStep(out, [&] { return makeDirs(dir); }) &&
               diskStep(out, [&] { return part.create(dir, kFetchPrefix, 0666); });
    };
    auto onBody = [&](const char* data, size_t n) {
        if (!diskStep(out, [&] { return part.write(data, n); })) return false;
        got += static_cast<int64_t>(n);
        return true;
    };
    HttpClientResult res = sharedHttpClient().send(std::move(req), onStatus, onBody);
    out.failure = res.failure;
    if (!part.f) return out;
    bool complete = res.gotResponse && res.error.empty() && res.bodyComplete && !out.diskFailed && got > 0;
    // A failed close can mean bytes that never reached the disk: that is a failed copy.
    diskStep(out, [&] { return part.close(); });
    if (out.diskFailed || !complete) return out;
    if (!diskStep(out, [&] { return part.moveTo(finalPath, false); })) return out;

    FileRec rec;
    rec.ID = fileID;
    rec.Name = fileName;
    rec.Path = finalPath;
    rec.Size = got;
    rec.Kind = isImgName(fileName) ? "image" : "file";
    NodeLock lock(nodeMu);
    editFileLocked(fileID) = std::move(rec);
    saveLocked();
    out.stored = true;
    return out;
}

// The fetch queue, with the ids waiting or being fetched: the same id is never
// fetched twice at once, so two fetches never write the same file. It is the files
// unit's own bookkeeping, not node state, so it has a mutex of its own and never
// needs nodeMu; fetchMu is taken before the pool's own.
BoundedPool& fetchPool() {
    static BoundedPool* pool = new BoundedPool(kFetchThreads, kMaxWaitingFetches);  // its threads outlive main
    return *pool;
}
Mutex fetchMu;
std::set<std::string> fetchIDs GUARDED_BY(fetchMu);
bool dropLogged GUARDED_BY(fetchMu) = false;  // the drops since the queue last had room are logged once

// On a pool thread.
void runFetch(const std::string& host, int64_t port, const std::string& fileID, const std::string& fileName) {
    try {
        FetchResult r = fetchOnce(host, port, fileID, fileName);
        if (!r.stored) logLine(fetchFailedLine(fileID, fileName, host, port, fetchFailureText(r)));
    } catch (...) {
    }
    try {
        MutexLock lock(fetchMu);
        fetchIDs.erase(fileID);
    } catch (...) {
    }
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
        gen = saveLocked();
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
    std::string_view spec;
    int specs = 0;
    for (std::string_view rest = value.substr(eq + 1);;) {
        size_t comma = rest.find(',');
        std::string_view one = trimOWS(rest.substr(0, comma));
        if (!one.empty()) {
            spec = one;
            ++specs;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    size_t dash = spec.find('-');
    if (specs != 1 || dash == std::string_view::npos) return whole;
    std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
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

// ---- Start-up ---------------------------------------------------------------------

// What a run that was stopped midway left under temporary names: files being received
// then, and stored files moved aside (those are no longer being downloaded now). None
// has a record, so none is ever served. Stored files and anything else are left alone.
void removeTempFiles() {
    std::string dir = filesDir();
    for (const std::string& name : listDir(dir))
        if (isTempName(name)) removeFile(joinPath(dir, name));
}

void pullFile(std::string host, int64_t port, std::string fileID, std::string fileName) {
    if (fileID.empty() || host.empty()) return;
    if (!usableFileID(fileID)) {
        logLine(fetchFailedLine(fileID, fileName, host, port, "文件 id 不能用作文件名，不获取"));
        return;
    }
    bool logDrop = false;
    try {
        MutexLock lock(fetchMu);
        if (fetchIDs.count(fileID)) return;  // waiting or being fetched already
        auto id = fetchIDs.insert(fileID).first;
        bool taken = false;
        try {
            taken = fetchPool().submit([host, port, fileID, fileName] { runFetch(host, port, fileID, fileName); });
        } catch (...) {
            fetchIDs.erase(id);
            return;  // out of memory: dropped like a failed fetch
        }
        if (taken) {
            dropLogged = false;
        } else {
            fetchIDs.erase(id);
            logDrop = !dropLogged;
            dropLogged = true;
        }
    } catch (...) {
        return;  // out of memory: dropped like a failed fetch
    }
    if (logDrop)
        logLine("[fetch] 等待获取的文件已有 " + std::to_string(kMaxWaitingFetches) +
                " 个，新消息里的文件不再获取（消息照常保存）；队列有空位之前不再重复记录");
}
