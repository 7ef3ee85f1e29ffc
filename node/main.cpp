// main.cpp -- the program's entry: command line, start-up in its fixed order, the
// route table of the local HTTP API, and the orderly shutdown on a signal.
#include <cstdlib>

#include "access.h"
#include "node.h"

namespace {

// The local HTTP API, one entry per path:
//   path     matched exactly, whatever the method; "/" takes every path that matches
//            no other entry. Every request passes the CORS wrapper first.
//   handler  makes the reply.
//   runs     where the handler runs (http_server.cpp): IoThread for handlers that never
//            block and read no body; Pool for those that save, talk to peers or to
//            devices (their JSON body, at most 1 MiB, is read before they run);
//            StreamPool for those that stream a body or a file to or from disk.
//   reach    Owner (the default) for the owner's endpoints, which -api local keeps to
//            this machine and -origins to the listed web pages (access.cpp); Peers for
//            those that other nodes and the companion app need from anywhere on the LAN:
//            deliveries, file fetches, ping, and the fixed placeholders.
// The chat page's entries ("/app", "/app/" and one for each file of web/) follow, made
// from the files built into the program (webAppRoutes); they are the owner's.
const Route kRoutes[] = {
    {"/", rootPage, RunsOn::IoThread},
    {"/api/ping", handlePing, RunsOn::IoThread, Reach::Peers},
    {"/api/health", handlePing, RunsOn::IoThread, Reach::Peers},
    {"/api/state", handleState, RunsOn::IoThread},
    {"/api/notice", handleNotice, RunsOn::IoThread},
    {"/api/convs", handleConvs, RunsOn::IoThread},
    {"/api/messages", handleMessages, RunsOn::IoThread},
    {"/api/read", handleRead, RunsOn::Pool},
    {"/api/send", handleSend, RunsOn::Pool},
    {"/api/inbox", handleInbox, RunsOn::Pool, Reach::Peers},
    {"/api/upload", handleUpload, RunsOn::StreamPool},
    {"/api/file", handleFile, RunsOn::StreamPool, Reach::Peers},
    {"/api/fetches", handleFetches, RunsOn::IoThread},
    {"/api/events", handleEvents, RunsOn::IoThread},
    {"/api/outbox", handleOutbox, RunsOn::IoThread},
    {"/api/deliveries", handleDeliveries, RunsOn::IoThread},
    {"/api/fetches/retry", handleFetchRetry, RunsOn::Pool},
    {"/api/smart/list", handleSmartList, RunsOn::IoThread},
    {"/api/smart/detail", handleSmartDetail, RunsOn::IoThread},
    {"/api/smart/cmd", handleSmartCmd, RunsOn::Pool},
    {"/api/csi/state", handleCsiState, RunsOn::IoThread, Reach::Peers},
    {"/api/rc/hello", handleRcPlaceholder, RunsOn::IoThread, Reach::Peers},
    {"/api/rc/info", handleRcPlaceholder, RunsOn::IoThread, Reach::Peers},
};

std::string fmtPortRange(int64_t first, int64_t last, const std::string& err) {
    return "端口 " + std::to_string(first) + "~" + std::to_string(last) + " 都被占了：" + err;
}

}  // namespace

int main(int argc, char** argv) {
    boundAllocatorArenas();
    consoleSetup();
    blockShutdownSignals();  // before any thread starts: the signals are taken by the wait below

    std::vector<std::string> args = commandLineArgs(argc, argv);
    std::string program = args.empty() ? "tovrak-lan" : args[0];
    if (!args.empty()) args.erase(args.begin());
    Options opt;
    std::string message;
    switch (parseCommandLine(args, program, opt, message)) {
    case ParseResult::Ok: break;
    case ParseResult::Help: writeStderr(message); return 0;
    case ParseResult::Error: writeStderr(message); return 2;
    }

    setApiAccess(opt.apiLocal, opt.origins);

    if (!opt.data.empty()) {
        dataDir = opt.data;
    } else {
        std::string home = homeDir();
        dataDir = joinPath(home.empty() ? "." : home, ".tovrak-lan");
    }
    makeDirs(dataDir);
    std::string fatal;
    bool folding = false;
    DB loaded = loadDB(opt.name, &fatal, &folding);
    if (!fatal.empty()) {
        logLine(fatal);
        return 1;
    }
    {
        NodeLock lock(nodeMu);
        editDBLocked() = std::move(loaded);
    }
    removeTempFiles();  // before any upload or fetch of this run can make one

    // The first free port of six. Port 0 asks the system for any free port.
    std::string lastErr;
    bool bound = false;
    for (int64_t p = opt.port; p <= opt.port + 5; ++p) {
        auto err = bindHttp(p, p == opt.port);
        if (!err) {
            httpPort = p == 0 ? boundHttpPort() : p;
            bound = true;
            break;
        }
        lastErr = *err;
    }
    if (!bound) {
        logLine(fmtPortRange(opt.port, opt.port + 5, lastErr));
        return 1;
    }

    startUDP();
    std::thread(broadcastLoop).detach();
    startOutboxTicker();
    startEventHeartbeat();

    std::string name, id;
    size_t convs = 0, msgs = 0, queued = 0;
    uint64_t gen;
    {
        NodeLock lock(nodeMu);
        name = db.Name;
        id = db.ID;
        convs = db.Convs.size();
        for (const auto& [key, log] : db.Msgs) msgs += log.size();
        queued = db.Outbox ? db.Outbox->size() : 0;
        gen = saveLocked();
    }
    setPingIdentity(id, name);
    logLine("[db] 已载入：会话 " + std::to_string(convs) + " 个，消息 " + std::to_string(msgs) + " 条，待投递 " +
            std::to_string(queued) + " 条");
    // A first start, a new name and a repaired record are on disk before anything is
    // served (an unchanged start writes nothing). A failure is logged by the saver,
    // and the node runs on.
    // A start that only folds the journal into node.json does not wait for it: the
    // journal holds it all already, and a change made meanwhile is appended after it.
    if (!folding) waitSaved(gen);

    std::string port = std::to_string(httpPort);
    // Before serving, so that the first status reply has the address, and the first
    // request is judged against this machine's addresses.
    noteInterfaces(netInfos());
    std::string localIP = cachedLocalIP();
    if (apiAccessClosed()) logLine(apiAccessLogLine());
    writeStdout(std::string("\n  tovrak-lan ") + kVersion + "  电脑节点已启动\n");
    writeStdout("  名字：" + name + "    识别码：" + id + "\n");
    writeStdout("  本机地址：http://" + localIP + ":" + port + "   （端口 " + port + "）\n");
    writeStdout("  数据目录：" + dataDir + "\n");
    for (const std::string& line : apiAccessBannerLines()) writeStdout("  " + line + "\n");
    writeStdout("  打开网页版「Quenvo」→「附近设备」就能看到这台电脑；把这个窗口留着即可。按 Ctrl+C 退出。\n\n");

    std::vector<Route> routes(std::begin(kRoutes), std::end(kRoutes));
    for (const Route& r : webAppRoutes()) routes.push_back(r);
    startHttpServer(routes);
    waitForShutdownSignal();

    {
        NodeLock lock(nodeMu);
        gen = finalSaveLocked();
    }
    waitSaved(gen);  // a failure is logged by the saver; the exit goes on
    closeHttpServer();
    flushFetchesForStop();
    shutdownSignalHandled();
    // Other tasks are neither waited for nor told to stop: the process simply ends.
    std::_Exit(0);
}
