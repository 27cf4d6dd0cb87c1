// The stand-in installer (never shipped): records how it was started, as one JSON object
// {"program", "args", "pid"} in the file that TOLVANE_STANDIN_INSTALLER_RECORD names, and ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  const char* record = std::getenv("TOLVANE_STANDIN_INSTALLER_RECORD");
  if (!record) return 2;
  nlohmann::json j;
  j["program"] = argv[0];
  j["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) j["args"].push_back(argv[i]);
  j["pid"] = static_cast<long long>(::getpid());
  // Written whole under another name, then renamed: a reader never sees half a record.
  const std::string partial = std::string(record) + ".partial";
  std::ofstream(partial) << j.dump();
  return std::rename(partial.c_str(), record) == 0 ? 0 : 3;
}
