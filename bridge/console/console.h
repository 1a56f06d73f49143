#pragma once

#include "bridge/core/route_context.h"
#include "bridge/http/request.h"

namespace wf::bridge {

/// The headers of the console page: its content type, the CORS headers of
/// every designed reply, its Content-Security-Policy and headers that keep
/// it from being sniffed, cached or leaking its address.
const HeaderList& console_headers();

/// GET /console: the page a person opens in a browser to watch the bridge.
/// It holds no data of the system (it reads the report routes itself), so
/// it is served whole, the same bytes every time.
Status handle_console(RequestPtr request, RouteContext& context);

}  // namespace wf::bridge
