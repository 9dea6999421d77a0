#pragma once
// The routes that connect the desktop web view to the outside: the sign-in
// relay (a browser sign-in ends on the daemon's loopback address, the front
// end collects the result) and the page preview (a page, typically a local
// dev server's, checked for framing or fetched with a console-capture
// script injected). Plain C++: the preview fetches with http::Client, so its
// routes run on the blocking pool.

#include <string>
#include <string_view>

#include "health/health.h"

namespace corvanta::daemon::health {

// The callback is where the user's browser lands after a sign-in: it refuses
// what another page can send there by itself (a fetch or form post from a
// foreign origin, an image or a frame).
HttpResponse handle_oauth_callback(const HttpRequest& req, HealthState& state);
// The relay takes a result from a page of this server: the caller checks
// from_this_server (or the local token) first.
HttpResponse handle_oauth_relay(const HttpRequest& req, HealthState& state);
// Status and clear hand out the sign-in result: the caller checks the local
// token first.
HttpResponse handle_oauth_status(const HttpRequest& req, HealthState& state);
HttpResponse handle_oauth_clear(const HttpRequest& req, HealthState& state);
HttpResponse handle_preview_check(const HttpRequest& req, HealthState& state);
HttpResponse handle_preview_proxy(const HttpRequest& req, HealthState& state);

// Whether the request's Origin is this server's own (http on a loopback name
// at the port the request came in on).
bool from_this_server(const HttpRequest& req);

// The value of the first `name` pair of a target's query, decoded as form
// data ("+" is a space, %XX escapes, invalid UTF-8 replaced).
std::optional<std::string> query_param(std::string_view target, std::string_view name);

}  // namespace corvanta::daemon::health
