// A test device in this process: a host over its own DeviceExtension (one SharedServer for all devices),
// stepped by a thread of its own every 20 ms (the working set listed again every 200 ms), and, when FUSE mounts here, the FUSE front on a folder of its
// own. `Folder` is what a user does in the synced folder, once through the mount with the ordinary
// commands and once through the host's calls (where nothing can be mounted), so one script runs on both.
#pragma once

#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "fuse/server.h"
#include "kestrove/platform/fuse/front.h"
#include "kestrove/platform/provider/host.h"
#include "kestrove/platform/provider/scripted_front.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::platform::fuse::testing {

// Runs a shell command; its exit status (-1 when it did not end normally).
inline int sh(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
inline std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
inline std::optional<std::string> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Device {
 public:
  Device(SharedServer& server, std::string name, bool mount) : dir_("fuse-" + name), extension_(std::make_shared<DeviceExtension>(server)) {
    auto host = provider::Host::open({.replica_dir = dir_.path() / "replica",
                                      .container = dir_.path() / "container",
                                      .visible_root = dir_.path() / "Kestrove",
                                      .answer_wait = std::chrono::milliseconds(20'000)},
                                     extension_);
    if (!host) throw std::runtime_error("host: " + host.error().description);
    host_ = std::move(*host);
    extension_->set_manager(host_.get());
    if (mount) {
      auto front = Front::mount(*host_, {.mountpoint = dir_.path() / "Kestrove"});
      if (!front) throw std::runtime_error("mount: " + front.error());
      front_ = std::move(*front);
    }
    stepper_ = std::thread([this] {
      // The extension signals the working set after its pulls; here every 200 ms.
      for (int n = 0; !stop_; ++n) {
        if (n % 10 == 0) (void)host_->signal_enumerator(provider::kWorkingSet);
        host_->step();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Device() {
    stop_ = true;
    stepper_.join();
    front_.reset();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  provider::Host& host() { return *host_; }
  DeviceExtension& extension() { return *extension_; }
  bool mounted() const { return front_ != nullptr; }
  std::filesystem::path root() const { return dir_.path() / "Kestrove"; }
  std::filesystem::path scratch() const { return dir_.path(); }

 private:
  test::TempDir dir_;
  std::shared_ptr<DeviceExtension> extension_;
  std::unique_ptr<provider::Host> host_;
  std::unique_ptr<Front> front_;
  std::atomic<bool> stop_{false};
  std::thread stepper_;
};

// What a user does in the folder; paths relative to its root. Each act says whether it worked.
class Folder {
 public:
  virtual ~Folder() = default;
  // Copies a tree of this computer's files into the folder (as `cp -r`).
  virtual bool copy_in(const std::filesystem::path& tree, const std::string& to) = 0;
  virtual std::optional<std::string> read(const std::string& path) = 0;
  virtual bool rename(const std::string& from, const std::string& to) = 0;
  virtual bool remove(const std::string& path) = 0;
  virtual bool make_folder(const std::string& path) = 0;
  // An editor's save: the new content into a temporary file beside it, renamed over the original.
  virtual bool save_like_an_editor(const std::string& path, const std::string& bytes) = 0;
  virtual bool action(const std::string& name, const std::string& path) = 0;
  // The names in a folder (as `ls`).
  virtual std::optional<std::vector<std::string>> list(const std::string& path) = 0;
};

class MountedFolder : public Folder {
 public:
  explicit MountedFolder(std::filesystem::path root) : root_(std::move(root)) {}
  bool copy_in(const std::filesystem::path& tree, const std::string& to) override {
    return sh("cp -r " + quoted(tree) + " " + quoted(root_ / to)) == 0;
  }
  std::optional<std::string> read(const std::string& path) override {
    const auto out = root_.parent_path() / "cat.out";
    if (sh("cat " + quoted(root_ / path) + " > " + quoted(out) + " 2>/dev/null") != 0) return std::nullopt;
    return read_all(out);
  }
  bool rename(const std::string& from, const std::string& to) override {
    return sh("mv " + quoted(root_ / from) + " " + quoted(root_ / to)) == 0;
  }
  bool remove(const std::string& path) override { return sh("rm -r " + quoted(root_ / path)) == 0; }
  bool make_folder(const std::string& path) override { return sh("mkdir " + quoted(root_ / path)) == 0; }
  bool save_like_an_editor(const std::string& path, const std::string& bytes) override {
    const auto tmp = root_ / (path + ".swp~");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << bytes;
      if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), (root_ / path).c_str()) == 0;
  }
  bool action(const std::string& name, const std::string& path) override {
    return ::setxattr((root_ / path).c_str(), std::string(kActionAttribute).c_str(), name.data(), name.size(), 0) == 0;
  }
  std::optional<std::vector<std::string>> list(const std::string& path) override {
    const auto out = root_.parent_path() / "ls.out";
    if (sh("ls -A " + quoted(root_ / path) + " > " + quoted(out) + " 2>/dev/null") != 0) return std::nullopt;
    auto text = read_all(out);
    if (!text) return std::nullopt;
    std::vector<std::string> names;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (line != kTrashFolder) names.push_back(line);
    }
    return names;
  }

 private:
  std::filesystem::path root_;
};

class HostFolder : public Folder {
 public:
  explicit HostFolder(provider::Host& host) : host_(host) {}
  bool copy_in(const std::filesystem::path& tree, const std::string& to) override {
    const auto top = to.empty() ? tree.filename().string() : to + "/" + tree.filename().string();
    if (!host_.create_folder(top)) return false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
      const auto rel = top + "/" + std::filesystem::relative(e.path(), tree).string();
      if (e.is_directory()) {
        if (!host_.create_folder(rel)) return false;
      } else {
        auto bytes = read_all(e.path());
        if (!bytes || !host_.create_file(rel, *bytes)) return false;
      }
    }
    return true;
  }
  std::optional<std::string> read(const std::string& path) override {
    auto bytes = host_.read_file(path);
    if (!bytes) return std::nullopt;
    return *bytes;
  }
  bool rename(const std::string& from, const std::string& to) override { return host_.rename(from, to).has_value(); }
  // As `rm -r` in the mount: into the trash.
  bool remove(const std::string& path) override {
    provider::NodeId at = provider::kRootNode;
    std::size_t start = 0;
    while (start <= path.size()) {
      const auto slash = path.find('/', start);
      auto found = host_.lookup(at, path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (!found || !*found) return false;
      at = (*found)->node;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return host_.trash_node(at).has_value();
  }
  bool make_folder(const std::string& path) override { return host_.create_folder(path).has_value(); }
  bool save_like_an_editor(const std::string& path, const std::string& bytes) override {
    const auto tmp = path + ".swp~";
    return host_.create_file(tmp, bytes) && host_.rename(tmp, path);
  }
  bool action(const std::string& name, const std::string& path) override {
    return host_.perform_action(action_identifier(name), {path}).has_value();
  }
  std::optional<std::vector<std::string>> list(const std::string& path) override {
    auto names = host_.list(path);
    if (!names) return std::nullopt;
    return *names;
  }

 private:
  provider::Host& host_;
};

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return check();
}

}  // namespace kestrove::platform::fuse::testing
