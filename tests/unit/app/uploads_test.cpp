#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/app.hpp"
#include "support/temp_folder.hpp"

namespace qa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upload cut off by the end of the program leaves its temporary file
// (up to 250 MiB); the next start removes such files and nothing else: not a
// file written since the start (an upload running now), not other names, not
// folders, not files in the media folder.
TEST(LeftoverUploads, AreRemovedAtStartAndNothingElse) {
  const test::TempFolder temp("qa-uploads");
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "media");
  fs::create_directories(dir / "upload-folder.tmp");
  const auto started = fs::file_time_type::clock::now();
  struct File {
    const char* name;
    fs::file_time_type written;
    bool removed;
  };
  const File files[] = {
      {"upload-0123456789abcdef01234567.tmp", started - 1h, true},
      {"upload-x.tmp", started - 1s, true},
      {"upload-running.tmp", started + 1s, false},
      {"upload-0123.tmp.keep", started - 1h, false},
      {"my-upload-1.tmp", started - 1h, false},
      {"upload-1.json", started - 1h, false},
      {"state.json.tmp", started - 1h, false},
      {"media/upload-2.tmp", started - 1h, false},
  };
  for (const auto& f : files) {
    std::ofstream(dir / f.name) << "bytes";
    fs::last_write_time(dir / f.name, f.written);
  }

  removeLeftoverUploads(dir, started);

  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::is_directory(dir / "upload-folder.tmp"));
  removeLeftoverUploads(dir / "missing", started);  // a folder that is not there yet is no fault
}

}  // namespace
}  // namespace qa
