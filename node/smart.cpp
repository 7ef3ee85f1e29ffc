// smart.cpp -- the registry of announced smart devices and the command relay to them.
//
// Devices announce themselves on the hello port; the receive loop hands each
// announcement here. The registry lives in smartInfos/smartSeen only, and a command
// goes to the device's own HTTP port through the shared client, within its bounds.
#include <algorithm>

#include "http_client.h"
#include "node.h"

namespace {

constexpr auto kOnlineWindow = std::chrono::seconds(15);
constexpr auto kCommandLimit = std::chrono::seconds(5);
constexpr size_t kAnswerCap = 64 * 1024;
constexpr int64_t kDefaultControlPort = 80;

bool onlineLocked(const std::string& id, std::chrono::steady_clock::time_point now) REQUIRES(nodeMu) {
    auto it = smartSeen.find(id);
    return it != smartSeen.end() && now - it->second.mono < kOnlineWindow;
}

// A full registry drops the devices that are offline; true when there is room then.
bool roomForDeviceLocked(std::chrono::steady_clock::time_point now) REQUIRES(nodeMu) {
    if (smartInfos.size() < kMaxSmartDevices) return true;
    for (auto it = smartInfos.begin(); it != smartInfos.end();) {
        if (onlineLocked(it->first, now)) {
            ++it;
            continue;
        }
        smartSeen.erase(it->first);
        it = smartInfos.erase(it);
    }
    return smartInfos.size() < kMaxSmartDevices;
}

// "ctrl" when it is a JSON number whose integer part is above 0, else port 80.
int64_t controlPort(const boost::json::object& entry) {
    int64_t port = jsonIntegerPart(entry.if_contains("ctrl"));
    return port > 0 ? port : kDefaultControlPort;
}

JsonObject toJsonObject(const boost::json::object& o) {
    JsonObject out;
    for (const auto& kv : o) out.set(kv.key(), kv.value());
    return out;
}


}  // namespace

void smartAnnounce(const boost::json::object& o, const std::string& srcIP) {
    std::string id = firstString(o, {"id"});
    if (id.empty()) return;
    boost::json::object entry = o;
    entry["ip"] = srcIP;
    Stamp now = stampNow();
    NodeLock lock(nodeMu);
    if (!smartInfos.count(id) && !roomForDeviceLocked(now.mono)) return;
    smartInfos[id] = std::move(entry);
    smartSeen[id] = now;
}

boost::json::array smartListLocked() {
    auto now = std::chrono::steady_clock::now();
    boost::json::array list;
    for (const auto& [id, entry] : smartInfos) {
        boost::json::object view = entry;
        view["id"] = id;
        view["online"] = onlineLocked(id, now);
        if (auto seen = smartSeen.find(id); seen != smartSeen.end()) view["last_seen"] = stampUnixSeconds(seen->second);
        list.push_back(std::move(view));
    }
    return list;
}

void handleSmartList(HttpReply& rep, HttpRequest&) {
    boost::json::array list;
    {
        NodeLock lock(nodeMu);
        list = smartListLocked();
    }
    writeJSON(rep, JsonObject().set("list", boost::json::value(std::move(list))).set("ok", true));
}

void handleSmartDetail(HttpReply& rep, HttpRequest& req) {
    std::string id = queryValue(req, "id");
    std::optional<boost::json::object> view;
    {
        NodeLock lock(nodeMu);
        auto it = smartInfos.find(id);
        if (it != smartInfos.end()) {
            view = it->second;
            (*view)["online"] = onlineLocked(id, std::chrono::steady_clock::now());
        }
    }
    if (!view) return writeJSON(rep, errorReply("not found"));
    writeJSON(rep, JsonObject().set("info", boost::json::value(std::move(*view))).set("ok", true));
}

void handleSmartCmd(HttpReply& rep, HttpRequest& req) {
    // The body is optional and read leniently: whatever decodes is used.
    std::string id, action;
    if (auto body = readJsonBody(req)) {
        static constexpr std::string_view fields[] = {"id", "action"};
        JsonFieldReader r;
        r.object(*body, fields, [&](int i, const boost::json::value& v) { r.text(v, i == 0 ? id : action); });
    }
    if (id.empty()) id = queryValue(req, "id");
    if (action.empty()) action = queryValue(req, "action");

    std::string ip;
    int64_t port = kDefaultControlPort;
    bool known = false;
    {
        NodeLock lock(nodeMu);
        auto it = smartInfos.find(id);
        if (it != smartInfos.end()) {
            known = true;
            ip = firstString(it->second, {"ip"});
            port = controlPort(it->second);
        }
    }
    if (!known) return writeJSON(rep, errorReply("没找到这台设备"));

    HttpClientRequest creq;
    creq.method = "GET";
    creq.url = "http://" + ip + ":" + std::to_string(port) + "/api/cmd?action=" + queryEscape(action);
    creq.headers = {{kNodeHeader, kNodeHeaderValue}};
    creq.limit = kCommandLimit;
    std::string answer;
    HttpClientResult res = sharedHttpClient().send(std::move(creq), {}, [&](const char* data, size_t n) {
        answer.append(data, std::min(n, kAnswerCap - answer.size()));
        return answer.size() < kAnswerCap;
    });
    if (!res.gotResponse) return writeJSON(rep, errorReply("连不上这台设备（" + ip + "）"));

    // Anything but one whole JSON object (cut short by the cap included) starts empty.
    boost::json::object reply;
    if (auto v = parseJson(answer, JsonParseOptions{.numbersAsDoubles = true}); v && v->is_object())
        reply = std::move(v->get_object());
    if (!reply.contains("ok")) reply["ok"] = res.status >= 200 && res.status <= 299;
    bool state;
    if (const boost::json::value* on = reply.if_contains("on"); on && on->is_bool()) {
        state = on->get_bool();
    } else {
        state = action == "on";
        reply["on"] = state;
    }
    reply["state"] = state;
    {
        NodeLock lock(nodeMu);
        if (auto it = smartInfos.find(id); it != smartInfos.end()) it->second["state"] = state;
    }
    writeJSON(rep, toJsonObject(reply));
}
