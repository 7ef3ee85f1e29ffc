// access.h -- who may call the API when the owner closes it (access.cpp): -api local
// and -origins, and the machine's own addresses that -api local takes for this machine.
// Nothing here knows the node's record or its lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http.h"

// Both are set once at start-up, before serving, and read without a lock afterwards.
// With neither, every request is served and every reply says "*", as always.
void setApiAccess(bool localOnly, std::vector<std::string> origins);
bool apiAccessClosed();                           // either option given
std::string apiAccessLogLine();                   // what is closed, logged once at start
std::vector<std::string> apiAccessBannerLines();  // the same for the banner, one text per option
// An origin as written on the command line, in the form browsers send it (lower case,
// no default port, no trailing "/"); false for anything but http(s)://host[:port].
bool normalizeOrigin(std::string_view text, std::string& out);

// The machine's own IPv4 addresses, as the broadcast loop last listed them (start-up
// sets them too, before serving). They have a lock of their own, never nodeMu.
void setOwnAddresses(std::vector<std::string> ips);
bool isThisMachine(std::string_view ip);           // a loopback address or an own address
bool hostNamesThisMachine(std::string_view host);  // a Host value: loopback name or address, or own address

// What the wrapper (http_front.cpp: corsFor, preflightAllowed, ownerMayCall) asks.
bool apiLocalOnly();   // -api local
bool originsListed();  // -origins given
// An Origin a listed one, or this node's own /app/ (http:// and the request's Host,
// when that Host names this machine).
bool originAllowed(std::string_view origin, std::string_view host);
