/*
 * Keeps window positions by label in a mutex-guarded map and carries them between memory and one
 * JSON file. Construction and reload fill the map from disk, position and set_position work on
 * memory alone, and a change reaches the file only when save is called. Loading is tolerant: an
 * unusable entry is skipped and the rest are kept.
 */
#include "src/shell/window_state.hpp"

#include "common/files.hpp"
#include "common/json.hpp"
#include "src/state/storage.hpp"

namespace shell {

WindowStateStore::WindowStateStore(std::filesystem::path file) : file_(std::move(file)) { reload(); }

void WindowStateStore::reload() {
  std::map<std::string, std::pair<int, int>> loaded;
  if (auto text = zv::read_file_limited(file_, 1 << 20)) {
    if (auto doc = zv::parse_json(*text); doc && doc->is_object()) {
      for (auto& [label, entry] : doc->items()) {
        if (!entry.is_object()) continue;
        auto x = entry.find("x");
        auto y = entry.find("y");
        if (x == entry.end() || y == entry.end() || !x->is_number_integer() || !y->is_number_integer()) continue;
        auto xv = x->get<long long>();
        auto yv = y->get<long long>();
        // Positions far outside any screen come from a damaged file; ignore them.
        if (xv < -100000 || xv > 100000 || yv < -100000 || yv > 100000) continue;
        // The range check above has bounded both numbers, so narrowing them to int loses nothing.
        loaded[label] = {static_cast<int>(xv), static_cast<int>(yv)};
      }
    }
  }
  // The file is read and parsed before the lock is taken, so position never waits for the disk.
  // The swap also happens when nothing could be read, which leaves an empty map.
  std::lock_guard lock(mu_);
  positions_ = std::move(loaded);
}

std::optional<std::pair<int, int>> WindowStateStore::position(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = positions_.find(label);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void WindowStateStore::set_position(const std::string& label, int x, int y) {
  std::lock_guard lock(mu_);
  positions_[label] = {x, y};
}

zv::Status WindowStateStore::save() const {
  zv::json doc = zv::json::object();
  {
    std::lock_guard lock(mu_);
    // Each inner pair starts with a string, so the JSON library builds an object: a window "main"
    // at 40, 60 becomes {"main":{"x":40,"y":60}}.
    for (auto& [label, pos] : positions_) doc[label] = {{"x", pos.first}, {"y", pos.second}};
  }
  // Encoding and writing work on the copy, outside the lock. If encoding fails, the file on disk
  // is left as it was.
  auto text = zv::to_compact(doc);
  if (!text) return std::move(text).take_error();
  return storage::write_private(file_, *text);
}

}  // namespace shell
