#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace wf::host {

/// How deeply a request line may nest arrays and objects. Requests nest a few
/// levels; copying, comparing or writing a document value recurses once per
/// level, so a line nested without bound would exhaust a thread's stack long
/// after the parser (which does not recurse) has accepted it.
constexpr size_t MAX_NESTING = 1000;

/// The offset of the bracket that opens the first array or object nested
/// deeper than `limit` levels, counting brackets outside strings; none when
/// the text stays within the limit. It does not validate the text: a closing
/// bracket without its opening one counts as closing nothing.
std::optional<size_t> nestingOverflow(std::string_view text, size_t limit);

}  // namespace wf::host
