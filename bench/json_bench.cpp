// json_bench.cpp -- how fast node.json is written: encodeDB against Boost.JSON's
// serializer on the same data (100 conversations of 300 messages each).
//
// Both benchmarks count the bytes of encodeDB's document, so their MB/s figures
// compare the time each takes for the same record.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "node.h"

namespace {

namespace json = boost::json;

// The texts mix plain ASCII, multi-byte UTF-8, an emoji and characters JSON has to escape (quotes,
// backslashes, a tab, a line break), so the writers meet both long plain runs and interruptions.
const char* const kTexts[] = {
    "ok, see you at 8",
    "明天早上九点开会，别忘了带电脑",
    "if a < b && b > c then swap <em>now</em>",
    "收到 👍",
    "The build on the shared drive is done; copy it from \\\\nas\\builds\\latest",
    "Can you send me the report? 我这边还没收到。",
    "\"quoted\" text with a tab\tand a new line\nin it",
    "lunch?",
    "文件已经上传到群里了，大家看一下 & 给点意见",
    "Meeting moved to room 3 <- not room 5",
};
const char* const kFileNames[] = {"季度报告.pdf", "photo_2025-12-30.jpg", "notes & todo.txt",
                                  "设计稿<v2>.png"};

// Gives "qorp" and 12 zero-padded hex digits: nodeId(1) adds 7919 (0x1eef) and returns
// "qorp00003a9f1eef". The 16 characters fit buf, and distinct small i give distinct IDs.
std::string nodeId(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "qorp%012x", 0x3a9f0000u + unsigned(i) * 7919u);
    return buf;
}

// Builds the record from fixed formulas with no randomness or clock, so each run encodes the same
// data. Conversation 0 is "all", the other multiples of 4 are groups with members, and the rest
// are direct.
DB makeDB() {
    DB d;
    d.ID = nodeId(0);
    d.Name = "MIRTANU电脑";
    const double t0 = 1767072000.123456;
    for (int c = 0; c < 100; ++c) {
        const std::string peer = nodeId(c + 1);
        Conv conv;
        if (c == 0) {
            conv.ID = "all";
            conv.Type = "group";
        } else if (c % 4 == 0) {
            conv.ID = "grp" + std::to_string(c);
            conv.Name = "项目组 " + std::to_string(c);
            conv.Type = "group";
            conv.Members = std::vector<std::string>{d.ID, peer, nodeId(c + 2)};
        } else {
            conv.ID = "dm:" + peer;
            conv.Name = "同事" + std::to_string(c);
            conv.Type = "direct";
            conv.PeerID = peer;
        }
        MsgLog& log = d.Msgs[conv.ID];
        for (int m = 0; m < 300; ++m) {
            // k numbers messages across all conversations: c = 2, m = 5 gives 605. Text, kind, ID
            // and time all derive from it, so IDs never repeat and times keep rising from one
            // conversation to the next.
            const int k = c * 300 + m;
            const bool out = k % 3 == 0;
            Msg msg;
            msg.ID = "pc" + std::to_string(0x1881b2c3d4e5f600LL + k) + "a1b2c3";
            msg.Conv = conv.ID;
            // Every 17th message carries a file: k = 17 is an "image", k = 34 a "file".
            msg.Kind = k % 17 == 0 ? (k % 2 ? "image" : "file") : "text";
            msg.Text = kTexts[k % 10];
            if (msg.Kind != "text") {
                msg.FileID = "9f86d081884c7d659a2feaa0c55ad015";
                msg.FileName = kFileNames[k % 4];
                msg.Size = 48213 + k;
                if (out) msg.Fst = "ok";
            }
            // The fractional start and step give times with many digits, so writing doubles is
            // part of the measured work.
            msg.Ts = t0 + k * 1.37;
            msg.SenderID = out ? d.ID : peer;
            msg.SenderName = out ? d.Name : conv.Name;
            msg.Dir = out ? "out" : "in";
            log.push_back(std::move(msg));
        }
        // Needs the filled log, since back() on an empty one is undefined. log[290] below likewise
        // relies on the 300 messages and leaves nine later than SeenTs.
        conv.Last = log.back().Text;
        conv.Ts = log.back().Ts;
        conv.Unread = c % 5;
        conv.SeenTs = log[290].Ts;
        conv.Online = true;
        // std::move is only a cast here: conv.ID is still intact when operator[] reads it as the
        // key, and the contents move in the assignment afterwards.
        d.Convs[conv.ID] = std::move(conv);
        d.Known[peer] = Known{peer, "同事" + std::to_string(c), "192.168.1." + std::to_string(c + 2), 8090,
                              t0 + c};
    }
    for (int f = 0; f < 20; ++f) {
        // 10 + f keeps the suffix at two digits; f = 5 yields the very FileID that the file
        // messages above carry.
        const std::string id = "9f86d081884c7d659a2feaa0c55ad0" + std::to_string(10 + f);
        d.Files[id] = FileRec{id, kFileNames[f % 4], "C:\\Users\\me\\.tovrak-lan\\files\\" + id + "_x.pdf",
                              48213 + f, f % 2 ? "image" : "file"};
    }
    // Outbox has to hold a value before the push_back below, and dbValue dereferences it without a
    // check.
    d.Outbox.emplace();
    for (int o = 0; o < 5; ++o) {
        JsonOut w;
        // The queued body is itself a message's JSON text, so its quotes get escaped again when
        // the whole record is written.
        writeMsg(w, d.Msgs["all"][size_t(o)]);
        d.Outbox->push_back(OutItem{nodeId(o + 1), d.Msgs["all"][size_t(o)].ID, w.out, 1767072000 + o});
    }
    return d;
}

// The same record as a json::value, members in the same order.
json::value msgValue(const Msg& m) {
    // A Boost.JSON object keeps insertion order, so the order of these assignments is the order of
    // the output.
    json::object o;
    o["id"] = m.ID;
    if (!m.Conv.empty()) o["conv"] = m.Conv;
    o["kind"] = m.Kind;
    o["text"] = m.Text;
    o["file_id"] = m.FileID;
    o["file_name"] = m.FileName;
    o["size"] = m.Size;
    o["ts"] = m.Ts;
    o["sender_id"] = m.SenderID;
    o["sender_name"] = m.SenderName;
    o["dir"] = m.Dir;
    if (!m.Fst.empty()) o["fst"] = m.Fst;
    return o;
}

json::value dbValue(const DB& d) {
    json::object top;
    top["id"] = d.ID;
    top["name"] = d.Name;
    // This reference is used up before top["msgs"] is inserted, because a growing object may
    // relocate its values. The sections below follow the same pattern.
    json::object& convs = top["convs"].emplace_object();
    for (const auto& [k, c] : d.Convs) {
        json::object o;
        o["id"] = c.ID;
        o["name"] = c.Name;
        o["type"] = c.Type;
        o["peer_id"] = c.PeerID;
        if (c.Members) {
            json::array a;
            for (const auto& s : *c.Members) a.emplace_back(s);
            o["members"] = std::move(a);
        } else {
            // Absent members stay in the output as null, distinct from an empty array.
            o["members"] = nullptr;
        }
        o["last"] = c.Last;
        o["ts"] = c.Ts;
        o["unread"] = c.Unread;
        o["seenTs"] = c.SeenTs;
        o["online"] = c.Online;
        convs[k] = std::move(o);
    }
    json::object& msgs = top["msgs"].emplace_object();
    for (const auto& [k, log] : d.Msgs) {
        json::array a;
        for (const auto& m : log) a.push_back(msgValue(m));
        msgs[k] = std::move(a);
    }
    json::object& files = top["files"].emplace_object();
    for (const auto& [k, f] : d.Files) {
        files[k] = json::object{{"id", f.ID}, {"name", f.Name}, {"path", f.Path}, {"size", f.Size}, {"kind", f.Kind}};
    }
    json::array& outbox = top["outbox"].emplace_array();
    for (const auto& o : *d.Outbox) {
        outbox.push_back(json::object{{"peer_id", o.PeerID}, {"mid", o.Mid}, {"body", o.Body}, {"at", o.At}});
    }
    json::object& known = top["known"].emplace_object();
    for (const auto& [k, c] : d.Known) {
        known[k] = json::object{
            {"id", c.ID}, {"name", c.Name}, {"ip", c.IP}, {"port", c.Port}, {"last_seen", c.LastSeen}};
    }
    return top;
}

// The data is static because each BENCHMARK_F defines its own fixture class; both then share one
// record and one tree.
class NodeJson : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State&) override {
        // SetUp runs again for each run of a benchmark. makeDB always sets an ID, so a non-empty
        // one means the data is already built. The check takes no lock and relies on
        // single-threaded benchmarks.
        if (!d_.ID.empty()) return;
        d_ = makeDB();
        v_ = dbValue(d_);
        bytes_ = int64_t(encodeDB(d_).size());
    }

protected:
    static DB d_;
    static json::value v_;
    static int64_t bytes_;
};
DB NodeJson::d_;
json::value NodeJson::v_;
int64_t NodeJson::bytes_ = 0;

BENCHMARK_F(NodeJson, EncodeDB)(benchmark::State& state) {
    for (auto _ : state) {
        std::string s = encodeDB(d_);
        // Keeps the compiler from discarding the unused result. The string is created inside the
        // loop, so its allocation and release are timed too.
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(state.iterations() * bytes_);
}

BENCHMARK_F(NodeJson, BoostSerialize)(benchmark::State& state) {
    for (auto _ : state) {
        // Only serializing is timed: the tree was built from the DB in SetUp, while encodeDB works
        // from the DB itself.
        std::string s = json::serialize(v_);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(state.iterations() * bytes_);
}

}  // namespace

BENCHMARK_MAIN();
