#include "bridge/encoder/recordings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "testing/temp_dir.h"

namespace wf::bridge {
namespace {

TEST(UserDirs, VideosFolder) {
  const struct {
    const char* text;
    std::optional<std::string> videos;
  } cases[] = {
      {"XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", "/home/u/Videos"},
      {"# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"", "/home/u/Filme"},
      {"XDG_VIDEOS_DIR=\"/srv/video\"\n", "/srv/video"},
      {"XDG_VIDEOS_DIR=\"$HOME\"\n", "/home/u"},
      {"  XDG_VIDEOS_DIR=\"$HOME/a\"\nXDG_VIDEOS_DIR=\"$HOME/b\"\n", "/home/u/b"},
      {"XDG_VIDEOS_DIR=\"relative/dir\"\n", std::nullopt},
      {"XDG_VIDEOS_DIR=\"$HOMEX/dir\"\n", std::nullopt},
      {"XDG_VIDEOS_DIR=\"$HOME/unterminated\n", std::nullopt},
      {"#XDG_VIDEOS_DIR=\"/srv/video\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.videos, videos_dir_from_user_dirs(c.text, "/home/u")) << c.text;
  }
}

TEST(RecordingsFolder, EnvironmentThenUserDirsThenVideos) {
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;
  auto lookup = [&](const char* key) -> std::optional<std::string> {
    auto it = env.find(key);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto read = [&](const std::string& path) -> std::optional<std::string> {
    asked.push_back(path);
    auto it = files.find(path);
    return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto folder = [&] {
    RecordingsFolder f = recordings_folder(lookup, read);
    return f.path + (f.own_subfolder ? " (own)" : "");
  };

  env["HOME"] = "/home/u";
  EXPECT_EQ("/home/u/Videos/Wrenfield (own)", folder());
  EXPECT_EQ(std::vector<std::string>{"/home/u/.config/user-dirs.dirs"}, asked);

  files["/home/u/.config/user-dirs.dirs"] = "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ("/home/u/Filme/Wrenfield (own)", folder());

  env["XDG_CONFIG_HOME"] = "/cfg";
  files["/cfg/user-dirs.dirs"] = "XDG_VIDEOS_DIR=\"/media/v\"\n";
  EXPECT_EQ("/media/v/Wrenfield (own)", folder());

  env["WRENFIELD_BRIDGE_RECORDINGS"] = "";
  EXPECT_EQ("/media/v/Wrenfield (own)", folder());
  env["WRENFIELD_BRIDGE_RECORDINGS"] = "/data/rec";
  EXPECT_EQ("/data/rec", folder());
}

TEST(RecordingName, NumberedBeforeTheExtension) {
  EXPECT_EQ("Show.mkv", numbered_name("Show.mkv", 1));
  EXPECT_EQ("Show (2).mkv", numbered_name("Show.mkv", 2));
  EXPECT_EQ("my.show (13).mp4", numbered_name("my.show.mp4", 13));
}

TEST(RecordingFile, CreatesUnderTheFirstFreeNameAndNeverOverwrites) {
  testing::TempDir dir;
  dir.write("show.mkv", "earlier");
  dir.write("show (3).mkv", "earlier too");
  const RecordingsFolder folder{dir.path(), false};
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    auto file = create_recording_file(folder, "show.mkv");
    ASSERT_TRUE(file.ok()) << file.error().chain();
    EXPECT_TRUE(file->fd.valid());
    made.push_back(file->path);
  }
  EXPECT_EQ((std::vector<std::string>{dir.file("show (2).mkv"), dir.file("show (4).mkv"),
                                      dir.file("show (5).mkv")}),
            made);
  EXPECT_EQ("earlier", testing::readFile(dir.file("show.mkv")));
}

TEST(RecordingFile, NeverWritesThroughASymbolicLink) {
  testing::TempDir dir;
  const std::string target = dir.write("target", "keep");
  ASSERT_EQ(0, ::symlink(target.c_str(), dir.file("show.mp4").c_str()));
  auto file = create_recording_file(RecordingsFolder{dir.path(), false}, "show.mp4");
  ASSERT_TRUE(file.ok()) << file.error().chain();
  EXPECT_EQ(dir.file("show (2).mp4"), file->path);
  EXPECT_EQ("keep", testing::readFile(target));
}

TEST(RecordingFile, MakesItsOwnSubfolderAndRefusesALinkInItsPlace) {
  testing::TempDir dir;
  auto made = create_recording_file(RecordingsFolder{dir.file("Videos/Wrenfield"), true}, "a.mkv");
  ASSERT_TRUE(made.ok()) << made.error().chain();
  EXPECT_EQ(dir.file("Videos/Wrenfield/a.mkv"), made->path);

  std::filesystem::create_directory(dir.file("elsewhere"));
  std::filesystem::create_directory(dir.file("Other"));
  ASSERT_EQ(0, ::symlink(dir.file("elsewhere").c_str(), dir.file("Other/Wrenfield").c_str()));
  EXPECT_FALSE(
      create_recording_file(RecordingsFolder{dir.file("Other/Wrenfield"), true}, "a.mkv").ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere/a.mkv")));

  // A folder the user names may be a link of the user's own.
  auto given = create_recording_file(RecordingsFolder{dir.file("Other/Wrenfield"), false}, "a.mkv");
  ASSERT_TRUE(given.ok()) << given.error().chain();
  EXPECT_TRUE(std::filesystem::exists(dir.file("elsewhere/a.mkv")));
}

}  // namespace
}  // namespace wf::bridge
