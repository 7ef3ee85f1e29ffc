// files.cpp -- not built yet.
#include "node.h"
void pullFile(std::string, int64_t, std::string, std::string) {}
void handleUpload(HttpReply& rep, HttpRequest&) { plainError(rep, 404, "404 page not found"); }
void handleFile(HttpReply& rep, HttpRequest&) { plainError(rep, 404, "404 page not found"); }
