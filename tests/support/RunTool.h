// Runs the aerotile tool as a child process and collects what it wrote.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#ifdef _WIN32
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace aerotile::test {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Single quotes for the shell.
inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Runs `tool arguments` (arguments already quoted as needed) in `folder`, with `environment`
// (such as "AEROTILE_KEY=x") in front.
inline ToolRun RunTool(const std::string& arguments,
                       const std::filesystem::path& folder = std::filesystem::temp_directory_path(),
                       const std::string& environment = "") {
  static int counter = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  const auto out = folder / ("tool-out-" + tag);
  const auto err = folder / ("tool-err-" + tag);
  const std::string command = "cd " + Quote(folder.string()) + " && " + environment + " " +
                              Quote(AEROTILE_CLI) + " " + arguments + " > " + Quote(out.string()) +
                              " 2> " + Quote(err.string());
  const int raw = std::system(command.c_str());
  ToolRun run;
#ifdef _WIN32
  run.status = raw;
#else
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
  const auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  run.out = slurp(out);
  run.err = slurp(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

}  // namespace aerotile::test
