#include "model/symbols.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kestrove::app::model {
namespace {

// Where the symbol images come from; the same folder the Qt layer reads.
const std::filesystem::path kIconRoot = "/usr/share/icons/Adwaita/scalable";

bool icon_installed(std::string_view icon) {
  if (!std::filesystem::is_directory(kIconRoot)) return false;
  for (const auto& context : std::filesystem::directory_iterator(kIconRoot)) {
    if (std::filesystem::exists(context.path() / (std::string(icon) + ".svg"))) return true;
  }
  return false;
}

// Every _sym literal in the app's sources. The literal already refuses an unknown name while compiling; this
// test reads the sources too, so a name that reaches the views some other way is caught as well.
std::set<std::string> names_used_in_sources() {
  std::set<std::string> names;
  // A name is one short run of name characters: an open-ended class would let std::regex recurse once per
  // character over whole stretches of code between two quotes, and overflow the stack.
  const std::regex literal(R"re("([A-Za-z0-9._-]{1,80})"_sym)re");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(KESTROVE_APP_SOURCE_DIR)) {
    const auto extension = entry.path().extension();
    if (extension != ".h" && extension != ".cpp") continue;
    std::ifstream file(entry.path());
    std::stringstream content;
    content << file.rdbuf();
    const auto text = content.str();
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

TEST(SymbolTable, EveryNameTheAppUsesIsInTheTableAndEveryIconIsInstalled) {
  const auto used = names_used_in_sources();
  ASSERT_GT(used.size(), 10u) << "the source scan found too few names to be reading the app's sources";
  for (const auto& name : used) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::ranges::any_of(kSymbolTable, [&](const auto& entry) { return entry.name == name; }));
  }
  std::set<std::string_view> seen;
  for (const auto& entry : kSymbolTable) {
    SCOPED_TRACE(std::string(entry.name));
    EXPECT_TRUE(seen.insert(entry.name).second) << "listed twice";
    EXPECT_TRUE(icon_installed(entry.icon)) << entry.icon << ".svg is not in " << kIconRoot;
  }
}

TEST(SymbolTable, ALiteralCarriesItsIcon) {
  using namespace symbol_literals;
  static_assert(symbol_known("bell.slash"));
  static_assert(!symbol_known("bell.badge"));
  constexpr auto bell = "bell"_sym;
  EXPECT_EQ(bell.name(), "bell");
  EXPECT_EQ(bell.icon(), "preferences-system-notifications-symbolic");
}

}  // namespace
}  // namespace kestrove::app::model
