#include "src/opener.hpp"

#include <thread>

#include "common/process.hpp"

namespace opener {

zv::Status open_detached(const std::string& target) {
  zv::SpawnOptions options;
  options.null_output = true;
  // "--" is not understood by xdg-open; a target starting with "-" is made a path that cannot be taken
  // for an option.
  std::string arg = (!target.empty() && target.front() == '-') ? "./" + target : target;
  auto child = zv::spawn({"xdg-open", arg}, options);
  if (!child) return std::move(child).take_error();
  std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
  return {};
}

}  // namespace opener
