// Where the behaving server keeps what it holds: blocks in memory (the in-process server of the tests) or in a
// data folder (the standalone program), and, with a data folder, its records in an SQLite database beside them.
//
// A data folder holds "kestrove-testserver.sqlite" (table "records": a text key, a JSON text value) and
// "blocks/<folder id>/<block id>", each block written to a temporary file, flushed, then renamed into place, so a
// block is there whole or not at all. The records are rewritten in one transaction after each request that
// changed them; only the rows that differ are written, and a chain's links are appended, never rewritten.
// Private to the testserver library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrove::testserver::behaving {

class BlockStore {
 public:
  virtual ~BlockStore() = default;
  // Puts the bytes under (folder, id); false when they could not be stored.
  virtual bool put(const std::string& folder, const std::string& id, std::span<const std::uint8_t> bytes) = 0;
  virtual std::optional<std::string> get(const std::string& folder, const std::string& id) const = 0;
  virtual void remove(const std::string& folder, const std::string& id) = 0;
  // The bytes of a block stored under `from` stored under `to` as well.
  virtual bool copy(const std::string& from, const std::string& to, const std::string& id) = 0;
};

std::unique_ptr<BlockStore> memory_blocks();

// The records and blocks of a data folder.
class DataFolder final : public BlockStore {
 public:
  // Opens (or makes) the folder. The error is a whole sentence naming the path that failed.
  static std::expected<std::unique_ptr<DataFolder>, std::string> open(const std::filesystem::path& dir);
  ~DataFolder() override;

  bool put(const std::string& folder, const std::string& id, std::span<const std::uint8_t> bytes) override;
  std::optional<std::string> get(const std::string& folder, const std::string& id) const override;
  void remove(const std::string& folder, const std::string& id) override;
  bool copy(const std::string& from, const std::string& to, const std::string& id) override;
  // Every stored block: by folder id, block id -> size.
  std::map<std::string, std::map<std::string, std::uint64_t>> list_blocks() const;

  // Every record, by key.
  std::expected<std::map<std::string, std::string>, std::string> load() const;
  // Writes `changed` and deletes `removed` in one transaction; the error names the database.
  std::expected<void, std::string> save(const std::map<std::string, std::string>& changed,
                                        const std::vector<std::string>& removed);
  const std::filesystem::path& path() const { return dir_; }

 private:
  struct Db;
  DataFolder(std::filesystem::path dir, std::unique_ptr<Db> db);
  std::filesystem::path block_path(const std::string& folder, const std::string& id) const;

  std::filesystem::path dir_;
  std::unique_ptr<Db> db_;
};

}  // namespace kestrove::testserver::behaving
