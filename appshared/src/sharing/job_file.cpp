/*
 * Turns the list of share jobs into JSON and back, and keeps it in one file in the group
 * directory. Every record and variant has a writer and a reader that must agree on key names, case
 * names and their order. Readers hand the first error upwards, and load() reacts to it by moving
 * the whole file aside and starting with an empty list. Saving an empty list removes the file, so
 * a missing file simply means no jobs. Problems with the file are logged and not returned to the
 * caller.
 */
#include "kestrove/appshared/sharing/job_file.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrove/platform/files/files.h"
#include "kestrove/platform/json/conventions.h"
#include "kestrove/platform/log/log.h"

namespace kestrove::appshared::sharing {
namespace {

using core::JsonDocument;
using core::JsonError;
using core::JsonResult;
using nlohmann::json;
namespace conv = platform::json;

// Ends with an open parenthesis: whoever uses it adds the reason and the closing one.
constexpr char kUnreadableList[] = "deelopdracht: onleesbare lijst (";
constexpr char kQueueStartsEmpty[] = "; de wachtrij begint leeg";

// Joins several lambdas into one visitor for std::visit. A variant alternative without a matching
// lambda fails to compile, so a new state cannot be forgotten in the writers.
template <class... Ts>
struct Cases : Ts... {
  using Ts::operator()...;
};
// Spelled out for the compilers that do not deduce an aggregate's bases from its initialisers (clang 16).
template <class... Ts>
Cases(Ts...) -> Cases<Ts...>;

const platform::log::Log& log() {
  static const platform::log::Log instance("app");
  return instance;
}

json moment_json(Moment moment) { return conv::seconds_since_2001(moment); }

// Takes a number of seconds since 2001, the same scale moment_json() writes. A number that does
// not fit a Moment is an error, not a clamped value.
JsonResult<Moment> read_moment(const JsonDocument&, const json& value) {
  auto seconds = conv::read_number(value);
  if (!seconds) return std::unexpected(seconds.error());
  auto moment = conv::from_seconds_since_2001(*seconds);
  if (!moment) return std::unexpected(JsonError{"a moment out of range"});
  return *moment;
}

// An explicit null reads as no moment. Anything else must be a valid moment; a broken one is an
// error and does not quietly become empty.
JsonResult<std::optional<Moment>> read_optional_moment(const JsonDocument& document, const json& value) {
  if (value.is_null()) return std::optional<Moment>{};
  auto moment = read_moment(document, value);
  if (!moment) return std::unexpected(moment.error());
  return std::optional<Moment>(*moment);
}

JsonResult<std::optional<std::int64_t>> read_optional_count(const JsonDocument& document, const json& value) {
  return core::read_optional_i64(document, value);
}

// The payload member of a case: its own object's member `key`, which must be there.
JsonResult<std::string> payload_text(const JsonDocument& document, const conv::CaseMember& found,
                                     std::string_view key) {
  const auto member = found.value->find(key);
  if (member == found.value->end()) return std::unexpected(JsonError{"missing field `" + std::string(key) + "`"});
  return core::read_text(document, *member);
}

// Writes the failure as a case with its name. Only Other carries data, stored under the unnamed
// payload key.
json failure_json(const ShareJobFailure& failure) {
  return std::visit(Cases{
                        [](const ShareJobFailure::Yourself&) { return conv::write_case("yourself"); },
                        [](const ShareJobFailure::NotOwner&) { return conv::write_case("notOwner"); },
                        [](const ShareJobFailure::Gone&) { return conv::write_case("gone"); },
                        [](const ShareJobFailure::Other& other) {
                          return conv::write_case("other", json{{std::string(conv::kUnnamedPayload), other.text}});
                        },
                    },
                    failure.value);
}

// The position of a name here is the index that read_failure() switches on, so reordering this
// array would turn stored failures into different ones.
constexpr std::array<std::string_view, 4> kFailureCases{"yourself", "notOwner", "gone", "other"};

JsonResult<ShareJobFailure> read_failure(const JsonDocument& document, const json& value) {
  auto found = conv::read_case(value, kFailureCases);
  if (!found) return std::unexpected(found.error());
  switch (found->index) {
    case 0: return ShareJobFailure{ShareJobFailure::Yourself{}};
    case 1: return ShareJobFailure{ShareJobFailure::NotOwner{}};
    case 2: return ShareJobFailure{ShareJobFailure::Gone{}};
    // Index 3, "other". A name added to the array without its own case label would also land here
    // and be read as Other.
    default: {
      auto text = payload_text(document, *found, conv::kUnnamedPayload);
      if (!text) return std::unexpected(text.error());
      return ShareJobFailure{ShareJobFailure::Other{std::move(*text)}};
    }
  }
}

// Reads a failure nested inside another case, as in a failed recipient or an impossible split: the
// payload is itself a complete case object and goes through read_failure().
JsonResult<ShareJobFailure> read_failure_payload(const JsonDocument& document, const conv::CaseMember& found) {
  const auto member = found.value->find(conv::kUnnamedPayload);
  if (member == found.value->end()) return std::unexpected(JsonError{"missing field `_0`"});
  return read_failure(document, *member);
}

// Writes where a recipient stands. The two states with a fingerprint store it under a named key,
// while Failed nests a whole failure under the unnamed one; read_state() expects exactly this
// difference.
json state_json(const ShareRecipientState& state) {
  using S = ShareRecipientState;
  return std::visit(Cases{
                        [](const S::Waiting&) { return conv::write_case("waiting"); },
                        [](const S::Retrying&) { return conv::write_case("retrying"); },
                        [](const S::ConfirmKey& c) { return conv::write_case("confirmKey", json{{"fingerprint", c.fingerprint}}); },
                        [](const S::Confirmed& c) { return conv::write_case("confirmed", json{{"fingerprint", c.fingerprint}}); },
                        [](const S::UnknownContact&) { return conv::write_case("unknownContact"); },
                        [](const S::Failed& f) {
                          return conv::write_case("failed", json{{std::string(conv::kUnnamedPayload), failure_json(f.failure)}});
                        },
                        [](const S::Done&) { return conv::write_case("done"); },
                    },
                    state.value);
}

// Same rule as for the failures: read_state() switches on these positions, and the names must
// equal those in state_json().
constexpr std::array<std::string_view, 7> kStateCases{"waiting",        "retrying", "confirmKey", "confirmed",
                                                      "unknownContact", "failed",   "done"};

JsonResult<ShareRecipientState> read_state(const JsonDocument& document, const json& value) {
  using S = ShareRecipientState;
  auto found = conv::read_case(value, kStateCases);
  if (!found) return std::unexpected(found.error());
  switch (found->index) {
    case 0: return S{S::Waiting{}};
    case 1: return S{S::Retrying{}};
    case 2:
    // confirmKey and confirmed have the same payload, so they share the reading and part only when
    // the state is built.
    case 3: {
      auto fingerprint = payload_text(document, *found, "fingerprint");
      if (!fingerprint) return std::unexpected(fingerprint.error());
      if (found->index == 2) return S{S::ConfirmKey{std::move(*fingerprint)}};
      return S{S::Confirmed{std::move(*fingerprint)}};
    }
    case 4: return S{S::UnknownContact{}};
    case 5: {
      auto failure = read_failure_payload(document, *found);
      if (!failure) return std::unexpected(failure.error());
      return S{S::Failed{std::move(*failure)}};
    }
    default: return S{S::Done{}};
  }
}

// Writes the phase of the split. The payload of failed is plain text, that of impossible a nested
// failure, although both sit under the same key.
json split_json(const ShareSplitPhase& split) {
  using P = ShareSplitPhase;
  return std::visit(Cases{
                        [](const P::Needed&) { return conv::write_case("needed"); },
                        [](const P::Running&) { return conv::write_case("running"); },
                        [](const P::Failed& f) {
                          return conv::write_case("failed", json{{std::string(conv::kUnnamedPayload), f.reason}});
                        },
                        [](const P::Impossible& i) {
                          return conv::write_case("impossible", json{{std::string(conv::kUnnamedPayload), failure_json(i.failure)}});
                        },
                        [](const P::Ready&) { return conv::write_case("ready"); },
                    },
                    split.value);
}

// The order here decides the indexes in read_split(): 2 is failed with its text, 3 is impossible
// with its failure, and the last falls to the default.
constexpr std::array<std::string_view, 5> kSplitCases{"needed", "running", "failed", "impossible", "ready"};

JsonResult<ShareSplitPhase> read_split(const JsonDocument& document, const json& value) {
  using P = ShareSplitPhase;
  auto found = conv::read_case(value, kSplitCases);
  if (!found) return std::unexpected(found.error());
  switch (found->index) {
    case 0: return P{P::Needed{}};
    case 1: return P{P::Running{}};
    case 2: {
      auto reason = payload_text(document, *found, conv::kUnnamedPayload);
      if (!reason) return std::unexpected(reason.error());
      return P{P::Failed{std::move(*reason)}};
    }
    case 3: {
      auto failure = read_failure_payload(document, *found);
      if (!failure) return std::unexpected(failure.error());
      return P{P::Impossible{std::move(*failure)}};
    }
    default: return P{P::Ready{}};
  }
}

// An unknown role is an error instead of a fallback, so a job is not resumed with rights other
// than those that were stored.
JsonResult<ShareJobRole> read_role(const JsonDocument& document, const json& value) {
  auto text = core::read_text(document, value);
  if (!text) return std::unexpected(text.error());
  auto role = role_from_text(*text);
  if (!role) return std::unexpected(JsonError{"unknown role `" + *text + "`"});
  return *role;
}

json recipient_json(const ShareRecipient& recipient) {
  json out = json::object();
  out["email"] = recipient.email;
  out["role"] = role_text(recipient.role);
  out["state"] = state_json(recipient.state);
  out["attempts"] = recipient.attempts;
  // Left out when empty instead of written as null; read_recipient() accepts both forms.
  if (recipient.next_try) out["nextTry"] = moment_json(*recipient.next_try);
  return out;
}

// The numbers given to the record reader below are positions in this array. A new key belongs at
// the end, or the numbers must change with it.
constexpr std::array<std::string_view, 5> kRecipientKeys{"email", "role", "state", "attempts", "nextTry"};

// Called before a record reader is set up, so that a list or a number in place of a record gives a
// clear error naming the type found.
JsonResult<void> must_be_object(const json& value) {
  if (!value.is_object()) return std::unexpected(JsonError{std::string("invalid type: ") + value.type_name() + ", expected an object"});
  return {};
}

// Builds a recipient field by field. nextTry may be absent; the other four keys must be there.
JsonResult<ShareRecipient> read_recipient(const JsonDocument& document, const json& value) {
  if (auto object = must_be_object(value); !object) return std::unexpected(object.error());
  ShareRecipient recipient;
  core::RecordReader in(document, value, "ShareRecipient", kRecipientKeys);
  in.required(0, recipient.email, core::read_text);
  in.required(1, recipient.role, read_role);
  in.required(2, recipient.state, read_state);
  in.required(3, recipient.attempts, core::read_i64);
  in.absent_default(4, recipient.next_try, read_optional_moment);
  // The field reads above return nothing to check, so the recipient may be used only after
  // finish() has reported no error.
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return recipient;
}

// Writes one job with all its recipients. The optional members go through put_optional() or their
// own check, and read_job() lets the same five keys be absent: itemId, parentId, unitId,
// splitWaits and nextTry.
json job_json(const ShareJob& job) {
  json out = json::object();
  out["id"] = job.id;
  out["account"] = job.account;
  conv::put_optional(out, "itemId", job.item_id);
  conv::put_optional(out, "parentId", job.parent_id);
  out["name"] = job.name;
  conv::put_optional(out, "unitId", job.unit_id);
  out["split"] = split_json(job.split);
  out["splitAttempts"] = job.split_attempts;
  conv::put_optional(out, "splitWaits", job.split_waits);
  if (job.next_try) out["nextTry"] = moment_json(*job.next_try);
  json recipients = json::array();
  for (const auto& recipient : job.recipients) recipients.push_back(recipient_json(recipient));
  out["recipients"] = std::move(recipients);
  out["created"] = moment_json(job.created);
  return out;
}

// Positions again serve as field numbers in read_job(): 0 is id, 6 is split, 11 is created.
constexpr std::array<std::string_view, 12> kJobKeys{"id",    "account",       "itemId",     "parentId",
                                                    "name",  "unitId",        "split",      "splitAttempts",
                                                    "splitWaits", "nextTry", "recipients", "created"};

// The counterpart of job_json(). An error in a nested split or recipient comes out through
// finish(), and no half-filled job is returned.
JsonResult<ShareJob> read_job(const JsonDocument& document, const json& value) {
  if (auto object = must_be_object(value); !object) return std::unexpected(object.error());
  ShareJob job;
  core::RecordReader in(document, value, "ShareJob", kJobKeys);
  in.required(0, job.id, core::read_text);
  in.required(1, job.account, core::read_text);
  in.absent_default(2, job.item_id, core::read_optional_text);
  in.absent_default(3, job.parent_id, core::read_optional_text);
  in.required(4, job.name, core::read_text);
  in.absent_default(5, job.unit_id, core::read_optional_text);
  in.required(6, job.split, read_split);
  in.required(7, job.split_attempts, core::read_i64);
  in.absent_default(8, job.split_waits, read_optional_count);
  in.absent_default(9, job.next_try, read_optional_moment);
  // An empty list is a normal value, for a job that only prepares the folder, but the key itself
  // must be present.
  in.required(10, job.recipients, core::list_of(read_recipient));
  in.required(11, job.created, read_moment);
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return job;
}

}  // namespace

JsonResult<std::string> encode_jobs(const std::vector<ShareJob>& jobs) {
  json list = json::array();
  for (const auto& job : jobs) list.push_back(job_json(job));
  // dump() throws on text that is not UTF-8. Checking first turns that into an ordinary error,
  // which save() logs while leaving the stored file as it was.
  if (!core::is_utf8_throughout(list)) return std::unexpected(JsonError{"a text that is not UTF-8"});
  return list.dump();
}

// Parses the text and reads its root as a list of jobs. Malformed JSON and a job that does not fit
// come back as the same kind of error.
JsonResult<std::vector<ShareJob>> decode_jobs(std::string_view text) {
  auto document = core::parse_json(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return core::read_list(*document, document->root(), read_job);
}

FileShareJobStore::FileShareJobStore(const container::PathLayout& layout, WallClock now)
    : root_(layout.group()), path_(layout.group() / kJobFileName), now_(std::move(now)) {}

// Finds the directories of the current user and fails when they cannot be determined, so a store
// always has a path to work with.
SharedResult<FileShareJobStore> FileShareJobStore::of_this_user(WallClock now) {
  auto layout = container::paths::layout();
  if (!layout) return std::unexpected(layout.error());
  return FileShareJobStore(*layout, std::move(now));
}

// Returns the stored jobs, or an empty list when there are none or they cannot be read. The caller
// cannot tell these apart; the difference shows only in the log and in the file that was set
// aside.
std::vector<ShareJob> FileShareJobStore::load() {
  auto text = platform::files::read_file(path_, kMaxJobFileBytes);
  if (!text) {
    // A missing file is the normal state of an empty queue and needs no log line. Any other read
    // error moves the file out of the way.
    if (text.error().code != ENOENT) keep_aside(text.error().describe());
    return {};
  }
  auto jobs = decode_jobs(*text);
  if (!jobs) {
    // Without this step the next save() would replace the unreadable list, and its contents would
    // be lost.
    keep_aside(jobs.error().detail);
    return {};
  }
  return std::move(*jobs);
}

// Replaces the stored list with the given one. It returns nothing, so after a failure the jobs
// live on in memory alone until a later save succeeds.
void FileShareJobStore::save(const std::vector<ShareJob>& jobs) {
  // The file goes away instead of holding an empty list; load() then finds ENOENT and starts empty
  // without a message.
  if (jobs.empty()) {
    if (auto removed = platform::files::remove_entry(path_); !removed) {
      log().error("deelopdracht: lijst niet verwijderd: " + removed.error().describe());
    }
    return;
  }
  auto text = encode_jobs(jobs);
  if (!text) {
    log().error("deelopdracht: lijst niet op te slaan: " + text.error().detail);
    return;
  }
  // The directory must exist before the file can be written in it. Encoding comes first, so a list
  // that cannot be written touches nothing on disk.
  if (auto made = platform::files::ensure_private_directory(root_); !made) {
    log().error("deelopdracht: map niet klaar: " + made.error().describe());
    return;
  }
  // Mode 0600 gives only the owner access: the list holds mail addresses and folder names.
  if (auto written = platform::files::write_atomic(path_, *text, 0600); !written) {
    log().error("deelopdracht: lijst niet bewaard: " + written.error().describe());
  }
}

void FileShareJobStore::keep_aside(std::string_view why) {
  // Whole seconds keep the file name free of a decimal point: 1700000000.9 becomes 1700000000.
  const auto seconds = static_cast<long long>(std::floor(conv::seconds_since_1970(now_())));
  auto aside = path_;
  // Appending with += extends the file name itself, where / would make a path below it. The new
  // name stays in the same directory, so the rename does not cross file systems.
  aside += std::string(kUnreadableSuffix) + std::to_string(seconds);
  std::error_code error;
  std::filesystem::rename(path_, aside, error);
  // When the rename fails too, the unreadable file is still in place, and a later save() works on
  // that same path.
  if (error) {
    log().error(kUnreadableList + std::string(why) + ") niet opzij gezet: " + error.message() + kQueueStartsEmpty);
    return;
  }
  log().error(kUnreadableList + std::string(why) + ") opzij gezet als " + aside.filename().string() +
              kQueueStartsEmpty);
}

}  // namespace kestrove::appshared::sharing
