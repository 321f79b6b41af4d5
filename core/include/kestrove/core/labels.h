// Every domain-separation label of the records and derivations. A label is the first field of a record, the
// first field of an associated-data record, or the raw ASCII information string / context of a derivation
// (HKDF-SHA256 info, BLAKE3 derive_key context, HPKE info: no length prefix). No two uses share one.
#pragma once

#include <string_view>

namespace kestrove::core::labels {

// Password key derivation.
inline constexpr std::string_view kKdfParams = "kestrove/v1/kdf-params";
inline constexpr std::string_view kKek = "kestrove/v1/kek";
inline constexpr std::string_view kAuth = "kestrove/v1/auth";
// Account keys.
inline constexpr std::string_view kAccountPublicKeys = "kestrove/v1/account-public-keys";
inline constexpr std::string_view kFingerprint = "kestrove/v1/fingerprint";
inline constexpr std::string_view kAccountSecretPlaintext = "kestrove/v1/account-secret-plaintext";
inline constexpr std::string_view kAccountSecret = "kestrove/v1/account-secret";
inline constexpr std::string_view kRecoveryWrap = "kestrove/v1/recovery-wrap";
inline constexpr std::string_view kRecoveryCheck = "kestrove/v1/recovery-check";
// Recovery codes.
inline constexpr std::string_view kRecoveryKek = "kestrove/v1/recovery-kek";
inline constexpr std::string_view kRecoveryAuth = "kestrove/v1/recovery-auth";
// Writers and chains.
inline constexpr std::string_view kWriterCert = "kestrove/v1/writer-cert";
inline constexpr std::string_view kChange = "kestrove/v1/change";
inline constexpr std::string_view kHead = "kestrove/v1/head";
// Content chunks.
inline constexpr std::string_view kChunk = "kestrove/v1/chunk";
inline constexpr std::string_view kChunkKey = "kestrove/v1/chunk-key";
inline constexpr std::string_view kChunkNonceKey = "kestrove/v1/chunk-nonce-key";
// Folder key ring and append keys.
inline constexpr std::string_view kFolderKeyRing = "kestrove/v1/folder-key-ring";
inline constexpr std::string_view kFolderKeyRingPlaintext = "kestrove/v1/folder-key-ring-plaintext";
inline constexpr std::string_view kAppendPublicKey = "kestrove/v1/append-public-key";
// Node keys and metadata.
inline constexpr std::string_view kNodeKey = "kestrove/v1/node-key";
inline constexpr std::string_view kNodeMeta = "kestrove/v1/node-meta";
inline constexpr std::string_view kNodeMetaPlaintext = "kestrove/v1/node-meta-plaintext";
inline constexpr std::string_view kAppendNodeKey = "kestrove/v1/append-node-key";
inline constexpr std::string_view kAppendNodeKeyAad = "kestrove/v1/append-node-key-aad";
// Change payloads.
inline constexpr std::string_view kContentPayload = "kestrove/v1/content-payload";
inline constexpr std::string_view kAppendPayload = "kestrove/v1/append-payload";
// Share grants.
inline constexpr std::string_view kShareGrant = "kestrove/v1/share-grant";
inline constexpr std::string_view kShareFolderKey = "kestrove/v1/share-folder-key";
inline constexpr std::string_view kShareFolderKeyAad = "kestrove/v1/share-folder-key-aad";
// Share links.
inline constexpr std::string_view kLinkX25519 = "kestrove/v1/link-x25519";
inline constexpr std::string_view kLinkEd25519 = "kestrove/v1/link-ed25519";
inline constexpr std::string_view kLinkPassword = "kestrove/v1/link-password";
inline constexpr std::string_view kLinkWrap = "kestrove/v1/link-wrap";
inline constexpr std::string_view kLinkOwnerCopy = "kestrove/v1/link-owner-copy";
inline constexpr std::string_view kLinkOwnerCopyAad = "kestrove/v1/link-owner-copy-aad";
// Web hand-over.
inline constexpr std::string_view kWebPas = "kestrove/v1/web-doorgeven/pas";
inline constexpr std::string_view kWebMac = "kestrove/v1/web-doorgeven/mac";
inline constexpr std::string_view kWebBundelSleutel = "kestrove/v1/web-doorgeven/bundel-sleutel";
inline constexpr std::string_view kWebMacBericht = "kestrove/v1/web-doorgeven/mac-bericht";
inline constexpr std::string_view kWebBundelMac = "kestrove/v1/web-doorgeven/bundel-mac";
inline constexpr std::string_view kWebAad = "kestrove/v1/web-doorgeven/aad";
inline constexpr std::string_view kWebInhoud = "kestrove/v1/web-doorgeven/inhoud";
inline constexpr std::string_view kWebBundel = "kestrove/v1/web-doorgeven/bundel";
// Genesis and membership.
inline constexpr std::string_view kGenesisPayload = "kestrove/v1/genesis-payload";
inline constexpr std::string_view kMembershipPayload = "kestrove/v1/membership-payload";
// Folder state.
inline constexpr std::string_view kAccountKeysHash = "kestrove/v1/account-keys-hash";
// The client profile's associated data.
inline constexpr std::string_view kCliProfile = "kestrove/v1/cli-profile";

}  // namespace kestrove::core::labels
