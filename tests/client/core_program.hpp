// The core the client tests run: the build's own, or the one ZV_CORE_PROGRAM in the environment names.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace client_test {

// Empty when this build has no core or the named program is not there.
inline std::filesystem::path core_program() {
  std::filesystem::path program;
#ifdef ZV_CORE_PROGRAM
  program = ZV_CORE_PROGRAM;
#endif
  if (const char* other = std::getenv("ZV_CORE_PROGRAM")) program = other;
  if (program.empty() || !std::filesystem::exists(program)) return {};
  return program;
}

}  // namespace client_test
