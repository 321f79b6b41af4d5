/*
 * Turns folder changes and heads into labelled byte records, signs them and checks their
 * signatures. One encoder per record type writes the signed fields; signing_bytes() ends the
 * record there, while encode() adds the signature behind them, so the signed and the stored form
 * share one field order. decode() reads the fields back in that order but checks no signature, so
 * a caller has to verify the result separately. Verifying a change or a head rebuilds the signed
 * bytes from its fields and ends in verify_bytes.
 */
#include "kestrove/core/chain.h"

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/labels.h"

namespace kestrove::core {
namespace {

// The order of the put calls is the record format, and SignedChange::decode mirrors it. Reordering
// or adding a field changes the signed bytes, so existing signatures and change hashes stop
// matching. The record is returned unfinished so that encode() can still append the signature.
Encoder change_encoder(const Change& change) {
  Encoder record(labels::kChange, SignedChange::kEncodedSize);
  record.put_id(change.folder).put_u64(change.seq).put_bytes(change.prev_hash);
  record.put_id(change.user).put_id(change.writer).put_u8(change.kind);
  record.put_u32(change.generation).put_u64(change.time).put_bytes(change.payload_hash);
  return record;
}

Encoder head_encoder(const SignedHead& head) {
  Encoder record(labels::kHead, SignedHead::kEncodedSize);
  record.put_id(head.folder).put_u64(head.seq).put_bytes(head.hash);
  record.put_id(head.user).put_id(head.writer).put_u64(head.time);
  return record;
}

}  // namespace

Bytes Change::signing_bytes() const { return change_encoder(*this).finish(); }

Bytes SignedChange::encode() const {
  Encoder record = change_encoder(change);
  record.put_bytes(signature);
  return std::move(record).finish();
}

// Each field is read into a result first and stored only on success, so the first bad field ends
// decoding with its own error and no partly filled change gets out.
CryptoResult<SignedChange> SignedChange::decode(ByteView bytes) {
  Reader in(bytes);
  if (auto label = in.expect_label(labels::kChange); !label) return std::unexpected(label.error());
  SignedChange out;
  Change& change = out.change;
  auto folder = in.take_id();
  if (!folder) return std::unexpected(folder.error());
  change.folder = *folder;
  auto seq = in.take_u64();
  if (!seq) return std::unexpected(seq.error());
  change.seq = *seq;
  auto prev_hash = in.take_array<32>();
  if (!prev_hash) return std::unexpected(prev_hash.error());
  change.prev_hash = *prev_hash;
  auto user = in.take_id();
  if (!user) return std::unexpected(user.error());
  change.user = *user;
  auto writer = in.take_id();
  if (!writer) return std::unexpected(writer.error());
  change.writer = *writer;
  auto kind = in.take_u8();
  if (!kind) return std::unexpected(kind.error());
  // The limit is exclusive: a kind equal to kChangeKindLimit is refused too, so the limit has to
  // rise before a new kind can take that value.
  if (*kind >= kChangeKindLimit) return std::unexpected(CryptoError::malformed());
  change.kind = *kind;
  auto generation = in.take_u32();
  if (!generation) return std::unexpected(generation.error());
  change.generation = *generation;
  auto time = in.take_u64();
  if (!time) return std::unexpected(time.error());
  change.time = *time;
  auto payload_hash = in.take_array<32>();
  if (!payload_hash) return std::unexpected(payload_hash.error());
  change.payload_hash = *payload_hash;
  auto signature = in.take_array<64>();
  if (!signature) return std::unexpected(signature.error());
  out.signature = *signature;
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return out;
}

Bytes SignedHead::signing_bytes() const { return head_encoder(*this).finish(); }

Bytes SignedHead::encode() const {
  Encoder record = head_encoder(*this);
  record.put_bytes(signature);
  return std::move(record).finish();
}

CryptoResult<SignedHead> SignedHead::decode(ByteView bytes) {
  Reader in(bytes);
  if (auto label = in.expect_label(labels::kHead); !label) return std::unexpected(label.error());
  SignedHead head;
  auto folder = in.take_id();
  if (!folder) return std::unexpected(folder.error());
  head.folder = *folder;
  auto seq = in.take_u64();
  if (!seq) return std::unexpected(seq.error());
  head.seq = *seq;
  auto hash = in.take_array<32>();
  if (!hash) return std::unexpected(hash.error());
  head.hash = *hash;
  auto user = in.take_id();
  if (!user) return std::unexpected(user.error());
  head.user = *user;
  auto writer = in.take_id();
  if (!writer) return std::unexpected(writer.error());
  head.writer = *writer;
  auto time = in.take_u64();
  if (!time) return std::unexpected(time.error());
  head.time = *time;
  auto signature = in.take_array<64>();
  if (!signature) return std::unexpected(signature.error());
  head.signature = *signature;
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return head;
}

// The message is rebuilt from the head's present fields, so a field altered after signing or
// decoding makes the check fail.
CryptoResult<void> SignedHead::verify(std::span<const std::uint8_t, 32> writer_key) const {
  return chain::verify_bytes(signing_bytes(), signature, writer_key);
}

namespace chain {

SignedChange sign_change(const Change& change, const WriterSecret& writer) {
  return SignedChange{change, writer.sign(change.signing_bytes())};
}

// The hash covers the encoded record with its signature, so the same change under a different
// signature has a different hash.
ChangeHash change_hash(const SignedChange& signed_change) { return crypto::blake3(signed_change.encode()); }

CryptoResult<void> verify_signature(const SignedChange& signed_change, std::span<const std::uint8_t, 32> writer_key) {
  return verify_bytes(signed_change.change.signing_bytes(), signed_change.signature, writer_key);
}

SignedHead sign_head(const Id16& folder, const ChainAnchor& anchor, const Id16& user, const Id16& writer,
                     std::uint64_t time, const WriterSecret& secret) {
  SignedHead head{
      .folder = folder, .seq = anchor.seq, .hash = anchor.hash, .user = user, .writer = writer, .time = time};
  // Signing comes after the other fields are set, because signing_bytes() reads them; the
  // signature itself is not among those bytes.
  head.signature = secret.sign(head.signing_bytes());
  return head;
}

// The fixed span sizes, 64 for the signature and 32 for the key, stop a swapped pair from
// compiling.
CryptoResult<void> verify_bytes(ByteView message, std::span<const std::uint8_t, 64> signature,
                                std::span<const std::uint8_t, 32> public_key) {
  // The primitive already refuses invalid points and small-order keys and R; whatever it reports, the caller
  // sees one answer.
  if (auto valid = crypto::ed25519_verify(public_key, message, signature); !valid) {
    return std::unexpected(CryptoError::bad_signature());
  }
  return {};
}

}  // namespace chain
}  // namespace kestrove::core
