#include "framework/instance/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tolvane::framework {
namespace {

TEST(SingleInstanceHost, AStaleSocketFileDoesNotBlockTheNextStart) {
  const auto dir = std::filesystem::temp_directory_path() / ("tv-si-stale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ("app-" + std::to_string(::getuid()) + ".sock")) << "";
  auto first = SingleInstance::claim(dir.string(), "app", {}, "/", nullptr);
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(*first, nullptr);
  first->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::framework
