#include "bridge/encoder/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace wf::bridge {

namespace {

// Beyond this many taken names the folder is not a place to record to.
constexpr unsigned MAX_NUMBERED = 10000;

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

Error system_error(const char* what) {
  return Error(what, Error(std::strerror(errno)));
}

}  // namespace

std::optional<std::string> videos_dir_from_user_dirs(std::string_view text, std::string_view home) {
  std::optional<std::string> found;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
    constexpr std::string_view KEY = "XDG_VIDEOS_DIR=\"";
    if (line.substr(0, KEY.size()) != KEY) {
      continue;
    }
    line.remove_prefix(KEY.size());
    const size_t quote = line.find('"');
    if (quote == std::string_view::npos) {
      continue;
    }
    std::string_view value = line.substr(0, quote);
    if (value.substr(0, 5) == "$HOME" && (value.size() == 5 || value[5] == '/')) {
      found = std::string(home) + std::string(value.substr(5));
    } else if (!value.empty() && value.front() == '/') {
      found = std::string(value);
    }
  }
  return found;
}

RecordingsFolder recordings_folder(const EnvironmentLookup& env, const TextFileReader& read) {
  if (auto given = non_empty(env("WRENFIELD_BRIDGE_RECORDINGS"))) {
    return {*given, false};
  }
  const std::string home = non_empty(env("HOME")).value_or("/");
  const std::string config = non_empty(env("XDG_CONFIG_HOME")).value_or(home + "/.config");
  std::optional<std::string> videos;
  if (auto text = read(config + "/user-dirs.dirs")) {
    videos = videos_dir_from_user_dirs(*text, home);
  }
  return {videos.value_or(home + "/Videos") + "/Wrenfield", true};
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n <= 1) {
    return std::string(name);
  }
  // Valid names always end in a four-byte extension.
  const size_t dot = name.rfind('.');
  const size_t stem = dot == std::string_view::npos ? name.size() : dot;
  return std::string(name.substr(0, stem)) + " (" + std::to_string(n) + ")" +
         std::string(name.substr(stem));
}

Result<RecordingFile> create_recording_file(const RecordingsFolder& folder, std::string_view name) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(folder.path, ec);
  if (ec) {
    return Error("cannot find the recordings folder", Error(ec.message()));
  }
  // The folders above are the user's; the bridge's own subfolder it makes
  // itself, and never through a link someone put in its place.
  std::filesystem::create_directories(folder.own_subfolder ? dir.parent_path() : dir, ec);
  if (folder.own_subfolder && ::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return system_error("cannot create the recordings folder");
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.own_subfolder ? O_NOFOLLOW : 0);
  UniqueFd dir_fd(::open(dir.c_str(), flags));
  if (!dir_fd.valid()) {
    return system_error("cannot open the recordings folder");
  }
  for (unsigned n = 1; n <= MAX_NUMBERED; ++n) {
    const std::string candidate = numbered_name(name, n);
    // O_EXCL fails on any existing entry, a symbolic link included.
    const int fd = ::openat(dir_fd.get(), candidate.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return RecordingFile{(dir / candidate).string(), UniqueFd(fd)};
    }
    if (errno != EEXIST) {
      return system_error("cannot create the recording");
    }
  }
  return Error("cannot create the recording", Error("every numbered name is taken"));
}

Result<RecordingFile> create_recording_file(std::string_view name) {
  auto env = [](const char* key) -> std::optional<std::string> {
    const char* value = std::getenv(key);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  auto read = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) {
      return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  return create_recording_file(recordings_folder(env, read), name);
}

}  // namespace wf::bridge
