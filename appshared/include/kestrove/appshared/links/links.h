// The account links the app receives or shows: invitation links (pasted, or handed to the app as a URL in
// its own scheme or on the site) and the set-up link of a one-time-code app.
//
// The canonical invitation link is "https://" + the site host + "/uitnodiging#" + the invitation's token;
// both URL forms map to it, and it is what the invitation lookup receives. The site host is the service's
// web address without scheme, a setting beside the server address; InvitationLinks takes it so tests can
// choose their own. Percent escapes in the fragment are kept as they are (tokens contain none).
//
// Pure functions and values; safe on every thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrove::appshared::links {

inline constexpr std::string_view kSiteHost = "kestrove.nl";
inline constexpr std::string_view kScheme = "kestrove";

class InvitationLinks {
 public:
  explicit InvitationLinks(std::string site_host = std::string(kSiteHost));

  // "https://<site host>/uitnodiging#".
  const std::string& prefix() const { return prefix_; }

  // Pasted text cleaned: every white-space scalar (line breaks too) and every zero-width character removed
  // anywhere, then one layer each of <>, "", '' and (), in that order, when the text both starts and ends
  // with the pair. Nothing when nothing is left. The result is not checked to be a link.
  static std::optional<std::string> normalize(std::string_view pasted);

  // The canonical link for an invitation URL: "https://<site host>[/ or www.]/uitnodiging#<token>", or
  // "kestrove://uitnodiging[/]#<token>"; scheme and host in any letter case; no query, user, password or
  // port; a non-empty fragment. Anything else: nothing.
  std::optional<std::string> from_url(std::string_view url) const;

  // The display form: "<site host>/uitnodiging#••••••••" for a canonical link, else the eight bullets alone.
  std::string masked(std::string_view link) const;

 private:
  std::string site_host_;
  std::string prefix_;
};

// The secret of an "otpauth://" set-up link in groups of four characters separated by single spaces (the
// last group may be shorter), for typing it into a phone app by hand: the first query item named exactly
// "secret", percent escapes decoded, not upper-cased. Nothing when the link does not start with
// "otpauth://", does not parse, or has no non-empty secret.
std::optional<std::string> totp_secret(std::string_view link);

}  // namespace kestrove::appshared::links
