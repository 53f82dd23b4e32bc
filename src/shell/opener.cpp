#include "src/shell/opener.hpp"

#include <thread>

#include "common/process.hpp"

namespace shell {

zv::Status open_detached(const std::string& target) {
  zv::SpawnOptions options;
  options.null_output = true;
  // xdg-open knows no "--"; a target that starts with "-" is made a relative path it cannot take for
  // an option.
  std::string arg = (!target.empty() && target.front() == '-') ? "./" + target : target;
  auto child = zv::spawn({"xdg-open", arg}, options);
  if (!child) return std::move(child).take_error();
  std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
  return {};
}

}  // namespace shell
