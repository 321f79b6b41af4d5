/*
 * Checks that folder records survive the trip from the server's JSON into the client's structs and
 * back into JSON text. One full record is built as a JSON value; tests dump it, parse the text,
 * and compare either the fields or the rewritten text. Variants copy that value and change one
 * key, while repeated keys are spliced into the text itself, because a json object holds a key
 * only once. A refused parse carries a detail text, and some tests look for a part of it.
 */
#include "kestrove/client/api/folder_records.h"

#include <gtest/gtest.h>

namespace kestrove::client::api {
namespace {

using nlohmann::json;

constexpr std::string_view kFolder = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kOwner = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// 43 base64url characters hold 258 bits: a 32-byte hash and 2 unused bits. 'A' encodes zero, so
// the hash is all zeros and the unused bits are zero as well, which the strict reader requires.
const std::string kHash(43, 'A');

// A full FolderInfo as the server sends it, nested records included.
json full_folder_info() {
  // The ids come in four spellings (hyphenated, bare upper case, in braces, with a urn prefix), so
  // one parse covers them all. The pseudo member leaves out revoked, and the unknown key holds
  // nested values that the reader has to skip without refusing the record.
  return json::parse(R"({
    "folder_id": "11111111-2222-4333-8444-555555555555",
    "owner_id": "AAAAAAAABBBB4CCC8DDDEEEEEEEEEEEE",
    "role": "owner",
    "head": {"seq": 9, "hash": ")" +
                     kHash + R"("},
    "generation": 3,
    "rotation_required": true,
    "ring_blob": "cmluZw",
    "owner_grant": "Z3JhbnQ",
    "members": [{"user_id": "{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}", "role": "owner",
                 "account_public_keys": "a2V5cw", "deleted": false, "email": "a@b.nl",
                 "devices": [{"writer_id": "urn:uuid:11111111-2222-4333-8444-555555555555",
                              "writer_cert": "Y2VydA", "registered": true, "revoked": false}]}],
    "chain_keys": [{"user_id": "11111111-2222-4333-8444-555555555555", "account_public_keys": ""}],
    "pseudo_members": [{"id": "11111111-2222-4333-8444-555555555555", "kind": "link",
                        "account_public_keys": "cA", "member": true}],
    "unknown": {"deep": [1, 2, {"x": null}]}
  })");
}

// A FolderInfo with only its required keys.
json minimal_folder_info() {
  json info = full_folder_info();
  // The unknown key goes too, so a test of this record sees only the effect of missing keys. The
  // members key may not be missing, which is why it is emptied below instead of erased.
  for (auto key : {"ring_blob", "owner_grant", "chain_keys", "pseudo_members", "unknown"}) info.erase(key);
  info["members"] = json::array();
  return info;
}

TEST(FolderInfo, ReadsTheServersRecordWithEveryNestedRecord) {
  const auto info = parse_folder_info(full_folder_info().dump());
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_EQ(info->folder_id.to_uuid_text(), kFolder);
  // Sent as 32 upper-case digits without hyphens; the parsed id prints hyphenated and in lower
  // case.
  EXPECT_EQ(info->owner_id.to_uuid_text(), kOwner);
  EXPECT_EQ(info->head.seq, 9u);
  EXPECT_EQ(info->generation, 3);
  EXPECT_TRUE(info->rotation_required);
  // Six characters hold 36 bits: the four bytes shown here and 4 unused bits.
  EXPECT_EQ(info->ring_blob, (Bytes{'r', 'i', 'n', 'g'}));
  EXPECT_EQ(info->owner_grant, (Bytes{'g', 'r', 'a', 'n', 't'}));
  ASSERT_EQ(info->members.size(), 1u);
  EXPECT_EQ(info->members[0].email, "a@b.nl");
  ASSERT_EQ(info->members[0].devices.size(), 1u);
  EXPECT_TRUE(info->members[0].devices[0].registered);
  ASSERT_EQ(info->chain_keys.size(), 1u);
  // An empty string is a valid encoding of zero bytes, not an error.
  EXPECT_TRUE(info->chain_keys[0].account_public_keys.empty());
  ASSERT_EQ(info->pseudo_members.size(), 1u);
  EXPECT_TRUE(info->pseudo_members[0].member);
  // The input has no revoked key for this pseudo member, so this is the default.
  EXPECT_FALSE(info->pseudo_members[0].revoked);
}

TEST(FolderInfo, WritesTheDeclaredOrderWithoutEmailAndReadsItBack) {
  const auto info = parse_folder_info(full_folder_info().dump());
  ASSERT_TRUE(info.has_value());
  const std::string written = write_folder_info(*info);
  // The text is compared whole, so key order, spacing and defaults all count. Ids come out in the
  // hyphenated lower-case form, the unknown key and the email are gone, and the pseudo member's
  // revoked is written as false although the input lacked it.
  EXPECT_EQ(
      written,
      R"({"folder_id":"11111111-2222-4333-8444-555555555555","owner_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
      R"("role":"owner","head":{"seq":9,"hash":")" +
          kHash +
          R"("},"generation":3,"rotation_required":true,)"
          R"("ring_blob":"cmluZw","owner_grant":"Z3JhbnQ","members":[{"user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
          R"("role":"owner","account_public_keys":"a2V5cw","deleted":false,"devices":[{"writer_id":)"
          R"("11111111-2222-4333-8444-555555555555","writer_cert":"Y2VydA","registered":true,"revoked":false}]}],)"
          R"("chain_keys":[{"user_id":"11111111-2222-4333-8444-555555555555","account_public_keys":""}],)"
          R"("pseudo_members":[{"id":"11111111-2222-4333-8444-555555555555","kind":"link",)"
          R"("account_public_keys":"cA","member":true,"revoked":false}]})");
  EXPECT_EQ(write_folder_info(*info), written);

  auto stored = parse_folder_info(written);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->members[0].email, std::nullopt);  // the address does not survive storage
  // The email is the one field storage drops, so clearing it in a copy lets the whole-struct
  // comparison prove that everything else came back.
  auto expected = *info;
  expected.members[0].email.reset();
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(write_folder_info(*stored), written);
}

TEST(FolderInfo, AbsentKeysTakeTheirDefaultsAndAreWrittenOut) {
  const auto info = parse_folder_info(minimal_folder_info().dump());
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_TRUE(info->ring_blob.empty());
  // An absent grant is told apart from an empty one, unlike ring_blob, which has no such third
  // state.
  EXPECT_EQ(info->owner_grant, std::nullopt);
  EXPECT_TRUE(info->chain_keys.empty());
  EXPECT_TRUE(info->pseudo_members.empty());
  const auto written = json::parse(write_folder_info(*info));
  // Defaults are written out instead of skipped: empty bytes as an empty string, a missing
  // optional as null, and empty lists as empty arrays.
  EXPECT_EQ(written["ring_blob"], "");
  EXPECT_TRUE(written["owner_grant"].is_null());
  EXPECT_EQ(written["chain_keys"], json::array());
  EXPECT_EQ(written["pseudo_members"], json::array());
}

TEST(FolderInfo, NullIsReadOnlyWhereTheTypeIsOptional) {
  struct Case {
    std::string_view name;
    json info;
    bool reads;
  };
  // Works on a fresh copy of the full record, so each case differs from a readable reply in
  // exactly one key.
  const auto with = [](std::string_view key, json value) {
    json info = full_folder_info();
    info[std::string(key)] = std::move(value);
    return info;
  };
  const auto with_member = [](std::string_view key, json value) {
    json info = full_folder_info();
    info["members"][0][std::string(key)] = std::move(value);
    return info;
  };
  // A default for a missing key does not make null acceptable: chain_keys may be left out but not
  // be null. The large generation is 2^63, one more than a signed 64-bit integer holds, and 1.0 is
  // refused because it is written as a fraction. In cmluZx the last character is 49 (110001) where
  // w is 48 (110000), so one of the 4 unused bits is set; accepting it would give the same bytes
  // two spellings.
  const Case cases[] = {
      {"owner_grant null", with("owner_grant", nullptr), true},
      {"member email null", with_member("email", nullptr), true},
      {"chain_keys null", with("chain_keys", nullptr), false},
      {"pseudo_members null", with("pseudo_members", nullptr), false},
      {"members null", with("members", nullptr), false},
      {"ring_blob null", with("ring_blob", nullptr), false},
      {"member deleted null", with_member("deleted", nullptr), false},
      {"member devices null", with_member("devices", nullptr), false},
      {"head null", with("head", nullptr), false},
      {"generation 1.0", with("generation", 1.0), false},
      {"generation above i64", with("generation", std::uint64_t{9223372036854775808u}), false},
      {"generation negative", with("generation", -1), true},
      {"padded base64url", with("ring_blob", "cmluZw=="), false},
      {"base64url with +", with("ring_blob", "+w"), false},
      {"base64url with /", with("ring_blob", "/w"), false},
      {"base64url with unused bits set", with("ring_blob", "cmluZx"), false},
      {"empty base64url", with("ring_blob", ""), true},
      {"member as a string", with("members", json::array({"x"})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = parse_folder_info(c.info.dump());
    // The detail is printed only when the parse failed, since a successful result has no error to
    // read.
    EXPECT_EQ(info.has_value(), c.reads) << (info ? "" : info.error().detail);
  }
  const auto bad = parse_folder_info(with("ring_blob", "cmluZw==").dump());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().detail.find("geen geldige base64url"), std::string::npos);
  // The record is complete apart from its one member being a number, so the error has to come from
  // the nested record and name that record's type.
  const auto not_object = parse_folder_info(R"({"folder_id":"11111111-2222-4333-8444-555555555555",)"
                                            R"("owner_id":"11111111-2222-4333-8444-555555555555","role":"r",)"
                                            R"("head":{"seq":1,"hash":""},"generation":1,"rotation_required":false,)"
                                            R"("members":[5]})");
  ASSERT_FALSE(not_object.has_value());
  EXPECT_NE(not_object.error().detail.find("struct MemberInfo"), std::string::npos) << not_object.error().detail;
}

TEST(FolderInfo, RefusesANamedKeyTwiceAtAnyLevel) {
  std::string text = full_folder_info().dump();
  EXPECT_TRUE(parse_folder_info(text).has_value());
  // Dropping the opening brace with substr(1) lets a second role go in front of the existing
  // members of the object.
  const std::string twice_top = "{\"role\":\"x\"," + text.substr(1);
  EXPECT_FALSE(parse_folder_info(twice_top).has_value());
  std::string twice_nested = text;
  // 15 is the length of the replaced text: 9 for the quoted key, 1 for the colon and 5 for false.
  // The first match lies in the device record, because the pseudo member has no revoked key.
  twice_nested.replace(twice_nested.find("\"revoked\":false"), 15, "\"revoked\":false,\"revoked\":false");
  EXPECT_FALSE(parse_folder_info(twice_nested).has_value());
  std::string twice_unknown = text;
  // The same splice with a key the device record does not name: repeats are refused only for named
  // keys.
  twice_unknown.replace(twice_unknown.find("\"revoked\":false"), 15, "\"revoked\":false,\"z\":1,\"z\":2");
  EXPECT_TRUE(parse_folder_info(twice_unknown).has_value());
}

TEST(FolderInfo, ArrayFormMayLeaveOffOnlyTrailingDefaults) {
  const auto object = full_folder_info();
  json array = json::array();
  // In array form a value is known by its position, so these keys follow the declared order. Nine
  // of the eleven are given; the two left off, chain_keys and pseudo_members, have defaults.
  for (auto key : {"folder_id", "owner_id", "role", "head", "generation", "rotation_required", "ring_blob",
                   "owner_grant", "members"}) {
    array.push_back(object[key]);
  }
  EXPECT_TRUE(parse_folder_info(array.dump()).has_value());
  // Removes members, the last element. It has no default, so eight elements are too few, and the
  // error gives the full count of eleven.
  array.erase(array.size() - 1);
  const auto short_form = parse_folder_info(array.dump());
  ASSERT_FALSE(short_form.has_value());
  EXPECT_NE(short_form.error().detail.find("expected struct FolderInfo with 11 elements"), std::string::npos);
}

TEST(FolderSummary, ReadsOptionalsAsNoneWhenAbsentOrNull) {
  // Kept without its braces so that each case can append further keys before closing the object.
  const std::string base = R"("folder_id":"11111111222243338444555555555555","role":"editor","is_root":false,)"
                           R"("owner_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","head":{"seq":0,"hash":""},)"
                           R"("generation":1,"rotation_required":false)";
  auto summary = core::read_json("{" + base + "}", read_folder_summary);
  ASSERT_TRUE(summary.has_value()) << summary.error().detail;
  EXPECT_EQ(summary->used_bytes, std::nullopt);
  EXPECT_EQ(summary->owner_email, std::nullopt);
  summary = core::read_json("{" + base + R"(,"used_bytes":null,"owner_email":null})", read_folder_summary);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->used_bytes, std::nullopt);
  summary = core::read_json("{" + base + R"(,"used_bytes":12,"owner_email":"o@p.nl"})", read_folder_summary);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->used_bytes, 12);
  EXPECT_EQ(summary->owner_email, "o@p.nl");
  // The base already holds is_root, so this makes a named key appear twice.
  EXPECT_FALSE(core::read_json("{" + base + R"(,"is_root":true})", read_folder_summary).has_value());
  EXPECT_FALSE(core::read_json(R"({"folder_id":"11111111222243338444555555555555"})", read_folder_summary).has_value());
  EXPECT_FALSE(core::read_json("{" + base + R"(,"used_bytes":1.5})", read_folder_summary).has_value());
}

TEST(NewFolder, WritesSortedBase64urlBody) {
  const NewFolder folder{{1}, {2}, {3}, {4}, true};
  // The fields are filled in the order signed_change, payload, ring_blob, owner_grant, root, as
  // the bytes 1 to 4 show: byte 1 becomes AQ and byte 4 becomes BA. The output is sorted by key
  // and so does not follow that order.
  EXPECT_EQ(folder.to_json().dump(),
            R"({"owner_grant":"BA","payload":"Ag","ring_blob":"Aw","root":true,"signed_change":"AQ"})");
}

}  // namespace
}  // namespace kestrove::client::api
