// The Writer's operations as the entry points call them: each opens a run (the open core and its root item) and
// hands the request to it.

#include "writer/writer_impl.h"

#include "kestrove/appshared/extension/decisions.h"

namespace kestrove::fileprovider::writer {

namespace detail {

// Opens the core and reads the root item, which a Run keeps for its whole life. If there is no
// root yet, a caller that needs it gets busy after the initial sync is started; with need_root
// false the run goes on with an empty root item.
WriterResult<Run> open_run(const Writer& writer, bool need_root) {
  auto core = writer.env().core();
  if (!core) return std::unexpected(WriterError(core.error()));
  auto root = (*core)->root_item();
  if (!root) return std::unexpected(WriterError(root.error()));
  if (!root->has_value()) {
    if (!need_root) return Run(writer, std::move(*core), records::CoreItem{});
    writer.env().bridge.kick_initial_sync();
    return std::unexpected(busy());
  }
  return Run(writer, std::move(*core), std::move(**root));
}

}  // namespace detail

// Excluded names and symlinks are turned away before a run is opened, so they get the same answer
// even when the core cannot be opened.
WriterResult<Answer> Writer::create(const CreateRequest& request, const std::filesystem::path& temp_dir) const {
  if (appshared::extension::is_excluded_from_sync(request.name) || request.is_symlink) {
    return std::unexpected(detail::host_code(errors::provider_code::kExcludedFromSync));
  }
  auto run = detail::open_run(*this);
  if (!run) return std::unexpected(run.error());
  return run->create(request, temp_dir);
}

// Gives one answer per request, in the order of the requests. create_together fills the slots it
// can handle, and each slot left empty goes through create() on its own. If the run does not open,
// all slots are empty and each create() reports its own error.
std::vector<WriterResult<Answer>> Writer::create_group(const std::vector<CreateRequest>& requests,
                                                      const std::filesystem::path& temp_dir) const {
  std::vector<std::optional<WriterResult<Answer>>> answers(requests.size());
  if (auto run = detail::open_run(*this)) run->create_together(requests, temp_dir, answers);
  std::vector<WriterResult<Answer>> out;
  out.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    out.push_back(answers[i] ? std::move(*answers[i]) : create(requests[i], temp_dir));
  }
  return out;
}

// Pairs the host's template and version with the item as the core knows it. A ref that is not an
// item, or an id without a row, gives an empty known item and no error.
WriterResult<UnchangedItem> Writer::unchanged(const ItemRef& ref, const platform::provider::Item& tmpl,
                                              const platform::provider::ItemVersion& version) const {
  if (ref.kind() != ItemRef::Kind::Item) return UnchangedItem{tmpl, std::nullopt, version};
  auto run = detail::open_run(*this);
  if (!run) return std::unexpected(run.error());
  auto found = detail::lift(run->core.item(ref.id()));
  if (!found) return std::unexpected(found.error());
  if (!found->has_value()) return UnchangedItem{tmpl, std::nullopt, version};
  auto known = run->props(**found, std::nullopt);
  if (!known) return std::unexpected(known.error());
  return UnchangedItem{tmpl, std::move(*known), version};
}

// Opened with need_root false, so a deletion does not have to wait for the initial sync.
// restore_from_trash below does the same.
WriterResult<void> Writer::delete_item(const std::string& id, std::optional<std::uint64_t> base, bool recursive) const {
  auto run = detail::open_run(*this, false);
  if (!run) return std::unexpected(run.error());
  return run->delete_item(id, base, recursive);
}

WriterResult<void> Writer::restore_from_trash(const std::string& id) const {
  auto run = detail::open_run(*this, false);
  if (!run) return std::unexpected(run.error());
  return run->restore_from_trash(id);
}

}  // namespace kestrove::fileprovider::writer
