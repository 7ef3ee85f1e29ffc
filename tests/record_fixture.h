// record_fixture.h -- what the tests of the node record share: a fresh record to start
// from, and the wait for a test's saves before its folder is removed.
#pragma once

#include <cstdint>
#include <mutex>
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
