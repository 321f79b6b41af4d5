/*
 * Creates writer keys and the certificates with which an account vouches for them. issue checks
 * the combination of kind, scope and folder, fills the certificate and signs it with the account
 * key; encode and decode carry it as one labelled record; verify repeats the combination check and
 * tests the signature against the issuer's public key. signing_encoder lays out the signed fields
 * for both signing and encoding, so decode has to follow its order exactly.
 */
#include "kestrove/core/writer.h"

#include "kestrove/core/labels.h"

namespace kestrove::core {
namespace {

// A device has no folder and neither of the two scopes named below; every other kind needs a
// folder and may have any scope. So a device with Full passes without a folder, and one with
// AppendOnly is refused.
CryptoResult<void> check_combination(WriterKind kind, WriterScope scope, const std::optional<Id16>& folder) {
  if (kind == WriterKind::Device) {
    if (folder.has_value() || scope == WriterScope::ContentAndAppend || scope == WriterScope::AppendOnly) {
      return std::unexpected(CryptoError::not_allowed("device-scope"));
    }
  } else if (!folder.has_value()) {
    return std::unexpected(CryptoError::not_allowed("app-key-folder"));
  }
  return {};
}

Encoder signing_encoder(const WriterCert& cert) {
  // Room for the larger form; without a folder the record is one id shorter.
  Encoder record(labels::kWriterCert, WriterCert::kEncodedSizeWithFolder);
  record.put_id(cert.user).put_id(cert.writer);
  record.put_u8(static_cast<std::uint8_t>(cert.kind)).put_u8(static_cast<std::uint8_t>(cert.scope));
  if (cert.app_key_folder.has_value()) {
    // The presence byte is signed too, so a folder can't be added or dropped under the same
    // signature.
    record.put_u8(1).put_id(*cert.app_key_folder);
  } else {
    record.put_u8(0);
  }
  record.put_bytes(cert.public_key).put_u64(cert.issued_at);
  return record;
}

}  // namespace

WriterSecret WriterSecret::generate(RandomSource& random) {
  SecretKey32 seed;
  // Filled in place, so the seed isn't left behind in a second buffer.
  random.fill(seed.fill());
  return WriterSecret(std::move(seed));
}

crypto::Ed25519Signature WriterSecret::sign(ByteView message) const { return crypto::ed25519_sign(seed_, message); }

crypto::Ed25519PublicKey WriterSecret::public_key() const { return crypto::ed25519_public_key(seed_); }

CryptoResult<WriterCert> WriterCert::issue(const AccountSecret& account, const Id16& user, const Id16& writer,
                                           WriterKind kind, WriterScope scope,
                                           const std::optional<Id16>& app_key_folder,
                                           const crypto::Ed25519PublicKey& public_key, std::uint64_t issued_at) {
  if (auto allowed = check_combination(kind, scope, app_key_folder); !allowed) {
    return std::unexpected(allowed.error());
  }
  WriterCert cert{.user = user,
                  .writer = writer,
                  .kind = kind,
                  .scope = scope,
                  .app_key_folder = app_key_folder,
                  .public_key = public_key,
                  .issued_at = issued_at};
  // Signed last, because signing_bytes reads the fields set above.
  cert.signature = account.sign(cert.signing_bytes());
  return cert;
}

Bytes WriterCert::signing_bytes() const { return signing_encoder(*this).finish(); }

Bytes WriterCert::encode() const {
  Encoder record = signing_encoder(*this);
  record.put_bytes(signature);
  return std::move(record).finish();
}

CryptoResult<WriterCert> WriterCert::decode(ByteView bytes) {
  Reader in(bytes);
  if (auto label = in.expect_label(labels::kWriterCert); !label) return std::unexpected(label.error());
  WriterCert cert;
  auto user = in.take_id();
  if (!user) return std::unexpected(user.error());
  cert.user = *user;
  auto writer = in.take_id();
  if (!writer) return std::unexpected(writer.error());
  cert.writer = *writer;
  auto kind = in.take_u8();
  if (!kind) return std::unexpected(kind.error());
  // Checked before the cast, so that a decoded kind is 1 or 2; scope gets the same treatment with
  // 1 to 4.
  if (*kind < 1 || *kind > 2) return std::unexpected(CryptoError::malformed());
  cert.kind = static_cast<WriterKind>(*kind);
  auto scope = in.take_u8();
  if (!scope) return std::unexpected(scope.error());
  if (*scope < 1 || *scope > 4) return std::unexpected(CryptoError::malformed());
  cert.scope = static_cast<WriterScope>(*scope);
  auto has_folder = in.take_presence();
  if (!has_folder) return std::unexpected(has_folder.error());
  if (*has_folder) {
    auto folder = in.take_id();
    if (!folder) return std::unexpected(folder.error());
    cert.app_key_folder = *folder;
  }
  auto public_key = in.take_array<32>();
  if (!public_key) return std::unexpected(public_key.error());
  cert.public_key = *public_key;
  auto issued_at = in.take_u64();
  if (!issued_at) return std::unexpected(issued_at.error());
  cert.issued_at = *issued_at;
  auto signature = in.take_array<64>();
  if (!signature) return std::unexpected(signature.error());
  cert.signature = *signature;
  // A record that parses may still have a forbidden combination or a bad signature; verify settles
  // both.
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return cert;
}

CryptoResult<void> WriterCert::verify(const AccountPublicKeys& issuer) const {
  if (auto allowed = check_combination(kind, scope, app_key_folder); !allowed) {
    return std::unexpected(allowed.error());
  }
  // An account vouches only for its own writers: keys of another user are refused before the
  // signature is looked at.
  if (user != issuer.user) return std::unexpected(CryptoError::not_allowed("user-id"));
  if (auto valid = crypto::ed25519_verify(issuer.ed25519, signing_bytes(), signature); !valid) {
    return std::unexpected(CryptoError::bad_signature());
  }
  return {};
}

}  // namespace kestrove::core
