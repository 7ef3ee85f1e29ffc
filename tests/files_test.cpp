// The file store: the name helpers and URL encodings, and the upload and download
// handlers driven directly with a request whose body is fed piece by piece.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include <sys/resource.h>
#include <sys/stat.h>

#include "node.h"
#include "record_fixture.h"

namespace {

namespace fs = std::filesystem;

// Yields "?" for anything but a string, so a value of the wrong type shows up as a failed
// comparison in the test.
std::string textOf(const boost::json::value& v) { return v.is_string() ? std::string(v.get_string()) : "?"; }

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// ---- Names ---------------------------------------------------------------------------

TEST(SafeName, Cases) {
    const std::string fffd = "\xEF\xBF\xBD";
    // 130 bytes: 126 letters and the ending. The expected substr(10) is the last 120 of them, so a
    // long name keeps its ending.
    const std::string png130 = repeat("a", 126) + ".png";
    const std::string exact120 = repeat("b", 116) + ".txt";
    // 43 three-byte characters and ".png" (133 bytes): the cut at byte 13 falls one byte
    // into the fifth character, whose two stray bytes are dropped.
    const std::string cjk = repeat("报", 43) + ".png";
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // Two literals such as "a\x01" "b" are split because a hex escape takes every hex digit after
    // it, and "b" is one. In the growth case 130 invalid bytes become 390 bytes of U+FFFD, of
    // which the last 120 are 40 whole characters. The Chinese name loses 13 bytes plus 2 stray
    // ones, which is five characters: 43 become 38.
    const std::vector<Case> cases = {
        {"plain name stays", "my photo.JPG", "my photo.JPG"},
        {"the nine characters", "a\\b/c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"separators and colon", "a/b:c?.txt", "a_b_c_.txt"},
        {"path climbing is flattened", "../../etc/passwd", ".._.._etc_passwd"},
        {"empty", "", "file"},
        {"blanks only", " \t\r\n ", "file"},
        {"Unicode blanks only", "\xE3\x80\x80\xC2\xA0\xC2\x85", "file"},
        {"Unicode blanks trimmed", "\xE3\x80\x80 name.txt\xC2\x85", "name.txt"},
        {"inner blanks stay", "  a  b  ", "a  b"},
        {"control characters stay", "a\x01" "b\x7F", "a\x01" "b\x7F"},
        {"invalid byte", "a\xFF" "b.txt", "a" + fffd + "b.txt"},
        {"truncated sequence", "x\xE6\x8A", "x" + fffd + fffd},
        {"a real U+FFFD stays one character", "a" + fffd, "a" + fffd},
        {"Chinese", "报告 1.pdf", "报告 1.pdf"},
        {"130 bytes keep the last 120", png130, png130.substr(10)},
        {"120 bytes stay whole", exact120, exact120},
        {"cut inside a character drops its stray bytes", cjk, repeat("报", 38) + ".png"},
        {"invalid bytes grow before the cut", repeat("\xFF", 130), repeat(fffd, 40)},
        {"blanks around a long name go before the cut", "   " + png130 + "   ", png130.substr(10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safeName(c.in), c.want);
    }
}

// Whatever comes in, the result is usable as (the end of) a file name and survives
// node.json unchanged.
TEST(SafeName, AlwaysShortNonEmptyCleanUtf8) {
    // A fixed seed makes the same 2000 names on each run, so a failure can be repeated. The
    // unsigned arithmetic wraps by definition.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    // Holds the characters a name may not keep, blanks, whole characters and loose bytes. Loose
    // bytes can also meet and form a character: E6, 8A and 80 in a row are valid UTF-8.
    const std::string alphabet[] = {"a", "\\", "/", ":", "*", "?", "\"", "<", ">", "|", " ", "\xFF",
                                    "\xE6", "\x8A", "报", "\xE3\x80\x80", "😀", "\x80", "\t", "."};
    for (int round = 0; round < 2000; ++round) {
        std::string in;
        int len = static_cast<int>(next() % 200);
        // The low bits of this kind of generator repeat after a short period, so the pick uses the
        // higher ones. Up to 199 pieces of one to four bytes give names on both sides of the
        // 120-byte cut.
        for (int i = 0; i < len; ++i) in += alphabet[(next() >> 8) % std::size(alphabet)];
        std::string out = safeName(in);
        SCOPED_TRACE(testing::PrintToString(in));
        ASSERT_FALSE(out.empty());
        ASSERT_LE(out.size(), 120u);
        ASSERT_TRUE(validUtf8(out));
        ASSERT_EQ(out.find_first_of("\\/:*?\"<>|"), std::string::npos);
    }
}

TEST(ImageNames, KindAndMediaType) {
    struct Case {
        const char* in;
        bool image;
        const char* mime;  // for a record of kind "image"
    };
    // mimeByExt is asked about every name, also those isImgName refuses, and must then fall back
    // to image/jpeg. The ending needs its dot: ".png" is an image name, "png" is not, and in
    // "x.png.txt" only the last ending counts.
    const std::vector<Case> cases = {
        {"x.jpg", true, "image/jpeg"},      {"x.JPEG", true, "image/jpeg"},
        {"x.png", true, "image/png"},       {"my photo.PnG", true, "image/png"},
        {"x.GIF", true, "image/gif"},       {"x.bmp", true, "image/bmp"},
        {"x.WEBP", true, "image/webp"},     {".png", true, "image/png"},
        {"x.tiff", false, "image/jpeg"},    {"png", false, "image/jpeg"},
        {"x.png.txt", false, "image/jpeg"}, {"x.txt.png", true, "image/png"},
        {"", false, "image/jpeg"},          {"报告.Gif", true, "image/gif"},
        {"x.G\xC4\xB0" "F", true, "image/gif"},  // U+0130 lower-cases to "i"
        {"x.pn", false, "image/jpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(isImgName(c.in), c.image);
        EXPECT_EQ(mimeByExt(c.in), c.mime);
    }
}

// ---- Upload and download --------------------------------------------------------------

// A request body handed out in pieces of at most `piece` bytes: `data`, then `zeros`
// zero bytes, then either its end or a read failure. `midway` runs once, at the first
// read after `midwayAt` bytes were handed out.
struct FakeBody {
    // The defaults let a test name just the fields it needs, as in {.data = "abc", .failAtEnd =
    // true}. Designated initializers must follow the order of declaration, so moving a field
    // breaks those tests.
    std::string data = "";
    int64_t zeros = 0;
    bool failAtEnd = false;
    size_t piece = 100000;
    std::function<void()> midway = nullptr;
    int64_t midwayAt = 0;
    // Bytes handed out so far, counted over `data` and `zeros` as one stream. Tests read it
    // afterwards to see how far the handler went.
    int64_t pos = 0;
    // Stays 0 when the handler refuses a request without touching its body.
    int calls = 0;

    // Follows the readBody contract the handlers see: the number of bytes put into buf, 0 at the
    // end, -1 on a failure. The zeros are only counted, never stored, so a body of 300 MiB costs
    // no memory here.
    int64_t read(char* buf, size_t n) {
        ++calls;
        // The callback is taken out of the field before it is called, so later reads find it empty
        // and it runs once.
        if (midway && pos >= midwayAt) std::exchange(midway, nullptr)();
        n = std::min(n, piece);
        int64_t total = static_cast<int64_t>(data.size()) + zeros;
        // A failure comes after all the bytes were delivered, and again on each further call, as
        // the end does.
        if (pos >= total) return failAtEnd ? -1 : 0;
        size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), total - pos));
        // One piece may span both parts. With 3 bytes of data, 5 zeros and room for 8, the first
        // read copies 3 and clears 5; once the data is used up, fromData is 0 and the whole piece
        // is zeros.
        size_t fromData = 0;
        if (pos < static_cast<int64_t>(data.size())) {
            fromData = std::min(k, data.size() - static_cast<size_t>(pos));
            std::memcpy(buf, data.data() + pos, fromData);
        }
        std::memset(buf + fromData, 0, k - fromData);
        pos += static_cast<int64_t>(k);
        return static_cast<int64_t>(k);
    }
};

// Gives each test its own folder under /tmp and a fresh record, and calls the handlers as plain
// functions, with no socket or server between. Tests look at the result from three sides: the
// reply, the files folder and db.Files.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X's, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/files_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        dataDir = dir + "/data";
        freshRecord("qorp000000000000", "test");
    }
    void TearDown() override {
        waitLastSave();  // nothing of this test (a fetch's save) is written after its folder is gone
        fs::remove_all(dir);
        freshRecord();
    }

    // The body is taken by reference so the caller can look at its pos and calls after the handler
    // has returned. The request, and the lambda that refers to the body, end with this call.
    HttpReply upload(FakeBody& body, HttpHeaders headers = {}, std::string method = "POST") {
        HttpRequest req;
        req.method = std::move(method);
        req.path = "/api/upload";
        req.headers = std::move(headers);
        req.readBody = [&body](char* buf, size_t n) { return body.read(buf, n); };
        HttpReply rep;
        handleUpload(rep, req);
        return rep;
    }

    // The query is passed still encoded, as it would stand in the URL, and the request body ends
    // at the first read.
    HttpReply download(const std::string& rawQuery, HttpHeaders headers = {}, std::string method = "GET") {
        HttpRequest req;
        req.method = std::move(method);
        req.path = "/api/file";
        req.rawQuery = rawQuery;
        req.headers = std::move(headers);
        req.readBody = [](char*, size_t) -> int64_t { return 0; };
        HttpReply rep;
        handleFile(rep, req);
        return rep;
    }

    // Names of the entries in the files folder (none when it does not exist).
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        // With an error code the iterator comes out empty for a missing folder; without one it
        // would throw. The order of entries is unspecified, so tests compare the list when they
        // expect at most one.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dataDir + "/files", ec)) out.push_back(e.path().filename());
        return out;
    }
    size_t records() {
        NodeLock lock(nodeMu);
        return db.Files.size();
    }
    // A file that cannot be opened reads as "", so a missing file shows as a difference in
    // content.
    static std::string readFile(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // What the server would send: fileSize bytes of the file from fileOffset.
    static std::string readAll(HttpReply& rep) {
        // Refusals carry their text in the body and have no open file.
        if (!rep.file) return rep.body;
        std::string out(static_cast<size_t>(rep.fileSize), '\0');
        EXPECT_EQ(std::fseek(rep.file.get(), static_cast<long>(rep.fileOffset), SEEK_SET), 0);
        // Shrinks the text to what was really read: a file shorter than the promised fileSize then
        // fails the comparison instead of being padded with zero bytes.
        out.resize(std::fread(out.data(), 1, out.size(), rep.file.get()));
        return out;
    }
    // Finds a reply header by its exact spelling. An absent one gives "", and one set twice fails
    // the test, because a client could then pick either value.
    static std::string header(const HttpReply& rep, std::string_view name) {
        std::string v;
        int seen = 0;
        for (const auto& [k, val] : rep.headers)
            if (k == name) v = val, ++seen;
        EXPECT_LE(seen, 1) << name << " set more than once";
        return v;
    }
    // EXPECT is used because ASSERT can only stand in a function returning void. After a failure
    // the empty object lets the caller go on to its own checks.
    static boost::json::object replyJson(const HttpReply& rep) {
        auto v = parseJson(rep.body);
        EXPECT_TRUE(v && v->is_object()) << rep.body;
        return v && v->is_object() ? v->get_object() : boost::json::object();
    }
    // A refusal holds exactly "ok": false and the "error" word, so a member added to it fails
    // here.
    static std::string errorOf(const HttpReply& rep) {
        auto o = replyJson(rep);
        EXPECT_EQ(o.size(), 2u) << rep.body;
        EXPECT_EQ(o["ok"], false);
        return o.contains("error") ? std::string(o["error"].as_string()) : "";
    }

    std::string dir;
};

TEST_F(FilesTest, UploadStoresTheBodyAndSavesTheRecordBeforeReplying) {
    // 500000 bytes in pieces of 7000 make 71 full pieces and one of 3000, so the handler has to
    // join many reads that do not fit any round buffer size.
    FakeBody body{.data = repeat("0123456789", 50000), .piece = 7000};  // many short pieces
    // Checks three rules at once: header names match in any case, the first of two wins, and its
    // value is decoded in query form, where "+" is a blank and %2E a dot.
    HttpReply rep = upload(body, {{"x-FILE-name", "my+photo%2EJPG"}, {"X-File-Name", "second.txt"}});
    auto o = replyJson(rep);
    ASSERT_EQ(o["ok"], true) << rep.body;
    std::string id(o["id"].as_string());
    // The six are ok, id, file_id, name, size and kind. A seventh, "saved", appears when the
    // record could not be written.
    EXPECT_EQ(o.size(), 6u);
    EXPECT_EQ(o["file_id"], o["id"]);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(o["name"], "my photo.JPG");
    EXPECT_EQ(o["size"], 500000);
    EXPECT_EQ(o["kind"], "image");

    std::string path = fs::path(dataDir) / "files" / (id + "_my photo.JPG");
    EXPECT_EQ(readFile(path), body.data);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // stored file must have mode 0644, as an ordinary new file would, not the tighter mode
    // temporary files often get.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644 & ~mask));

    // node.json already holds the record when the handler returns.
    auto saved = parseJson(readFile(dataDir + "/node.json"));
    // The steps after this use as_object, which throws on a missing member, so a record absent
    // from node.json fails the test there.
    ASSERT_TRUE(saved);
    auto& f = saved->as_object()["files"].as_object()[id].as_object();
    EXPECT_EQ(textOf(f["id"]), id);
    EXPECT_EQ(f["name"], "my photo.JPG");
    EXPECT_EQ(textOf(f["path"]), path);
    EXPECT_EQ(f["size"], 500000);
    EXPECT_EQ(f["kind"], "image");
}

TEST_F(FilesTest, UploadNames) {
    struct Case {
        const char* name;
        HttpHeaders headers;
        std::string want;
        const char* kind;
    };
    // The header is decoded first and made into a file name after that, so encoded separators
    // cannot slip through: "..%2F..%2Fx" ends as ".._.._x". "100%.png" has no two hex digits after
    // its "%", so decoding fails and the raw text is used. "+++" decodes to three blanks, which
    // leaves the name "file".
    const std::vector<Case> cases = {
        {"no header", {}, "file", "file"},
        {"bad escape keeps the raw header", {{"X-File-Name", "100%.png"}}, "100%.png", "image"},
        {"raw plus signs become blanks", {{"X-File-Name", "1+1.txt"}}, "1 1.txt", "file"},
        {"unsafe characters", {{"X-File-Name", "a/b:c?.txt"}}, "a_b_c_.txt", "file"},
        {"encoded separators", {{"X-File-Name", "..%2F..%2Fx"}}, ".._.._x", "file"},
        {"blanks only", {{"X-File-Name", "+++"}}, "file", "file"},
        {"encoded Chinese", {{"X-File-Name", "%E6%8A%A5%E5%91%8A%201.pdf"}}, "报告 1.pdf", "file"},
        {"raw Chinese", {{"X-File-Name", "报告 1.pdf"}}, "报告 1.pdf", "file"},
        {"encoded invalid UTF-8", {{"X-File-Name", "a%FF.gif"}}, "a\xEF\xBF\xBD.gif", "image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBody body{.data = "x"};
        auto o = replyJson(upload(body, c.headers));
        ASSERT_EQ(o["ok"], true);
        EXPECT_EQ(textOf(o["name"]), c.want);
        EXPECT_EQ(o["kind"], c.kind);
        // The name on disk is the id, "_" and the same name the reply gave.
        EXPECT_TRUE(fs::exists(fs::path(dataDir) / "files" / (std::string(o["id"].as_string()) + "_" + c.want)));
    }
}

// Every failure leaves no file and no record, and the word tells which step failed,
// in the order in which a body read whole first would fail.
TEST_F(FilesTest, UploadFailuresLeaveNothingBehind) {
    // FilesIsAFile puts a plain file where the files folder belongs, so the folder cannot be made.
    enum Setup { Normal, FilesIsAFile };
    struct Case {
        const char* name;
        std::string method;
        FakeBody body;
        HttpHeaders headers;
        Setup setup;
        const char* want;
    };
    // Where two things go wrong, "read" wins: a body that is empty or breaks off is reported as
    // such even if the folder or the file could not be made either. The declared length 314572801
    // is one byte over the 300 MiB limit. "a%00b" decodes to a name with a zero byte, which no
    // system call can take as part of a path.
    const std::vector<Case> cases = {
        {"GET", "GET", {.data = "abc"}, {}, Normal, "POST only"},
        {"method in lower case", "post", {.data = "abc"}, {}, Normal, "POST only"},
        {"empty body", "POST", {}, {}, Normal, "read"},
        {"body fails at once", "POST", {.failAtEnd = true}, {}, Normal, "read"},
        {"body fails midway", "POST", {.data = repeat("z", 300000), .failAtEnd = true}, {}, Normal, "read"},
        {"declared length over the limit", "POST", {.data = "abc"}, {{"Content-Length", "314572801"}}, Normal,
         "read"},
        {"folder cannot be made", "POST", {.data = "abc"}, {}, FilesIsAFile, "mkdir"},
        {"folder cannot be made, empty body", "POST", {}, {}, FilesIsAFile, "read"},
        {"folder cannot be made, body fails", "POST", {.data = "abc", .failAtEnd = true}, {}, FilesIsAFile, "read"},
        {"name the system cannot hold", "POST", {.data = "abc"}, {{"X-File-Name", "a%00b"}}, Normal, "write"},
        {"unusable name, body fails", "POST", {.data = "abc", .failAtEnd = true}, {{"X-File-Name", "a%00b"}}, Normal,
         "read"},
    };
    // Each case is copied because an upload moves the body's position and counts its calls, while
    // the list is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // Starts over from an empty folder, or the plain file set up for one case would stand in
        // the way of the next.
        fs::remove_all(dataDir);
        fs::create_directories(dataDir);
        if (c.setup == FilesIsAFile) std::ofstream(dataDir + "/files") << "in the way";
        EXPECT_EQ(errorOf(upload(c.body, c.headers, c.method)), c.want);
        EXPECT_EQ(records(), 0u);
        if (c.setup == Normal) {
            EXPECT_EQ(stored(), std::vector<std::string>{});
        }
        if (std::string(c.name) == "declared length over the limit") {
            // The declared length alone decides, so the node does not take in 300 MiB only to
            // refuse them.
            EXPECT_EQ(c.body.calls, 0) << "body not read";
        }
    }
}

// RLIMIT_FSIZE makes writes past 1 MiB fail (with SIGXFSZ ignored), as a full disk
// would, after the file was created and partly written.
TEST_F(FilesTest, UploadWriteFailureMidwayRemovesThePartialFile) {
    // The old limit and signal handler belong to the whole process and are kept to be put back.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process; ignored, it lets the write return an error the handler
    // can see.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Starts from the old values so that the hard limit stays as it was. An ordinary process could
    // not raise that one again afterwards.
    struct rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    // 3 MiB against a limit of 1 MiB, so the failure comes with the file already there and two
    // thirds of the body still to arrive.
    FakeBody big{.zeros = 3 << 20};
    std::string word = errorOf(upload(big));
    // Both the write and the body fail here, and the word must still be "read", as for a body that
    // was read whole before anything was written.
    FakeBody bigThenFail{.zeros = 3 << 20, .failAtEnd = true};
    std::string wordFail = errorOf(upload(bigThenFail));

    // Restored before the checks, so a failed expectation cannot leave the small limit to the
    // tests that follow.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(word, "write");
    EXPECT_EQ(big.pos, 3 << 20) << "the rest of the body is still read";
    EXPECT_EQ(wordFail, "read");
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(records(), 0u);
}

// While its body arrives, an upload is only a temporary file: a stop of the node then
// leaves nothing under a stored name. The folder is looked at once a few pieces are
// written (the first write comes only after 256 KiB were read).
TEST_F(FilesTest, UploadInProgressHasOnlyATemporaryName) {
    struct Case {
        const char* name;
        bool failAtEnd;
    };
    for (const Case& c : {Case{"body ends", false}, Case{"body fails", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dataDir);
        // Counted per case, because only the folder is emptied between the two: the record of the
        // first, successful upload is still in db.Files when the second one runs.
        size_t recordsBefore = records();
        std::vector<std::string> midway;
        uintmax_t writtenMidway = 0;
        // The callback runs inside the handler's own read, after at least 1 MiB of the 2 MiB was
        // handed out, which is the one moment the half-written file can be seen from a single
        // thread.
        FakeBody body{.zeros = 2 << 20, .failAtEnd = c.failAtEnd, .midway = [&] {
                          midway = stored();
                          // The size is taken only when exactly one entry is there; any other
                          // number is reported by the ASSERT after the upload.
                          if (midway.size() == 1) writtenMidway = fs::file_size(dataDir + "/files/" + midway[0]);
                      },
                      .midwayAt = 1 << 20};
        HttpReply rep = upload(body, {{"X-File-Name", "clip.bin"}});

        ASSERT_EQ(midway.size(), 1u);
        EXPECT_TRUE(midway[0].starts_with(".upload-")) << midway[0];
        EXPECT_EQ(midway[0].size(), std::string(".upload-").size() + 16);
        // Half of the 1 MiB handed out by then, which leaves room for bytes the handler has read
        // but not yet written.
        EXPECT_GE(writtenMidway, 512u * 1024) << "pieces were written under the temporary name";
        if (c.failAtEnd) {
            EXPECT_EQ(errorOf(rep), "read");
            EXPECT_EQ(stored(), std::vector<std::string>{});
            EXPECT_EQ(records(), recordsBefore);
        } else {
            auto o = replyJson(rep);
            ASSERT_EQ(o["ok"], true) << rep.body;
            std::string id(o["id"].as_string());
            EXPECT_EQ(stored(), std::vector<std::string>{id + "_clip.bin"});
            EXPECT_EQ(fs::file_size(dataDir + "/files/" + id + "_clip.bin"), uintmax_t(2 << 20));
            NodeLock lock(nodeMu);
            // The record must point to the final name. One still holding the temporary name would
            // lead to a file that is no longer there.
            EXPECT_EQ(db.Files.at(id).Path, dataDir + "/files/" + id + "_clip.bin");
        }
    }
}

// At start the temporary names an earlier run left are removed: exactly a prefix of
// ours and 16 lowercase hex digits. Anything else stays, above all every stored file,
// whose name always holds "_" after its id, whatever id a peer chose.
TEST_F(FilesTest, StartUpRemovesOnlyTemporaryFiles) {
    // Exactly the 16 digits a temporary name carries. Twice in a row it has the 32 digits of an
    // upload's id.
    const std::string hex = "0123456789abcdef";
    struct Case {
        std::string name;
        bool removed;
    };
    // Each kept name differs from a temporary one in a single respect: a tail, upper case, a
    // length of 15 or 17, a "g", no dot, or another prefix. A looser match would delete one of
    // these.
    const std::vector<Case> cases = {
        {".upload-" + hex, true},
        {".fetch-" + hex, true},
        {".replaced-" + hex, true},
        {hex + hex + "_photo.png", false},           // an uploaded file
        {".fetch-" + hex + "_x.bin", false},         // a fetched file whose id looks like a temporary name
        {".upload-" + hex + "_", false},
        {".upload-0123456789ABCDEF", false},         // our digits are lowercase
        {".upload-0123456789abcde", false},          // one digit short
        {".upload-0123456789abcdef0", false},        // one too many
        {".upload-0123456789abcdeg", false},
        {".upload-", false},
        {"upload-" + hex, false},
        {".uploaded-" + hex, false},
        {".fetch-" + hex + ".tmp", false},
        {"notes.txt", false},
    };
    std::string files = dataDir + "/files/";
    fs::create_directories(files);
    // The stream is a temporary, so each file is written and closed before the clean-up runs.
    for (const auto& c : cases) std::ofstream(files + c.name) << "bytes";
    fs::create_directories(files + ".replaced-fedcba9876543210");  // a folder is no file of ours

    removeTempFiles();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(files + c.name), !c.removed);
    }
    // The folder's name fits the pattern in full, so it is its kind that keeps it.
    EXPECT_TRUE(fs::is_directory(files + ".replaced-fedcba9876543210"));

    // With no files folder there is nothing to do, and none is made.
    fs::remove_all(dataDir);
    removeTempFiles();
    EXPECT_FALSE(fs::exists(dataDir));
}

TEST_F(FilesTest, UploadLimitIsExactly300MiB) {
    // 300 * 1048576 = 314572800, read in 300 pieces of 1 MiB.
    FakeBody atLimit{.zeros = 314572800, .piece = 1 << 20};
    auto o = replyJson(upload(atLimit, {{"X-File-Name", "big.bin"}}));
    ASSERT_EQ(o["ok"], true);
    EXPECT_EQ(o["size"], 314572800);
    std::string id(o["id"].as_string());
    EXPECT_EQ(fs::file_size(fs::path(dataDir) / "files" / (id + "_big.bin")), 314572800u);
    // Deleted by hand so that stored() can show afterwards that the refused upload left nothing.
    fs::remove(fs::path(dataDir) / "files" / (id + "_big.bin"));

    // One byte more and no Content-Length header, so the limit has to be found by counting what is
    // read.
    FakeBody over{.zeros = 314572801, .piece = 1 << 20};
    EXPECT_EQ(errorOf(upload(over)), "read");
    EXPECT_TRUE(stored().empty());
    // The one record is that of the first upload, whose file was deleted behind the node's back.
    EXPECT_EQ(records(), 1u);
}

// An upload whose record cannot reach node.json is still stored and served, and its
// reply says it is not saved (here the temporary file's name is taken by a folder).
TEST_F(FilesTest, UploadWhoseRecordIsNotSavedSaysSo) {
    fs::create_directories(dataDir + "/node.json.tmp");
    // Keeps whatever the node prints about the failed save out of the test's output.
    testing::internal::CaptureStderr();
    FakeBody body{.data = "bytes"};
    auto o = replyJson(upload(body, {{"X-File-Name", "a.txt"}}));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(o["ok"], true);
    EXPECT_EQ(o["saved"], false);
    // The usual six members and "saved". The upload still counts as ok, since its file can be
    // served from memory's record, as the download below shows.
    EXPECT_EQ(o.size(), 7u);
    HttpReply rep = download("id=" + std::string(o["id"].as_string()));
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(readAll(rep), "bytes");
    fs::remove(dataDir + "/node.json.tmp");
}

TEST_F(FilesTest, DownloadHeaders) {
    fs::create_directories(dataDir + "/files");
    // Writes a file and records it with size 0, so a right Content-Length can only come from the
    // file itself. An empty path opens nothing and writes nothing, which is why n1's file is made
    // separately.
    auto put = [&](const std::string& id, const std::string& name, const std::string& kind, const std::string& path) {
        std::ofstream(path, std::ios::binary) << "bytes of " << id;
        NodeLock lock(nodeMu);
        editFileLocked(id) = FileRec{id, name, path, 0, kind};  // the size on record plays no part
    };
    std::string files = dataDir + "/files/";
    put("r1", "报告 1.pdf", "file", files + "r1_报告 1.pdf");
    put("i1", "x.WEBP", "image", files + "i1_x.WEBP");
    put("i2", "x.tiff", "image", files + "i2_x.tiff");
    put("f1", "x.png", "file", files + "f1_x.png");
    put("n1", "a/b.PNG", "image", "");  // no path: "<id>_<safe name>" in the files folder
    std::ofstream(files + "n1_a_b.PNG") << "bytes of n1";

    struct Case {
        const char* query;
        const char* type;
        const char* disposition;
        const char* body;
    };
    // Only dl with the value "1" asks for an attachment ("true" and "01" do not), and the first of
    // two counts. The type follows the ending only for kind "image", with image/jpeg for an
    // unknown one; a .png of kind "file" goes out as plain bytes. The disposition carries the
    // recorded name, so "a/b.PNG" becomes a%2Fb.PNG although its file on disk is n1_a_b.PNG.
    const std::vector<Case> cases = {
        {"id=r1", "application/octet-stream", "inline; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf", "bytes of r1"},
        {"id=r1&dl=1", "application/octet-stream", "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf",
         "bytes of r1"},
        {"id=r1&dl=true", "application/octet-stream", "inline; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf",
         "bytes of r1"},
        {"dl=01&id=r1", "application/octet-stream", "inline; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf",
         "bytes of r1"},
        {"id=r1&dl=", "application/octet-stream", "inline; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf",
         "bytes of r1"},
        {"id=r1&dl=1&dl=0", "application/octet-stream", "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf",
         "bytes of r1"},
        {"id=i1", "image/webp", "inline; filename*=UTF-8''x.WEBP", "bytes of i1"},
        {"id=i2", "image/jpeg", "inline; filename*=UTF-8''x.tiff", "bytes of i2"},
        {"id=f1", "application/octet-stream", "inline; filename*=UTF-8''x.png", "bytes of f1"},
        {"id=n1", "image/png", "inline; filename*=UTF-8''a%2Fb.PNG", "bytes of n1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        HttpReply rep = download(c.query);
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(header(rep, "Content-Type"), c.type);
        EXPECT_EQ(header(rep, "Content-Disposition"), c.disposition);
        EXPECT_EQ(header(rep, "Accept-Ranges"), "bytes");
        EXPECT_EQ(header(rep, "Content-Length"), std::to_string(std::strlen(c.body)));
        // The handler replies with an open file and a length; the bytes are not in rep.body, so a
        // large file need not fit in memory.
        ASSERT_TRUE(rep.file) << "streamed from the open file";
        EXPECT_EQ(rep.fileSize, static_cast<int64_t>(std::strlen(c.body)));
        EXPECT_EQ(readAll(rep), c.body);
    }
}

// Ranges of a 10-byte file. A range that cannot be read is ignored (the whole file);
// one past the end is refused with the size; several are answered whole.
TEST_F(FilesTest, DownloadRanges) {
    fs::create_directories(dataDir + "/files");
    std::string path = dataDir + "/files/r_x.bin";
    std::ofstream(path, std::ios::binary) << "0123456789";
    // Creates an empty file, for which no range can be satisfied.
    std::ofstream(dataDir + "/files/e_e.bin", std::ios::binary);
    // An old change, so that its date is a usable validator too.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    {
        NodeLock lock(nodeMu);
        editFileLocked("r") = FileRec{"r", "x.bin", path, 10, "file"};
        editFileLocked("e") = FileRec{"e", "e.bin", dataDir + "/files/e_e.bin", 0, "file"};
    }
    // A plain download supplies the tag and date that the If-Range cases send back, since both
    // depend on the file just written.
    HttpReply plain = download("id=r");
    const std::string etag = header(plain, "ETag");
    const std::string lastModified = header(plain, "Last-Modified");
    EXPECT_EQ(etag.size() > 2 && etag.front() == '"' && etag.back() == '"', true) << etag;
    // An HTTP date has a fixed length: "Sun, 06 Nov 1994 08:49:37 GMT" is 29 characters.
    EXPECT_EQ(lastModified.size(), 29u) << lastModified;
    EXPECT_TRUE(lastModified.ends_with(" GMT")) << lastModified;
    const std::string otherTag = "\"a-1\"";

    struct Case {
        const char* name;
        std::string id;
        HttpHeaders headers;
        int status;
        std::string body;         // what is sent (for 416 the plain-text reply)
        std::string contentRange;  // "" when there is none
        // Last and with a default, so that just the HEAD and POST cases need to name it.
        std::string method = "GET";
    };
    // Of 10 bytes, "-3" means the last three, 7 to 9, and "7-100" is cut to 7-9. Numbers too large
    // for any integer type must act as "past the end": as the last byte they are cut, as the first
    // they give 416. A range that makes no sense, such as 5-2, is ignored and gives 200. If-Range
    // needs an exact strong match, so the same tag with W/ in front brings the whole file.
    const std::vector<Case> cases = {
        {"no Range", "r", {}, 200, "0123456789", ""},
        {"first to last", "r", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
        {"one byte", "r", {{"Range", "bytes=0-0"}}, 206, "0", "bytes 0-0/10"},
        {"last past the end is cut", "r", {{"Range", "bytes=7-100"}}, 206, "789", "bytes 7-9/10"},
        {"open end", "r", {{"Range", "bytes=4-"}}, 206, "456789", "bytes 4-9/10"},
        {"the whole as a range", "r", {{"Range", "bytes=0-"}}, 206, "0123456789", "bytes 0-9/10"},
        {"suffix", "r", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
        {"suffix longer than the file", "r", {{"Range", "bytes=-50"}}, 206, "0123456789", "bytes 0-9/10"},
        {"unit in any case, blanks", "r", {{"range", "Bytes= 1-2 "}}, 206, "12", "bytes 1-2/10"},
        {"huge last", "r", {{"Range", "bytes=9-99999999999999999999999"}}, 206, "9", "bytes 9-9/10"},
        {"first at the end", "r", {{"Range", "bytes=10-"}}, 416, "range not satisfiable\n", "bytes */10"},
        {"first past the end", "r", {{"Range", "bytes=20-30"}}, 416, "range not satisfiable\n", "bytes */10"},
        {"huge first", "r", {{"Range", "bytes=99999999999999999999-"}}, 416, "range not satisfiable\n",
         "bytes */10"},
        {"empty suffix", "r", {{"Range", "bytes=-0"}}, 416, "range not satisfiable\n", "bytes */10"},
        {"empty file", "e", {{"Range", "bytes=0-"}}, 416, "range not satisfiable\n", "bytes */0"},
        {"empty file, suffix", "e", {{"Range", "bytes=-5"}}, 416, "range not satisfiable\n", "bytes */0"},
        {"last before first", "r", {{"Range", "bytes=5-2"}}, 200, "0123456789", ""},
        {"other unit", "r", {{"Range", "items=0-1"}}, 200, "0123456789", ""},
        {"no dash", "r", {{"Range", "bytes=5"}}, 200, "0123456789", ""},
        {"no number", "r", {{"Range", "bytes=-"}}, 200, "0123456789", ""},
        {"sign", "r", {{"Range", "bytes=+1-2"}}, 200, "0123456789", ""},
        {"no equals", "r", {{"Range", "bytes 1-2"}}, 200, "0123456789", ""},
        {"several", "r", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
        {"an empty list element", "r", {{"Range", "bytes=3-4, ,"}}, 206, "34", "bytes 3-4/10"},
        {"If-Range tag matches", "r", {{"Range", "bytes=8-"}, {"If-Range", etag}}, 206, "89", "bytes 8-9/10"},
        {"If-Range tag differs", "r", {{"Range", "bytes=8-"}, {"If-Range", otherTag}}, 200, "0123456789", ""},
        {"If-Range weak tag", "r", {{"Range", "bytes=8-"}, {"If-Range", "W/" + etag}}, 200, "0123456789", ""},
        {"If-Range date matches", "r", {{"Range", "bytes=8-"}, {"If-Range", lastModified}}, 206, "89",
         "bytes 8-9/10"},
        {"If-Range other date", "r", {{"Range", "bytes=8-"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200,
         "0123456789", ""},
        {"If-Range alone", "r", {{"If-Range", otherTag}}, 200, "0123456789", ""},
        {"HEAD with a range", "r", {{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10", "HEAD"},
        {"a range on POST is not one", "r", {{"Range", "bytes=2-5"}}, 200, "0123456789", "", "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply rep = download("id=" + c.id, c.headers, c.method);
        EXPECT_EQ(rep.status, c.status);
        // For HEAD as well this is the part the reply describes; the handler sets it up the same
        // way for both methods.
        EXPECT_EQ(readAll(rep), c.body);
        EXPECT_EQ(header(rep, "Content-Range"), c.contentRange);
        EXPECT_EQ(header(rep, "Accept-Ranges"), "bytes");
        if (c.status == 416) {
            EXPECT_FALSE(rep.file);
            EXPECT_EQ(header(rep, "Content-Type"), "text/plain; charset=utf-8");
            // A 416 has no file behind it, so the checks of its length, type and tag do not apply.
            continue;
        }
        // The length of the part sent, not of the file; the full size stands after the slash in
        // Content-Range.
        EXPECT_EQ(header(rep, "Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(header(rep, "Content-Type"), "application/octet-stream");
        // The tag to compare with was taken from file r, so file e is left out.
        if (c.id == "r") {
            EXPECT_EQ(header(rep, "ETag"), etag);
        }
    }
}

// The validator follows the stored bytes: a file replaced under the same id (a later
// fetch) gets another tag, so a range asked with the old one gets the new file whole.
TEST_F(FilesTest, DownloadValidatorChangesWithTheFile) {
    fs::create_directories(dataDir + "/files");
    std::string path = dataDir + "/files/v_x.bin";
    std::ofstream(path, std::ios::binary) << "first";
    // Set an hour back so that the rewrite below surely gets another change time, however coarse
    // the file system's clock is.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    {
        NodeLock lock(nodeMu);
        editFileLocked("v") = FileRec{"v", "x.bin", path, 5, "file"};
    }
    std::string before = header(download("id=v"), "ETag");
    // "first" and "other" both have 5 bytes, so a tag made from the size alone would not change.
    std::ofstream(path, std::ios::binary) << "other";  // same size, changed now
    HttpReply rep = download("id=v", {{"Range", "bytes=1-"}, {"If-Range", before}});
    EXPECT_NE(header(rep, "ETag"), before);
    // The old tag no longer fits, so the range is dropped. Sending bytes 1 to 4 of the new file
    // would let a client join them to the start of the old one.
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(readAll(rep), "other");
}

TEST_F(FilesTest, DownloadNotFoundAndMissing) {
    fs::create_directories(dataDir + "/files");
    {
        NodeLock lock(nodeMu);
        // Three records whose path leads to no readable file: one deleted, one that is a folder
        // and one with a zero byte in it. These answer "missing", while an id without a record
        // answers "not found".
        editFileLocked("gone") = FileRec{"gone", "x.txt", dataDir + "/files/gone_x.txt", 3, "file"};
        editFileLocked("dir") = FileRec{"dir", "x", dataDir + "/files", 3, "file"};
        // The length 10 is given because a plain C string would end at the zero byte and lose the
        // "b".
        editFileLocked("nul") = FileRec{"nul", "x", dataDir + std::string("/files/a\0b", 10), 3, "file"};
    }
    // A path cut off at its zero byte would open this file. Its text must never come back for
    // id=nul.
    std::ofstream(dataDir + "/files/a") << "not this one";
    struct Case {
        const char* query;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"", "not found\n"},           {"id=", "not found\n"},         {"id=nope", "not found\n"},
        {"ID=gone", "not found\n"},    {"id=gone", "missing\n"},       {"id=dir", "missing\n"},
        {"id=nul", "missing\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        HttpReply rep = download(c.query);
        EXPECT_EQ(rep.status, 404);
        EXPECT_EQ(rep.body, c.body);
        EXPECT_FALSE(rep.file);
        EXPECT_EQ(header(rep, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(header(rep, "X-Content-Type-Options"), "nosniff");
        // A refusal must not carry the headers of a download, or a browser could save the error
        // text under the file's name.
        EXPECT_EQ(header(rep, "Content-Disposition"), "");
    }
}

// An upload is served back byte for byte under its id, and still after node.json is
// read back, names cut inside a character included.
TEST_F(FilesTest, UploadThenDownloadSurvivesReload) {
    std::string name = repeat("报", 43) + ".png";
    std::string enc;
    // Taken as unsigned char, since a negative char would be widened and print as more than two
    // digits.
    for (unsigned char c : name) {
        // Room for "%", two digits and the closing zero.
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        enc += b;
    }
    std::string bytes;
    // 7 is odd, so the low byte of i * 7 runs through all 256 values in turn. Zero bytes, line
    // ends and bytes that are not UTF-8 all have to survive the trip.
    for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7));
    FakeBody body{.data = bytes};
    auto o = replyJson(upload(body, {{"X-File-Name", enc}}));
    ASSERT_EQ(o["ok"], true);
    std::string id(o["id"].as_string());
    EXPECT_EQ(textOf(o["name"]), repeat("报", 38) + ".png");

    {
        NodeLock lock(nodeMu);
        // Replaces the record in memory by the one read back, so the download below depends on
        // what the upload saved.
        editDBLocked() = loadDB("");
    }
    HttpReply rep = download("id=" + id);
    ASSERT_EQ(rep.status, 200);
    // The type comes from the ending, so it also shows that the cut name kept its ".png" through
    // the reload.
    EXPECT_EQ(header(rep, "Content-Type"), "image/png");
    EXPECT_EQ(readAll(rep), bytes);
}

}  // namespace
