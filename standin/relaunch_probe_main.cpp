// A test peer for the relaunch (never shipped): started with <socket dir> <identifier> <record>
// <stop file>, it claims the single-instance lock as the shell does and records the outcome as
// "claimed <pid>" (with " released" when the lock was released before it started) or
// "handed-over"; having claimed, it runs until the stop file appears (20 s at
// most).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "framework/instance/single_instance.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  // Let go of the outputs inherited from the ending process: whoever reads them sees their end.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::dup2(null, 2);
  // What the ending process did before it started this one: it leaves "<record>.released".
  const bool released = std::filesystem::exists(std::string(argv[3]) + ".released");
  auto claim = tolvane::framework::SingleInstance::claim(argv[1], argv[2], {argv[0]}, "/", [](auto, auto, auto) {});
  const std::string record = argv[3];
  const std::string text = !claim ? "failed " + claim.error().text
                           : *claim ? "claimed " + std::to_string(::getpid()) + (released ? " released" : "")
                                    : std::string("handed-over");
  std::ofstream(record + ".partial") << text;
  std::filesystem::rename(record + ".partial", record);
  if (!claim || !*claim) return 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(argv[4]) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
