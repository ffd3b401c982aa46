// The built-in tables of the ORD provider: the 24-hour store's countries, the archive store's
// country prefixes and the static site table (codes and PVOL/SCAN preference are the service's;
// names and positions are the stations' public ones).
#include <algorithm>

#include "mirvok_radar_data/international/ord.h"

namespace mirvok_radar_data::international::ord {
namespace {

// Each row holds the lower-case code, the upper-case code and the country name. The first must be
// exactly two lower-case letters, because `country_for_live_code` compares it byte for byte with
// the start of a site code. The row order is also the order that `live_countries` returns.
constexpr LiveCountry LIVE_COUNTRIES[] = {
    {"be", "BE", "Belgium"},     {"ch", "CH", "Switzerland"}, {"ee", "EE", "Estonia"},  {"es", "ES", "Spain"},
    {"fr", "FR", "France"},      {"hr", "HR", "Croatia"},     {"ie", "IE", "Ireland"},  {"is", "IS", "Iceland"},
    {"lt", "LT", "Lithuania"},   {"mt", "MT", "Malta"},       {"nl", "NL", "Netherlands"}, {"no", "NO", "Norway"},
    {"pl", "PL", "Poland"},      {"ro", "RO", "Romania"},     {"si", "SI", "Slovenia"},
};

// Covers every country of the live table and adds at, cz, de, dk, fi, se and sk. Entries must be
// lower-case ASCII letters, since `country_for_archive_code` derives the upper-case form by
// arithmetic.
constexpr const char* ARCHIVE_COUNTRIES[] = {"at", "be", "ch", "cz", "de", "dk", "ee", "es", "fi", "fr", "hr",
                                             "ie", "is", "lt", "mt", "nl", "no", "pl", "ro", "se", "si", "sk"};

// These are whole site codes, not prefixes. Each one also has a row in the static table, so
// `find_static_site` still finds it; a caller that wants to leave these sites out has to ask
// `site_superseded_by_native_provider`.
constexpr const char* SUPERSEDED[] = {"eesur", "robar", "robob", "robuc", "rocra", "romed", "roora", "rotim"};

}  // namespace

// The table is built on the first call and lives until the program ends, so references to it and
// pointers to its rows stay valid. It is never changed after that.
const std::vector<StaticSite>& static_site_table() {
  // Positions are latitude then longitude in degrees, with west negative: "estjv" has -15.6167.
  // The last field is the PVOL preference that `pvol_first` reads. Codes are not all five letters
  // long ("isx2"), and the rows are not strictly sorted ("seatv" stands before "rotim"), so a
  // binary search would miss rows.
  static const std::vector<StaticSite> table = {
      {"behel", "Helchteren", 51.0702f, 5.4054f, true},
      {"bejab", "Jabbeke", 51.1917f, 3.0642f, true},
      {"bewid", "Wideumont", 49.9135f, 5.5044f, true},
      {"chalb", "Albis", 47.2843f, 8.5120f, false},
      {"chdol", "La Dôle", 46.4251f, 6.0994f, false},
      {"chlem", "Monte Lema", 46.0408f, 8.8332f, false},
      {"chppm", "Plaine Morte", 46.3706f, 7.4865f, false},
      {"chwei", "Weissfluhgipfel", 46.8350f, 9.7944f, false},
      {"eesur", "Sürgavere", 58.4823f, 25.5187f, false},
      {"esahr", "Arahal", 37.2753f, -5.5303f, true},
      {"esatn", "Autilla", 41.9990f, -4.6032f, true},
      {"esbnv", "Benavente", 42.0028f, -5.6667f, true},
      {"esclg", "Corbera de Llobregat", 41.4083f, 1.8847f, true},
      {"esgld", "Sierra de Gádor", 36.8333f, -2.6833f, true},
      {"eslid", "Lidón", 40.3617f, -1.1167f, true},
      {"esnjr", "Nájera", 42.4431f, -2.7544f, true},
      {"espdg", "Puig d'Agulles", 39.4200f, -0.3500f, true},
      {"essft", "Sierra de la Filabres", 37.3667f, -2.3500f, true},
      {"essse", "San Sebastián", 43.2833f, -2.0167f, true},
      {"estjv", "Tejeda", 27.9833f, -15.6167f, true},
      {"frabb", "Abbeville", 50.1360f, 1.8347f, false},
      {"fraja", "Ajaccio", 41.9532f, 8.7004f, false},
      {"frale", "Aléria", 42.1290f, 9.4964f, false},
      {"frave", "Avesnois", 50.1283f, 3.8118f, false},
      {"frbla", "Blaisy-Haut", 47.3553f, 4.7759f, false},
      {"frbol", "Bollène", 44.3225f, 4.7621f, false},
      {"frbor", "Bordeaux", 44.8315f, -0.6916f, false},
      {"frbou", "Bourges", 47.0586f, 2.3595f, false},
      {"frcae", "Caen", 49.1760f, -0.4559f, false},
      {"frcol", "Collobrières", 43.2163f, 6.3728f, false},
      {"frgre", "Grèzes", 45.1047f, 1.3696f, false},
      {"frlep", "Le Pradel", 44.6039f, 4.5010f, false},
      {"frmcl", "Montclar", 43.9917f, 6.3883f, false},
      {"frmom", "Momuy", 43.6245f, -0.6094f, false},
      {"frmtc", "Montancy", 47.3686f, 7.0194f, false},
      {"frnan", "Nancy", 48.7158f, 6.5816f, false},
      {"frnim", "Nîmes", 43.8063f, 4.5027f, false},
      {"frniz", "Nice", 43.8061f, 7.4328f, false},
      {"fropo", "Opoul", 42.9179f, 2.8650f, false},
      {"frpla", "Plabennec", 48.4608f, -4.4298f, false},
      {"frtou", "Toulouse", 43.5744f, 1.3763f, false},
      {"frtra", "Trappes", 48.7747f, 2.0081f, false},
      {"frtre", "Treillières", 47.3375f, -1.6565f, false},
      {"frtro", "Troyes", 48.4622f, 4.3094f, false},
      {"hrbil", "Bilogora", 45.8835f, 17.2005f, true},
      {"hrdeb", "Debeljak", 44.0356f, 15.4244f, true},
      {"hrgol", "Goli", 45.6500f, 16.1000f, true},
      {"hrgra", "Gradište", 45.1600f, 18.7000f, true},
      {"hrpun", "Puntijarka", 45.9075f, 15.9683f, true},
      {"hrulj", "Uljenje", 43.0400f, 17.5800f, true},
      {"iedub", "Dublin", 53.4300f, -6.2400f, true},
      {"iesha", "Shannon", 52.7000f, -8.9200f, true},
      {"isbjo", "Bjólfur", 65.2800f, -14.0300f, true},
      {"iskef", "Keflavík", 64.0300f, -22.6400f, true},
      {"isska", "Skagi", 66.0200f, -20.1100f, true},
      {"isx2", "Mobile 2", 63.8696f, -20.2024f, true},
      {"ltlau", "Laukuva", 55.6100f, 22.2300f, false},
      {"ltvil", "Vilnius", 54.6400f, 25.1000f, false},
      {"mtgud", "Gudja", 35.8500f, 14.4800f, true},
      {"nldhl", "Den Helder", 52.9533f, 4.7900f, true},
      {"nlhrw", "Herwijnen", 51.8369f, 5.1381f, true},
      {"noand", "Andøya", 69.2414f, 16.0031f, true},
      {"nober", "Berlevåg", 70.5111f, 29.0150f, true},
      {"nobml", "Bømlo", 59.6439f, 5.1656f, true},
      {"nohas", "Hasvik", 70.6075f, 22.4411f, true},
      {"nohfj", "Hafjell", 61.2000f, 10.4000f, true},
      {"nohgb", "Hægebostad", 58.3500f, 7.2300f, true},
      {"nohur", "Hurum", 59.6300f, 10.5600f, true},
      {"norsa", "Rissa", 63.6900f, 10.2000f, true},
      {"norsg", "Rossvassbotn", 66.1200f, 14.4400f, true},
      {"norst", "Røst", 67.5300f, 12.1000f, true},
      {"nosmn", "Sømna", 65.2500f, 12.1700f, true},
      {"nosta", "Stad", 62.1100f, 5.2600f, true},
      {"plbrz", "Brzuchania", 50.3942f, 20.0797f, true},
      {"plgdy", "Gdynia", 54.3844f, 18.4564f, true},
      {"plgsa", "Góra Świętej Anny", 50.4639f, 18.1532f, true},
      {"plleg", "Legionowo", 52.4052f, 20.9609f, true},
      {"plpas", "Pastewnik", 50.8920f, 16.0395f, true},
      {"plpoz", "Poznań", 52.4134f, 16.7970f, true},
      {"plram", "Ramża", 50.1517f, 18.7267f, true},
      {"plrze", "Rzeszów", 50.1141f, 22.0370f, true},
      {"plswi", "Świdwin", 53.7903f, 15.8311f, true},
      {"pluzr", "Użranki", 53.8565f, 21.4120f, true},
      {"robar", "Bârnova", 47.0700f, 27.6400f, true},
      {"robob", "Bobohalma", 46.3600f, 24.2300f, true},
      {"robuc", "Bucharest", 44.5100f, 26.0800f, true},
      {"rocra", "Craiova", 44.3100f, 23.8700f, true},
      {"romed", "Medgidia", 44.2300f, 28.2700f, true},
      {"roora", "Oradea", 47.0800f, 21.9300f, true},
      {"seatv", "Atvidaberg / Vilebo", 58.1059f, 15.9365f, true},
      {"rotim", "Timișoara", 45.7717f, 21.2577f, true},
      {"silis", "Lisca", 46.0678f, 15.2849f, true},
      {"sipas", "Pasja ravan", 46.0981f, 14.2283f, true},
  };
  return table;
}

// Scans the table for an exact, case-sensitive match and returns null for an unknown code. The
// pointer refers to the static table, so the caller must not free it and may keep it.
const StaticSite* find_static_site(std::string_view code) {
  for (const auto& row : static_site_table()) {
    if (code == row.code) return &row;
  }
  return nullptr;
}

// A code without a row counts as PVOL first. So "behel" gives true from its row, "chalb" gives
// false from its row, and an unknown code gives true.
bool pvol_first(std::string_view code) {
  const StaticSite* row = find_static_site(code);
  // The null test must come first, as it keeps the right-hand side from reading through a null
  // pointer.
  return row == nullptr || row->pvol_first;
}

// Matches the full code only: "robar" is superseded, but another code starting with "ro" is not
// unless it is listed.
bool site_superseded_by_native_provider(std::string_view code) {
  return std::any_of(std::begin(SUPERSEDED), std::end(SUPERSEDED), [&](const char* s) { return code == s; });
}

namespace {

// The first two bytes of a code, when they end on a character boundary.
std::optional<std::string_view> two_letter_prefix(std::string_view code) {
  // Both country lookups depend on this check, since a shorter code has no two-byte prefix.
  if (code.size() < 2) return std::nullopt;
  // In UTF-8 a byte of the form 10xxxxxx continues a character. If the third byte is one, the cut
  // would fall inside a character: "aé" is 61 C3 A9, and A9 masks to 80, so it is refused. The
  // size test keeps a two-byte code from being read past its end.
  if (code.size() > 2 && (static_cast<unsigned char>(code[2]) & 0xC0) == 0x80) return std::nullopt;
  // The result is a view into the caller's text and is valid only as long as that text.
  return code.substr(0, 2);
}

}  // namespace

// Looks at the first two bytes only, so the rest of the code need not belong to a known site.
// Upper-case input finds nothing. "seatv" also finds nothing, because Sweden is only in the
// archive list.
std::optional<LiveCountry> country_for_live_code(std::string_view code) {
  const auto p = two_letter_prefix(code);
  if (!p) return std::nullopt;
  for (const auto& row : LIVE_COUNTRIES) {
    // Returns a copy of the row, so the result does not depend on the table.
    if (*p == row.lower) return row;
  }
  return std::nullopt;
}

// Uses the same prefix rule as the live lookup but the longer archive list, and returns just the
// upper-case code: "behel" gives "BE" and "seatv" gives "SE".
std::optional<std::string> country_for_archive_code(std::string_view code) {
  const auto p = two_letter_prefix(code);
  if (!p) return std::nullopt;
  for (const char* row : ARCHIVE_COUNTRIES) {
    // The left side is a string view, so this compares the characters and not the pointers.
    if (*p == row) {
      std::string upper(row);
      // Shifts each letter by the distance between the cases: 'b' is 98, and 98 - 97 + 65 is 66,
      // 'B'. This holds only for the letters a to z, which is what the list contains.
      for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
      return upper;
    }
  }
  return std::nullopt;
}

// Copies the constant rows into a vector once, on the first call, and keeps their order. Later
// calls return the same object.
const std::vector<LiveCountry>& live_countries() {
  static const std::vector<LiveCountry> rows(std::begin(LIVE_COUNTRIES), std::end(LIVE_COUNTRIES));
  return rows;
}

}  // namespace mirvok_radar_data::international::ord
