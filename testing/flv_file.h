#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace wf::testing {

/// The newest tag timestamp (ms) in an FLV file a server is writing, or -1
/// before its first tag. A tag cut short at the end of the file is ignored.
inline int64_t newestFlvTimestamp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string flv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int64_t newest = -1;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(flv[i])); };
  // A 9-byte header, then each tag behind the previous tag's size.
  size_t at = 9 + 4;
  while (at + 11 <= flv.size()) {
    const size_t size = (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
    if (at + 11 + size > flv.size()) {
      break;
    }
    const int64_t ts =
        (byte(at + 7) << 24) | (byte(at + 4) << 16) | (byte(at + 5) << 8) | byte(at + 6);
    newest = std::max(newest, ts);
    at += 11 + size + 4;
  }
  return newest;
}

}  // namespace wf::testing
