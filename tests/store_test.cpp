// node.json: loading whatever is on disk, saving the record in its one form, and
// the identifiers and clock the store hands out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "node.h"

namespace {

namespace fs = std::filesystem;

// Runs the node's record through load, edit and save against real files, then checks the
// identifiers, the clock and the node lock. The fixture points the global dataDir into a new
// temporary folder for each test, so a test can put raw bytes in node.json and see what loadDB
// makes of them. Saving goes the other way: the record is replaced under nodeMu, saveLocked gives
// a generation number, and waitSaved has to return for that number before the file is read back.
// Most expectations compare the whole encoded text, so key order, null against empty, and number
// form are all pinned.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/store_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        dataDir = dir + "/data";
        fs::create_directories(dataDir);
    }
    // Removes dir and not dataDir, since a test may point dataDir elsewhere; whatever it picks
    // must lie under dir to be cleaned up.
    void TearDown() override { fs::remove_all(dir); }

    // The stream is a temporary: it is flushed and closed at the end of the statement, so a loadDB
    // on the next line sees the full text.
    void writeNodeJson(const std::string& text) { std::ofstream(dataDir + "/node.json", std::ios::binary) << text; }
    // Gives "" both for an empty file and for one that cannot be opened, so compare with some
    // expected content.
    std::string readNodeJson() {
        std::ifstream f(dataDir + "/node.json", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Replaces the whole shared record with d, so nothing an earlier test left there reaches the
    // file.
    void save(const DB& d) {
        uint64_t gen;
        {
            // The inner block ends the lock before waitSaved, so nodeMu is not held while the test
            // waits for the write.
            NodeLock lock(nodeMu);
            editDBLocked() = d;
            gen = saveLocked();
        }
        EXPECT_TRUE(waitSaved(gen));
    }

    std::string dir;
};

// Accepts "qorp" and 12 lower-case hex digits. The search starts at index 4, past the prefix,
// whose letters are not hex: "qorp0123456789AB" fails at index 14.
bool isNodeID(const std::string& id) {
    if (id.size() != 16 || id.rfind("qorp", 0) != 0) return false;
    return id.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
}

TEST_F(StoreTest, FirstStartMakesAnIdentityAndSavesEmptyTables) {
    DB d = loadDB("Alice");
    EXPECT_TRUE(isNodeID(d.ID)) << d.ID;
    EXPECT_EQ(d.Name, "Alice");
    save(d);
    // Compares the full file: the unset outbox is null while the tables are {}, and there is no
    // white space.
    EXPECT_EQ(readNodeJson(), "{\"id\":\"" + d.ID +
                                  "\",\"name\":\"Alice\",\"convs\":{},\"msgs\":{},\"files\":{},"
                                  "\"outbox\":null,\"known\":{}}");
    EXPECT_FALSE(fs::exists(dataDir + "/node.json.tmp"));

    // The file saved above is still there, so this load takes its name from disk.
    DB noName = loadDB("");
    std::string host = hostName();
    EXPECT_EQ(noName.Name, "Alice") << "the stored name stays when no -name is given";
    // With the stored name empty too, the host name is next, and a fixed text stands in when the
    // host has none.
    writeNodeJson(R"({"id":"qorp000000000001","name":""})");
    EXPECT_EQ(loadDB("").Name, host.empty() ? std::string("MIRTANU电脑") : host);
    // A name passed in wins over the stored one, but the id still comes from the file.
    EXPECT_EQ(loadDB("Bob").Name, "Bob");
    EXPECT_EQ(loadDB("Bob").ID, "qorp000000000001");
}

// Outbox is optional and keeps null apart from an empty list: here [] comes back as [], while null
// tables turn into {}.
TEST_F(StoreTest, NullTablesLoadEmptyAndAreWrittenAsEmptyObjects) {
    writeNodeJson(R"({"id":"qorpaaaaaaaaaaaa","name":"n","convs":null,"msgs":null,"files":null,"known":null,"outbox":[]})");
    DB d = loadDB("");
    save(d);
    EXPECT_EQ(readNodeJson(),
              R"({"id":"qorpaaaaaaaaaaaa","name":"n","convs":{},"msgs":{},"files":{},"outbox":[],"known":{}})");
}

TEST_F(StoreTest, WrongTypesAreSkippedAndTheRestLoads) {
    writeNodeJson(R"({"id":"qorpbbbbbbbbbbbb","name":"n",
        "convs":{"all":{"id":"all","unread":"3","ts":12.5,"members":["a",5,"b"],"online":true},
                 "x":{"id":"x","unread":1.5,"seenTs":"no","last":"hi"}},
        "msgs":{"all":[{"id":"m1","size":1.5,"text":"t"},7,{"id":"m2","size":12}]},
        "files":{"f":{"id":"f","size":"9","name":"a.png"}},
        "known":{"k":{"id":"k","port":8091.5,"last_seen":3}},
        "outbox":[{"peer_id":"p","mid":"m","at":"x","body":"{}"}]})");
    DB d = loadDB("");
    EXPECT_EQ(d.ID, "qorpbbbbbbbbbbbb");
    // A value of the wrong type leaves the field at its default and is not converted: "3" does not
    // become 3, nor 1.5 below become 1. As [] creates missing entries, the Ts and Members checks
    // are what show that the conversation was loaded.
    EXPECT_EQ(d.Convs["all"].Unread, 0);
    EXPECT_EQ(d.Convs["all"].Ts, 12.5);
    EXPECT_EQ(d.Convs["all"].Members, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.Convs["x"].Unread, 0);
    EXPECT_EQ(d.Convs["x"].Last, "hi");
    // The bare 7 between the two messages is dropped without leaving a gap, so m2 is at index 1.
    ASSERT_EQ(d.Msgs["all"].size(), 2u);
    EXPECT_EQ(d.Msgs["all"][0].Size, 0);
    EXPECT_EQ(d.Msgs["all"][0].Text, "t");
    EXPECT_EQ(d.Msgs["all"][1].Size, 12);
    EXPECT_EQ(d.Files["f"].Size, 0);
    EXPECT_EQ(d.Files["f"].Name, "a.png");
    EXPECT_EQ(d.Known["k"].Port, 0);
    EXPECT_EQ(d.Known["k"].LastSeen, 3);
    // Must stop the test here when it fails, as the next lines dereference the optional.
    ASSERT_TRUE(d.Outbox.has_value());
    EXPECT_EQ((*d.Outbox)[0].At, 0);
    EXPECT_EQ((*d.Outbox)[0].Body, "{}");
}

// Tried at two depths: "CONVS" at the top and "SEENTS" inside a conversation both reach their
// fields.
TEST_F(StoreTest, KeysMatchWithoutRegardToLetterCase) {
    writeNodeJson(R"({"ID":"qorpcccccccccccc","Name":"N","CONVS":{"all":{"Id":"all","SEENTS":4}}})");
    DB d = loadDB("");
    EXPECT_EQ(d.ID, "qorpcccccccccccc");
    EXPECT_EQ(d.Name, "N");
    EXPECT_EQ(d.Convs["all"].SeenTs, 4);
}

TEST_F(StoreTest, ABrokenFileIsSetAsideAndAFreshRecordStarts) {
    // The cut comes after a complete id and name, so a loader that kept what it had read so far
    // would return the old id.
    const std::string broken = R"({"id":"qorpdddddddddddd","name":"n","convs":{"all":{"id":"al)";
    writeNodeJson(broken);
    DB d = loadDB("");
    EXPECT_TRUE(isNodeID(d.ID));
    EXPECT_NE(d.ID, "qorpdddddddddddd");
    int kept = 0;
    // The copy's name has a suffix the test does not know, so it is found by its prefix and must
    // be the one match.
    for (const auto& e : fs::directory_iterator(dataDir)) {
        std::string name = e.path().filename().string();
        if (name.rfind("node.json.broken-", 0) != 0) continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        EXPECT_EQ(ss.str(), broken);
        ++kept;
    }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(readNodeJson(), broken) << "node.json itself stays until the start-up save";

    // Nothing worth keeping: an empty file is not copied.
    fs::remove_all(dataDir);
    // An ofstream does not create folders, so dataDir has to be there again before the write.
    fs::create_directories(dataDir);
    writeNodeJson("");
    loadDB("");
    EXPECT_EQ(std::distance(fs::directory_iterator(dataDir), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, RecordsRoundTripInTheirDeclaredForm) {
    DB d;
    d.ID = "qorp0123456789ab";
    d.Name = "名字<&>";
    Conv c;
    c.ID = "dm:x";
    c.Type = "direct";
    c.PeerID = "x";
    c.Members = std::vector<std::string>{"a", "b"};
    c.Last = "hi";
    c.Ts = 1767072000.123456;
    c.Unread = 2;
    c.SeenTs = 1767071999.5;
    c.Online = true;
    d.Convs["dm:x"] = c;
    Msg in;
    in.ID = "m1";
    in.Kind = "text";
    in.Text = "a<b>&c\u2028";
    in.Ts = 1767072000.123456;
    in.Dir = "in";
    // A copy of the first message, so its dir stays "in" whatever the variable is called. Setting
    // Conv and Fst makes "conv" and "fst" appear; in the first message they are empty and left
    // out, while an empty file_id and a size of 0 are still written.
    Msg out = in;
    out.ID = "m2";
    out.Conv = "dm:x";
    out.Fst = "ok";
    out.Size = 42;
    d.Msgs["dm:x"] = {in, out};
    d.Files["f1"] = FileRec{"f1", "a.png", "/d/files/f1_a.png", 5, "image"};
    d.Outbox = std::vector<OutItem>{OutItem{"p", "m2", "{\"x\":1}", 1767072000}};
    d.Known["p"] = ::Known{"p", "P", "10.0.0.2", 8090, 1767072000.25};
    std::string text = encodeDB(d);
    EXPECT_EQ(text,
              "{\"id\":\"qorp0123456789ab\",\"name\":\"名字\\u003c\\u0026\\u003e\","
              "\"convs\":{\"dm:x\":{\"id\":\"dm:x\",\"name\":\"\",\"type\":\"direct\",\"peer_id\":\"x\","
              "\"members\":[\"a\",\"b\"],\"last\":\"hi\",\"ts\":1767072000.123456,\"unread\":2,"
              "\"seenTs\":1767071999.5,\"online\":true}},"
              "\"msgs\":{\"dm:x\":[{\"id\":\"m1\",\"kind\":\"text\",\"text\":\"a\\u003cb\\u003e\\u0026c\\u2028\","
              "\"file_id\":\"\",\"file_name\":\"\",\"size\":0,\"ts\":1767072000.123456,\"sender_id\":\"\","
              "\"sender_name\":\"\",\"dir\":\"in\"},"
              "{\"id\":\"m2\",\"conv\":\"dm:x\",\"kind\":\"text\",\"text\":\"a\\u003cb\\u003e\\u0026c\\u2028\","
              "\"file_id\":\"\",\"file_name\":\"\",\"size\":42,\"ts\":1767072000.123456,\"sender_id\":\"\","
              "\"sender_name\":\"\",\"dir\":\"in\",\"fst\":\"ok\"}]},"
              "\"files\":{\"f1\":{\"id\":\"f1\",\"name\":\"a.png\",\"path\":\"/d/files/f1_a.png\",\"size\":5,"
              "\"kind\":\"image\"}},"
              "\"outbox\":[{\"peer_id\":\"p\",\"mid\":\"m2\",\"body\":\"{\\\"x\\\":1}\",\"at\":1767072000}],"
              "\"known\":{\"p\":{\"id\":\"p\",\"name\":\"P\",\"ip\":\"10.0.0.2\",\"port\":8090,"
              "\"last_seen\":1767072000.25}}}");
    writeNodeJson(text);
    DB back = loadDB("");
    // Encoding the loaded record again covers all the written fields at once; the check after it
    // shows the escapes were decoded and not just carried along.
    EXPECT_EQ(encodeDB(back), text);
    EXPECT_EQ(back.Msgs["dm:x"][0].Text, "a<b>&c\u2028");
}

TEST_F(StoreTest, AnUnreadableFileIsMovedAsideBeforeTheSaveReplacesIt) {
    // Nothing there: nothing is moved or made.
    loadDB("");
    // Loading by itself writes nothing; the new identity reaches the disk with the save.
    EXPECT_TRUE(fs::is_empty(dataDir));

    // A node.json that cannot be read (here a folder of that name) keeps its content.
    fs::create_directories(dataDir + "/node.json");
    // Something inside the folder lets the test tell a folder moved whole from one that was
    // emptied or made anew.
    std::ofstream(dataDir + "/node.json/inside") << "history";
    DB d = loadDB("");
    EXPECT_TRUE(isNodeID(d.ID));
    save(d);
    EXPECT_EQ(readNodeJson().rfind("{\"id\":\"" + d.ID, 0), 0u) << "the start-up save took its place";
    int kept = 0;
    for (const auto& e : fs::directory_iterator(dataDir)) {
        if (e.path().filename().string().rfind("node.json.broken-", 0) != 0) continue;
        EXPECT_TRUE(fs::exists(e.path() / "inside"));
        ++kept;
    }
    EXPECT_EQ(kept, 1);
}

// A large record's logs are read side by side; the result is what reading it in
// one piece gives, however the document is laid out: keys in any letter case, a
// members repeated, logs that are no lists, elements that are no messages, and
// strings full of brackets, quotes and escapes.
TEST_F(StoreTest, ALargeRecordReadsAsInOnePiece) {
    const std::string pad(1 << 20, 'x');  // past the size read on several cores
    const std::string text =
        R"({"id":"qorp0000000000aa","name":"n","convs":{"a":{"id":"a","last":"]}"}},)"
        R"("MSGS":{"a":[{"id":"a1","text":")" + pad + R"("},{"id":"a2","text":"[{\"]\\"}],)"
        R"("b":null,"c":[1,{"id":"c1"},[]],"d\u0020":[{"id":"d1","TEXT":"\u005d"}],"e":[]},)"
        R"("known":{},"msgs":{"f":[{"id":"f1","ts":2.5}],"a":[{"id":"a3"}]},"outbox":[]})";
    writeNodeJson(text);
    DB d = loadDB("");

    auto msg = [](const char* id, std::string t = "", double ts = 0) {
        Msg m;
        m.ID = id;
        m.Text = std::move(t);
        m.Ts = ts;
        return m;
    };
    // Built by hand and compared in encoded form. The two members "MSGS" and "msgs" merge by key:
    // b, c, d and e come from the first, f from the second, and a is in both.
    DB want;
    want.ID = "qorp0000000000aa";
    want.Name = "n";
    want.Convs["a"].ID = "a";
    want.Convs["a"].Last = "]}";
    want.Msgs["a"] = {msg("a3")};  // the later "msgs" member's log of the same key
    // A null log keeps its key and loads as an empty list, the same as "e":[].
    want.Msgs["b"] = {};
    want.Msgs["c"] = {msg("c1")};
    want.Msgs["d "] = {msg("d1", "]")};
    want.Msgs["e"] = {};
    want.Msgs["f"] = {msg("f1", "", 2.5)};
    want.Outbox.emplace();
    EXPECT_EQ(encodeDB(d), encodeDB(want));

    // The same with a first "msgs" log that is kept: nothing else differs.
    writeNodeJson(text.substr(0, text.find(R"("a":[{"id":"a3"}])")) + R"("g":[]}, "outbox":[]})");
    // The text was cut just before the second "a", so a1 and a2 stay. Above, a3 replaced them: a
    // repeated key replaces the earlier log and does not add to it.
    d = loadDB("");
    ASSERT_EQ(d.Msgs["a"].size(), 2u);
    EXPECT_EQ(d.Msgs["a"][0].Text, pad);
    EXPECT_EQ(d.Msgs["a"][1].Text, "[{\"]\\");
}

// A fault anywhere in a large record rejects all of it, as in a small one.
TEST_F(StoreTest, AFaultAnywhereInALargeRecordSetsItAside) {
    const std::string pad(1 << 20, 'x');
    const std::string good = R"({"id":"qorp0000000000bb","name":"n","convs":{},"msgs":{"a":[{"id":"a1","text":")" + pad +
                             R"("}],"b":[{"id":"b1"}]},"outbox":null})";
    struct Case {
        const char* name;
        std::string from, to;
    } cases[] = {
        {"inside a log", R"({"id":"b1"})", R"({"id":"b1",})"},
        {"between logs", R"(}],"b")", R"(}] "b")"},
        {"outside the logs", R"("convs":{})", R"("convs":{x})"},
        {"at the end", R"("outbox":null})", R"("outbox":null}})"},
        {"truncated", R"(,"outbox":null})", ","},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dataDir);
        fs::create_directories(dataDir);
        std::string text = good;
        // Each piece to replace has to occur in the good text: for one that does not, find gives
        // npos and replace throws, so a case cannot pass without its fault.
        text.replace(text.find(c.from), c.from.size(), c.to);
        writeNodeJson(text);
        DB d = loadDB("");
        EXPECT_NE(d.ID, "qorp0000000000bb");
        // Log "a" is well formed in all five cases, yet must not survive a fault that comes
        // elsewhere in the document.
        EXPECT_TRUE(d.Msgs.empty());
        // The two entries are node.json, still in place, and the copy set aside.
        EXPECT_EQ(std::distance(fs::directory_iterator(dataDir), fs::directory_iterator()), 2) << "kept aside";
    }
    // The unaltered text loads, so the rejections above come from the replaced pieces and not from
    // the size or layout.
    writeNodeJson(good);
    EXPECT_EQ(loadDB("").ID, "qorp0000000000bb");
}

TEST_F(StoreTest, SaveCreatesAMissingDataDirectory) {
    // None of these three folders exists: loadDB has to cope with that, and the save has to create
    // the whole chain.
    dataDir = dir + "/a/b/c";
    DB d = loadDB("x");
    save(d);
    EXPECT_TRUE(fs::exists(dataDir + "/node.json"));
}

TEST(Identifiers, RandHexAndClock) {
    std::string h = randHex(12);
    EXPECT_EQ(h.size(), 12u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    // An odd length rounds down to whole pairs of digits: 7 gives 6.
    EXPECT_EQ(randHex(7).size(), 6u);
    EXPECT_EQ(randHex(32).size(), 32u);
    EXPECT_NE(randHex(32), randHex(32));
    double t = nowTs();
    EXPECT_GT(t, 1.7e9);
    EXPECT_NE(t, static_cast<double>(static_cast<int64_t>(t)));  // carries a fraction (almost always)
}

// The node lock is not re-entrant. The compile-time analysis refuses a second take on
// the same path; this one is made on purpose (hence no analysis here), to see the
// run-time check stop the process with its message instead of deadlocking it.
void takeNodeMuTwice() NO_THREAD_SAFETY_ANALYSIS {
    NodeLock outer(nodeMu);
    NodeLock inner(nodeMu);
}

// Taken again after a release by the same scoped lock (a handler's lock, unlock,
// talk to peers, lock again), it is no re-entry.
void takeNodeMuReleasedBetween() {
    NodeLock lock(nodeMu);
    lock.unlock();
    lock.lock();
}

TEST(NodeLockDeathTest, TakingItAgainWhileHoldingItAborts) {
    // The "threadsafe" style starts the test program anew for the child and does not just fork,
    // which would copy only the calling thread if others are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second take happens in the child process, so this process does not hold nodeMu
    // afterwards and can go on to take it below.
    EXPECT_DEATH(takeNodeMuTwice(), "nodeMu taken again by the thread that holds it");
    takeNodeMuReleasedBetween();
    NodeLock lock(nodeMu);  // and it is free again
    EXPECT_TRUE(nodeMu.heldByMe());
}

}  // namespace
