// tray_windows.cpp -- tovrak-lan-tray.exe, the node's background runner on Windows:
// one per user (a second start opens the chat page, -quit stops the running one), it
// starts tovrak-lan.exe beside it with no console, keeps its output in tovrak-lan.log
// in the data folder, starts it again after a fault, shows a tray icon with a menu,
// and notifies new messages while no page of the node is in view. Win32 only.
//
// Threads: the window's thread owns the node's process and the icon; one thread per
// output pipe of the node copies it to the log (and reads the port from the banner);
// one thread polls the node's API on loopback and posts what it found to the window.
// Text is UTF-8 inside, as in the node, and UTF-16 at the system's calls.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"

namespace {

using namespace std::chrono_literals;

// ---- Text at the system's edge --------------------------------------------------------

std::wstring widen(std::string_view s) {
    if (s.empty()) return L"";
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string narrow(std::wstring_view w) {
    if (w.empty()) return "";
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// Copies text into a fixed field of a system structure, cut to fit.
template <size_t N>
void copyField(wchar_t (&field)[N], std::string_view utf8) {
    std::wstring w = widen(utf8);
    if (w.size() >= N) w = w.substr(0, N - 2) + L"…";
    ::wcsncpy(field, w.c_str(), N - 1);
    field[N - 1] = 0;
}

std::string timeStamp() {
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u ", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return buf;
}

// ---- The log file -------------------------------------------------------------------------

class LogFile {
public:
    void open(const std::wstring& path) {
        std::lock_guard<std::mutex> lock(mu_);
        path_ = path;
        reopen();
    }
    // Whole lines only, so that a rotation never splits one.
    void write(std::string_view lines) {
        std::lock_guard<std::mutex> lock(mu_);
        if (h_ == INVALID_HANDLE_VALUE) reopen();
        if (h_ == INVALID_HANDLE_VALUE) return;
        if (size_ > 0 && size_ + int64_t(lines.size()) > runner::kLogLimit) rotate();
        DWORD done = 0;
        if (::WriteFile(h_, lines.data(), DWORD(lines.size()), &done, nullptr)) size_ += done;
    }
    void line(std::string_view text) { write(timeStamp() + std::string(text) + "\n"); }

private:
    void reopen() {
        // Shared for reading, writing and deleting: the log can be read, and moved
        // aside, while the runner holds it.
        h_ = ::CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        LARGE_INTEGER size{};
        size_ = h_ != INVALID_HANDLE_VALUE && ::GetFileSizeEx(h_, &size) ? size.QuadPart : 0;
    }
    void rotate() {
        ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        for (int i = runner::kLogKept; i >= 1; --i) {
            std::wstring to = path_ + L"." + std::to_wstring(i);
            std::wstring from = i == 1 ? path_ : path_ + L"." + std::to_wstring(i - 1);
            ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
        reopen();
    }

    std::mutex mu_;
    std::wstring path_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    int64_t size_ = 0;
};

// ---- Loopback requests to the node ------------------------------------------------------------

// One GET to the node on 127.0.0.1; the body of a 200 answer, or nothing. The node
// answers JSON with its length and closes after "Connection: close".
std::optional<std::string> httpGet(int64_t port, const std::string& path) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return std::nullopt;
    DWORD timeout = 3000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(u_short(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
        if (::send(s, req.data(), int(req.size()), 0) == int(req.size())) {
            char buf[16384];
            for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0 && got.size() < (8u << 20);) got.append(buf, size_t(n));
        }
    }
    ::closesocket(s);
    size_t end = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 200 ", 0) != 0 || end == std::string::npos) return std::nullopt;
    return got.substr(end + 4);
}

// ---- Process-wide state ------------------------------------------------------------------------

constexpr UINT kTrayMessage = WM_APP + 1;  // the icon's mouse and balloon events
constexpr UINT kToastMessage = WM_APP + 2; // lParam: a runner::Toast* from the poll thread
constexpr UINT kPortMessage = WM_APP + 3;  // the banner gave the node's port
constexpr UINT_PTR kRestartTimer = 1;
constexpr UINT kMenuOpen = 1, kMenuData = 2, kMenuLog = 3, kMenuQuit = 4;
// How long a stop waits for the node's last save before it ends the process.
constexpr DWORD kStopWait = 20000;
// Logging off leaves a few seconds in all.
constexpr DWORD kEndSessionWait = 4000;

struct Runner {
    runner::Options opt;
    std::wstring dataDir, logPath, nodeExe;
    LogFile log;
    HWND hwnd = nullptr;
    NOTIFYICONDATAW icon{};
    bool iconShown = false;
    UINT taskbarCreated = 0;
    HANDLE quitEvent = nullptr, openEvent = nullptr;

    // The node's process, owned by the window's thread.
    PROCESS_INFORMATION node{};
    HANDLE nodeStop = nullptr;  // the named event the node's shutdown waits on
    std::chrono::steady_clock::time_point nodeStarted;
    bool stopping = false;      // the runner asked the node to stop
    bool ending = false;        // the runner ends once the node is gone
    runner::RestartPolicy restarts;
    std::atomic<int64_t> port{0};  // the port the node bound, 0 while unknown
    HANDLE pollWake = nullptr;     // set when the port becomes known: the first poll at once
    bool openWhenReady = false;
    std::string toastConv;      // what a click on the last notification opens
    int exitCode = 0;
};
Runner R;

void logLine(std::string_view text) { R.log.line(std::string("[tray] ") + std::string(text)); }

void updateTip() {
    if (!R.iconShown) return;
    int64_t p = R.port.load();
    copyField(R.icon.szTip, R.node.hProcess ? (p ? "tovrak-lan：运行中（端口 " + std::to_string(p) + "）" : "tovrak-lan：正在启动…")
                                            : "tovrak-lan：节点没有运行");
    R.icon.uFlags = NIF_TIP;
    ::Shell_NotifyIconW(NIM_MODIFY, &R.icon);
}

void showBalloon(const std::string& title, const std::string& text, DWORD flags = NIIF_INFO) {
    if (!R.iconShown) return;
    R.icon.uFlags = NIF_INFO;
    copyField(R.icon.szInfoTitle, title);
    copyField(R.icon.szInfo, text);
    R.icon.dwInfoFlags = flags;
    ::Shell_NotifyIconW(NIM_MODIFY, &R.icon);
}

void addIcon() {
    R.icon.cbSize = sizeof R.icon;
    R.icon.hWnd = R.hwnd;
    R.icon.uID = 1;
    R.icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    R.icon.uCallbackMessage = kTrayMessage;
    R.icon.hIcon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    copyField(R.icon.szTip, "tovrak-lan");
    R.iconShown = ::Shell_NotifyIconW(NIM_ADD, &R.icon) != FALSE;
    updateTip();
}

void shellOpen(const std::wstring& what) {
    ::ShellExecuteW(nullptr, L"open", what.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void openPage(const std::string& conv) {
    int64_t p = R.port.load();
    if (!p) {
        R.openWhenReady = true;  // as soon as the banner gives the port
        return;
    }
    std::string url = runner::pageURL(p, conv);
    logLine("打开聊天页面 " + url);
    shellOpen(widen(url));
}

// ---- The node's process --------------------------------------------------------------------------

// Copies one output pipe of the node to the log, line by line; the banner's address
// line gives the port.
void pumpOutput(HANDLE pipe, bool isStdout) {
    std::string pending;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
        pending.append(buf, n);
        size_t end = pending.rfind('\n');
        if (end == std::string::npos) {
            if (pending.size() < 65536) continue;
            end = pending.size() - 1;  // a line that never ends goes out in pieces
        }
        std::string lines = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        if (isStdout && !R.port.load()) {
            if (auto p = runner::bannerPort(lines)) {
                R.port = *p;
                ::SetEvent(R.pollWake);
                ::PostMessageW(R.hwnd, kPortMessage, 0, 0);
            }
        }
        R.log.write(lines);
    }
    if (!pending.empty()) R.log.write(pending + "\n");
    ::CloseHandle(pipe);
}

bool startNode() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) return false;
    if (!::CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        ::CloseHandle(outRead);
        ::CloseHandle(outWrite);
        return false;
    }
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr);

    std::vector<std::string> argv{narrow(R.nodeExe)};
    argv.insert(argv.end(), R.opt.nodeArgs.begin(), R.opt.nodeArgs.end());
    std::wstring cmd = widen(runner::commandLine(argv));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    // Suspended until the stop event named after its process id exists, so that a stop
    // can never come before the node could hear it.
    BOOL ok = ::CreateProcessW(R.nodeExe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si,
                               &pi);
    DWORD err = ::GetLastError();
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    if (!ok) {
        ::CloseHandle(outRead);
        ::CloseHandle(errRead);
        logLine("无法启动 " + narrow(R.nodeExe) + "（错误 " + std::to_string(err) + "）");
        return false;
    }
    std::wstring stopName = L"Local\\tovrak-lan-stop-" + std::to_wstring(pi.dwProcessId);
    R.nodeStop = ::CreateEventW(nullptr, TRUE, FALSE, stopName.c_str());
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    pi.hThread = nullptr;
    R.node = pi;
    R.nodeStarted = std::chrono::steady_clock::now();
    R.stopping = false;
    R.port = 0;
    std::thread(pumpOutput, outRead, true).detach();
    std::thread(pumpOutput, errRead, false).detach();
    logLine("节点已启动（进程 " + std::to_string(pi.dwProcessId) + "）");
    updateTip();
    return true;
}

// Asks the node to stop (its last save written) and waits for it, up to `wait` ms;
// ends it when it does not stop. Returns its exit status.
DWORD stopNode(DWORD wait) {
    if (!R.node.hProcess) return 0;
    R.stopping = true;
    if (R.nodeStop) ::SetEvent(R.nodeStop);
    if (::WaitForSingleObject(R.node.hProcess, wait) != WAIT_OBJECT_0) {
        logLine("节点没有及时停下，强行结束");
        ::TerminateProcess(R.node.hProcess, 1);
        ::WaitForSingleObject(R.node.hProcess, 5000);
    }
    DWORD code = 1;
    ::GetExitCodeProcess(R.node.hProcess, &code);
    return code;
}

// The node ended with `code` (or could not be started): start it again after the
// policy's delay, unless the runner stopped it or gives up.
void nodeEnded(DWORD code) {
    if (R.stopping || R.ending) return;
    updateTip();
    // Exit status 2 is a bad command line: starting it again would end the same way.
    std::optional<std::chrono::seconds> delay;
    if (code != 2) delay = R.restarts.onFault(R.nodeStarted, std::chrono::steady_clock::now());
    if (!delay) {
        std::string why = code == 2 ? "节点的命令行有误" : "节点 10 分钟内已出错 5 次";
        logLine(why + "，不再重新启动；详情见日志");
        showBalloon("tovrak-lan 已停止", why + "，不再重新启动。详情见日志（右键图标 → 查看日志）。", NIIF_ERROR);
        return;
    }
    logLine(std::to_string(delay->count()) + " 秒后重新启动节点");
    ::SetTimer(R.hwnd, kRestartTimer, UINT(delay->count() * 1000), nullptr);
}

void nodeGone() {
    DWORD code = 1;
    ::GetExitCodeProcess(R.node.hProcess, &code);
    ::CloseHandle(R.node.hProcess);
    R.node = {};
    if (R.nodeStop) ::CloseHandle(R.nodeStop);
    R.nodeStop = nullptr;
    R.port = 0;
    logLine("节点已退出（状态 " + std::to_string(code) + "）");
    nodeEnded(code);
}

// Stops the node and ends the runner with the node's status.
void quit() {
    if (R.ending) return;
    R.ending = true;
    ::KillTimer(R.hwnd, kRestartTimer);
    DWORD code = stopNode(kStopWait);
    if (R.node.hProcess) nodeGone();
    R.exitCode = code == 0 ? 0 : 1;
    logLine("已退出");
    ::DestroyWindow(R.hwnd);
}

// ---- Polling the node ---------------------------------------------------------------------------

// Every 2 s: whether a page is in view, and the unread counts; a conversation whose
// count rose makes a notification unless a page shows it anyway. What was unread when
// the node started is not news: the first poll of each run of the node, made as soon
// as the banner gives the port, is the baseline.
void pollNode() {
    runner::NewsTracker news;
    bool watching = false, wasAlone = false;
    for (;;) {
        ::WaitForSingleObject(R.pollWake, 2000);
        int64_t p = R.port.load();
        if (!p) {
            news.reset();
            watching = false;
            continue;
        }
        auto notice = httpGet(p, "/api/notice");
        auto convs = httpGet(p, "/api/convs");
        if (!notice || !convs) continue;
        runner::Notice n = runner::readNotice(*notice);
        bool alone = n.alone;
        std::vector<std::string> rose = news.update(*convs);
        if (!watching) {
            watching = true;
            logLine("开始提醒新消息");
        }
        std::unique_ptr<runner::Toast> toast;
        if (!rose.empty() && !n.pageOpen) {
            if (auto msgs = httpGet(p, "/api/messages?conv=" + runner::encodeComponent(rose[0])))
                if (auto t = runner::toastFromMessages(*msgs, rose.size() - 1)) toast = std::make_unique<runner::Toast>(*t);
        } else if (alone && !wasAlone) {
            toast = std::make_unique<runner::Toast>(runner::Toast{
                "tovrak-lan：没有发现局域网里的其他节点", "请检查防火墙是否放行 UDP 52347 和 TCP 8090-8095。", ""});
        }
        wasAlone = alone;
        if (toast && !::PostMessageW(R.hwnd, kToastMessage, 0, reinterpret_cast<LPARAM>(toast.get()))) continue;
        toast.release();
    }
}

// ---- The window ---------------------------------------------------------------------------------

void showMenu() {
    HMENU m = ::CreatePopupMenu();
    ::AppendMenuW(m, MF_STRING, kMenuOpen, L"打开聊天页面");
    ::AppendMenuW(m, MF_STRING, kMenuData, L"打开数据文件夹");
    ::AppendMenuW(m, MF_STRING, kMenuLog, L"查看日志");
    ::AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(m, MF_STRING, kMenuQuit, L"退出");
    ::SetMenuDefaultItem(m, kMenuOpen, FALSE);
    POINT pt;
    ::GetCursorPos(&pt);
    ::SetForegroundWindow(R.hwnd);  // so that the menu closes when the user clicks elsewhere
    UINT cmd = ::TrackPopupMenu(m, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, R.hwnd, nullptr);
    ::DestroyMenu(m);
    switch (cmd) {
    case kMenuOpen: openPage(""); break;
    case kMenuData: shellOpen(R.dataDir); break;
    case kMenuLog: shellOpen(R.logPath); break;
    case kMenuQuit: quit(); break;
    }
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case kTrayMessage:
        switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK: openPage(""); break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: showMenu(); break;
        case NIN_BALLOONUSERCLICK: openPage(R.toastConv); break;
        }
        return 0;
    case kToastMessage: {
        std::unique_ptr<runner::Toast> t(reinterpret_cast<runner::Toast*>(lp));
        R.toastConv = t->conv;
        logLine("通知：" + t->title + "：" + t->text.substr(0, t->text.find('\n')));
        showBalloon(t->title, t->text);
        return 0;
    }
    case kPortMessage:
        logLine("节点在端口 " + std::to_string(R.port.load()) + " 上服务");
        updateTip();
        if (R.openWhenReady) {
            R.openWhenReady = false;
            openPage("");
        }
        return 0;
    case WM_TIMER:
        if (wp == kRestartTimer) {
            ::KillTimer(hwnd, kRestartTimer);
            if (!R.node.hProcess && !R.ending && !startNode()) nodeEnded(1);
        }
        return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
        if (wp) {
            // The session ends once this returns: the node's last save comes first.
            logLine("用户注销或关机，停止节点");
            stopNode(kEndSessionWait);
        }
        return 0;
    case WM_DESTROY:
        if (R.iconShown) ::Shell_NotifyIconW(NIM_DELETE, &R.icon);
        ::PostQuitMessage(R.exitCode);
        return 0;
    }
    if (msg == R.taskbarCreated && R.taskbarCreated) {
        addIcon();  // Explorer started again: the icon must be added anew
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// The message loop, which also wakes for the node's end and the other instances' asks.
int run() {
    for (;;) {
        HANDLE wait[3] = {R.quitEvent, R.openEvent, R.node.hProcess};
        DWORD n = R.node.hProcess ? 3 : 2;
        DWORD r = ::MsgWaitForMultipleObjects(n, wait, FALSE, INFINITE, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) {
            quit();
        } else if (r == WAIT_OBJECT_0 + 1) {
            openPage("");
        } else if (r == WAIT_OBJECT_0 + 2) {
            nodeGone();
        }
        MSG m;
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) return int(m.wParam);
            ::TranslateMessage(&m);
            ::DispatchMessageW(&m);
        }
    }
}

std::wstring moduleDir() {
    wchar_t buf[32768];
    DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
    std::wstring p(buf, n);
    size_t slash = p.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : p.substr(0, slash);
}

std::wstring defaultDataDir() {
    wchar_t buf[32768];
    DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", buf, 32768);
    std::wstring home = n == 0 || n >= 32768 ? L"." : std::wstring(buf, n);
    return home + L"\\.tovrak-lan";
}

void message(const std::string& text) {
    ::MessageBoxW(nullptr, widen(text).c_str(), L"tovrak-lan", MB_OK | MB_ICONWARNING);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    int argc = 0;
    wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; wargv && i < argc; ++i) args.push_back(narrow(wargv[i]));
    std::string error;
    auto opt = runner::parseArgs(args, error);
    if (!opt) {
        message(error + "\n\n用法：tovrak-lan-tray.exe [-name 名字] [-port 端口] [-data 目录] [-api lan|local] "
                        "[-origins 来源,…] [-open] [-quit]");
        return 2;
    }
    R.opt = *opt;

    // One runner per user session: the first owns the mutex; a later start asks it to
    // open the page or to quit, and ends.
    HANDLE single = ::CreateMutexW(nullptr, TRUE, L"Local\\tovrak-lan-tray");
    bool first = single && ::GetLastError() != ERROR_ALREADY_EXISTS;
    R.quitEvent = ::CreateEventW(nullptr, FALSE, FALSE, L"Local\\tovrak-lan-tray-quit");
    R.openEvent = ::CreateEventW(nullptr, FALSE, FALSE, L"Local\\tovrak-lan-tray-open");
    if (!first) {
        if (!R.opt.quit) {
            ::SetEvent(R.openEvent);
            return 0;
        }
        ::SetEvent(R.quitEvent);
        // The running one holds the mutex until its process ends.
        DWORD w = single ? ::WaitForSingleObject(single, kStopWait + 10000) : WAIT_FAILED;
        return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED ? 0 : 1;
    }
    if (R.opt.quit) return 0;  // none was running

    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    R.dataDir = R.opt.data.empty() ? defaultDataDir() : widen(R.opt.data);
    std::wstring full(32768, L'\0');
    DWORD n = ::GetFullPathNameW(R.dataDir.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n > 0 && n < full.size()) R.dataDir = full.substr(0, n);
    ::SHCreateDirectoryExW(nullptr, R.dataDir.c_str(), nullptr);
    R.logPath = R.dataDir + L"\\" + widen(runner::kLogName);
    R.log.open(R.logPath);
    R.nodeExe = moduleDir() + L"\\tovrak-lan.exe";
    R.openWhenReady = R.opt.open;
    R.pollWake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);

    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"tovrak-lan-tray";
    ::RegisterClassW(&wc);
    // A hidden top-level window rather than a message-only one: only those are told
    // that the session ends, and that Explorer started again.
    R.hwnd = ::CreateWindowW(wc.lpszClassName, L"tovrak-lan", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance,
                             nullptr);
    if (!R.hwnd) {
        logLine("无法创建窗口（错误 " + std::to_string(::GetLastError()) + "）");
        return 1;
    }
    R.taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
    addIcon();
    logLine("后台程序已启动，数据目录 " + narrow(R.dataDir));
    if (!startNode()) nodeEnded(1);
    std::thread(pollNode).detach();
    int code = run();
    // Other threads are not waited for: the process simply ends.
    ::ExitProcess(UINT(code));
}
