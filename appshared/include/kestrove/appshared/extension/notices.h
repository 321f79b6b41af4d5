// The Dutch texts of the notices the extension asks the app to show (the notices themselves travel on the
// request channel, see requests.h), and which notice explains a write the device refuses.
#pragma once

#include <string_view>

#include "kestrove/appshared/provider/item_ref.h"
#include "kestrove/appshared/requests/requests.h"

namespace kestrove::appshared::extension {

using requests::ExtensionNotice;

std::string_view notice_text(ExtensionNotice notice);
// PhoneNoFolders for creating a folder, PhoneNotAllowed for every other write.
ExtensionNotice device_refusal_notice(provider::WriteKind kind);

}  // namespace kestrove::appshared::extension
