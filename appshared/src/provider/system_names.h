// The names the file system and the devices of the wider platform use, kept verbatim in one table because
// their values are fixed by the other side, not by us: the identifiers of the three special containers,
// the machine-identifier prefix of a tablet, and the identifier of our file-provider domain.
#pragma once

#include <array>
#include <string_view>

namespace kestrove::appshared::provider::system_names {

// Indexed by ItemRef::Kind: root, trash, working set.
inline constexpr std::array<std::string_view, 3> kContainerIdentifiers = {
    "NSFileProviderRootContainerItemIdentifier",
    "NSFileProviderTrashContainerItemIdentifier",
    "NSFileProviderWorkingSetContainerItemIdentifier",
};
inline constexpr std::string_view kTabletMachinePrefix = "iPad";
inline constexpr std::string_view kDomainIdentifier = "kestrove";

}  // namespace kestrove::appshared::provider::system_names
