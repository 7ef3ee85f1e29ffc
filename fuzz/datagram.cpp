// The hello port's datagram handler (presence.cpp, smart.cpp): hellos from peers and
// device announcements, one datagram or a sequence of them (separated by NUL bytes,
// which no JSON text holds) from a few source addresses over advancing time. The
// tables stay within their bounds and hold only what the rules let in, and what the
// API then shows of them is well-formed JSON.
#include <string>

#include "fuzz_input.h"
#include "node.h"

namespace {

const std::string kSelf = "qorpfeedfacecafe";

void resetTables() {
    NodeLock lock(nodeMu);
    DB& d = editDBLocked();
    d = DB{};
    d.ID = kSelf;
    d.Name = "self";
    livePeers.clear();
    smartInfos.clear();
    smartSeen.clear();
    helloReplyAt.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint8_t flags = in.byte();
    resetTables();

    std::vector<std::string_view> datagrams;
    if (flags & 1) {
        std::string_view rest = in.rest;
        for (size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(nul + 1))
            datagrams.push_back(rest.substr(0, nul));
        datagrams.push_back(rest);
    } else {
        datagrams.push_back(in.rest);
    }
    Stamp now = stampNow();
    const auto step = std::chrono::milliseconds(50 * ((flags >> 1) & 7) * ((flags >> 4) + 1));
    for (size_t i = 0; i < datagrams.size(); ++i) {
        std::string src = "192.0.2." + std::to_string(1 + (i + (flags >> 4)) % 3);
        bool replied = handleDatagram(datagrams[i], src, now);
        now.mono += step;
        now.wall += step;
        if (replied) {
            NodeLock lock(nodeMu);
            FUZZ_CHECK(helloReplyAt.count(src));
        }
    }

    {
        NodeLock lock(nodeMu);
        FUZZ_CHECK(livePeers.size() <= kMaxLivePeers);
        FUZZ_CHECK(helloReplyAt.size() <= kMaxHelloReplies);
        FUZZ_CHECK(smartInfos.size() <= kMaxSmartDevices);
        FUZZ_CHECK(!livePeers.count(kSelf) && !db.Known.count(kSelf));
        for (const auto& [id, p] : livePeers) {
            FUZZ_CHECK(!id.empty() && p.ID == id);
            FUZZ_CHECK(p.Port > 0);
            FUZZ_CHECK(db.Known.count(id));
        }
        for (const auto& [id, info] : smartInfos) FUZZ_CHECK(!id.empty() && smartSeen.count(id));
        FUZZ_CHECK(keptEncodingLocked() == encodeDB(db));
    }
    bool ok = true;
    std::string state = buildState().encode(&ok);
    if (ok) {
        FUZZ_CHECK(validUtf8(state));
        FUZZ_CHECK(parseJson(state).has_value());
    }
    boost::json::array list;
    {
        NodeLock lock(nodeMu);
        list = smartListLocked();
    }
    JsonOut w;
    w.value(boost::json::value(std::move(list)));
    if (w.ok) FUZZ_CHECK(parseJson(w.out).has_value());
    return 0;
}
