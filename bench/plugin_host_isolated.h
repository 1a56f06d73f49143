#pragma once

namespace wf::bench {

/// The costs of isolated inserts, printed as tables (see
/// plugin_host_isolated.cpp). `iterations` blocks per case.
void measureIsolated(int iterations);

}  // namespace wf::bench
