// smart.cpp -- not built yet.
#include "node.h"
void smartAnnounce(const boost::json::object&, const std::string&) {}
boost::json::array smartListLocked() { return {}; }
void handleSmartList(HttpReply& rep, HttpRequest&) { plainError(rep, 404, "404 page not found"); }
void handleSmartDetail(HttpReply& rep, HttpRequest&) { plainError(rep, 404, "404 page not found"); }
void handleSmartCmd(HttpReply& rep, HttpRequest&) { plainError(rep, 404, "404 page not found"); }
