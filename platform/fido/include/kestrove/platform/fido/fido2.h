// Fido2Authenticator: the security keys on this machine's USB ports, over libfido2 (HID). Keys that speak only the
// older U2F protocol are listed too; libfido2 talks to them in that protocol, without PIN or user verification,
// so a ceremony that requires verification fails on them with Unsupported.
#pragma once

#include <memory>
#include <vector>

#include "kestrove/platform/fido/authenticator.h"

namespace kestrove::platform::fido {

class Fido2Authenticator final : public Authenticator {
 public:
  Fido2Authenticator();
  FidoResult<std::vector<KeyInfo>> keys() override;
  FidoResult<std::shared_ptr<KeySession>> open(const KeyInfo& key) override;
};

// A CBOR byte string's content (libfido2 hands an assertion's authenticator data wrapped in one); nothing when
// `encoded` is not exactly one definite-length byte string.
std::optional<Bytes> cbor_byte_string(const std::uint8_t* encoded, std::size_t size);

}  // namespace kestrove::platform::fido
