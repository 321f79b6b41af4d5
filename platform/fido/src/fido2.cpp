/*
 * Talks to USB security keys through libfido2. Listing yields device paths, opening one yields a
 * session that owns the device handle, and the session makes credentials and assertions on it.
 * Each request follows the same path: fill a libfido2 object, let the device call block until the
 * key answers, then copy the results out before that object is freed. libfido2 statuses are folded
 * into the few FidoError values callers act on, and an assertion's authenticator data is unwrapped
 * from its CBOR byte string first.
 */
#include "kestrove/platform/fido/fido2.h"

#include <fido.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kestrove::platform::fido {
namespace {

// Keys listed in one look; more than this on one machine is not expected.
constexpr std::size_t kMaxKeys = 16;
// How long libfido2 waits for a touch, in milliseconds; cancel() ends the wait earlier.
constexpr int kTouchTimeoutMs = 60000;

// Callers test for FIDO_OK before coming here; a success passed in would fall to the default and
// read as a device failure.
FidoError error_of(int status) {
  switch (status) {
    case FIDO_ERR_KEEPALIVE_CANCEL:
    case FIDO_ERR_OPERATION_DENIED:
      return FidoError::Cancelled;
    case FIDO_ERR_PIN_REQUIRED:
    // With built-in verification blocked, the PIN is the way left, so the caller is told to ask
    // for one.
    case FIDO_ERR_UV_BLOCKED:
      return FidoError::PinRequired;
    case FIDO_ERR_PIN_INVALID:
    case FIDO_ERR_PIN_AUTH_INVALID:
      return FidoError::PinInvalid;
    case FIDO_ERR_PIN_BLOCKED:
    case FIDO_ERR_PIN_AUTH_BLOCKED:
      return FidoError::PinBlocked;
    case FIDO_ERR_NO_CREDENTIALS:
      return FidoError::NoCredentials;
    case FIDO_ERR_CREDENTIAL_EXCLUDED:
      return FidoError::Excluded;
    case FIDO_ERR_UNSUPPORTED_ALGORITHM:
    case FIDO_ERR_UNSUPPORTED_OPTION:
    case FIDO_ERR_UNSUPPORTED_EXTENSION:
    case FIDO_ERR_PIN_NOT_SET:
      return FidoError::Unsupported;
    case FIDO_ERR_ACTION_TIMEOUT:
    case FIDO_ERR_USER_ACTION_TIMEOUT:
    case FIDO_ERR_RX:  // libfido2 reports a wait it gave up on as a failed read
      return FidoError::Timeout;
    default:
      return FidoError::Device;
  }
}

// Missing and empty data both become an empty Bytes, which is what the callers test to find a
// result the key left out.
Bytes copy(const unsigned char* data, std::size_t size) {
  if (data == nullptr || size == 0) return {};
  return Bytes(data, data + size);
}

// A C string for libfido2, which takes texts as NUL-terminated.
std::string terminated(std::string_view text) { return std::string(text); }

// Owns one opened device from construction to destruction; both request methods work on that same
// handle.
class Fido2Session final : public KeySession {
 public:
  explicit Fido2Session(fido_dev_t* device) : device_(device) {
    // Read once at opening; a PIN set on the key later does not show in this session.
    has_pin_ = fido_dev_has_pin(device_);
    has_uv_ = fido_dev_has_uv(device_);
  }
  ~Fido2Session() override {
    fido_dev_close(device_);
    fido_dev_free(&device_);
  }
  // A copy would close and free the same device twice.
  Fido2Session(const Fido2Session&) = delete;
  Fido2Session& operator=(const Fido2Session&) = delete;

  bool has_pin() const override { return has_pin_; }
  bool has_built_in_verification() const override { return has_uv_; }

  FidoResult<MadeCredential> make_credential(const CredentialRequest& request,
                                            std::optional<std::string_view> pin) override {
    fido_cred_t* cred = fido_cred_new();
    if (cred == nullptr) return std::unexpected(FidoError::Device);
    struct Free {
      // A reference to the pointer, since fido_cred_free takes its address; the destructor covers
      // every return below.
      fido_cred_t*& cred;
      ~Free() { fido_cred_free(&cred); }
    } free_cred{cred};
    const auto rp = terminated(request.rp_id);
    const auto name = terminated(request.user_name);
    const auto display = terminated(request.display_name);
    if (fido_cred_set_type(cred, COSE_ES256) != FIDO_OK ||
        fido_cred_set_clientdata_hash(cred, request.client_data_hash.data(), request.client_data_hash.size()) !=
            FIDO_OK ||
        fido_cred_set_rp(cred, rp.c_str(), nullptr) != FIDO_OK ||
        fido_cred_set_user(cred, request.user_id.data(), request.user_id.size(), name.c_str(), display.c_str(),
                           nullptr) != FIDO_OK) {
      return std::unexpected(FidoError::Device);
    }
    // A key that already holds one of these credentials refuses to make another, which comes back
    // as Excluded.
    for (const auto& id : request.excluded) {
      if (fido_cred_exclude(cred, id.data(), id.size()) != FIDO_OK) return std::unexpected(FidoError::Device);
    }
    // Built-in verification is asked for only when no PIN was given and the key has it; a given
    // PIN does the verifying instead.
    if (request.user_verification && !pin && has_uv_) fido_cred_set_uv(cred, FIDO_OPT_TRUE);
    const std::string pin_text = pin ? std::string(*pin) : std::string();
    // No PIN is passed as a null pointer, not as an empty text, so the key is not handed an empty
    // PIN to check.
    const int status = fido_dev_make_cred(device_, cred, pin ? pin_text.c_str() : nullptr);
    wipe(pin_text);
    if (status != FIDO_OK) return std::unexpected(error_of(status));
    MadeCredential made;
    made.credential_id = copy(fido_cred_id_ptr(cred), fido_cred_id_len(cred));
    made.format = fido_cred_fmt(cred) != nullptr ? fido_cred_fmt(cred) : "";
    made.authenticator_data = copy(fido_cred_authdata_raw_ptr(cred), fido_cred_authdata_raw_len(cred));
    made.attestation_statement = copy(fido_cred_attstmt_ptr(cred), fido_cred_attstmt_len(cred));
    made.transports = {"usb"};
    // A success status alone is not enough: id, authenticator data and format must be there. An
    // empty attestation statement is let through.
    if (made.credential_id.empty() || made.authenticator_data.empty() || made.format.empty()) {
      return std::unexpected(FidoError::Device);
    }
    return made;
  }

  FidoResult<Assertion> get_assertion(const AssertionRequest& request, std::optional<std::string_view> pin) override {
    fido_assert_t* assertion = fido_assert_new();
    if (assertion == nullptr) return std::unexpected(FidoError::Device);
    struct Free {
      fido_assert_t*& assertion;
      ~Free() { fido_assert_free(&assertion); }
    } free_assertion{assertion};
    const auto rp = terminated(request.rp_id);
    if (fido_assert_set_rp(assertion, rp.c_str()) != FIDO_OK ||
        fido_assert_set_clientdata_hash(assertion, request.client_data_hash.data(),
                                        request.client_data_hash.size()) != FIDO_OK) {
      return std::unexpected(FidoError::Device);
    }
    // With an empty list no credential is named, and the key looks for ones it stores itself for
    // this relying party.
    for (const auto& id : request.allowed) {
      if (fido_assert_allow_cred(assertion, id.data(), id.size()) != FIDO_OK) {
        return std::unexpected(FidoError::Device);
      }
    }
    if (request.user_verification && !pin && has_uv_) fido_assert_set_uv(assertion, FIDO_OPT_TRUE);
    const std::string pin_text = pin ? std::string(*pin) : std::string();
    const int status = fido_dev_get_assert(device_, assertion, pin ? pin_text.c_str() : nullptr);
    wipe(pin_text);
    if (status != FIDO_OK) return std::unexpected(error_of(status));
    if (fido_assert_count(assertion) == 0) return std::unexpected(FidoError::NoCredentials);
    Assertion out;
    // Only the first assertion is read, even when the key returned several.
    out.credential_id = copy(fido_assert_id_ptr(assertion, 0), fido_assert_id_len(assertion, 0));
    // Unlike the raw getter used for a new credential, this one gives the data still wrapped in a
    // CBOR byte string.
    auto data = cbor_byte_string(fido_assert_authdata_ptr(assertion, 0), fido_assert_authdata_len(assertion, 0));
    if (!data || out.credential_id.empty()) return std::unexpected(FidoError::Device);
    out.authenticator_data = std::move(*data);
    out.signature = copy(fido_assert_sig_ptr(assertion, 0), fido_assert_sig_len(assertion, 0));
    // May stay empty, as it is not among the results required above.
    out.user_handle = copy(fido_assert_user_id_ptr(assertion, 0), fido_assert_user_id_len(assertion, 0));
    return out;
  }

  // The request methods block their thread while waiting for a touch, so a cancel during that wait
  // has to come from another one.
  void cancel() override { fido_dev_cancel(device_); }

 private:
  static void wipe(const std::string& text) {
    volatile char* bytes = const_cast<char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  }

  fido_dev_t* device_;
  bool has_pin_ = false;
  bool has_uv_ = false;
};

}  // namespace

// Accepts exactly one definite-length byte string filling the whole input. The top three bits of
// the first byte are the type (2 is a byte string), the low five the length or its width: 0x43 is
// type 2 with length 3, so size must be 4.
std::optional<Bytes> cbor_byte_string(const std::uint8_t* encoded, std::size_t size) {
  if (encoded == nullptr || size == 0 || (encoded[0] >> 5) != 2) return std::nullopt;
  const std::uint8_t info = encoded[0] & 0x1f;
  std::size_t head = 1;
  std::uint64_t length = 0;
  if (info < 24) {
    length = info;
  } else if (info <= 27) {
    // Values 24 to 27 mean 1, 2, 4 or 8 big-endian length bytes. For 0x59 0x01 0x00 that is 2
    // bytes, length 256 and a head of 3.
    const std::size_t bytes = std::size_t{1} << (info - 24);
    // Checked before the length bytes are read; it also keeps size - head below from wrapping.
    if (size < 1 + bytes) return std::nullopt;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | encoded[1 + i];
    head += bytes;
  } else {
    return std::nullopt;  // indefinite length or reserved
  }
  if (length != size - head) return std::nullopt;
  return Bytes(encoded + head, encoded + size);
}

Fido2Authenticator::Fido2Authenticator() {
  // Shared by all instances, so libfido2 is initialised once per process.
  static std::once_flag once;
  std::call_once(once, [] { fido_init(0); });
}

FidoResult<std::vector<KeyInfo>> Fido2Authenticator::keys() {
  fido_dev_info_t* list = fido_dev_info_new(kMaxKeys);
  if (list == nullptr) return std::unexpected(FidoError::Device);
  std::size_t found = 0;
  const int status = fido_dev_info_manifest(list, kMaxKeys, &found);
  std::vector<KeyInfo> keys;
  if (status == FIDO_OK) {
    for (std::size_t i = 0; i < found; ++i) {
      const fido_dev_info_t* info = fido_dev_info_ptr(list, i);
      const char* path = fido_dev_info_path(info);
      // Without a path the key could not be opened, so it is not listed.
      if (path == nullptr) continue;
      const char* maker = fido_dev_info_manufacturer_string(info);
      const char* product = fido_dev_info_product_string(info);
      keys.push_back(KeyInfo{path, maker != nullptr ? maker : "", product != nullptr ? product : ""});
    }
  }
  // Freed before the status is looked at, so failure and success both release the list.
  fido_dev_info_free(&list, kMaxKeys);
  if (status != FIDO_OK) return std::unexpected(FidoError::Device);
  return keys;
}

FidoResult<std::shared_ptr<KeySession>> Fido2Authenticator::open(const KeyInfo& key) {
  fido_dev_t* device = fido_dev_new();
  if (device == nullptr) return std::unexpected(FidoError::Device);
  // Until the session exists the device belongs to this function, so a failed open frees it here.
  if (fido_dev_open(device, key.path.c_str()) != FIDO_OK) {
    fido_dev_free(&device);
    return std::unexpected(FidoError::Device);
  }
  fido_dev_set_timeout(device, kTouchTimeoutMs);
  return std::make_shared<Fido2Session>(device);
}

}  // namespace kestrove::platform::fido
