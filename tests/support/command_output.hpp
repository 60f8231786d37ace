#pragma once

#include <cstdio>
#include <string>

namespace kalvorcore::testing {

// Standard output of a shell command; empty when it cannot be started.
inline std::string command_output(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace kalvorcore::testing
