// platform.h -- the few calls that differ between operating systems, each written
// once per system in platform_*.cpp and reuse_*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

std::vector<std::string> commandLineArgs(int argc, char** argv);  // UTF-8, program name first
std::string homeDir();   // "" when unknown
std::string hostName();  // "" when unknown
std::FILE* openFileRead(const std::string& path);               // path in UTF-8
std::FILE* createFile(const std::string& path, int perm);       // create or truncate, for writing
// Opens an existing file for writing more at its end, after cutting it to `size` bytes
// when it is longer; size becomes the length it then has. Nothing when it cannot.
std::FILE* openFileToExtend(const std::string& path, int64_t& size);
bool makeDirs(const std::string& path);                          // with parents, 0755
bool replaceFile(const std::string& from, const std::string& to);  // rename over
// For saves that must survive a power loss: syncFile writes out f's buffer and
// flushes the file to the storage device; replaceFileDurably renames over and
// flushes the rename. Both set errno on failure.
bool syncFile(std::FILE* f);
// Writes out f's buffer and has the system write what the file holds so far to the
// storage device now and wait for it, without flushing the file's metadata (Linux:
// sync_file_range; elsewhere only the buffer). False when the buffer could not be
// written (errno set); the final syncFile is what makes the file durable.
bool writeOutFile(std::FILE* f);
// Writes bytes at the end of an existing file and flushes them to the storage device,
// unbuffered: one write (or as many as it takes) and one flush. On failure errno is
// set and step names what failed: "open", "write", "flush" or "close".
bool appendFileDurably(const std::string& path, std::string_view bytes, const char*& step);
bool replaceFileDurably(const std::string& from, const std::string& to);
bool removeFile(const std::string& path);
// The names (UTF-8) of the entries of a folder, without "." and ".."; none when it
// cannot be read.
std::vector<std::string> listDir(const std::string& path);
int64_t regularFileSize(std::FILE* f);  // size of an open regular file, or -1 (a folder opens too)
// The size and last change of an open regular file (nanoseconds since 1970, as exact as
// the file system keeps it); false for anything else.
bool regularFileStamp(std::FILE* f, int64_t& size, int64_t& modifiedNs);
std::string joinPath(std::string_view a, std::string_view b);  // joined and cleaned
void randomBytes(void* buf, size_t n);  // cryptographically secure
// Waits up to ms milliseconds (-1: no limit) for a socket to be readable (something to
// read, or its end) or writable; false when the time ran out.
bool waitSocket(uintptr_t socketHandle, bool forWrite, int ms);
// Sends up to count bytes of an open file, from offset, on a non-blocking socket: the
// count sent, 0 when the file has nothing at offset, -1 when the socket would block,
// -2 on failure. sendfile where the system has it.
int64_t sendFileRange(uintptr_t socketHandle, std::FILE* f, int64_t offset, size_t count);
size_t cpuCount();            // the CPUs this process may run on
bool socketPair(uintptr_t handles[2]);  // two connected stream sockets; false where there are none
int64_t raiseOpenFileLimit();  // soft limit raised to the hard one; the result, or -1 for none
// Memory straight from the system, returned to it by freePages (n as allocated).
void* allocPages(size_t n);
void freePages(void* p, size_t n);
void boundAllocatorArenas();  // first thing in main, before any thread starts
void releaseFreeMemory();     // free memory the allocator holds given back to the system
void consoleSetup();                                          // UTF-8 console output
void writeStdout(std::string_view utf8);
void writeStderr(std::string_view utf8);
std::string localTimeStamp();      // "YYYY/MM/DD HH:MM:SS" in local time
void blockShutdownSignals();       // before any thread starts
void waitForShutdownSignal();      // returns at the first interrupt or termination
void shutdownSignalHandled();      // the orderly shutdown is done (Windows holds the close until then)

// reuse_*.cpp -- the address-reuse option on a socket that is not yet bound.
// Returns 0, or the system's error number.
int setReuse(uintptr_t socketHandle);
// The same option for the HTTP listener where the system wants it: on POSIX, so a
// restarted node binds at once despite connections in TIME_WAIT; never on Windows,
// where it would let a second program share a port that is already in use.
void setListenerReuse(uintptr_t socketHandle);
