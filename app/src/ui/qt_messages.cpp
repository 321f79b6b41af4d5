/*
 * Passes Qt's messages to the app log after cutting the parts of addresses that may hold secrets.
 * The installed handler sends each message through without_secrets, which works in two passes: the
 * first walks from colon to colon and shortens the addresses it finds, the second looks for
 * hand-over values in the text that the first one produced.
 */
#include "ui/qt_messages.h"

#include <QString>
#include <QtGlobal>
#include <algorithm>

#include "kestrove/platform/log/log.h"

namespace kestrove::app::ui {

namespace {

const platform::log::Log kQtLog("qt");

// Where an address or a value ends inside a line of text: at white space, a quote or a bracket.
bool ends_token(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == '<' ||
         c == '>' || c == ')' || c == ']' || c == '}' || c == ',';
}

std::size_t token_end(std::string_view line, std::size_t from) {
  while (from < line.size() && !ends_token(line[from])) ++from;
  return from;
}

// The start of the scheme that ends at `colon`; `colon` itself when none does.
std::size_t scheme_start(std::string_view line, std::size_t colon) {
  std::size_t start = colon;
  while (start > 0) {
    const char c = line[start - 1];
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '+' || c == '-' || c == '.';
    if (!scheme_char) break;
    --start;
  }
  return start;
}

constexpr std::string_view kCut = "…";

}  // namespace

std::string without_secrets(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t at = 0;
  while (at < line.size()) {
    const auto colon = line.find(':', at);
    if (colon == std::string_view::npos) break;
    const auto start = scheme_start(line, colon);
    // Either "//" after the colon or this app's own scheme makes an address, so "kestrove:x?y"
    // counts without slashes, while the colon in "error: no file" is copied as plain text.
    const bool address_like =
        line.substr(colon + 1).starts_with("//") || line.substr(start, colon - start) == "kestrove";
    if (start == colon || start < at || !address_like) {
      out.append(line.substr(at, colon + 1 - at));
      at = colon + 1;
      continue;
    }
    // An address: kept up to its query or fragment, which are cut.
    const auto end = token_end(line, colon + 1);
    const auto address = line.substr(start, end - start);
    out.append(line.substr(at, start - at));
    const auto secret_part = address.find_first_of("?#");
    if (secret_part == std::string_view::npos) {
      out.append(address);
    } else {
      out.append(address.substr(0, secret_part + 1));
      out.append(kCut);
    }
    at = end;
  }
  out.append(line.substr(std::min(at, line.size())));
  // A hand-over value quoted without its address.
  constexpr std::string_view kHandOver = "doorgeven=";
  // Runs over the output, not the input, and resumes one character past the last match, so
  // replacing a value by a marker of another length does not upset the search.
  for (auto found = out.find(kHandOver); found != std::string::npos; found = out.find(kHandOver, found + 1)) {
    const auto value = found + kHandOver.size();
    const auto end = token_end(out, value);
    if (out.compare(value, end - value, kCut) == 0) continue;
    out.replace(value, end - value, kCut);
  }
  return out;
}

void install_qt_message_handler() {
  // The lambda captures nothing because Qt takes a plain function pointer. Qt warnings are logged
  // at info level; after a fatal message Qt ends the program once the handler returns, so that
  // line has to be written here.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    const auto line = without_secrets(message.toStdString());
    switch (type) {
      case QtDebugMsg:
        kQtLog.debug(line);
        break;
      case QtInfoMsg:
      case QtWarningMsg:
        kQtLog.info(line);
        break;
      case QtCriticalMsg:
      case QtFatalMsg:
        kQtLog.error(line);
        break;
    }
  });
}

}  // namespace kestrove::app::ui
