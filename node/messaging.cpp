// messaging.cpp -- not built yet.
#include "node.h"
void startOutboxTicker() {}
void handleConvs(HttpReply& rep, HttpRequest&) { plainError(rep, 404, "404 page not found"); }
void handleMessages(HttpReply& rep, HttpRequest&) { plainError(rep, 404, "404 page not found"); }
void handleRead(HttpReply& rep, HttpRequest&) { plainError(rep, 404, "404 page not found"); }
void handleSend(HttpReply& rep, HttpRequest&) { plainError(rep, 404, "404 page not found"); }
void handleInbox(HttpReply& rep, HttpRequest&) { plainError(rep, 404, "404 page not found"); }
