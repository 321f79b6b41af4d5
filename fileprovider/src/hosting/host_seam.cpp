/*
 * Translates ids and errors between the host's types and the extension's own, in both directions.
 * HostManager uses these translations to pass signals to the host's manager and to bring its
 * errors back.
 */
#include "kestrove/fileprovider/hosting/host_seam.h"

namespace kestrove::fileprovider::hosting {

namespace provider = platform::provider;
using appshared::provider::ItemRef;

// The changed-field bits are the same numbers on both sides.
static_assert(provider::field::kContents == appshared::provider::item_field::kContents);
static_assert(provider::field::kFilename == appshared::provider::item_field::kFilename);
static_assert(provider::field::kParent == appshared::provider::item_field::kParentItemIdentifier);
static_assert(provider::field::kModificationDate == appshared::provider::item_field::kContentModificationDate);

std::string host_id(const ItemRef& ref) {
  switch (ref.kind()) {
    case ItemRef::Kind::RootContainer: return std::string(provider::kRootContainer);
    case ItemRef::Kind::TrashContainer: return std::string(provider::kTrashContainer);
    case ItemRef::Kind::WorkingSet: return std::string(provider::kWorkingSet);
    // An ordinary item has no reserved host name; its own id is returned below the switch.
    case ItemRef::Kind::Item: break;
  }
  return ref.id();
}

ItemRef ref_of(std::string_view id) {
  // The host's reserved names are tested first, because from_raw_identifier reads the extension's
  // own notation, not the host's.
  if (id == provider::kRootContainer) return ItemRef::root_container();
  if (id == provider::kTrashContainer) return ItemRef::trash_container();
  if (id == provider::kWorkingSet) return ItemRef::working_set();
  return ItemRef::from_raw_identifier(id);
}

provider::Error to_host(const errors::HostError& error) {
  // The underlying error does not cross, and a missing description becomes empty text.
  return provider::Error{error.domain, error.code, error.description.value_or("")};
}

errors::HostError from_host(const provider::Error& error) {
  errors::HostError out{error.domain, error.code, std::nullopt, nullptr};
  // Empty text turns back into "no description". An error sent through to_host and back keeps its
  // domain, code and any non-empty description, but loses its underlying error.
  if (!error.description.empty()) out.description = error.description;
  return out;
}

std::optional<errors::HostError> HostManager::signal_enumerator(std::string_view container) {
  // `container` is in the extension's own notation here, so it is parsed with from_raw_identifier
  // and not ref_of, then rewritten as the host's id.
  if (auto e = manager_.signal_enumerator(host_id(ItemRef::from_raw_identifier(container)))) return from_host(*e);
  return std::nullopt;
}

std::optional<errors::HostError> HostManager::signal_error_resolved(const errors::HostError& error) {
  // An empty result means the host's manager reported no error.
  if (auto e = manager_.signal_error_resolved(to_host(error))) return from_host(*e);
  return std::nullopt;
}

}  // namespace kestrove::fileprovider::hosting
