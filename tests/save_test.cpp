// save_test.cpp -- saves: the parts kept encoded between saves against a full encode,
// the saver's order and durability promise, failures reported to waiters and logged
// once per run, and a start that changes nothing rewriting nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "node.h"
#include "record_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A request as the HTTP front hands it over.
struct FakeRequest {
    HttpRequest req;
    std::string body;
    size_t pos = 0;

    explicit FakeRequest(std::string b) : body(std::move(b)) {
        req.method = "POST";
        req.remoteIP = "10.0.0.5";
        req.remoteAddr = "10.0.0.5:40000";
        req.readBody = [this](char* buf, size_t n) -> int64_t {
            size_t k = std::min(n, body.size() - pos);
            std::memcpy(buf, body.data() + pos, k);
            pos += k;
            return static_cast<int64_t>(k);
        };
    }
};

std::string call(HttpHandler h, const std::string& body, HttpHeaders headers = {}) {
    FakeRequest f(body);
    f.req.headers = std::move(headers);
    HttpReply rep;
    h(rep, f.req);
    return rep.body;
}

class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In memory where there is such a folder: these tests save thousands of times,
        // and a flush there costs nothing.
        std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/save_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        dataDir = dir + "/data";
        fs::create_directories(dataDir);
        freshRecord("qorpself00000000", "me");
    }
    void TearDown() override {
        save();  // nothing of this test is written after its folder is gone
        freshRecord();
        fs::remove_all(dir);
    }

    static bool save() {
        uint64_t gen;
        {
            NodeLock lock(nodeMu);
            gen = saveLocked();
        }
        return waitSaved(gen);
    }
    // The kept parts joined, against a full encode of the record.
    static void expectKeptEqualsFull(const std::string& what) {
        NodeLock lock(nodeMu);
        ASSERT_EQ(keptEncodingLocked(), encodeDB(db)) << "after " << what;
    }
    std::string nodeJson() const { return readFile(dataDir + "/node.json"); }

    std::string dir;
};

std::string payload(const std::string& convID, const std::string& msgID, const std::string& sender,
                    const std::string& text) {
    return R"({"conv":{"id":")" + convID + R"(","type":"group","name":"G"},"msg":{"id":")" + msgID +
           R"(","text":")" + text + R"(","ts":)" + std::to_string(1767072000 + msgID.size()) + R"(},"sender":{"id":")" +
           sender + R"(","name":"S"}})";
}

// Every unit that changes a persisted record marks what it changed: after any
// sequence of real changes (inbox, send, read, upload, outbox passes, contacts heard,
// logs trimmed past 300, a loaded log longer than that, hand-made tables), the kept
// parts give exactly the bytes of a full encode.
TEST_F(SaveTest, KeptPartsMatchAFullEncodeAfterRandomChanges) {
    // Start from a hand-made file: a log longer than the cap, null tables, odd keys.
    std::string big;
    for (int i = 0; i < 350; ++i) big += std::string(i ? "," : "") + R"({"id":"old)" + std::to_string(i) + R"("})";
    std::ofstream(dataDir + "/node.json", std::ios::binary)
        << R"({"id":"qorpself00000000","name":"me","convs":{"g1":{"id":"g1","unread":"x"}},"msgs":{"g1":[)" << big
        << R"(],"g\u00e9":null},"files":null,"outbox":null,"known":{"k":{"id":"k","port":1.5}}})";
    {
        NodeLock lock(nodeMu);
        editDBLocked() = loadDB("");
    }
    expectKeptEqualsFull("loading");

    std::mt19937 rng(12345);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const std::vector<std::string> convs = {"g1", "g2", "dm:p1", "all", "g\xc3\xa9", "a\"b<c>"};
    const std::vector<std::string> peers = {"p1", "p2", "p3", "k"};
    int sent = 0;
    for (int step = 0; step < 2000; ++step) {
        std::string what;
        switch (pick(8)) {
        case 0:
        case 1:
        case 2: {  // a delivery from a peer, sometimes one already logged
            std::string id = "m" + std::to_string(pick(2000));
            // Mostly into one conversation, whose log then rolls past 300.
            std::string conv = pick(2) ? "g2" : convs[size_t(pick(int(convs.size())))];
            call(handleInbox, payload(conv, id, peers[size_t(pick(3))], "hi " + id));
            what = "inbox " + id;
            break;
        }
        case 3: {  // a local send; direct ones to peers not live wait in the outbox
            std::string conv = convs[size_t(pick(int(convs.size())))];
            call(handleSend, R"({"conv":")" + conv + R"(","text":"s)" + std::to_string(++sent) + R"("})");
            what = "send";
            break;
        }
        case 4:
            call(handleRead, R"({"conv":")" + convs[size_t(pick(int(convs.size())))] + R"("})");
            what = "read";
            break;
        case 5: {  // an outbox pass in which some posts get through
            flushOutbox([&](const std::string&, int64_t, std::shared_ptr<const std::string>, PostDone done) {
                PostResult r;
                r.delivered = pick(2) == 0;
                done(r);
            });
            what = "outbox pass";
            break;
        }
        case 6:
            touchPeer(peers[size_t(pick(int(peers.size())))], "P", "10.0.0." + std::to_string(pick(9)), 8090);
            what = "contact";
            break;
        case 7:
            if (pick(10) == 0) {
                call(handleUpload, "file body", {{"X-File-Name", "f" + std::to_string(step) + ".txt"}});
                what = "upload";
            } else {
                NodeLock lock(nodeMu);  // a queued entry for a peer never heard of
                queueOutLocked("stranger", "q" + std::to_string(step), "{}");
                what = "queue";
            }
            break;
        }
        expectKeptEqualsFull(what);
        if (HasFatalFailure()) return;
    }
    NodeLock lock(nodeMu);
    EXPECT_GT(db.Msgs.at("g2").size(), 250u);
    EXPECT_EQ(db.Msgs.at("g1").size(), 300u) << "the long loaded log was trimmed";
    ASSERT_TRUE(db.Outbox.has_value());
    EXPECT_FALSE(db.Files.empty());
}

// The check above is not vacuous: a change made without its mark is not seen. The
// record is changed here behind the editors' back, on purpose (the record itself is
// not const, only the view of it that the units get).
TEST_F(SaveTest, AChangeWithoutItsMarkIsNotSeen) {
    NodeLock lock(nodeMu);
    DB& unmarked = const_cast<DB&>(db);
    ensureConvLocked("g", "", "", std::nullopt, 1, "x", 0);
    ASSERT_EQ(keptEncodingLocked(), encodeDB(db));
    unmarked.Convs["g"].Unread = 7;
    EXPECT_NE(keptEncodingLocked(), encodeDB(db));
    editConvLocked("g");
    EXPECT_EQ(keptEncodingLocked(), encodeDB(db));

    // A message changed in place, after additions since the last save.
    auto msg = [](int i) {
        Msg m;
        m.ID = "m" + std::to_string(i);
        m.Dir = "in";
        return m;
    };
    for (int i = 0; i < 3; ++i) appendMsgLocked("g", msg(i));
    ASSERT_EQ(keptEncodingLocked(), encodeDB(db));
    appendMsgLocked("g", msg(3));
    unmarked.Msgs["g"][1].Text = "edited";
    EXPECT_NE(keptEncodingLocked(), encodeDB(db)) << "the addition alone was marked";
    editLogLocked("g")[0].Text = "edited too";
    EXPECT_EQ(keptEncodingLocked(), encodeDB(db));
}

// Random changes of every kind, made through the editors: log appends with caps of
// 300 and of a few, logs edited, conversations, files, contacts added and erased,
// outbox entries added, removed by position, edited and reordered, and rare wholesale
// edits. Texts run from empty to maxText bytes, with escapes, U+2028, an invalid
// byte and CJK.
struct RandomChanges {
    std::mt19937 rng;
    size_t maxText;
    RandomChanges(unsigned seed, size_t maxText) : rng(seed), maxText(maxText) {}

    size_t pick(size_t n) { return size_t(rng() % n); }
    std::string text(size_t maxLen) {
        static const std::vector<std::string> pieces = {"a", "消息", " ", "<b>&", "\"\\", "\n\t", "\xe2\x80\xa8", "\xff", "é", "0"};
        std::string t;
        size_t len = pick(4) == 0 ? pick(maxLen + 1) : pick(40);
        while (t.size() < len) t += pieces[pick(pieces.size())];
        return t;
    }
    std::string key() {
        static const std::vector<std::string> keys = {"all", "g1", "g2", "dm:p1", "dm:p2", "g\xc3\xa9", "a\"b<c>", "z"};
        return keys[pick(keys.size())];
    }
    Msg msg() {
        Msg m;
        m.ID = pick(5) ? "m" + std::to_string(rng()) : "";
        m.Conv = pick(3) ? key() : "";
        m.Kind = pick(2) ? "text" : "file";
        m.Text = text(maxText);
        m.Size = int64_t(rng());
        m.Ts = double(rng()) / 7;
        m.Dir = pick(2) ? "in" : "out";
        m.Fst = pick(4) ? "" : "ok";
        return m;
    }
    OutItem outItem() { return OutItem{"p" + std::to_string(pick(6)), "m" + std::to_string(rng()), text(maxText / 5), int64_t(rng())}; }
    // Ascending positions within a list of n.
    std::vector<size_t> positions(size_t n) {
        std::vector<size_t> at;
        for (size_t i = 0; i < n; ++i)
            if (pick(4) == 0) at.push_back(i);
        return at;
    }

    // 1 to 4 changes; the caller holds nodeMu. wholesale: whether rare wholesale edits
    // are among them.
    void run(bool wholesale) REQUIRES(nodeMu) {
        for (size_t n = 1 + pick(4); n > 0; --n) {
            switch (pick(13)) {
            case 0:
            case 1:
            case 2: appendLogLocked(key(), msg(), pick(10) ? 300 : 1 + pick(8)); break;
            case 3: {
                MsgLog& log = editLogLocked(key());
                if (!log.empty() && pick(2)) log[pick(log.size())].Text = text(1000);
                else if (!log.empty() && pick(2)) log.erase(log.begin() + std::ptrdiff_t(pick(log.size())));
                else log.insert(log.begin(), msg());
                break;
            }
            case 4: {
                Conv& c = editConvLocked(key());
                c.Name = text(100);
                c.Unread = int64_t(pick(9));
                c.SeenTs = double(rng());
                c.Members = pick(2) ? std::nullopt : std::optional(std::vector<std::string>{text(10), text(10)});
                break;
            }
            case 5: {
                std::string id = "f" + std::to_string(pick(20));
                editFileLocked(id) = FileRec{id, text(300), "/x/" + id, int64_t(rng()), "file"};
                break;
            }
            case 6: {
                std::string id = "k" + std::to_string(pick(30));
                editKnownLocked(id) = Known{id, text(50), "10.0.0." + std::to_string(pick(255)), 8090, double(rng())};
                break;
            }
            case 7: eraseKnownLocked("k" + std::to_string(pick(30))); break;
            case 8:
            case 9: appendOutboxLocked(outItem()); break;
            case 10: removeOutboxLocked(positions(db.Outbox ? db.Outbox->size() : 0)); break;
            case 11: {
                std::vector<OutItem>& out = editOutboxLocked();
                if (!out.empty() && pick(2)) out[pick(out.size())].Body = text(500);
                else std::reverse(out.begin(), out.end());
                break;
            }
            case 12:
                if (!wholesale || pick(4)) break;  // wholesale changes are rare, as in the node
                DB& d = editDBLocked();
                switch (pick(4)) {
                case 0: d.Name = text(30); break;
                case 1: d.Outbox.reset(); break;
                case 2: d.Msgs.erase(key()); break;
                case 3: decodeDB(encodeDB(db), d); break;  // as loading gives it
                }
                break;
            }
        }
    }
};

// Two encodings compared, with where they differ when they do (records run to megabytes).
::testing::AssertionResult sameText(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = size_t(std::mismatch(got.begin(), got.begin() + std::ptrdiff_t(std::min(got.size(), want.size())),
                                    want.begin())
                          .first -
                      got.begin());
    size_t from = i > 80 ? i - 80 : 0;
    return ::testing::AssertionFailure() << "differ at byte " << i << " (sizes " << got.size() << ", " << want.size()
                                         << ")\n got: " << got.substr(from, 200) << "\nwant: " << want.substr(from, 200);
}

// The record without its contacts, which the journal leaves to the next compaction.
std::string encodeWithoutContacts(DB d) {
    d.Known.clear();
    return encodeDB(d);
}
// An encoding as a load reads it back (a byte of invalid UTF-8, written as \ufffd,
// comes back as U+FFFD itself), without its contacts unless asked.
std::string asLoaded(const std::string& encoded, bool contacts = false) {
    DB d;
    if (!decodeDB(encoded, d)) return "";
    return contacts ? encodeDB(d) : encodeWithoutContacts(std::move(d));
}

// Random changes in runs of a few between saves, with texts up to tens of kilobytes
// so that the record passes 1 MB (where the check at each save no longer runs) and
// the journal is compacted on its own now and then: after a save, node.json with the
// journal replayed is exactly the record as it was when the save was taken (its
// contacts as of the last compaction); after the last save of a clean stop, node.json
// alone is exactly a full encode, and a start loads the very same record.
TEST_F(SaveTest, TheSavedFileIsAFullEncodeAfterRandomChanges) {
    RandomChanges change(20270101, 100000);
    size_t largest = 0, saves = 0, savesAboveCheck = 0;  // bytes, and saves of over 1 MB
    for (int round = 0; round < 400; ++round) {
        const bool compaction = round % 40 == 39;  // as at a clean stop
        std::string want;
        uint64_t gen;
        {
            NodeLock lock(nodeMu);
            change.run(true);
            gen = compaction ? finalSaveLocked() : saveLocked();
            want = encodeDB(db);
        }
        ASSERT_FALSE(want.empty());
        ASSERT_TRUE(waitSaved(gen));
        if (compaction) {
            ASSERT_TRUE(sameText(nodeJson(), want)) << "after the compaction of round " << round;
            EXPECT_FALSE(fs::exists(nodeJournalPath())) << "a clean stop leaves no journal";
            DB loaded = loadDB("");
            ASSERT_TRUE(sameText(encodeDB(loaded), asLoaded(want, true))) << "loaded after the compaction of round " << round;
        } else if (round % 8 == 0) {  // each check reads the whole record back: not after every round
            ASSERT_TRUE(sameText(asLoaded(onDiskEncoding()), asLoaded(want))) << "after round " << round;
        }
        largest = std::max(largest, want.size());
        ++saves;
        savesAboveCheck += want.size() > (1u << 20);
    }
    // Both sides of the 1 MB where the check at each save stops were saved often.
    EXPECT_GT(largest, 3u << 19);
    EXPECT_GT(savesAboveCheck, saves / 4);
    EXPECT_LT(savesAboveCheck, saves * 3 / 4);
}

// A journal written by random changes, cut anywhere: at every record boundary the
// replay gives exactly the record acknowledged when that record was flushed; cut
// inside a record, or with its last record damaged, the one before. A record damaged
// before the end is reported as such, with the record as the ones before it made it.
TEST_F(SaveTest, AnyPrefixOfTheJournalReplaysToTheRecordAcknowledgedThen) {
    RandomChanges change(777, 6000);
    {
        NodeLock lock(nodeMu);
        for (int i = 0; i < 20; ++i) change.run(false);
    }
    ASSERT_TRUE(save());  // the first save writes node.json whole; records follow
    const std::string base = nodeJson();
    std::vector<size_t> ends;         // the journal's size after each save
    std::vector<std::string> states;  // the record (without contacts) acknowledged then
    auto journalSize = [&] { return readWholeTextFile(nodeJournalPath()).size(); };
    ends.push_back(journalSize());
    states.push_back(asLoaded(base));
    for (int round = 0; round < 100; ++round) {
        uint64_t gen;
        std::string want;
        {
            NodeLock lock(nodeMu);
            change.run(false);
            gen = saveLocked();
            want = asLoaded(encodeDB(db));
        }
        ASSERT_TRUE(waitSaved(gen));
        ends.push_back(journalSize());
        states.push_back(want);
    }
    const std::string journal = readWholeTextFile(nodeJournalPath());
    ASSERT_EQ(nodeJson(), base) << "a compaction came between: the journal is too long for this test";
    ASSERT_EQ(journal.size(), ends.back());

    auto replayed = [&](std::string_view bytes, JournalReplay* result = nullptr) {
        DB d;
        EXPECT_TRUE(decodeDB(base, d));
        JournalReplay r = replayJournal(bytes, base, d);
        if (result) *result = r;
        return encodeWithoutContacts(d);
    };
    for (size_t k = 0; k < ends.size(); ++k) {
        SCOPED_TRACE("record " + std::to_string(k));
        JournalReplay r;
        ASSERT_TRUE(sameText(replayed(std::string_view(journal).substr(0, ends[k]), &r), states[k]));
        EXPECT_EQ(r.result, JournalReplay::Ok);
        // A save that changed nothing the journal holds (contacts alone) adds no record.
        if (k == 0 || ends[k] == ends[k - 1]) continue;
        // Cut inside the record: in its length, its checksum, and its payload.
        const size_t from = ends[k - 1], len = ends[k] - from;
        for (size_t cut : {size_t(1), size_t(5), kJournalFrameHead, len / 2, len - 1}) {
            if (cut == 0 || cut >= len) continue;
            ASSERT_TRUE(sameText(replayed(std::string_view(journal).substr(0, from + cut), &r), states[k - 1]))
                << "cut at " << cut;
            EXPECT_EQ(r.result, JournalReplay::Torn);
            EXPECT_EQ(r.tornBytes, cut);
        }
        // The last record damaged: a torn tail. One before the end: a bad record.
        const size_t flip = from + kJournalFrameHead + (len - kJournalFrameHead) / 2;
        std::string damaged = journal.substr(0, ends[k]);
        damaged[flip] ^= 0x20;
        ASSERT_TRUE(sameText(replayed(damaged, &r), states[k - 1]));
        EXPECT_EQ(r.result, JournalReplay::Torn);
        damaged = journal;
        damaged[flip] ^= 0x20;
        if (ends[k] < journal.size()) {
            ASSERT_TRUE(sameText(replayed(damaged, &r), states[k - 1]));
            EXPECT_EQ(r.result, JournalReplay::Bad);
        }
    }
    // The journal of another node.json is not applied.
    JournalReplay r;
    DB d;
    ASSERT_TRUE(decodeDB(base, d));
    r = replayJournal(journal, base + " ", d);
    EXPECT_EQ(r.result, JournalReplay::Foreign);
}

// Contacts dropped to make room leave the file too.
TEST_F(SaveTest, ContactsDroppedForRoomLeaveTheFile) {
    Stamp t = stampNow();
    for (size_t i = 0; i <= kMaxKnown; ++i) {
        t.mono += std::chrono::seconds(30);  // each earlier one no longer live
        touchPeerAt("p" + std::to_string(i), "P", "10.0.0.1", 8090, t);
    }
    NodeLock lock(nodeMu);
    EXPECT_LT(db.Known.size(), kMaxKnown);
    EXPECT_EQ(keptEncodingLocked(), encodeDB(db));
}

// Changes from many threads at once: every waiter hears of success only once its
// change is in node.json, and the file ends with the newest record, never an older.
TEST_F(SaveTest, ConcurrentSavesAreAllOnDiskInTheEnd) {
    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> confirmedMissing{0};  // confirmed, yet not in the file
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Msg m;
                m.ID = "t" + std::to_string(t) + "-" + std::to_string(i);
                m.Kind = "text";
                m.Dir = "in";
                uint64_t gen;
                {
                    NodeLock lock(nodeMu);
                    appendMsgLocked("c" + std::to_string(t), m);
                    // Half the threads save as the replies do (the saver is not woken:
                    // the waiter writes, or wakes it when it cannot), half as the
                    // background does: neither may wait for a wake that never comes.
                    gen = t % 2 ? saveAwaitedLocked() : saveLocked();
                }
                // Once confirmed, node.json holds this save or a later one: either has it.
                if (!waitSaved(gen) || onDiskEncoding().find("\"id\":\"" + m.ID + "\"") == std::string::npos)
                    ++confirmedMissing;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(confirmedMissing.load(), 0);
    NodeLock lock(nodeMu);
    EXPECT_EQ(onDiskEncoding(), encodeDB(db));
}

// Once changes have stopped for a quiet spell, the journal is folded into node.json
// without a stop: node.json alone holds them, as for a backup or a person, and the
// journal is back to its header.
TEST_F(SaveTest, AQuietSpellFoldsTheJournalIntoNodeJson) {
    using namespace std::chrono_literals;
    struct Spell {
        ~Spell() { setQuietSpell(60s, 30min); }
    } restore;
    setQuietSpell(1h, 0s);
    ASSERT_TRUE(save());  // the first save writes node.json whole; records follow
    auto frames = [] {
        const std::string bytes = readWholeTextFile(nodeJournalPath());
        size_t tail = 0;
        return splitJournal(bytes, tail).size() + (tail ? 1000 : 0);
    };
    for (int i = 0; i < 5; ++i) {
        Msg m;
        m.ID = "quiet-" + std::to_string(i);
        m.Kind = "text";
        m.Dir = "in";
        {
            NodeLock lock(nodeMu);
            appendMsgLocked("g", m);
        }
        ASSERT_TRUE(save());
    }
    ASSERT_EQ(frames(), 6u) << "the header and a record for each save";
    ASSERT_EQ(nodeJson().find("quiet-0"), std::string::npos);

    setQuietSpell(50ms, 0s);
    for (auto until = std::chrono::steady_clock::now() + 30s; frames() != 1;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no fold after the quiet spell";
        std::this_thread::sleep_for(5ms);
    }
    NodeLock lock(nodeMu);
    EXPECT_EQ(nodeJson(), encodeDB(db));
    EXPECT_NE(nodeJson().find("quiet-4"), std::string::npos);
}

// A compaction holds up no reply: node.json is written while later changes are still
// acknowledged (their waiters append them; the saver thread is busy with it), and at
// every step the files are what a crash may leave: a start gets back exactly the
// changes acknowledged by then, before node.json is replaced, after (from the mark,
// the journal still being the old one), and once the journal follows it.
TEST_F(SaveTest, ChangesGoOnDuringACompactionAndACrashAtAnyStepLosesNone) {
    using namespace std::chrono_literals;
    struct Restore {
        ~Restore() {
            observeFolds(nullptr);
            setQuietSpell(60s, 30min);
        }
    } restore;
    setQuietSpell(1h, 0s);
    ASSERT_TRUE(save());
    int made = 0;
    auto change = [&made] {  // the record (without contacts) once it is acknowledged
        Msg m;
        m.ID = "fold-" + std::to_string(made++);
        m.Kind = "text";
        m.Dir = "in";
        uint64_t gen;
        std::string want;
        {
            NodeLock lock(nodeMu);
            appendMsgLocked("g", m);
            gen = saveAwaitedLocked();
            want = asLoaded(encodeDB(db));
        }
        EXPECT_TRUE(waitSaved(gen));
        return want;
    };
    for (int i = 0; i < 5; ++i) change();

    std::vector<int> steps;
    std::atomic<bool> ended{false};
    observeFolds([&](int step) {
        steps.push_back(step);
        auto changes = std::async(std::launch::async, [&] {
            std::string want;
            for (int i = 0; i < 3; ++i) want = change();
            return want;
        });
        if (changes.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "a change waited for the compaction, at step " << step;
            return;
        }
        const std::string want = changes.get();
        const std::string json = nodeJson(), journal = readWholeTextFile(nodeJournalPath());
        DB d;
        ASSERT_TRUE(decodeDB(json, d));
        JournalReplay r = replayJournal(journal, json, d);
        EXPECT_EQ(r.result, JournalReplay::Ok) << "at step " << step;
        EXPECT_TRUE(sameText(encodeWithoutContacts(d), want)) << "at step " << step;
        const std::string header = journalHeader(json.size(), crc32c(0, json));
        EXPECT_EQ(journal.compare(0, header.size(), header) == 0, step != 3)
            << "at step " << step << ": the journal's header names node.json (once node.json is replaced, only "
            << "its mark does until the journal follows it)";
        if (step == 4) {
            setQuietSpell(1h, 0s);
            ended = true;
        }
    });
    setQuietSpell(50ms, 0s);
    for (auto until = std::chrono::steady_clock::now() + 60s; !ended;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no compaction after the quiet spell";
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4}));
    NodeLock lock(nodeMu);
    EXPECT_NE(nodeJson().find("\"fold-4\""), std::string::npos) << "node.json holds what came before it";
    EXPECT_EQ(nodeJson().find("\"fold-5\""), std::string::npos) << "and not what came after";
    EXPECT_EQ(onDiskEncoding(), encodeDB(db));
}

// Saves that cannot be written tell their waiters so, and the log says it once per
// run of failures, with the reason, and once more when saving works again.
TEST_F(SaveTest, FailuresAreReportedAndLoggedOncePerRun) {
    // The folder cannot be made: where it should be is a plain file's path.
    std::ofstream(dir + "/blocked") << "in the way";
    dataDir = dir + "/blocked/data";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save());
    EXPECT_FALSE(save());
    uint64_t retry;
    {
        NodeLock lock(nodeMu);
        retry = lastSaveLocked();  // the last one failed: a new one is taken
    }
    EXPECT_FALSE(waitSaved(retry));
    fs::remove(dir + "/blocked");
    EXPECT_TRUE(save());
    EXPECT_TRUE(save());
    std::string log = testing::internal::GetCapturedStderr();

    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = log.find(s); at != std::string::npos; at = log.find(s, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[save] node.json 保存失败：create " + dir + "/blocked/data/node.json.tmp: Not a directory\n"), 1u)
        << log;
    EXPECT_EQ(count("[save] node.json 又能保存了\n"), 1u) << log;
    EXPECT_EQ(count("\n"), 2u) << log;
    NodeLock lock(nodeMu);
    EXPECT_EQ(nodeJson(), encodeDB(db));
    uint64_t latest = lastSaveLocked();
    EXPECT_EQ(latest, lastSaveLocked()) << "saved: nothing new to write for a repeat";
}

// A start that changes nothing leaves node.json as it is (same file, same time);
// one that changes something writes it anew.
TEST_F(SaveTest, AnUnchangedStartRewritesNothing) {
    {
        NodeLock lock(nodeMu);
        ensureConvLocked("g", "G", "group", std::nullopt, 5, "x", 1);
        std::ofstream(dataDir + "/node.json", std::ios::binary) << encodeDB(db);
    }
    struct stat before {};
    ASSERT_EQ(stat((dataDir + "/node.json").c_str(), &before), 0);
    for (const char* name : {"", "renamed"}) {
        SCOPED_TRACE(name);
        {
            NodeLock lock(nodeMu);
            editDBLocked() = loadDB(name);
        }
        EXPECT_TRUE(save());
        struct stat after {};
        ASSERT_EQ(stat((dataDir + "/node.json").c_str(), &after), 0);
        bool same = after.st_ino == before.st_ino && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                    after.st_mtim.tv_sec == before.st_mtim.tv_sec;
        EXPECT_EQ(same, *name == '\0');
        NodeLock lock(nodeMu);
        EXPECT_EQ(nodeJson(), encodeDB(db));
    }
}

}  // namespace
