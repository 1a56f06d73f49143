#include "bridge/console/console.h"

#include <string>

#include "bridge/console/console_page.h"
#include "bridge/http/reply.h"

namespace wf::bridge {

const HeaderList& console_headers() {
  static const HeaderList headers = [] {
    HeaderList h = {{"Content-Type", "text/html; charset=utf-8"}};
    // The same cross-origin answers as every other reply, so that the
    // origin list rewrites them the same way.
    for (const auto& [name, value] : reply_headers()) {
      if (name != "Content-Type") {
        h.emplace_back(name, value);
      }
    }
    h.emplace_back("Content-Security-Policy", std::string(CONSOLE_POLICY));
    h.emplace_back("X-Content-Type-Options", "nosniff");
    h.emplace_back("Cache-Control", "no-store");
    h.emplace_back("Referrer-Policy", "no-referrer");
    return h;
  }();
  return headers;
}

Status handle_console(RequestPtr request, RouteContext&) {
  return request->respond(200, console_headers(), std::string(CONSOLE_PAGE));
}

}  // namespace wf::bridge
