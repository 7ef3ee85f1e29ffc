// record_fixture.h -- what the tests of the node record share: a fresh record to start
// from, and the wait for a test's saves before its folder is removed.
#pragma once

#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "node.h"

// Makes the record a fresh one of this node (id, name), with no live peers.
inline void freshRecord(const std::string& id = "", const std::string& name = "") {
    NodeLock lock(nodeMu);
    DB& d = editDBLocked();
    d = DB{};
    d.ID = id;
    d.Name = name;
    livePeers.clear();
}

// Waits until the newest save so far is on disk (outbox passes and fetches do not wait
// for theirs): false if it failed.
inline bool waitLastSave() {
    uint64_t gen;
    {
        NodeLock lock(nodeMu);
        gen = lastSaveLocked();
    }
    return waitSaved(gen);
}

inline std::string readWholeTextFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The record as a start would load it from dataDir (node.json, node.journal replayed
// onto it), encoded; "" when there is no node record there. Contacts reach node.json
// only with a compaction, so they are as the last one left them.
inline std::string onDiskEncoding() {
    std::string text = readWholeTextFile(nodeJsonPath());
    DB d;
    if (!decodeDB(text, d)) return "";
    replayJournal(readWholeTextFile(nodeJournalPath()), text, d);
    return encodeDB(d);
}
