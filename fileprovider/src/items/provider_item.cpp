/*
 * Turns an item's properties into the form the host reads: decoration names, a MIME type judged by
 * the filename, and the flat platform item that the to_host() methods fill. ProviderItem answers
 * from the ItemProps it owns, FixedItem from constants, and UnchangedItem from the host's template
 * mixed with the item the core knows, if there is one. Content types come from a process-wide
 * MimeTable, loaded on first use from the desktop's globs2 file or else from a built-in list. The
 * item methods change nothing on the item, so they can be called in any order.
 */
#include "items/provider_item.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "kestrove/fileprovider/hosting/host_seam.h"

namespace kestrove::fileprovider::items {

namespace provider = platform::provider;
using appshared::provider::ItemContentPolicy;
using appshared::provider::ItemDecoration;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for the non-ASCII bytes of a UTF-8 name.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Copies byte for byte without decoding, so the text may hold zero bytes or invalid UTF-8; take
// its length from size(), not from a terminator.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

std::string_view decoration_id(ItemDecoration d) {
  switch (d) {
    case ItemDecoration::Shared: return decoration::kShared;
    case ItemDecoration::ReadOnly: return decoration::kReadOnly;
    case ItemDecoration::Attention: return decoration::kAttention;
    case ItemDecoration::Moving: return decoration::kMoving;
  }
  // Reached only by a value outside the four cases above.
  return decoration::kAttention;
}

// -- Content types.

std::optional<MimeTable> MimeTable::load(const std::filesystem::path& globs2) {
  std::ifstream in(globs2);
  if (!in) return std::nullopt;
  MimeTable table;
  std::string line;
  // A hostile or damaged file stays bounded: lines past this many are not read.
  for (std::size_t n = 0; n < 100'000 && std::getline(in, line); ++n) {
    if (line.empty() || line.front() == '#') continue;
    auto first = line.find(':');
    // A missing first colon is passed on as npos, so the one check below covers lines with no
    // colon and lines with one. For "50:text/x-csrc:*.c:cs" the type is "text/x-csrc" and the rest
    // "*.c:cs".
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    auto type = line.substr(first + 1, second - first - 1);
    auto glob = std::string_view(line).substr(second + 1);
    // Cuts a trailing flags field, so "*.c:cs" becomes "*.c"; without this the extension would be
    // stored as "c:cs" and never match.
    if (auto flags = glob.find(':'); flags != std::string_view::npos) glob = glob.substr(0, flags);
    // Keeps only globs that are "*." plus at least one character; "README*" and a bare "*." are
    // dropped.
    if (!glob.starts_with("*.") || glob.size() < 3 || type.empty()) continue;
    auto ext = glob.substr(2);
    // Lookups are exact, so an extension that is itself a pattern, such as "*.[0-9]", could not be
    // matched by its key.
    if (ext.find_first_of("*?[") != std::string_view::npos) continue;
    // Highest weight first: the first glob of an extension wins.
    table.types_.try_emplace(lower(ext), std::move(type));
  }
  // A readable file without one usable glob counts as a failure, which lets desktop() fall back to
  // the built-in table.
  if (table.types_.empty()) return std::nullopt;
  return table;
}

MimeTable MimeTable::builtin() {
  MimeTable table;
  table.types_ = {
      {"txt", "text/plain"},          {"md", "text/markdown"},     {"csv", "text/csv"},
      {"html", "text/html"},          {"htm", "text/html"},        {"json", "application/json"},
      {"xml", "application/xml"},     {"pdf", "application/pdf"},  {"zip", "application/zip"},
      {"gz", "application/gzip"},     {"tar", "application/x-tar"}, {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},         {"png", "image/png"},        {"gif", "image/gif"},
      {"svg", "image/svg+xml"},       {"heic", "image/heic"},      {"mp3", "audio/mpeg"},
      {"wav", "audio/x-wav"},         {"mp4", "video/mp4"},        {"mov", "video/quicktime"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  return table;
}

const MimeTable& MimeTable::desktop() {
  // The static is initialised once, even when several threads arrive together. A globs2 file
  // changed later is not seen until the process restarts.
  static const MimeTable table = [] {
    // Moving out of the optional avoids copying the whole map.
    if (auto shared = load("/usr/share/mime/globs2")) return std::move(*shared);
    return builtin();
  }();
  return table;
}

std::optional<std::string> MimeTable::type_of(std::string_view extension) const {
  // Lowering here makes "JPG" find "jpg". It relies on the stored keys being lower case: load()
  // lowers them, builtin() has to spell them that way.
  auto it = types_.find(lower(extension));
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

std::string content_type(std::string_view filename, bool is_folder, const MimeTable& table) {
  // Tested before the name, so a folder called "photos.zip" stays a folder.
  if (is_folder) return std::string(kFolderType);
  auto dot = filename.rfind('.');
  // "README" and "notes." have no text after a last dot and become generic data; "archive.tar.gz"
  // is looked up as "gz".
  if (dot == std::string_view::npos || dot + 1 == filename.size()) return std::string(kGenericType);
  return table.type_of(filename.substr(dot + 1)).value_or(std::string(kGenericType));
}

// -- ProviderItem.

std::string ProviderItem::identifier() const { return hosting::host_id(props_.identifier); }
std::string ProviderItem::parent_identifier() const { return hosting::host_id(props_.parent_identifier); }

provider::ItemVersion ProviderItem::item_version() const {
  return {text_of(props_.content_version), text_of(props_.metadata_version)};
}

int ProviderItem::content_policy() const {
  switch (props_.content_policy) {
    case ItemContentPolicy::Inherited: return policy_raw::kInherited;
    case ItemContentPolicy::DownloadLazily: return policy_raw::kDownloadLazily;
    case ItemContentPolicy::DownloadEagerlyAndKeepDownloaded: return policy_raw::kDownloadEagerlyAndKeepDownloaded;
  }
  return policy_raw::kInherited;
}

std::optional<std::vector<std::string>> ProviderItem::decorations() const {
  auto ordered = props_.ordered_decorations();
  // to_host() turns this none back into an empty list, so the difference is seen only by callers
  // of decorations().
  if (ordered.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (auto d : ordered) out.emplace_back(decoration_id(d));
  return out;
}

namespace {
// The host's own policy for a content-policy number.
provider::ContentPolicy host_policy(int raw) {
  // Takes the raw number so that ProviderItem and UnchangedItem can share it. A number without a
  // case, such as 2, becomes Inherited.
  switch (raw) {
    case policy_raw::kDownloadLazily: return provider::ContentPolicy::Lazily;
    case policy_raw::kDownloadEagerlyAndKeepDownloaded: return provider::ContentPolicy::Eagerly;
    default: return provider::ContentPolicy::Inherited;
  }
}
}  // namespace

provider::Item ProviderItem::to_host() const {
  provider::Item item;
  item.id = identifier();
  item.parent = parent_identifier();
  item.name = props_.filename;
  item.kind = props_.is_folder ? provider::ItemKind::Folder : provider::ItemKind::File;
  // An unknown size is sent as 0, the same as an empty file; document_size() still tells them
  // apart.
  item.size = props_.document_size.value_or(0);
  item.version = item_version();
  item.decorations = decorations().value_or(std::vector<std::string>{});
  for (const auto& [key, value] : user_info()) item.user_info[key] = value ? "true" : "false";
  item.capabilities = capabilities();
  item.content_modification_date = props_.content_modification_date;
  item.content_policy = host_policy(content_policy());
  return item;
}

// -- FixedItem.

const FixedItem& FixedItem::root_placeholder() {
  // The root names itself as its parent.
  static const FixedItem item{std::string(provider::kRootContainer), std::string(provider::kRootContainer),
                              "Kestrove", 3};
  return item;
}

const FixedItem& FixedItem::trash() {
  static const FixedItem item{std::string(provider::kTrashContainer), std::string(provider::kRootContainer),
                              "Prullenbak", 1};
  return item;
}

provider::Item FixedItem::to_host() const {
  provider::Item item;
  item.id = identifier;
  item.parent = parent_identifier;
  item.name = filename;
  item.kind = provider::ItemKind::Folder;
  item.version = item_version();
  item.capabilities = capabilities;
  return item;
}

// -- UnchangedItem. The host's template carries no content type; a folder carries no size.

std::string UnchangedItem::content_type() const {
  if (known_) return known_->content_type();
  return std::string(kGenericType);
}

std::optional<std::uint64_t> UnchangedItem::document_size() const {
  // For a file the template's size wins over the core's; a folder template's size is ignored.
  if (template_.kind == provider::ItemKind::File) return template_.size;
  if (known_) return known_->document_size();
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> UnchangedItem::content_modification_date() const {
  if (template_.content_modification_date) return template_.content_modification_date;
  if (known_) return known_->content_modification_date();
  return std::nullopt;
}

std::uint32_t UnchangedItem::capabilities() const {
  // The known item wins here, the reverse of the modification date, where the template comes
  // first.
  if (known_) return known_->capabilities();
  return template_.capabilities;
}

std::optional<std::vector<std::string>> UnchangedItem::decorations() const {
  // The template's own decorations are not consulted, so without a known item to_host() sends an
  // empty list.
  if (known_) return known_->decorations();
  return std::nullopt;
}

provider::Item UnchangedItem::to_host() const {
  // Starting from a copy echoes the id, parent, name and kind the host sent; the lines below
  // replace what must not be echoed.
  provider::Item item = template_;
  item.version = version_;
  item.size = document_size().value_or(0);
  item.capabilities = capabilities();
  item.decorations = decorations().value_or(std::vector<std::string>{});
  item.user_info.clear();
  item.content_modification_date = content_modification_date();
  // Without a known item the policy that came with the template stays.
  if (known_) item.content_policy = host_policy(content_policy());
  return item;
}

}  // namespace kestrove::fileprovider::items
