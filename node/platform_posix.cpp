// platform_posix.cpp -- the operating-system calls of the node on Linux and other
// POSIX systems: home directory, host name, files, randomness, console, signals,
// socket waits and sendfile, CPUs, the open-file limit, and pages of memory.
#include <cerrno>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform.h"
#include "text.h"

std::string homeDir() {
    const char* h = std::getenv("HOME");
    return h ? std::string(h) : std::string();
}

std::string hostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

std::FILE* openFileRead(const std::string& path) { return std::fopen(path.c_str(), "rbe"); }

std::FILE* createFile(const std::string& path, int perm) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

std::FILE* openFileToExtend(const std::string& path, int64_t& size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_size > size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        ::close(fd);
        return nullptr;
    }
    size = std::min<int64_t>(size, st.st_size);
    std::FILE* f = ::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0 ? nullptr : ::fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // Create each missing ancestor in turn, as mkdir -p does.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool replaceFile(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool syncFile(std::FILE* f) { return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0; }

bool writeOutFile(std::FILE* f) {
    if (std::fflush(f) != 0) return false;
    // Its failure (a file system without it) costs only the early write-out.
    ::sync_file_range(::fileno(f), 0, 0,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    return true;
}

bool appendFileDurably(const std::string& path, std::string_view bytes, const char*& step) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        step = "open";
        return false;
    }
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            if (k == 0) errno = EIO;
            step = "write";
            ok = false;
        } else {
            done += size_t(k);
        }
    }
    if (ok && ::fsync(fd) != 0) {
        step = "flush";
        ok = false;
    }
    int e = errno;
    if (::close(fd) != 0 && ok) {
        step = "close";
        return false;
    }
    errno = e;
    return ok;
}

// The rename is only durable once the folder that holds both names is flushed too.
bool replaceFileDurably(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return false;
    size_t slash = to.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Some file systems cannot flush a folder; their renames are then as durable as
    // they get.
    bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

std::string joinPath(std::string_view a, std::string_view b) {
    std::string s;
    if (!a.empty()) s.append(a);
    if (!b.empty()) {
        if (!s.empty()) s.push_back('/');
        s.append(b);
    }
    if (s.empty()) return "";
    return cleanPath(s, '/');
}

void randomBytes(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();  // the system's random source does not fail
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
}

// glibc gives a thread that allocates while the arenas it would use are busy an
// arena of its own, up to eight per CPU, and each arena keeps what was freed in it.
// The node's threads (I/O, handler and stream pools, the client, the loops) each
// allocate now and then, so after a burst every one of them held memory that no one
// used: 55.9 MiB after a flood of hellos, 19.0 MiB with a single arena. Few threads
// allocate at once here, so a few arenas cost no speed.
constexpr int kMallocArenas = 2;

void boundAllocatorArenas() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

// Bounded arenas still keep the free pages inside their heaps: after a burst the
// tables shrink back, but the memory stays with the process. malloc_trim gives back
// every whole free page of every arena; it walks the arenas' free lists, a fraction of
// a millisecond with nothing to give back.
void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void consoleSetup() {}

namespace {
void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
}
}  // namespace

void writeStdout(std::string_view utf8) { writeAll(1, utf8); }
void writeStderr(std::string_view utf8) { writeAll(2, utf8); }

std::string localTimeStamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

namespace {
sigset_t shutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void blockShutdownSignals() {
    // Blocked in every thread (threads inherit the mask), taken by sigwait in main.
    // After the first one they stay blocked, so further signals change nothing.
    sigset_t set = shutdownSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void waitForShutdownSignal() {
    sigset_t set = shutdownSignals();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
}

void shutdownSignalHandled() {}

std::vector<std::string> commandLineArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

int64_t regularFileSize(std::FILE* f) {
    struct stat st;
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool regularFileStamp(std::FILE* f, int64_t& size, int64_t& modifiedNs) {
    struct stat st;
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<int64_t>(st.st_size);
    modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool waitSocket(uintptr_t socketHandle, bool forWrite, int ms) {
    pollfd p{};
    p.fd = static_cast<int>(socketHandle);
    p.events = forWrite ? POLLOUT : POLLIN;
    for (;;) {
        int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

int64_t sendFileRange(uintptr_t socketHandle, std::FILE* f, int64_t offset, size_t count) {
    off_t off = static_cast<off_t>(offset);
    for (;;) {
        ssize_t n = ::sendfile(static_cast<int>(socketHandle), ::fileno(f), &off, count);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

bool socketPair(uintptr_t handles[2]) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    handles[0] = static_cast<uintptr_t>(fds[0]);
    handles[1] = static_cast<uintptr_t>(fds[1]);
    return true;
}

size_t cpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

int64_t raiseOpenFileLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
    if (r.rlim_cur < r.rlim_max) {
        rlimit want = r;
        want.rlim_cur = r.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
    }
    if (r.rlim_cur == RLIM_INFINITY) return INT64_MAX;
    return static_cast<int64_t>(r.rlim_cur);
}

void* allocPages(size_t n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void freePages(void* p, size_t n) {
    if (p) ::munmap(p, n);
}
