// The attention items' words: the app holds its own variant of an item but words it through the shared status
// layer, except where the app rewords a text for this desktop; a share issue keeps what its queue worded.
#include "model/status_records.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrove::app::model {
namespace {

using appshared::requests::ExtensionNotice;

// Gives each item to attention_title and attention_detail and compares both texts in full, so a
// changed word in either wording layer shows up here. The table also covers blank names and states
// without a value.
TEST(StatusRecords, EachItemIsWordedAsTheSharedLayerWordsIt) {
  struct Case {
    const char* name;
    AttentionItem item;
    std::string title;
    std::string detail;
  };
  // The two numbers come back in the detail as "3 van de 5", in this order.
  const CoreSplitState moving{CoreSplitState::Moving{3, 5}};
  // The server's sentence opens the detail unchanged, and the advice to try again is put behind
  // it.
  const CoreSplitState failed{CoreSplitState::Failed{"De server weigerde."}};
  // Names are trimmed before use: " Foto's " and " Bea " appear without their outer spaces. A
  // split with an empty name reads "Een gedeelde map", and the blocked folder with a blank name
  // gets a title that does not need one. The stuck delete carries only ids, so its text speaks of
  // "iets". A split whose state is absent keeps the title of a moving one and differs only in its
  // detail.
  const Case cases[] = {
      {"postponed invite", attention::Invite{PendingInvite{"f1", " Foto's ", "AB CD", " Bea ", false}, true, false},
       "Foto's wacht op je", "Bea wil deze map met je delen. Accepteer haar als je de bestanden wilt zien."},
      {"invite in the tree", attention::Invite{PendingInvite{"f1", "Foto's", "AB", std::nullopt, true}, false, false},
       "Accepteer de gedeelde map \"Foto's\" ook op dit systeem",
       "Je hebt deze map op een ander systeem al geaccepteerd. Accepteer haar hier ook, dan zie je de bestanden op "
       "dit systeem."},
      {"blocked, key changed", attention::Blocked{BlockInfo{"f2", "  ", BlockInfo::Reason::KeyChanged, {}}, true},
       "Een gedeelde map wacht op je controle",
       "De controlecode van iemand in deze map is veranderd sinds de vorige keer. Dat gebeurt alleen als die persoon "
       "een nieuw Kestrove-account heeft. Twijfel je, vraag het dan even na. Tot je dit afhandelt, werkt je "
       "bestandsbeheerder je Kestrove-map niet bij."},
      {"stuck delete", attention::StuckOp{"op1", CoreOpKind{CoreOpKind::Delete{}}, "i1"},
       "Iets weggooien lukt niet",
       "Kestrove kan iets wat je weggooide niet bij de server weghalen. Stop je ermee, dan komt het weer in je map te "
       "staan. Er gaat niets verloren."},
      {"split moving", attention::Splitting{SplitWatch{"u1", "i1", "Offertes"}, moving},
       "Offertes wordt klaargezet om te delen",
       "De map wordt klaargezet om te delen: 3 van de 5 onderdelen zijn over."},
      {"split failed", attention::Splitting{SplitWatch{"u1", "i1", ""}, failed}, "Een gedeelde map is niet klaargezet",
       "De server weigerde. Je kunt het opnieuw proberen."},
      {"split unknown", attention::Splitting{SplitWatch{"u1", "i1", "Offertes"}, std::nullopt},
       "Offertes wordt klaargezet om te delen",
       "Kestrove weet niet meer hoe ver het klaarzetten is. Kies Delen opnieuw in je bestandsbeheerder."},
      {"read-only notice", attention::Notice{ExtensionNotice::ReadOnlyRefused}, "Bericht van Kestrove",
       "Deze map kun je alleen bekijken. Je wijziging is niet verstuurd, maar staat nog wel op dit systeem."},
      // The app's own rewordings.
      {"phone notice", attention::Notice{ExtensionNotice::PhoneNoFolders}, "Bericht van Kestrove",
       "Mappen maken kan op de telefoon niet. Doe dit op de computer of de tablet."},
      {"extension off", attention::ExtensionOff{}, "Zet Kestrove aan in je bestandsbeheerder",
       "Open de instellingen van Kestrove en zet de koppeling met je bestandsbeheerder aan. Daarna verschijnt je "
       "Kestrove-map in je bestandsbeheerder."},
      {"share issue", attention::ShareIssue{ShareJobIssue{.job_id = "j", .title = "eigen titel", .detail = "eigen uitleg"}},
       "eigen titel", "eigen uitleg"},
  };
  // These checks do not stop the test, so one run reports every row that differs, with title and
  // detail apart and the row's name beside it.
  for (const auto& c : cases) {
    EXPECT_EQ(attention_title(c.item), c.title) << c.name;
    EXPECT_EQ(attention_detail(c.item), c.detail) << c.name;
  }
}

}  // namespace
}  // namespace kestrove::app::model
