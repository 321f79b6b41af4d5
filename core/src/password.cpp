#include "kestrove/core/password.h"

#include <vector>

#include <argon2.h>
#include <utf8proc.h>

#include "kestrove/core/crypto/hash.h"
#include "kestrove/core/labels.h"

#include "password_internal.h"

namespace kestrove::core {

KdfParams KdfParams::for_new_account(RandomSource& random) {
  KdfParams params;
  random.fill(params.salt);
  return params;
}

bool KdfParams::within_bounds() const {
  return version == kVersion && memory >= kMinMemoryKib && memory <= kMaxMemoryKib && iterations >= kMinIterations &&
         iterations <= kMaxIterations && lanes >= kMinLanes && lanes <= kMaxLanes;
}

Bytes KdfParams::encode() const {
  Encoder enc(labels::kKdfParams);
  enc.put_u8(version).put_u32(memory).put_u32(iterations).put_u32(lanes).put_bytes(salt);
  return std::move(enc).finish();
}

CryptoResult<KdfParams> KdfParams::decode(ByteView bytes) {
  Reader in(bytes);
  if (auto label = in.expect_label(labels::kKdfParams); !label) return std::unexpected(label.error());
  KdfParams params;
  auto version = in.take_u8();
  if (!version) return std::unexpected(version.error());
  auto memory = in.take_u32();
  if (!memory) return std::unexpected(memory.error());
  auto iterations = in.take_u32();
  if (!iterations) return std::unexpected(iterations.error());
  auto lanes = in.take_u32();
  if (!lanes) return std::unexpected(lanes.error());
  auto salt = in.take_array<kSaltSize>();
  if (!salt) return std::unexpected(salt.error());
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  params.version = *version;
  params.memory = *memory;
  params.iterations = *iterations;
  params.lanes = *lanes;
  params.salt = *salt;
  return params;
}

namespace password {
namespace internal {

CryptoResult<SecretBuffer> normalize_nfkc(std::string_view text) {
  // The same options as utf8proc_NFKC, without its NULLTERM (a password may hold U+0000) and without its
  // malloc'ed result, which we could not wipe: decomposition and composition happen in a buffer we own.
  constexpr auto kOptions = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
  const auto* input = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto length = static_cast<utf8proc_ssize_t>(text.size());

  // First pass counts the code points of the decomposition without writing anything.
  const utf8proc_ssize_t needed = utf8proc_decompose_custom(input, length, nullptr, 0, kOptions, nullptr, nullptr);
  if (needed < 0) return std::unexpected(CryptoError::key_derivation_failed());

  // One element more than the code points: utf8proc_reencode writes the UTF-8 form over the same buffer and
  // ends it with a NUL byte. Sized once, so no unwiped copy is left behind by growth.
  std::vector<utf8proc_int32_t, WipingAllocator<utf8proc_int32_t>> points(static_cast<std::size_t>(needed) + 1);
  const utf8proc_ssize_t decomposed =
      utf8proc_decompose_custom(input, length, points.data(), needed, kOptions, nullptr, nullptr);
  if (decomposed != needed) return std::unexpected(CryptoError::key_derivation_failed());
  const utf8proc_ssize_t encoded = utf8proc_reencode(points.data(), decomposed, kOptions);
  if (encoded < 0) return std::unexpected(CryptoError::key_derivation_failed());
  return SecretBuffer(
      std::span(reinterpret_cast<const std::uint8_t*>(points.data()), static_cast<std::size_t>(encoded)));
}

CryptoResult<SecretKey32> argon2id_unbounded(std::string_view password, std::uint32_t memory_kib,
                                             std::uint32_t iterations, std::uint32_t lanes,
                                             std::span<const std::uint8_t, 16> salt) {
  auto normalized = normalize_nfkc(password);
  if (!normalized) return std::unexpected(normalized.error());
  if (normalized->size() > ARGON2_MAX_PWD_LENGTH) return std::unexpected(CryptoError::key_derivation_failed());

  SecretKey32 out;
  argon2_context context{};
  context.out = out.fill().data();
  context.outlen = static_cast<std::uint32_t>(out.kSize);
  context.pwd = normalized->data();
  context.pwdlen = static_cast<std::uint32_t>(normalized->size());
  context.salt = const_cast<std::uint8_t*>(salt.data());  // argon2 only reads the salt
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = iterations;
  context.m_cost = memory_kib;
  context.lanes = lanes;
  context.threads = lanes;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int result = argon2_ctx(&context, Argon2_id);
  // `normalized` wipes itself on every return below; `out` too when it is dropped on failure.
  if (result != ARGON2_OK) return std::unexpected(CryptoError::key_derivation_failed());
  return out;
}

}  // namespace internal

CryptoResult<SecretKey32> argon2id_raw(std::string_view password, const KdfParams& params) {
  if (!params.within_bounds()) return std::unexpected(CryptoError::key_derivation_failed());
  return internal::argon2id_unbounded(password, params.memory, params.iterations, params.lanes, params.salt);
}

PasswordKeys derive_keys_from_ikm(const SecretKey32& ikm) {
  const SecretKey32 prk = crypto::hkdf_extract({}, ikm.view());
  PasswordKeys keys;
  crypto::hkdf_expand(prk, as_bytes(labels::kKek), keys.kek.fill());
  crypto::hkdf_expand(prk, as_bytes(labels::kAuth), keys.auth.fill());
  return keys;
}

CryptoResult<PasswordKeys> derive_password_keys(std::string_view password, const KdfParams& params) {
  auto raw = argon2id_raw(password, params);
  if (!raw) return std::unexpected(raw.error());
  return derive_keys_from_ikm(*raw);  // *raw wipes itself when `raw` goes out of scope
}

}  // namespace password
}  // namespace kestrove::core
