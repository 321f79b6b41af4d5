// A file system that hands every operation to another one: the base of the tests' wrappers, which override
// only the operations they fail, watch or cut short. The operations with a default of their own
// (`copy_measured`, `copy_measured_deferred`, `rename_and_sync_dir`, `rename_sync_file_and_dir`) keep that
// default here, so that it runs through the wrapper's own overrides; a wrapper that wants the wrapped one's
// form overrides them with `inner()`. `measure_to_link` and `link_into` are handed on as well: their defaults
// would only say that no second name can be made.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/sync/fs/local_fs.h"

namespace kestrove::sync::test {

class ForwardingFs : public sync::fs::LocalFs {
 public:
  using Path = std::filesystem::path;

  explicit ForwardingFs(std::shared_ptr<sync::fs::LocalFs> inner) : inner_(std::move(inner)) {}
  // Not owning: the wrapped file system outlives the wrapper.
  explicit ForwardingFs(sync::fs::LocalFs& inner) : inner_(std::shared_ptr<void>{}, &inner) {}

  Result<std::optional<sync::fs::FsMeta>> metadata(const Path& path) override { return inner_->metadata(path); }
  Result<std::vector<sync::fs::DirEntry>> read_dir(const Path& directory) override {
    return inner_->read_dir(directory);
  }
  Result<sync::fs::ReadStream> open_read(const Path& path) override { return inner_->open_read(path); }
  Result<std::pair<Path, sync::fs::WriteStream>> create_temp(const Path& directory,
                                                             std::string_view target_name) override {
    return inner_->create_temp(directory, target_name);
  }
  Result<void> clone_file(const Path& source, const Path& target, std::optional<std::int64_t> modified_ms) override {
    return inner_->clone_file(source, target, modified_ms);
  }
  Result<void> rename(const Path& source, const Path& target) override { return inner_->rename(source, target); }
  Result<void> rename_no_clobber(const Path& source, const Path& target) override {
    return inner_->rename_no_clobber(source, target);
  }
  Result<void> remove_file(const Path& path) override { return inner_->remove_file(path); }
  Result<void> remove_dir(const Path& path) override { return inner_->remove_dir(path); }
  Result<void> create_dir_all(const Path& path) override { return inner_->create_dir_all(path); }
  Result<void> set_modified(const Path& path, std::int64_t modified_ms) override {
    return inner_->set_modified(path, modified_ms);
  }
  Result<bool> case_insensitive(const Path& directory) override { return inner_->case_insensitive(directory); }
  Result<void> sync_dir(const Path& directory) override { return inner_->sync_dir(directory); }
  Result<void> sync_file(const Path& path) override { return inner_->sync_file(path); }
  Result<std::optional<sync::fs::MeasuredOriginal>> measure_to_link(const Path& source, const Path& directory,
                                                                    std::uint64_t max_bytes,
                                                                    std::uint64_t unflushed_up_to) override {
    return inner_->measure_to_link(source, directory, max_bytes, unflushed_up_to);
  }
  Result<void> link_into(const Path& source, const Path& directory, std::string_view name,
                         const sync::fs::FileIdentity& expected) override {
    return inner_->link_into(source, directory, name, expected);
  }

 protected:
  sync::fs::LocalFs& inner() { return *inner_; }

 private:
  std::shared_ptr<sync::fs::LocalFs> inner_;
};

}  // namespace kestrove::sync::test
