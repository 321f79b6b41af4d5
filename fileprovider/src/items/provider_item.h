// The items the extension hands to the host: ProviderItem (a real file or folder, over the shared ItemProps),
// FixedItem (the root placeholder shown before the core has a root, and the trash container), UnchangedItem
// (what a write answers when it changed nothing the host must fetch again), the four decoration identifiers,
// and the content type of a file from its name's extension.
//
// Items are immutable snapshots of one moment; safe to read on every thread. The desktop's MIME table is read
// once, on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/appshared/provider/item_props.h"
#include "kestrove/platform/provider/contract.h"

namespace kestrove::fileprovider::items {

namespace decoration {
inline constexpr std::string_view kShared = "nl.kestrove.gedeeld";
inline constexpr std::string_view kReadOnly = "nl.kestrove.alleenlezen";
inline constexpr std::string_view kAttention = "nl.kestrove.aandacht";
inline constexpr std::string_view kMoving = "nl.kestrove.verplaatsen";
}  // namespace decoration
std::string_view decoration_id(appshared::provider::ItemDecoration decoration);

// Content types as MIME names.
inline constexpr std::string_view kFolderType = "inode/directory";
inline constexpr std::string_view kGenericType = "application/octet-stream";

// Extension (lower case, without the dot) to type.
class MimeTable {
 public:
  // The "*.ext" globs of a shared MIME "globs2" file ("weight:type:glob", highest weight first); none when it
  // cannot be read or names no glob.
  static std::optional<MimeTable> load(const std::filesystem::path& globs2);
  // The small table used when the desktop has none.
  static MimeTable builtin();
  // The desktop's table (/usr/share/mime/globs2) when installed, else the built-in one; read once.
  static const MimeTable& desktop();

  // The type of an extension; none when the table does not know it.
  std::optional<std::string> type_of(std::string_view extension) const;

 private:
  std::map<std::string, std::string, std::less<>> types_;
};

// A folder is the folder type; a file the type of the text after its name's last dot, generic data when
// there is no such text or the table does not know it.
std::string content_type(std::string_view filename, bool is_folder, const MimeTable& table = MimeTable::desktop());

// The host's content-policy numbers.
namespace policy_raw {
inline constexpr int kInherited = 0;
inline constexpr int kDownloadLazily = 1;
inline constexpr int kDownloadEagerlyAndKeepDownloaded = 3;
}  // namespace policy_raw

class ProviderItem {
 public:
  explicit ProviderItem(appshared::provider::ItemProps props) : props_(std::move(props)) {}

  const appshared::provider::ItemProps& props() const { return props_; }
  std::string identifier() const;
  std::string parent_identifier() const;
  const std::string& filename() const { return props_.filename; }
  std::string content_type() const { return items::content_type(props_.filename, props_.is_folder); }
  std::optional<std::uint64_t> document_size() const { return props_.document_size; }
  std::chrono::system_clock::time_point content_modification_date() const { return props_.content_modification_date; }
  platform::provider::ItemVersion item_version() const;
  std::uint32_t capabilities() const { return props_.system_capabilities(); }
  std::map<std::string, bool> user_info() const { return props_.user_info(); }
  bool is_uploaded() const { return props_.is_uploaded; }
  bool is_downloaded() const { return props_.is_downloaded; }
  int content_policy() const;
  // In the order attention, moving, shared, read-only; none (not an empty list) without decorations.
  std::optional<std::vector<std::string>> decorations() const;

  // The item in the host's terms.
  platform::provider::Item to_host() const;

 private:
  appshared::provider::ItemProps props_;
};

struct FixedItem {
  std::string identifier;
  std::string parent_identifier;
  std::string filename;
  std::uint32_t capabilities = 0;

  // "Kestrove" in the root, reading and writing (3); shown while the core has no root item.
  static const FixedItem& root_placeholder();
  // "Prullenbak" in the root, reading only (1).
  static const FixedItem& trash();

  std::string_view content_type() const { return kFolderType; }
  // An empty content version and the metadata version "0:0".
  platform::provider::ItemVersion item_version() const { return {"", "0:0"}; }
  bool is_uploaded() const { return true; }
  bool is_downloaded() const { return true; }
  int content_policy() const { return policy_raw::kDownloadLazily; }
  platform::provider::Item to_host() const;
};

// The echo of a write that changed nothing the host must fetch: the template the host sent, the item as the
// core sees it now (none for the containers, or when the core no longer knows it), and the version to report.
class UnchangedItem {
 public:
  UnchangedItem(platform::provider::Item tmpl, std::optional<ProviderItem> known,
                platform::provider::ItemVersion version)
      : template_(std::move(tmpl)), known_(std::move(known)), version_(std::move(version)) {}

  const platform::provider::ItemVersion& item_version() const { return version_; }
  const std::string& identifier() const { return template_.id; }
  const std::string& parent_identifier() const { return template_.parent; }
  const std::string& filename() const { return template_.name; }
  std::string content_type() const;
  std::optional<std::uint64_t> document_size() const;
  // The template's date when it carries one, else the known item's.
  std::optional<std::chrono::system_clock::time_point> content_modification_date() const;
  std::uint32_t capabilities() const;
  std::optional<std::vector<std::string>> decorations() const;
  bool is_uploaded() const { return known_ ? known_->is_uploaded() : true; }
  bool is_downloaded() const { return known_ ? known_->is_downloaded() : true; }
  int content_policy() const { return known_ ? known_->content_policy() : policy_raw::kInherited; }

  platform::provider::Item to_host() const;

 private:
  platform::provider::Item template_;
  std::optional<ProviderItem> known_;
  platform::provider::ItemVersion version_;
};

}  // namespace kestrove::fileprovider::items
