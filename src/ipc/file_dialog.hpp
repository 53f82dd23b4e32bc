// The desktop's open-file dialog as the native commands see it; the shell implements it on its event
// loop, tests hand in a scripted one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

class FileDialog {
 public:
  struct Filter {
    std::string name;                     // "Rule sets"
    std::vector<std::string> extensions;  // without the dot
  };
  // The picked local file, none when the user cancelled, or the error's text (for instance a picked
  // entry that is not a local path).
  using Answer = zv::Result<std::optional<std::filesystem::path>>;

  virtual ~FileDialog() = default;
  // Shows a dialog for one file and returns at once; `done` is called once, on any thread. Dropping
  // `done` without calling it counts as a lost answer.
  virtual void pick_file(const Filter& filter, std::function<void(Answer)> done) = 0;
};
