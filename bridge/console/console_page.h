#pragma once

#include <string_view>

namespace wf::bridge {

/// The console page, bytes as served: one HTML document whose only script
/// and style are inline (generated from bridge/console/console.html).
extern const std::string_view CONSOLE_PAGE;
/// The Content-Security-Policy it is served with: its own script and style,
/// by hash, and calls to its own origin; nothing else.
extern const std::string_view CONSOLE_POLICY;

}  // namespace wf::bridge
