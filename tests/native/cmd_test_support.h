// Running the real orvane-cmd from a test: where it is, one run to its end
// with its output captured, and the arguments of a temporary profile.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::cmd_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline std::string cmd_path() {
#ifdef ORVANE_CMD_PATH
  return ORVANE_CMD_PATH;
#else
  const char* env = std::getenv("ORVANE_CMD");
  return env ? env : "";
#endif
}

inline bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct Outcome {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  long peak_kb = 0;  // the most memory the program held (resident), in KiB
  std::string out, err;
  Json value() const { return Json::parse(out); }
  // The dialog lines of stderr (test builds log each dialog), parsed.
  std::vector<Json> dialogs() const {
    std::vector<Json> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("dialog: ")) lines.push_back(Json::parse(line.substr(8)));
    }
    return lines;
  }
  // The error text without the dialog lines.
  std::string error() const {
    std::string rest;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("dialog: ")) continue;
      if (!rest.empty()) rest += "\n";
      rest += line;
    }
    return rest;
  }
};

// orvane-cmd's arguments for the profile folders data, config and cache
// under `root`, without loading the client database.
inline std::vector<std::string> profile_args(const fs::path& root) {
  return {cmd_path(),
          "--no-load",
          "--data",
          (root / "data").string(),
          "--config",
          (root / "config").string(),
          "--cache",
          (root / "cache").string()};
}

// Runs `argv` to its end with `env` added (the dialog script and fault
// points of the test's own environment are dropped first) and `stdin_text`
// as its input; output goes through files in `work`.
inline Outcome run_program(const fs::path& work, const std::vector<std::string>& argv_text,
                           const std::map<std::string, std::string>& env, const std::string& stdin_text = "") {
  const fs::path out_file = work / "stdout", err_file = work / "stderr", in_file = work / "stdin";
  {
    std::ofstream in(in_file, std::ios::binary | std::ios::trunc);
    in << stdin_text;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("ORVANE_TEST_DIALOG");
    ::unsetenv("ORVANE_TEST_FAIL_AT");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const int i = ::open(in_file.c_str(), O_RDONLY);
    const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<std::string> copy = argv_text;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Outcome outcome;
  outcome.peak_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  outcome.out = slurp(out_file);
  outcome.err = slurp(err_file);
  while (!outcome.err.empty() && outcome.err.back() == '\n') outcome.err.pop_back();
  return outcome;
}

}  // namespace orvane::cmd_test
