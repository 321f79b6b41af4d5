// The FUSE front: the host's synced folder as a real directory, so that every program works in it. It runs
// in the process of the host and drives the same host calls as the scripted front, by node (the replica's
// numbers are the inode numbers, with a file's content generation above them; the host never gives a number
// to another entry, so a file made after one that went is never the kernel's inode of that one, which the
// kernel may still hold):
// - lookup, readdir and getattr come from the replica; listing a folder also asks the extension to list it
//   (at most every 2 s per folder), which lets it bring the folder up to date;
// - opening a file whose content is not here fetches it (the open waits; an interrupt cancels the fetch);
//   reading comes from the content file;
// - writes (gathered by the kernel's write-back cache) go to a staging file, which every flush (each close)
//   hands to the host as the new content; a new file is created there only then, so a crash while copying
//   leaves no half file anywhere, and a rename after the close moves the finished file. A file made here
//   writes its first content in place, into the empty content file the host made for it (no staging file,
//   no rename): nothing reads that file before the first flush hands it over, and a file the host holds
//   without a creation is dropped at its next open; a rename over another file hands it over first;
// - rename is the host's rename; a rename over a file is that file's content change (the file keeps its
//   identity), the renamed file is dropped; unlink, rmdir and a move into the trash folder move the item into
//   the extension's trash (a deletion where the item may only be deleted);
// - unlink and rmdir are answered at once and held: the entry is hidden here, and its removal carried out
//   once no removal came at or below its folder for `removal_hold` (for 10 s while a program has that folder
//   open, as `rm -r` has the folder it empties; at the latest after 5 min). A folder
//   removed meanwhile (rmdir finds it empty of all but held entries) takes what is held in it along, so
//   `rm -r` of a folder reaches the extension as one removal of that folder. A program that removes some
//   entries and stops sees them gone at once; each is carried out on its own after the hold. A held removal
//   the extension refuses shows the entry again, one it cannot take yet (try again later, unreachable) stays
//   held and is tried again; a new entry under a held name carries the removal out first; the stop carries
//   out what is held; the held removals are noted in a journal beside the staging
//   ("vastgehouden-verwijderingen"), so a process killed within the hold holds them again at its next
//   mount and carries them out then;
// - the extension's trash is the hidden folder ".Prullenbak" at the root: moving an item out restores it,
//   removing it there removes it from the trash;
// - capabilities become mode bits and EACCES (writing), EPERM (rename, move, delete), and an rmdir of a
//   folder with content is ENOTEMPTY; decorations, user info, the id and whether the content is here are
//   the read-only extended attributes "user.kestrove.*"; setting "user.kestrove.actie" to an action's name
//   runs that custom action of the extension on the item;
// - the kernel keeps names and attributes for a minute (a name found missing for a second), and every entry
//   the host changed other than through the kernel (its listings, fetches, evictions, the extension's
//   answers) is dropped from the kernel's caches at once, its name with it: with the write-back cache the
//   kernel keeps its own size and modification time of an inode it holds, so only a new lookup shows the
//   host's (the kernel's own check of changed modification times is off); a listing hands the kernel every
//   entry's attributes with it (readdirplus), so `ls -l`, `find` and `git status` do not look each name up
//   again; no access times are kept (noatime); a killed process leaves no mount (auto_unmount);
// - an fsync puts the file's content and everything the host committed on the disk itself (a close hands the
//   content over so that the end of any process after it loses nothing; the disk's own cache is the fsync's);
// - a file's or folder's times (modification, change, access: one) are the item's content modification date
//   as the host keeps it (a file being written: its staging's); a time set here (`touch -d`, `cp -p`) goes on
//   the content being written, else to the host as a change of that date alone;
// - a file that went (removed elsewhere, replaced by a rename, `rm`) while a program has it open keeps the
//   size and bytes of its open handle for that program;
// - a file whose content changed elsewhere, or was replaced by a rename over it here, is a new inode (the
//   kernel keeps its own size of an inode it holds, gathering writes in its cache): a program that has it
//   open reads the old content whole, a new open the new content at its size; the name renamed over reads
//   the new content at once;
// - a name that is not valid UTF-8 is refused with EILSEQ before it reaches the host;
// - writes come in requests of just under 1 MiB, spliced from the kernel where it can, and the front takes
//   over clearing set-id bits and file capabilities (there are none here), so the kernel does not ask for
//   "security.capability" before every write call.
// Requests run on a pool of threads of the session; the front holds no lock while the host works.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/platform/provider/host.h"

namespace kestrove::platform::fuse {

inline constexpr std::string_view kTrashFolder = ".Prullenbak";
inline constexpr std::string_view kAttributePrefix = "user.kestrove.";
// Setting this attribute to an action's name runs it: the short names "terugzetten", "lokaal", "online"
// and "delen", or an action identifier.
inline constexpr std::string_view kActionAttribute = "user.kestrove.actie";
inline constexpr std::string_view kActionPrefix = "nl.kestrove.actie.";
// What setting the attribute answers when the action must be tried again later (EAGAIN would reach the
// caller as "not supported"); an unknown action is ENOTSUP.
inline constexpr int kActionLater = EBUSY;

// The action identifier of a name the attribute or the command was given: "lokaal" is
// "nl.kestrove.actie.lokaal"; a name with a dot is taken as it is.
std::string action_identifier(std::string_view name);

// The errno a host error becomes.
int errno_of(const provider::Error& error);

// Why FUSE cannot mount here (no /dev/fuse, no permission, the mount refused), tried on an empty
// directory under `scratch`; none when a probe mount worked.
std::optional<std::string> why_no_mount(const std::filesystem::path& scratch);

struct MountOptions {
  std::filesystem::path mountpoint;  // made when missing; a dead mount left there is cleared first
  // How long a removal is held after the last removal at or below its folder (see the notes above).
  std::chrono::milliseconds removal_hold{1000};
};

class Front final : public provider::HostAttachment {
 public:
  // Mounts and starts serving; the reason when it cannot mount.
  [[nodiscard]] static std::expected<std::unique_ptr<Front>, std::string> mount(provider::Host& host,
                                                                             MountOptions options);
  // Unmounts (waiting for the requests in flight) and stops.
  ~Front() override;
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  const std::filesystem::path& mountpoint() const;

  class Impl;

 private:
  explicit Front(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrove::platform::fuse
