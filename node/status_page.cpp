// status_page.cpp -- what the node serves of its own besides the API: the short status
// page at "/" (every path no route takes ends here, and only "/" itself has a page),
// and the fixed replies for the two features this node does not have.
#include "node.h"

void rootPage(HttpReply& rep, HttpRequest& req) {
    if (req.path != "/") {
        plainError(rep, 404, "404 page not found");
        return;
    }
    std::string name;
    {
        NodeLock lock(nodeMu);
        name = db.Name;
    }
    setHeader(rep, "Content-Type", "text/html; charset=utf-8");
    std::string page;
    page += "<!doctype html><meta charset=\"utf-8\"><title>tovrak-lan · 电脑节点</title>\n";
    page += "<body style=\"font-family:system-ui,sans-serif;padding:28px;line-height:1.7\">\n";
    page += "<h3>" + htmlEscape(name) + " 正在作为局域网节点运行</h3>\n";
    page += "<p>这台电脑已经以端口 " + std::to_string(httpPort) +
            " 加入局域网，同一 Wi-Fi 下的手机 App、旧版局域网聊天 App 和桌面版都能看到它。</p>\n";
    page += "<p>打开「Quenvo」网页版 →「附近设备」即可使用。关掉这个窗口（或 Ctrl+C）就退出。</p>\n";
    page += "<p style=\"color:#888\">tovrak-lan " + std::string(kVersion) + "</p></body>";
    rep.status = 200;
    rep.body = std::move(page);
}

JsonObject csiPlaceholder() {
    return JsonObject().set("nodes", JsonRaw{"[]"}).set("ok", true).set("on", false).set("port", 0);
}

void handleCsiState(HttpReply& rep, HttpRequest&) { writeJSON(rep, csiPlaceholder()); }

void handleRcPlaceholder(HttpReply& rep, HttpRequest&) {
    writeJSON(rep, JsonObject().set("ok", true).set("on", false));
}
