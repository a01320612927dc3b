// Which proxy, if any, a request goes through: the http_proxy and no_proxy variables as curl
// reads them, and on Windows the player's own Internet settings after them.
#pragma once

#include <string>

struct ProxySettings {
    // The proxy's address ("http://user:password@proxy:3128/" or "proxy:3128"); empty: none.
    std::string address;
    // Hosts reached directly: comma-separated names, domain suffixes, addresses, or "*".
    std::string bypass;
};

// Reads http_proxy (or else HTTP_PROXY) and no_proxy (or else NO_PROXY); when neither proxy
// variable is set, the system's per-user proxy settings, if the platform has any. Main thread
// (the environment is read once, before the workers need it).
ProxySettings proxySettingsFromSystem();
// The settings Windows keeps per user: `server` as in its ProxyServer value ("host:port", or
// "http=host:port;https=..."), `overrides` as in ProxyOverride ("*.corp;10.1.2.3;<local>").
// Empty address when `server` names no proxy for plain HTTP.
ProxySettings proxySettingsFromWindows(const std::string& server, const std::string& overrides);
// True when requests to `hostName` (no port, no brackets) go through the proxy.
bool useProxyFor(const ProxySettings& settings, const std::string& hostName);
