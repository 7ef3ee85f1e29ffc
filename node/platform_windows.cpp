// platform_windows.cpp -- the operating-system calls of the node on Windows.
//
// Text is UTF-8 everywhere inside the node; it is converted to and from UTF-16 here,
// at the edge, so that a user profile such as C:\Users\张三 and file names such as
// 报告 1.pdf work, and the console shows the Chinese texts in cmd.exe and PowerShell.
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform.h"
#include "text.h"

namespace {

std::wstring widen(std::string_view s) {
    if (s.empty()) return L"";
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(std::wstring_view w) {
    if (w.empty()) return "";
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                  nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
    return s;
}

// The C library reports file failures through errno; the few calls made here directly
// to the system report theirs the same way, by the nearest errno value.
void setErrnoFromLastError() {
    switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: errno = EACCES; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    case ERROR_WRITE_PROTECT: errno = EROFS; break;
    default: errno = EIO; break;
    }
}

HANDLE shutdownRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE shutdownDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
// The background runner (tovrak-lan-tray.exe) starts the node with no console, so no
// Ctrl+C can reach it: it stops the node by setting this event, named after the
// node's process id, which it creates before the node runs. Only processes of the
// same user session can open it; nothing on the network can.
HANDLE runnerStop = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
    ::SetEvent(shutdownRequested);
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return TRUE;
    default:
        // Closing the console, logging off and shutting down end the process as soon
        // as this handler returns, so hold it until the last save is on disk.
        ::WaitForSingleObject(shutdownDone, 4500);
        return TRUE;
    }
}

void writeHandle(DWORD which, std::string_view utf8) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
        std::wstring w = widen(utf8);
        DWORD done = 0;
        ::WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &done, nullptr);
        return;
    }
    while (!utf8.empty()) {
        DWORD done = 0;
        if (!::WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &done, nullptr) || done == 0)
            return;
        utf8.remove_prefix(done);
    }
}

}  // namespace

std::string homeDir() {
    wchar_t buf[32768];
    DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", buf, 32768);
    if (n == 0 || n >= 32768) return "";
    return narrow(std::wstring_view(buf, n));
}

std::string hostName() {
    wchar_t buf[256];
    DWORD n = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
    return narrow(std::wstring_view(buf, n));
}

// Opened with FILE_SHARE_DELETE (which _wfopen never asks for), so that a file being
// read, a download in progress, can still be renamed or moved aside by a fetch
// that replaces it.
std::FILE* openFileRead(const std::string& path) {
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();  // a missing file is ENOENT, as the callers expect
        return nullptr;
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = ::_fdopen(fd, "rb");
    if (!f) ::_close(fd);  // closes the handle too
    return f;
}

std::FILE* createFile(const std::string& path, int) { return ::_wfopen(widen(path).c_str(), L"wb"); }

std::FILE* openFileToExtend(const std::string& path, int64_t& size) {
    std::FILE* f = ::_wfopen(widen(path).c_str(), L"r+b");
    if (!f) return nullptr;
    int64_t n = regularFileSize(f);
    if (n < 0 || (n > size && ::_chsize_s(::_fileno(f), size) != 0)) {
        std::fclose(f);
        return nullptr;
    }
    size = std::min(size, n);
    if (::_fseeki64(f, size, SEEK_SET) != 0) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    std::wstring w = widen(path);
    DWORD attr = ::GetFileAttributesW(w.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES) return (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
    for (size_t i = 1; i <= w.size(); ++i) {
        if (i != w.size() && w[i] != L'\\' && w[i] != L'/') continue;
        std::wstring part = w.substr(0, i);
        if (part.size() == 2 && part[1] == L':') continue;  // a drive such as C:
        if (!::CreateDirectoryW(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS &&
            ::GetLastError() != ERROR_ACCESS_DENIED)
            return false;
    }
    attr = ::GetFileAttributesW(w.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

// FileRenameInfoEx and its flags (Windows 10 1607 and later), spelt out because the
// headers define them only for newer targets than the one the node builds for.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// A rename with POSIX semantics replaces a file even while it is open (a download
// in progress keeps reading the old bytes); only NTFS on Windows 10 and later has it.
bool renamePosix(const std::wstring& from, const std::wstring& relativeTo) {
    wchar_t full[32768];
    DWORD n = ::GetFullPathNameW(relativeTo.c_str(), 32768, full, nullptr);
    if (n == 0 || n >= 32768) return false;
    std::wstring to(full, n);
    HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    struct RenameInfo {
        DWORD Flags;
        HANDLE RootDirectory;
        DWORD FileNameLength;
        WCHAR FileName[1];
    };
    size_t bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buf(offsetof(RenameInfo, FileName) + bytes + sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<RenameInfo*>(buf.data());
    info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, to.data(), bytes);
    BOOL ok = ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
    ::CloseHandle(h);
    return ok != 0;
}

}  // namespace

bool replaceFile(const std::string& from, const std::string& to) {
    std::wstring f = widen(from), t = widen(to);
    if (renamePosix(f, t)) return true;
    if (::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return true;
    setErrnoFromLastError();
    return false;
}

bool writeOutFile(std::FILE* f) { return std::fflush(f) == 0; }

bool syncFile(std::FILE* f) {
    if (std::fflush(f) != 0) return false;
    auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
    if (h != INVALID_HANDLE_VALUE && ::FlushFileBuffers(h)) return true;
    setErrnoFromLastError();
    return false;
}

// Opened for appending only (FILE_APPEND_DATA: every write goes to the end), shared
// for reading and deleting, as the POSIX file is: so that a compaction can replace the
// journal while a reader (a backup, a person) has it open.
bool appendFileDurably(const std::string& path, std::string_view bytes, const char*& step) {
    HANDLE h = ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        setErrnoFromLastError();
        step = "open";
        return false;
    }
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
        DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30)), wrote = 0;
        if (!::WriteFile(h, bytes.data() + done, piece, &wrote, nullptr) || wrote == 0) {
            setErrnoFromLastError();
            step = "write";
            ok = false;
        } else {
            done += wrote;
        }
    }
    if (ok && !::FlushFileBuffers(h)) {
        setErrnoFromLastError();
        step = "flush";
        ok = false;
    }
    int e = errno;
    if (!::CloseHandle(h) && ok) {
        setErrnoFromLastError();
        step = "close";
        return false;
    }
    errno = e;
    return ok;
}

// The move returns only once it is on disk.
bool replaceFileDurably(const std::string& from, const std::string& to) {
    if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
        return true;
    setErrnoFromLastError();
    return false;
}

bool removeFile(const std::string& path) { return ::DeleteFileW(widen(path).c_str()) != 0; }

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileExW(widen(joinPath(path, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                  nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring_view n = fd.cFileName;
        if (n != L"." && n != L"..") names.push_back(narrow(n));
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    return names;
}

std::string joinPath(std::string_view a, std::string_view b) {
    std::string s;
    if (!a.empty()) s.append(a);
    if (!b.empty()) {
        if (!s.empty()) s.push_back('\\');
        s.append(b);
    }
    if (s.empty()) return "";
    for (char& c : s)
        if (c == '/') c = '\\';
    // Keep a drive ("C:") or a UNC share ("\\server\share") in front of the cleaned rest.
    std::string prefix;
    if (s.size() >= 2 && s[1] == ':') {
        prefix = s.substr(0, 2);
        s.erase(0, 2);
    } else if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
        size_t server = s.find('\\', 2);
        size_t share = server == std::string::npos ? std::string::npos : s.find('\\', server + 1);
        prefix = s.substr(0, share);
        s = share == std::string::npos ? "\\" : s.substr(share);
    }
    std::string rest = cleanPath(s, '\\');
    if (!prefix.empty() && rest == ".") rest.clear();
    return prefix + rest;
}

void randomBytes(void* buf, size_t n) {
    if (::BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n),
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        std::abort();  // the system's random source does not fail
}

void boundAllocatorArenas() {}  // the Windows heap needs nothing
void releaseFreeMemory() {}     // the Windows heap gives free pages back itself

void consoleSetup() {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
}

void writeStdout(std::string_view utf8) { writeHandle(STD_OUTPUT_HANDLE, utf8); }
void writeStderr(std::string_view utf8) { writeHandle(STD_ERROR_HANDLE, utf8); }

std::string localTimeStamp() {
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return buf;
}

void blockShutdownSignals() {
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    std::wstring name = L"Local\\tovrak-lan-stop-" + std::to_wstring(::GetCurrentProcessId());
    runnerStop = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
}

void waitForShutdownSignal() {
    HANDLE events[2] = {shutdownRequested, runnerStop};
    ::WaitForMultipleObjects(runnerStop ? 2 : 1, events, FALSE, INFINITE);
}

void shutdownSignalHandled() { ::SetEvent(shutdownDone); }

// The C runtime's own UTF-16 split of the command line. Not CommandLineToArgvW: that
// lives in shell32, which loads user32, and a console program that has user32 loaded
// is never told of a logoff or a shutdown, so the last save would not happen.
struct CrtStartupInfo {
    int newmode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                              CrtStartupInfo* info);

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    int n = 0;
    wchar_t** w = nullptr;
    wchar_t** env = nullptr;
    CrtStartupInfo info{0};
    if (__wgetmainargs(&n, &w, &env, 0, &info) < 0 || !w) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(narrow(w[i]));
    return out;
}

int64_t regularFileSize(std::FILE* f) {
    struct _stat64 st;
    if (::_fstat64(::_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return -1;
    return static_cast<int64_t>(st.st_size);
}

// The C runtime's stat keeps whole seconds only; the handle's time has 100 ns steps.
bool regularFileStamp(std::FILE* f, int64_t& size, int64_t& modifiedNs) {
    int64_t n = regularFileSize(f);
    if (n < 0) return false;
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
    FILETIME written;
    if (h == INVALID_HANDLE_VALUE || !::GetFileTime(h, nullptr, nullptr, &written)) return false;
    // 100 ns steps since 1601-01-01, of which 11,644,473,600 s lie before 1970.
    int64_t steps = (static_cast<int64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    size = n;
    modifiedNs = (steps - 116444736000000000LL) * 100;
    return true;
}

bool waitSocket(uintptr_t socketHandle, bool forWrite, int ms) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(socketHandle);
    p.events = forWrite ? POLLWRNORM : POLLRDNORM;
    return ::WSAPoll(&p, 1, ms) > 0;
}

// No sendfile here: the file is read in large pieces and sent from memory. A piece the
// socket takes only in part is read again from the new offset on the next call (from
// the system's file cache).
int64_t sendFileRange(uintptr_t socketHandle, std::FILE* f, int64_t offset, size_t count) {
    constexpr size_t kPiece = 256 * 1024;
    thread_local std::vector<char> piece(kPiece);
    if (::_fseeki64(f, offset, SEEK_SET) != 0) return -2;
    size_t got = std::fread(piece.data(), 1, std::min(count, kPiece), f);
    if (got == 0) return 0;
    int n = ::send(static_cast<SOCKET>(socketHandle), piece.data(), static_cast<int>(got), 0);
    if (n >= 0) return n;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

// Only tests use it, and they run on Linux.
bool socketPair(uintptr_t*) { return false; }

size_t cpuCount() {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        size_t n = 0;
        for (; process; process &= process - 1) ++n;
        return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// Windows has no per-process limit on open sockets beyond memory.
int64_t raiseOpenFileLimit() { return -1; }

void* allocPages(size_t n) { return ::VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void freePages(void* p, size_t) {
    if (p) ::VirtualFree(p, 0, MEM_RELEASE);
}
