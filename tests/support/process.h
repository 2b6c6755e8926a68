#pragma once
// A child process for end-to-end tests: started without a shell, its output
// read line by line with bounded waits, ended by its pid.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace quorlen::testsupport {

class Process {
 public:
  // env entries "NAME=value" are added to (or replace in) the current environment.
  static Result<Process> start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  ~Process();  // kills and reaps a child that is still running

  pid_t pid() const { return pid_; }
  // The next line of standard output (without the newline), or an error after `limit`.
  Result<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything written to standard error so far, after the child ended.
  std::string stderrText();
  void signal(int sig);
  // The exit status (128 + signal when killed), or an error after `limit`.
  Result<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  Process() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  UniqueFd out_, err_;
  std::string outBuf_, errBuf_;
};

}  // namespace quorlen::testsupport
