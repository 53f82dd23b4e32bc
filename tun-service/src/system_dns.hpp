// The system resolver around a TUN session. On Linux the engine's own DNS hijack does the work, so no
// resolver setting is changed here; what remains is clearing a resolver record ("dns-backup.json") that
// an earlier layout of the service may have left in its root, so it can never be applied later.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace system_dns {

class SystemDns {
 public:
  virtual ~SystemDns() = default;
  [[nodiscard]] virtual zv::Status apply() = 0;
  [[nodiscard]] virtual zv::Status refresh() = 0;
  [[nodiscard]] virtual zv::Status restore() = 0;
};

using Services = std::map<std::string, std::vector<std::string>>;

class Platform final : public SystemDns {
 public:
  explicit Platform(std::filesystem::path root) : root_(std::move(root)) {}
  // The record's services: empty when there is no file, the system error text when it cannot be read,
  // "native.tunDnsRecordCorrupt" when its content is not a record.
  [[nodiscard]] zv::Result<Services> saved() const;
  // Runs restore and ignores its result.
  [[nodiscard]] zv::Status apply() override;
  // Succeeds when the record is missing or readable; touches nothing.
  [[nodiscard]] zv::Status refresh() override;
  // Deletes a readable record that holds entries; an empty record stays.
  [[nodiscard]] zv::Status restore() override;

 private:
  [[nodiscard]] std::filesystem::path file() const { return root_ / "dns-backup.json"; }
  std::filesystem::path root_;
};

}  // namespace system_dns
