// The network server's API address as the operator names it (--server).
#pragma once

#include <string>
#include <string_view>

/// The base that API paths are appended to: "http://host:port/" or
/// "https://host[:port]/prefix/", from `url`. "" with `error` set when the
/// URL cannot be used: not http or https, no host, a user name or password
/// in it (credentials come from the settings file only), a query or a
/// fragment, or not a URL at all.
std::string api_base_url(std::string_view url, std::string& error);

/// The base of the build's own API address.
std::string default_api_base_url(const std::string& host, int port);

/// The path part of `url` (from its first '/' after the host), for messages.
std::string_view url_path(std::string_view url);
