#include "core/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qa::log {
namespace {

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A flood of lines stops at the limit; the last line counts what was left
// out, and is right after every line left out.
TEST(Log, StopsAtItsLimitAndCountsTheRest) {
  const auto file = std::filesystem::temp_directory_path() / ("qa-log-" + std::to_string(::getpid()) + ".log");
  open(file);
  const std::string message(1000, 'x');
  std::size_t lines = 0;
  while (std::filesystem::file_size(file) + message.size() + 21 <= kFileLimit) {
    line(message);
    ++lines;
  }
  const auto full = std::filesystem::file_size(file);
  for (int more = 1; more <= 3; ++more) {
    line(message);
    const std::string text = fileText(file);
    EXPECT_TRUE(text.substr(0, full).ends_with(message + "\n"));
    EXPECT_EQ(text.substr(full), "log: the log reached its limit of 10 MiB; " + std::to_string(more) +
                                     " later lines were counted, not written\n");
  }
  EXPECT_EQ(lines, kFileLimit / (message.size() + 21));
  // A new run starts with an empty file and a new limit.
  open(file);
  line("again");
  EXPECT_TRUE(fileText(file).ends_with(" again\n"));
  EXPECT_EQ(fileText(file).find("limit"), std::string::npos);
  close();
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace qa::log
