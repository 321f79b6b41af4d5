// The job file "deelopdrachten.json": the share-job queue's whole list, one JSON array of job objects in
// queue order, rewritten after every change. Member names are the records' field names in camel case
// ("itemId", "splitAttempts", "nextTry"); moments are seconds since 2001-01-01 UTC; an absent optional is
// left out (a null reads as absent); states, split phases and failures are case objects
// ({"confirmKey":{"fingerprint":F}}, {"failed":{"_0":X}}). Unknown members are ignored; a missing required
// member, a wrong type, a case object without exactly one case, or a role other than "edit" and "view" makes
// the whole file unreadable.
//
// The file lives only in the container (0600, in the 0700 root): a store is never made for any other place,
// and a program without a container keeps its queue unattached. An unreadable file is moved aside once
// ("deelopdrachten.json.onleesbaar-<seconds since 1970>") and logged before the queue starts empty, so the
// next save cannot silently overwrite the jobs it held.
//
// Stores are used on the main loop only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/sharing/records.h"
#include "kestrove/core/json.h"

namespace kestrove::appshared::sharing {

inline constexpr std::string_view kJobFileName = "deelopdrachten.json";
inline constexpr std::string_view kUnreadableSuffix = ".onleesbaar-";
// A job file larger than this is not read (it counts as unreadable).
inline constexpr std::size_t kMaxJobFileBytes = std::size_t{8} << 20;

// Compact JSON of the list; fails when a text is not UTF-8 (JSON cannot hold it).
[[nodiscard]] core::JsonResult<std::string> encode_jobs(const std::vector<ShareJob>& jobs);
[[nodiscard]] core::JsonResult<std::vector<ShareJob>> decode_jobs(std::string_view text);

// Where the queue keeps its jobs. Neither operation reports failure: the queue turns everything into state.
class ShareJobStore {
 public:
  virtual ~ShareJobStore() = default;
  virtual std::vector<ShareJob> load() = 0;
  virtual void save(const std::vector<ShareJob>& jobs) = 0;
};

class FileShareJobStore final : public ShareJobStore {
 public:
  using WallClock = std::function<Moment()>;

  // The store on "deelopdrachten.json" at the root of `layout`'s container.
  FileShareJobStore(const container::PathLayout& layout, WallClock now);
  // The store of this user's container; Storage("io") when no container can be named (then there is no
  // store, and the queue stays unattached).
  [[nodiscard]] static SharedResult<FileShareJobStore> of_this_user(WallClock now);

  const std::filesystem::path& path() const { return path_; }

  // The jobs in the file; empty when there is none. A file that cannot be read or decoded is moved aside
  // and logged first.
  std::vector<ShareJob> load() override;
  // Removes the file for an empty list; otherwise makes the root owner-only and replaces the file
  // atomically, 0600. Failures are logged; the jobs in memory stay, and the next save tries again.
  void save(const std::vector<ShareJob>& jobs) override;

 private:
  void keep_aside(std::string_view why);

  // Constant after construction.
  std::filesystem::path root_;
  std::filesystem::path path_;
  WallClock now_;
};

}  // namespace kestrove::appshared::sharing
