/*
 * Converts folder records between their structs and JSON. The readers check server replies and
 * stored text alike, while write_folder_info and its helpers produce the stored form that
 * parse_folder_info reads back. Where a record has both a reader and a writer, they share one key
 * table and address it by index, which keeps the two directions on the same names. Byte fields
 * travel as base64 text, ids as UUID text. NewFolder goes one way, as a request body.
 */
#include "kestrove/client/api/folder_records.h"

#include <array>

#include "kestrove/core/b64.h"

namespace kestrove::client::api {
namespace {

using ordered = nlohmann::ordered_json;

// The index into a table is the contract between reader and writer: index 1 is writer_cert in both
// read_device_info and write_device. Inserting a name in the middle shifts the later ones, so both
// functions have to be renumbered; appending leaves the existing numbers alone.
constexpr std::array<std::string_view, 4> kDeviceKeys = {"writer_id", "writer_cert", "registered", "revoked"};
constexpr std::array<std::string_view, 6> kMemberKeys = {"user_id", "role",  "account_public_keys",
                                                         "deleted", "email", "devices"};
constexpr std::array<std::string_view, 5> kPseudoKeys = {"id", "kind", "account_public_keys", "member", "revoked"};
constexpr std::array<std::string_view, 2> kChainKeyKeys = {"user_id", "account_public_keys"};
constexpr std::array<std::string_view, 11> kFolderInfoKeys = {
    "folder_id", "owner_id",    "role",    "head",       "generation",    "rotation_required",
    "ring_blob", "owner_grant", "members", "chain_keys", "pseudo_members"};
// Has a reader but no writer here, as summaries are not part of the stored form.
constexpr std::array<std::string_view, 9> kSummaryKeys = {
    "folder_id", "role", "is_root", "owner_id", "head", "generation", "rotation_required", "used_bytes", "owner_email"};

// Copies the string_view into a std::string so that it can serve as a key for operator[]. The
// index is not checked, so it must be below the table's size.
template <class Keys>
std::string key(const Keys& keys, std::size_t index) {
  return std::string(keys[index]);
}

// ordered_json keeps insertion order, so the fields come out in the order of these assignments,
// which follows the table.
ordered write_device(const DeviceInfo& device) {
  ordered out = ordered::object();
  out[key(kDeviceKeys, 0)] = device.writer_id.to_uuid_text();
  out[key(kDeviceKeys, 1)] = core::b64::encode(device.writer_cert);
  out[key(kDeviceKeys, 2)] = device.registered;
  out[key(kDeviceKeys, 3)] = device.revoked;
  return out;
}

ordered write_member(const MemberInfo& member) {
  ordered out = ordered::object();
  out[key(kMemberKeys, 0)] = member.user_id.to_uuid_text();
  out[key(kMemberKeys, 1)] = member.role;
  out[key(kMemberKeys, 2)] = core::b64::encode(member.account_public_keys);
  out[key(kMemberKeys, 3)] = member.deleted;
  // The e-mail address stays out of the stored form: it is the server's to tell, not ours to keep.
  ordered devices = ordered::array();
  for (const auto& device : member.devices) devices.push_back(write_device(device));
  // Index 4, the e-mail, is skipped. Since read_member_info accepts a member without that key,
  // stored text still reads back, with `email` left at its default.
  out[key(kMemberKeys, 5)] = std::move(devices);
  return out;
}

ordered write_pseudo(const PseudoMemberInfo& pseudo) {
  ordered out = ordered::object();
  out[key(kPseudoKeys, 0)] = pseudo.id.to_uuid_text();
  out[key(kPseudoKeys, 1)] = pseudo.kind;
  out[key(kPseudoKeys, 2)] = core::b64::encode(pseudo.account_public_keys);
  out[key(kPseudoKeys, 3)] = pseudo.member;
  out[key(kPseudoKeys, 4)] = pseudo.revoked;
  return out;
}

ordered write_chain_key(const ChainKey& chain_key) {
  ordered out = ordered::object();
  out[key(kChainKeyKeys, 0)] = chain_key.user_id.to_uuid_text();
  out[key(kChainKeyKeys, 1)] = core::b64::encode(chain_key.account_public_keys);
  return out;
}

core::JsonResult<HeadJson> read_head(const core::JsonDocument& document, const nlohmann::json& value) {
  return read_head_json(document, value);
}

}  // namespace

// nlohmann::json sorts object keys itself, unlike the ordered_json used above, so the order of
// these assignments has no effect on the request.
nlohmann::json NewFolder::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["owner_grant"] = core::b64::encode(owner_grant);
  out["payload"] = core::b64::encode(payload);
  out["ring_blob"] = core::b64::encode(ring_blob);
  out["root"] = root;
  out["signed_change"] = core::b64::encode(signed_change);
  return out;
}

// All four fields are required, the flags included: a device record without `revoked` is refused
// rather than taken as not revoked.
core::JsonResult<DeviceInfo> read_device_info(const core::JsonDocument& document, const nlohmann::json& value) {
  DeviceInfo device;
  core::RecordReader in(document, value, "DeviceInfo", kDeviceKeys);
  in.required(0, device.writer_id, core::read_uuid);
  in.required(1, device.writer_cert, core::read_bytes);
  in.required(2, device.registered, core::read_bool);
  in.required(3, device.revoked, core::read_bool);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return device;
}

core::JsonResult<MemberInfo> read_member_info(const core::JsonDocument& document, const nlohmann::json& value) {
  MemberInfo member;
  core::RecordReader in(document, value, "MemberInfo", kMemberKeys);
  in.required(0, member.user_id, core::read_uuid);
  in.required(1, member.role, core::read_text);
  in.required(2, member.account_public_keys, core::read_bytes);
  // From here on a key may be missing and the struct's default stands: a member with just user_id,
  // role and account_public_keys is complete.
  in.absent_default(3, member.deleted, core::read_bool);
  in.absent_default(4, member.email, core::read_optional_text);
  in.absent_default(5, member.devices, core::list_of(read_device_info));
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return member;
}

core::JsonResult<PseudoMemberInfo> read_pseudo_member_info(const core::JsonDocument& document,
                                                           const nlohmann::json& value) {
  PseudoMemberInfo pseudo;
  core::RecordReader in(document, value, "PseudoMemberInfo", kPseudoKeys);
  in.required(0, pseudo.id, core::read_uuid);
  in.required(1, pseudo.kind, core::read_text);
  in.required(2, pseudo.account_public_keys, core::read_bytes);
  // Unlike the flags of a device, these two may be absent.
  in.absent_default(3, pseudo.member, core::read_bool);
  in.absent_default(4, pseudo.revoked, core::read_bool);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return pseudo;
}

core::JsonResult<ChainKey> read_chain_key(const core::JsonDocument& document, const nlohmann::json& value) {
  ChainKey chain_key;
  core::RecordReader in(document, value, "ChainKey", kChainKeyKeys);
  in.required(0, chain_key.user_id, core::read_uuid);
  in.required(1, chain_key.account_public_keys, core::read_bytes);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return chain_key;
}

core::JsonResult<FolderInfo> read_folder_info(const core::JsonDocument& document, const nlohmann::json& value) {
  FolderInfo info;
  core::RecordReader in(document, value, "FolderInfo", kFolderInfoKeys);
  in.required(0, info.folder_id, core::read_uuid);
  in.required(1, info.owner_id, core::read_uuid);
  in.required(2, info.role, core::read_text);
  in.required(3, info.head, read_head);
  in.required(4, info.generation, core::read_i64);
  in.required(5, info.rotation_required, core::read_bool);
  // May be absent, as may owner_grant, chain_keys and pseudo_members below; the members list in
  // between may not.
  in.absent_default(6, info.ring_blob, core::read_bytes);
  // The optional reader matches the null that write_folder_info puts here when there is no grant.
  in.absent_default(7, info.owner_grant, core::read_optional_bytes);
  in.required(8, info.members, core::list_of(read_member_info));
  in.absent_default(9, info.chain_keys, core::list_of(read_chain_key));
  in.absent_default(10, info.pseudo_members, core::list_of(read_pseudo_member_info));
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return info;
}

core::JsonResult<FolderSummary> read_folder_summary(const core::JsonDocument& document, const nlohmann::json& value) {
  FolderSummary summary;
  core::RecordReader in(document, value, "FolderSummary", kSummaryKeys);
  in.required(0, summary.folder_id, core::read_uuid);
  in.required(1, summary.role, core::read_text);
  in.required(2, summary.is_root, core::read_bool);
  in.required(3, summary.owner_id, core::read_uuid);
  in.required(4, summary.head, read_head);
  in.required(5, summary.generation, core::read_i64);
  in.required(6, summary.rotation_required, core::read_bool);
  in.absent_default(7, summary.used_bytes, core::read_optional_i64);
  in.absent_default(8, summary.owner_email, core::read_optional_text);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return summary;
}

core::JsonResult<FolderInfo> parse_folder_info(std::string_view text) {
  return core::read_json(text, read_folder_info);
}

// Writes one compact line with non-ASCII text kept as UTF-8. Because keys keep their insertion
// order, equal records give equal text. Members lose their e-mail addresses on the way, so a
// record read back can differ from the one written.
std::string write_folder_info(const FolderInfo& info) {
  ordered out = ordered::object();
  out[key(kFolderInfoKeys, 0)] = info.folder_id.to_uuid_text();
  out[key(kFolderInfoKeys, 1)] = info.owner_id.to_uuid_text();
  out[key(kFolderInfoKeys, 2)] = info.role;
  out[key(kFolderInfoKeys, 3)] = info.head.to_json();
  out[key(kFolderInfoKeys, 4)] = info.generation;
  out[key(kFolderInfoKeys, 5)] = info.rotation_required;
  out[key(kFolderInfoKeys, 6)] = core::b64::encode(info.ring_blob);
  // Both arms are wrapped in `ordered` because the conditional needs one common type. A missing
  // grant is written as null and the key stays in place.
  out[key(kFolderInfoKeys, 7)] = info.owner_grant ? ordered(core::b64::encode(*info.owner_grant)) : ordered(nullptr);
  // Created as an array, so a folder without members gives [] where a default-constructed value
  // would give null.
  ordered members = ordered::array();
  for (const auto& member : info.members) members.push_back(write_member(member));
  out[key(kFolderInfoKeys, 8)] = std::move(members);
  ordered chain_keys = ordered::array();
  for (const auto& chain_key : info.chain_keys) chain_keys.push_back(write_chain_key(chain_key));
  out[key(kFolderInfoKeys, 9)] = std::move(chain_keys);
  ordered pseudo_members = ordered::array();
  for (const auto& pseudo : info.pseudo_members) pseudo_members.push_back(write_pseudo(pseudo));
  out[key(kFolderInfoKeys, 10)] = std::move(pseudo_members);
  // Strings are written as UTF-8; a text that is not valid UTF-8 cannot have come from a JSON reader, and is
  // replaced rather than aborting the write.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrove::client::api
