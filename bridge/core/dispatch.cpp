#include "bridge/core/access.h"
#include "bridge/core/route_context.h"
#include "bridge/http/reply.h"

namespace wf::bridge {

namespace {

const Route* find_route(std::span<const Route> routes, std::string_view method,
                        std::string_view path) {
  for (const Route& route : routes) {
    if (route.method == method && route.path == path) {
      return &route;
    }
  }
  return nullptr;
}

}  // namespace

Status dispatch(RequestPtr request, RouteContext& context, std::span<const Route> routes) {
  const Route* route = find_route(routes, request->method(), request->path());
  if (context.access && !context.access->open()) {
    AccessCheck check = check_access(*request, *context.access, route ? route->needs_token : true);
    if (check.reply_origin) {
      request = reply_to_origin(std::move(request), check);
    }
    if (!check.passed()) {
      return send_error(std::move(request), check.status, std::string(check.message));
    }
  }
  if (request->method() == "OPTIONS") {
    // The facility transmits no body for 204.
    return send_json(std::move(request), 204, nlohmann::json::object());
  }
  if (route) {
    return route->handler(std::move(request), context);
  }
  return send_error(std::move(request), 404, "Not found");
}

}  // namespace wf::bridge
