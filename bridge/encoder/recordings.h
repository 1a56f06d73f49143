#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/encoder/child.h"
#include "bridge/http/error.h"

namespace wf::bridge {

/// Where recordings go, and whether the bridge makes the last folder of
/// the path itself (and so refuses to follow a symbolic link there).
struct RecordingsFolder {
  std::string path;
  bool own_subfolder = false;
};

/// Reads an environment variable: its value, or nothing when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;
/// Reads a whole text file, or nothing when it cannot be read.
using TextFileReader = std::function<std::optional<std::string>(const std::string&)>;

/// The recordings folder: WRENFIELD_BRIDGE_RECORDINGS when set and not
/// empty; otherwise a "Wrenfield" subfolder of the user's videos folder,
/// which is XDG_VIDEOS_DIR from the user-dirs file
/// ($XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs), else
/// ~/Videos.
RecordingsFolder recordings_folder(const EnvironmentLookup& env, const TextFileReader& read);

/// XDG_VIDEOS_DIR from the text of a user-dirs file: the last assignment,
/// its quoted value with a leading "$HOME" replaced by `home`; nothing when
/// absent, or when it is neither absolute nor under $HOME.
std::optional<std::string> videos_dir_from_user_dirs(std::string_view text, std::string_view home);

/// The name a recording takes when `name` is taken `n - 1` times over:
/// `name` itself for 1, then " (2)", " (3)" and so on before the
/// extension ("Show (2).mkv").
std::string numbered_name(std::string_view name, unsigned n);

/// A recording file just created, empty, and the bridge's descriptor on it.
struct RecordingFile {
  std::string path;
  UniqueFd fd;
};

/// Creates the recording `name` in `folder` (made when missing), under the
/// first free numbered name: exclusively, so that no file is ever
/// overwritten, and never through a symbolic link, neither the file nor the
/// bridge's own subfolder. Fails with the system's reason.
Result<RecordingFile> create_recording_file(const RecordingsFolder& folder, std::string_view name);

/// `create_recording_file` in the folder the bridge's environment names.
Result<RecordingFile> create_recording_file(std::string_view name);

}  // namespace wf::bridge
