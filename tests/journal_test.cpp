// journal_test.cpp -- a start with node.journal beside node.json: a journal cut short
// keeps what came before the cut and says so once; one damaged before its end, or
// written after another node.json, is moved aside whole with a line that says so,
// keeping what it can; what a compaction stopped halfway leaves (its mark, and the
// node.json it names or the old one) gives every change; the start-up save then leaves
// node.json holding everything and the journal empty. (The replay of every prefix of a
// journal is in save_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "node.h"
#include "record_fixture.h"

namespace {

namespace fs = std::filesystem;

class JournalStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "journal_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dataDir = tmpl;
        freshRecord("qorpself00000000", "me");
        ASSERT_TRUE(saveAndWait());  // node.json written whole, the journal its header alone
        headerBytes = fs::file_size(nodeJournalPath());
        for (int i = 1; i <= 3; ++i) {
            Msg m;
            m.ID = "m" + std::to_string(i);
            m.Dir = "in";
            {
                NodeLock lock(nodeMu);
                appendMsgLocked("g", m);
            }
            ASSERT_TRUE(saveAndWait());
            ends.push_back(fs::file_size(nodeJournalPath()));
        }
    }
    void TearDown() override {
        waitLastSave();
        freshRecord();
        fs::remove_all(dataDir);
    }
    static bool saveAndWait() {
        uint64_t gen;
        {
            NodeLock lock(nodeMu);
            gen = saveLocked();
        }
        return waitSaved(gen);
    }
    // The ids of g's log in a record.
    static std::vector<std::string> ids(const DB& d) {
        std::vector<std::string> out;
        if (auto it = d.Msgs.find("g"); it != d.Msgs.end())
            for (const Msg& m : it->second) out.push_back(m.ID);
        return out;
    }
    static std::vector<std::string> asideFiles() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dataDir))
            if (e.path().filename().string().rfind("node.journal.broken-", 0) == 0) out.push_back(e.path().string());
        return out;
    }
    uintmax_t headerBytes = 0;
    std::vector<uintmax_t> ends;  // the journal's size after each message's save
};

TEST_F(JournalStartTest, AStartReplaysWhatTheJournalCanGive) {
    struct Case {
        const char* name;
        std::function<void(std::string& journal, std::string& nodeJson)> damage;
        std::vector<std::string> loaded;
        const char* line;  // what the log says, "" for nothing
        bool aside;
    };
    const size_t second = ends[0], third = ends[1];
    // What a compaction beside the appends leaves when a crash stops it: the node.json it
    // was writing (the record after m1), and the old journal with a mark after m2 (m2
    // came while that node.json was measured) naming it and where its records begin.
    const std::string journal = readWholeTextFile(nodeJournalPath());
    const std::string nodeJson = readWholeTextFile(nodeJsonPath());
    DB afterFirst;
    ASSERT_TRUE(decodeDB(nodeJson, afterFirst));
    ASSERT_EQ(replayJournal(journal.substr(0, second), nodeJson, afterFirst).applied, 1u);
    const std::string folded = encodeDB(afterFirst);
    auto marked = [&](uint64_t from) {
        return journal.substr(0, third) + journalMark(folded.size(), crc32c(0, folded), from) + journal.substr(third);
    };
    const std::vector<Case> cases = {
        {"whole", [](std::string&, std::string&) {}, {"m1", "m2", "m3"}, "", false},
        {"cut inside the last record", [&](std::string& j, std::string&) { j.resize(third + 3); }, {"m1", "m2"},
         "末尾有一条没写完的记录（3 字节），已丢弃；之前的 2 条改动已载入", false},
        {"last record mismatched", [&](std::string& j, std::string&) { j[third + 12] ^= 1; }, {"m1", "m2"},
         "末尾有一条没写完的记录", false},
        {"a record damaged before the end", [&](std::string& j, std::string&) { j[second + 12] ^= 1; }, {"m1"},
         "的第 2 条记录已损坏，已把它移到 ", true},
        {"after another node.json", [](std::string&, std::string& n) { n += ' '; }, {},
         "不是接着现在的 node.json 写的，已把它移到 ", true},
        {"a header alone, after another node.json",
         [&](std::string& j, std::string& n) {
             j.resize(headerBytes);
             n += ' ';
         },
         {}, "", false},
        {"a compaction's node.json, the journal not yet reset",
         [&](std::string& j, std::string& n) {
             j = marked(second);
             n = folded;
         },
         {"m1", "m2", "m3"}, "", false},
        {"a compaction's mark, node.json not yet replaced", [&](std::string& j, std::string&) { j = marked(second); },
         {"m1", "m2", "m3"}, "", false},
        {"a compaction's node.json, the last record cut",
         [&](std::string& j, std::string& n) {
             j = marked(second);
             j.resize(j.size() - 2);
             n = folded;
         },
         {"m1", "m2"}, "末尾有一条没写完的记录（", false},
        {"a mark that points inside a record",
         [&](std::string& j, std::string& n) {
             j = marked(second + 1);
             n = folded;
         },
         {"m1"}, "的第 3 条记录已损坏，已把它移到 ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& f : asideFiles()) fs::remove(f);
        std::string j = journal, n = nodeJson;
        c.damage(j, n);
        std::ofstream(nodeJournalPath(), std::ios::binary | std::ios::trunc) << j;
        std::ofstream(nodeJsonPath(), std::ios::binary | std::ios::trunc) << n;

        testing::internal::CaptureStderr();
        DB loaded = loadDB("");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ids(loaded), c.loaded);
        if (*c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        std::vector<std::string> aside = asideFiles();
        ASSERT_EQ(aside.size(), c.aside ? 1u : 0u);
        if (c.aside) {
            EXPECT_EQ(readWholeTextFile(aside[0]), j) << "moved aside whole";
            EXPECT_NE(log.find(aside[0]), std::string::npos) << "the line names where it went";
        }
        EXPECT_EQ(readWholeTextFile(nodeJsonPath()), n) << "nothing is written before the start-up save";

        // The start-up save: node.json alone holds the record, the journal its header.
        {
            NodeLock lock(nodeMu);
            editDBLocked() = loaded;
        }
        ASSERT_TRUE(saveAndWait());
        DB again;
        ASSERT_TRUE(decodeDB(readWholeTextFile(nodeJsonPath()), again));
        EXPECT_EQ(ids(again), c.loaded);
        size_t tail = 0;
        std::string after = readWholeTextFile(nodeJournalPath());
        EXPECT_EQ(splitJournal(after, tail).size(), 1u) << "the header alone";
        EXPECT_EQ(tail, 0u);
        EXPECT_EQ(onDiskEncoding(), encodeDB(loaded));
    }
}

}  // namespace
