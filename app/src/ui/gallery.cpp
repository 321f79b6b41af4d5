/*
 * Builds three windows to look at: the components in their states, the symbol table with its
 * icons, and sample attention lines. Each function makes a Window, hangs its widgets under it as
 * Qt children and returns it, not yet shown, to a caller who owns it. In the component gallery the
 * interactive parts are bound to one GalleryValues object that is a child of the window too, so
 * the bindings still point at live values after the function has returned. The attention gallery
 * takes its lines from sample_attention_items and adds two share issues of its own.
 */
#include "ui/gallery.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "model/symbols.h"
#include "model/texts.h"
#include "ui/attention_views.h"
#include "ui/components.h"
#include "ui/qt_style.h"

namespace kestrove::app::ui {
namespace {

using namespace model::symbol_literals;
using model::ButtonKind;

// The values the gallery's components are bound to.
struct GalleryValues : QObject {
  std::string name = "Anna de Vries";
  // Bound to two fields, a live and a static one, to show the placeholder in both forms.
  std::string empty;
  std::string password = "geheim12";
  std::string code = "K7PX-Q2MD-9RTA";
  // Four characters against the eight of password, so the two secure fields differ in length.
  std::string four = "abcd";
  bool off = false;
  bool on = true;
  bool row_on = true;
  bool row_off = false;
  bool ticked = true;
  bool unticked = false;
  // Indices into the three options of the segment pickers: 0 to 2 picks one, and outside lies past
  // the end, for a picker with nothing chosen.
  int first = 0;
  int second = 1;
  int outside = 7;
  int small = 2;
};

WrappingText* caption(QWidget* owner, std::string text) {
  const auto& style = style_of(owner);
  return new WrappingText(std::move(text), style.font(11, model::FontWeight::Regular), style.text_soft, 0, owner);
}

WrappingText* heading(QWidget* owner, std::string text) {
  const auto& style = style_of(owner);
  return new WrappingText(std::move(text), style.title(16), style.text, 0, owner);
}

// A captioned row of widgets.
void add_row(QWidget* owner, QVBoxLayout& column, std::string label, std::initializer_list<QWidget*> widgets) {
  // The row starts without a parent; addLayout below hands it to the column. The widgets in it
  // already belong to the window they were created under.
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* text = caption(owner, std::move(label));
  // A fixed label width makes the widgets of a column start at the same x however long the label
  // is; a longer label wraps.
  text->setFixedWidth(110);
  row->addWidget(text, 0, Qt::AlignVCenter);
  // No alignment: a wrapping text inside then gets the height its width needs.
  for (auto* widget : widgets) row->addWidget(widget);
  // The stretch takes the spare width, so the widgets stay beside the label instead of spreading
  // over the column.
  row->addStretch(1);
  column.addLayout(row);
}

}  // namespace

std::unique_ptr<Window> make_component_gallery() {
  const auto& style = model::Style::moss_on_washi();
  auto window = std::make_unique<Window>("Onderdelen", style);
  auto* w = window.get();
  auto* values = new GalleryValues;
  values->setParent(w);
  auto* columns = new QHBoxLayout;
  columns->setSpacing(28);
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  left->setSpacing(10);
  right->setSpacing(10);
  // Equal stretch factors share the spare width evenly between the two columns.
  columns->addLayout(left, 1);
  columns->addLayout(right, 1);
  window->content().addLayout(columns);

  left->addWidget(heading(w, "Logo en initialen"));
  add_row(w, *left, "LogoMark 64, 32", {new LogoMark(64, w), new LogoMark(32, w)});
  // A lower-case name, a capitalised one and an empty one, which has no letter to take.
  add_row(w, *left, "Initials", {new Initials("anna", 40, w), new Initials("Bram", 40, w), new Initials("", 40, w)});

  left->addWidget(heading(w, "Knoppen"));
  const auto noop = [] {};
  // std::pair deduces const char* for each literal, whatever its length. The four pairs therefore
  // have one type, which the braced list needs to be deduced at all.
  for (const auto& [kind, name] : {std::pair{ButtonKind::Primary, "primary"}, std::pair{ButtonKind::Quiet, "quiet"},
                                   std::pair{ButtonKind::Text, "text"}, std::pair{ButtonKind::Danger, "danger"}}) {
    // Four variants of one kind: title alone, title with an icon, the first flag set, and an icon
    // with the second flag set. A new ButtonKind has to be added to the list above to appear here.
    add_row(w, *left, name,
            {new StyledButton("Opslaan", std::nullopt, kind, false, false, noop, w),
             new StyledButton(model::texts::kShare, "person.2"_sym, kind, false, false, noop, w),
             new StyledButton("Uit", std::nullopt, kind, true, false, noop, w),
             new StyledButton("Groot", "key"_sym, kind, false, true, noop, w)});
  }
  add_row(w, *left, "long title",
          {new StyledButton("Een hele lange knoptekst die niet wordt afgekapt", std::nullopt, ButtonKind::Primary,
                            false, false, noop, w)});

  left->addWidget(heading(w, "Schakelaars en keuzes"));
  add_row(w, *left, "StyledSwitch off, on",
          {new StyledSwitch(model::Binding<bool>::to(values->off), w),
           new StyledSwitch(model::Binding<bool>::to(values->on), w)});
  auto* row_with = new SwitchRow("Meldingen", "Laat het weten als iemand een map met je deelt.",
                                 model::Binding<bool>::to(values->row_on), w);
  // The fixed width gives the detail text a known width to wrap in, and the row without a detail
  // gets the same so that the two compare.
  row_with->setFixedWidth(360);
  auto* row_without = new SwitchRow("Start bij inloggen", std::nullopt, model::Binding<bool>::to(values->row_off), w);
  row_without->setFixedWidth(360);
  add_row(w, *left, "SwitchRow", {row_with});
  add_row(w, *left, "SwitchRow no detail", {row_without});
  const std::vector<std::string> options{"Ruimte", "Apparaten", "Over"};
  add_row(w, *left, "Segments 0", {new SegmentPicker(options, model::Binding<int>::to(values->first), false, w)});
  add_row(w, *left, "Segments 1", {new SegmentPicker(options, model::Binding<int>::to(values->second), false, w)});
  add_row(w, *left, "Segments 7 (none)",
          {new SegmentPicker(options, model::Binding<int>::to(values->outside), false, w)});
  add_row(w, *left, "Segments small 2", {new SegmentPicker(options, model::Binding<int>::to(values->small), true, w)});
  add_row(w, *left, "CheckBox on, off",
          {new CheckBox(model::Binding<bool>::to(values->ticked), "Ik heb de code opgeschreven", w),
           new CheckBox(model::Binding<bool>::to(values->unticked), "Onthoud mij", w)});
  // The spare height goes to the bottom, so the shorter column keeps its rows together at the top.
  left->addStretch(1);

  right->addWidget(heading(w, "Velden"));
  // The value comes in by reference and is bound, not read once, so callers must pass a member of
  // values; a local string would be gone while the field still refers to it. Both placeholder and
  // label are moved into the field.
  auto string_field = [&](std::string label, std::string& value, std::string placeholder, bool secure, bool mono,
                          bool live) {
    auto* field = new Field(std::move(label), model::Binding<std::string>::to(value), std::move(placeholder), secure,
                            mono, live, w);
    field->setFixedWidth(300);
    return field;
  };
  add_row(w, *right, "live, text", {string_field("Naam", values->name, "Je naam", false, false, true)});
  add_row(w, *right, "live, empty",
          {string_field("E-mailadres", values->empty, "naam@voorbeeld.nl", false, false, true)});
  add_row(w, *right, "live, secure",
          {string_field(model::texts::kPassword, values->password, model::texts::kPassword, true, false, true)});
  add_row(w, *right, "live, monospaced",
          {string_field(model::texts::kRecoveryCode, values->code, "XXXX-XXXX", false, true, true)});
  add_row(w, *right, "static, empty",
          {string_field("E-mailadres", values->empty, "naam@voorbeeld.nl", false, false, false)});
  add_row(w, *right, "static, secure",
          {string_field(model::texts::kPassword, values->four, model::texts::kPassword, true, false, false)});
  add_row(w, *right, "static, mono",
          {string_field(model::texts::kRecoveryCode, values->code, "XXXX", false, true, false)});

  right->addWidget(heading(w, "Voortgang"));
  // Leaving color empty keeps the bar's own default; the last row passes the warning colour
  // instead. The values run from 0 to 1 with both ends included, since an empty and a full bar are
  // the edge cases of the drawing.
  auto bar = [&](double value, double height, std::optional<model::Color> color) {
    auto* progress = new ProgressBar(value, height, color, w);
    progress->setFixedWidth(260);
    return progress;
  };
  add_row(w, *right, "0 (dot)", {bar(0, 8, std::nullopt)});
  add_row(w, *right, "0.35", {bar(0.35, 8, std::nullopt)});
  add_row(w, *right, "1", {bar(1, 8, std::nullopt)});
  add_row(w, *right, "0.6 warning, 4", {bar(0.6, 4, style.warning)});

  right->addWidget(heading(w, "Kaart, opsomming, waarschuwing"));
  auto* card_text = new WrappingText("Een kaart met de standaardvulling en een haarlijn.",
                                     style.font(13, model::FontWeight::Regular), style.text, 0, w);
  auto* card = new Card(std::nullopt, 14, card_text, w);
  card->setFixedWidth(360);
  add_row(w, *right, "Card", {card});
  auto* soft_text = new WrappingText("Een kaart met een eigen vulling.", style.font(13, model::FontWeight::Regular),
                                     style.text, 0, w);
  // The same component as above with its fill given and a smaller second argument, 10 instead of
  // 14.
  auto* soft_card = new Card(style.accent_soft, 10, soft_text, w);
  soft_card->setFixedWidth(360);
  add_row(w, *right, "Card fill", {soft_card});
  auto* bullet = new Bullet("lock.fill"_sym, "Alles wordt op dit systeem versleuteld voordat het verstuurd wordt.", w);
  bullet->setFixedWidth(360);
  add_row(w, *right, "Bullet", {bullet});
  auto* notice = new Notice("Bewaar je herstelcode op papier. Zonder die code kan niemand je bestanden terughalen.",
                            "exclamationmark.triangle"_sym, w);
  notice->setFixedWidth(360);
  add_row(w, *right, "Notice", {notice});
  right->addStretch(1);
  return window;
}

namespace {

class IconCell : public QWidget {
 public:
  // The cell is 28 wide and the icon 24, drawn at 2, which leaves a margin of 2 on each side.
  IconCell(std::string_view icon, QWidget* parent) : QWidget(parent), icon_(icon) { setFixedSize(28, 28); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Colour and pixel ratio are read at each paint, so a window moved to a screen with another
    // scale gets a pixmap made for that scale.
    painter.drawPixmap(2, 2, icon_pixmap(icon_, 24, to_qcolor(style_of(this).accent), devicePixelRatioF()));
  }

 private:
  // A view, not a copy: the characters must outlive the cell. Here they come from an entry of
  // kSymbolTable.
  std::string_view icon_;
};

}  // namespace

std::unique_ptr<Window> make_symbol_sheet() {
  const auto& style = model::Style::moss_on_washi();
  auto window = std::make_unique<Window>("Symbolen", style);
  auto* w = window.get();
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(6);
  // Half the table, rounded up, so that an odd number of entries still fits in two halves: 5
  // entries give 3 rows, with 3 names on the left and 2 on the right.
  const auto rows = static_cast<int>((model::kSymbolTable.size() + 1) / 2);
  int index = 0;
  for (const auto& entry : model::kSymbolTable) {
    const int row = index % rows;
    // Each half takes three grid columns: icon, name and icon name. With 3 rows, entry 4 has row 4
    // % 3 = 1 and column (4 / 3) * 3 = 3, the second line of the right half.
    const int column = (index / rows) * 3;
    grid->addWidget(new IconCell(entry.icon, w), row, column);
    auto* name = new WrappingText(std::string(entry.name), style.font(13, model::FontWeight::Medium), style.text, 1, w);
    name->setFixedWidth(270);
    grid->addWidget(name, row, column + 1);
    auto* icon =
        new WrappingText(std::string(entry.icon), style.font(11, model::FontWeight::Regular), style.text_soft, 1, w);
    icon->setFixedWidth(250);
    grid->addWidget(icon, row, column + 2);
    ++index;
  }
  window->content().addLayout(grid);
  return window;
}

// The item types are written without their namespace thanks to the using directive. Notice is the
// exception: unqualified it would find the widget class of this namespace first, so the item is
// spelled out in full.
std::vector<model::AttentionItem> sample_attention_items() {
  using namespace model::attention;
  using model::ShareJobIssue;
  // Fills in the fields that stay the same for a share issue, leaving kind, title and detail to
  // the caller.
  const auto issue = [](ShareJobIssue::Kind kind, std::string title, std::string detail) {
    return ShareIssue{ShareJobIssue{.job_id = "job-2",
                                    .name = "Offertes",
                                    .email = "bram@voorbeeld.nl",
                                    .kind = kind,
                                    .title = std::move(title),
                                    .detail = std::move(detail)}};
  };
  // The order matters to readers of the gallery, as lines are placed in the order of this list.
  // The identifiers are invented and differ from item to item, and the numbers agree with their
  // texts where there is one: 0.66 goes with two of three people.
  return {
      Invite{.invite = {.folder_id = "f1", .name = "Vakantie 2026", .fingerprint = "AB12", .sharer = "Anna"}},
      Blocked{.block = {.folder_id = "f2", .name = "Administratie", .reason = model::BlockInfo::Reason::KeyChanged},
              .stalls_file_manager = true},
      Stalled{"f3", "Projecten"},
      SendFailed{{"i1", "i2", "i3"}},
      MountRefused{"f4", "Familie"},
      ShareNotInTree{"m1", "Club"},
      MountHeldBack{"f5", "Buren"},
      model::attention::Notice{model::ExtensionNotice::MoveRefused},
      NeedsRepair{"f6", "Team"},
      StuckOp{"op1", {}, "i4"},
      Splitting{.watch = {"u1", "i5", "Scans"},
                .state = model::CoreSplitState{model::CoreSplitState::Moving{.done = 12, .total = 40}}},
      Sharing{{"job-1", "Foto's", "Foto's wordt gedeeld", "Met 2 van de 3 mensen gedeeld", 0.66}},
      issue(ShareJobIssue::Kind::UnknownContact, "bram@voorbeeld.nl heeft nog geen Kestrove",
            "Vraag Bram een account te maken; daarna deelt Kestrove de map vanzelf."),
      ExtensionOff{},
      OlderExtension{},
      ContentLost{},
  };
}

std::unique_ptr<Window> make_attention_gallery(const model::AppModel& model) {
  const auto& style = model::Style::moss_on_washi();
  auto window = std::make_unique<Window>("Aandacht", style);
  auto* w = window.get();
  auto* columns = new QHBoxLayout;
  columns->setSpacing(16);
  QVBoxLayout* column[2] = {new QVBoxLayout, new QVBoxLayout};
  for (auto* each : column) {
    each->setSpacing(10);
    columns->addLayout(each);
  }
  auto items = sample_attention_items();
  using model::ShareJobIssue;
  // The share issue's other symbols, after the sixteen kinds.
  for (const auto& [kind, title] : {std::pair{ShareJobIssue::Kind::ConfirmKey, "Controleer de code van Bram"},
                                    std::pair{ShareJobIssue::Kind::Gone, "Offertes is er niet meer"}}) {
    // Appended after the samples, so the sample list itself keeps one item of each kind. The email
    // is left at its default here.
    items.push_back(model::attention::ShareIssue{ShareJobIssue{
        .job_id = "job-3", .name = "Offertes", .kind = kind, .title = title, .detail = "Uitleg van de deelopdracht."}});
  }
  // Counts the note below as one more line and rounds the half up: 18 items and the note make 19,
  // so rows is (18 + 2) / 2 = 10.
  const std::size_t rows = (items.size() + 2) / 2;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* line = new AttentionLine(items[i], w);
    line->setFixedWidth(380);
    // With rows at 10, items 0 to 9 go to column 0 and items 10 to 17 to column 1. Because rows is
    // more than half the number of items, the index cannot reach 2.
    column[i / rows]->addWidget(line);
  }
  auto* note = new NotificationsOffNote(model, w);
  note->setFixedWidth(380);
  // The right column has 8 lines at this point, so the note makes it 9 against 10 on the left.
  column[1]->addWidget(note);
  for (auto* each : column) each->addStretch(1);
  window->content().addLayout(columns);
  return window;
}

}  // namespace kestrove::app::ui
