/*
 * Keeps a fixed table of places in memory and answers two kinds of lookup on it, by text and by
 * point. A text lookup breaks the query and each place's fields into lower-case words, scores
 * every place by how well the words fit and sorts by that score. A point lookup splits the table
 * into places whose box holds the point and the rest, then orders the first group by box size and
 * the second by distance. Both cut the list to the caller's limit only after sorting, and both
 * hand out pointers into the table. The table is const and nothing else is shared, so lookups need
 * no lock and their pointers stay valid until the program ends.
 */
#include "emulator/Gazetteer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

namespace aerotile::emulator {

namespace {

// clang-format off
const std::vector<Place> kPlaces = {
  // name, entityType, lat, lon, south, west, north, east,
  // addressLine, adminDistrict, adminDistrict2, countryRegion, formattedAddress, locality, postalCode,
  // importance, labelZoom
  {"Paris, France", "PopulatedPlace", 48.856697, 2.351462, 48.815573, 2.224199, 48.902145, 2.469921,
   "", "IdF", "Paris", "France", "Paris, France", "Paris", "", 95, 4},
  {"London, United Kingdom", "PopulatedPlace", 51.507446, -0.127765, 51.286760, -0.510375, 51.691874, 0.334015,
   "", "England", "London", "United Kingdom", "London, United Kingdom", "London", "", 95, 4},
  {"New York, NY", "PopulatedPlace", 40.712728, -74.006015, 40.477399, -74.259090, 40.917577, -73.700272,
   "", "NY", "New York Co.", "United States", "New York, NY", "New York", "", 95, 4},
  {"Tokyo, Japan", "PopulatedPlace", 35.676192, 139.650311, 35.523676, 139.562863, 35.817813, 139.918921,
   "", "Tokyo", "", "Japan", "Tokyo, Japan", "Tokyo", "", 95, 4},
  {"Berlin, Germany", "PopulatedPlace", 52.520008, 13.404954, 52.338246, 13.088345, 52.675454, 13.761161,
   "", "Berlin", "", "Germany", "Berlin, Germany", "Berlin", "", 90, 4},
  {"Rome, Italy", "PopulatedPlace", 41.902784, 12.496366, 41.769039, 12.341707, 42.050621, 12.730000,
   "", "Lazio", "Roma", "Italy", "Rome, Italy", "Rome", "", 90, 4},
  {"Madrid, Spain", "PopulatedPlace", 40.416775, -3.703790, 40.312071, -3.888956, 40.564307, -3.517914,
   "", "Madrid", "Madrid", "Spain", "Madrid, Spain", "Madrid", "", 88, 4},
  {"Moscow, Russia", "PopulatedPlace", 55.755826, 37.617300, 55.490977, 37.319331, 55.957565, 37.967428,
   "", "Moscow", "", "Russia", "Moscow, Russia", "Moscow", "", 90, 4},
  {"Beijing, China", "PopulatedPlace", 39.904200, 116.407396, 39.600000, 116.000000, 40.200000, 116.800000,
   "", "Beijing", "", "China", "Beijing, China", "Beijing", "", 92, 4},
  {"Cairo, Egypt", "PopulatedPlace", 30.044420, 31.235712, 29.900000, 31.100000, 30.200000, 31.450000,
   "", "Cairo", "", "Egypt", "Cairo, Egypt", "Cairo", "", 88, 4},
  {"Sydney, Australia", "PopulatedPlace", -33.868820, 151.209296, -34.118347, 150.520929, -33.578140, 151.343021,
   "", "NSW", "", "Australia", "Sydney, NSW", "Sydney", "", 88, 4},
  {"Rio de Janeiro, Brazil", "PopulatedPlace", -22.906847, -43.172896, -23.082893, -43.795449, -22.746010, -43.099050,
   "", "RJ", "", "Brazil", "Rio de Janeiro, Brazil", "Rio de Janeiro", "", 86, 4},
  {"Buenos Aires, Argentina", "PopulatedPlace", -34.603684, -58.381559, -34.705250, -58.531469, -34.526524, -58.335150,
   "", "Buenos Aires", "", "Argentina", "Buenos Aires, Argentina", "Buenos Aires", "", 86, 4},
  {"Mexico City, Mexico", "PopulatedPlace", 19.432608, -99.133208, 19.048237, -99.364924, 19.592757, -98.940303,
   "", "Mexico City", "", "Mexico", "Mexico City, Mexico", "Mexico City", "", 88, 4},
  {"Los Angeles, CA", "PopulatedPlace", 34.052234, -118.243685, 33.703652, -118.668176, 34.337306, -118.155289,
   "", "CA", "Los Angeles Co.", "United States", "Los Angeles, CA", "Los Angeles", "", 88, 4},
  {"Chicago, IL", "PopulatedPlace", 41.878114, -87.629798, 41.644531, -87.940101, 42.023040, -87.523661,
   "", "IL", "Cook Co.", "United States", "Chicago, IL", "Chicago", "", 85, 5},
  {"Toronto, Canada", "PopulatedPlace", 43.653226, -79.383184, 43.581024, -79.639319, 43.855457, -79.115623,
   "", "ON", "", "Canada", "Toronto, ON", "Toronto", "", 84, 5},
  {"Ottawa, Canada", "PopulatedPlace", 45.421530, -75.697193, 45.200000, -76.000000, 45.550000, -75.450000,
   "", "ON", "", "Canada", "Ottawa, ON", "Ottawa", "", 80, 5},
  {"Washington, DC", "PopulatedPlace", 38.907192, -77.036871, 38.791645, -77.119759, 38.995548, -76.909393,
   "", "DC", "", "United States", "Washington, DC", "Washington", "", 86, 5},
  {"Cape Town, South Africa", "PopulatedPlace", -33.924869, 18.424055, -34.300000, 18.300000, -33.600000, 18.900000,
   "", "Western Cape", "", "South Africa", "Cape Town, South Africa", "Cape Town", "", 80, 4},
  {"Nairobi, Kenya", "PopulatedPlace", -1.292066, 36.821946, -1.450000, 36.650000, -1.160000, 37.100000,
   "", "Nairobi", "", "Kenya", "Nairobi, Kenya", "Nairobi", "", 80, 4},
  {"Mumbai, India", "PopulatedPlace", 19.075984, 72.877656, 18.890000, 72.770000, 19.270000, 72.990000,
   "", "Maharashtra", "", "India", "Mumbai, Maharashtra", "Mumbai", "", 88, 4},
  {"New Delhi, India", "PopulatedPlace", 28.613939, 77.209021, 28.400000, 76.840000, 28.880000, 77.350000,
   "", "Delhi", "", "India", "New Delhi, Delhi", "New Delhi", "", 86, 5},
  {"Singapore, Singapore", "PopulatedPlace", 1.352083, 103.819836, 1.160000, 103.600000, 1.470000, 104.090000,
   "", "", "", "Singapore", "Singapore, Singapore", "Singapore", "", 84, 5},
  {"Seoul, South Korea", "PopulatedPlace", 37.566535, 126.977969, 37.410000, 126.760000, 37.700000, 127.180000,
   "", "Seoul", "", "South Korea", "Seoul, South Korea", "Seoul", "", 86, 5},
  {"Istanbul, Turkey", "PopulatedPlace", 41.008238, 28.978359, 40.800000, 28.500000, 41.320000, 29.450000,
   "", "Istanbul", "", "Turkey", "Istanbul, Turkey", "Istanbul", "", 86, 5},
  {"Athens, Greece", "PopulatedPlace", 37.983810, 23.727539, 37.900000, 23.650000, 38.050000, 23.800000,
   "", "Attica", "", "Greece", "Athens, Greece", "Athens", "", 80, 5},
  {"Lisbon, Portugal", "PopulatedPlace", 38.722252, -9.139337, 38.690000, -9.230000, 38.800000, -9.090000,
   "", "Lisboa", "", "Portugal", "Lisbon, Portugal", "Lisbon", "", 78, 5},
  {"Amsterdam, Netherlands", "PopulatedPlace", 52.367573, 4.904139, 52.280000, 4.730000, 52.430000, 5.070000,
   "", "North Holland", "", "Netherlands", "Amsterdam, Netherlands", "Amsterdam", "", 80, 5},
  {"Vienna, Austria", "PopulatedPlace", 48.208174, 16.373819, 48.120000, 16.180000, 48.320000, 16.580000,
   "", "Vienna", "", "Austria", "Vienna, Austria", "Vienna", "", 78, 5},
  {"Stockholm, Sweden", "PopulatedPlace", 59.329323, 18.068581, 59.220000, 17.760000, 59.440000, 18.200000,
   "", "Stockholm County", "", "Sweden", "Stockholm, Sweden", "Stockholm", "", 78, 5},
  {"Reykjavik, Iceland", "PopulatedPlace", 64.146582, -21.942635, 64.070000, -22.050000, 64.180000, -21.700000,
   "", "Capital Region", "", "Iceland", "Reykjavik, Iceland", "Reykjavik", "", 70, 5},
  {"Seattle, WA", "PopulatedPlace", 47.606209, -122.332071, 47.481002, -122.459696, 47.734145, -122.224433,
   "", "WA", "King Co.", "United States", "Seattle, WA", "Seattle", "", 82, 5},
  {"San Francisco, CA", "PopulatedPlace", 37.774929, -122.419416, 37.639830, -122.514926, 37.929824, -122.357050,
   "", "CA", "San Francisco Co.", "United States", "San Francisco, CA", "San Francisco", "", 84, 5},
  {"Honolulu, HI", "PopulatedPlace", 21.306944, -157.858333, 21.250000, -157.950000, 21.400000, -157.650000,
   "", "HI", "Honolulu Co.", "United States", "Honolulu, HI", "Honolulu", "", 70, 5},
  {"Paris, TX", "PopulatedPlace", 33.660939, -95.555513, 33.600000, -95.630000, 33.720000, -95.470000,
   "", "TX", "Lamar Co.", "United States", "Paris, TX", "Paris", "", 40, 8},
  // Landmarks and addresses.
  {"Geneva, Switzerland", "PopulatedPlace", 46.204391, 6.143158, 46.177000, 6.110000, 46.232000, 6.176000,
   "", "Geneva", "", "Switzerland", "Geneva, Switzerland", "Geneva", "", 78, 6},
  {"Eiffel Tower, France", "Monument", 48.858370, 2.294481, 48.857000, 2.292200, 48.859800, 2.296800,
   "Champ de Mars, 5 Avenue Anatole France", "IdF", "Paris", "France",
   "Champ de Mars, 5 Avenue Anatole France, 75007 Paris, France", "Paris", "75007", 60, 12},
  {"Tower of London, United Kingdom", "HistoricalSite", 51.508112, -0.075949, 51.507022, -0.078029, 51.509600, -0.074420,
   "Tower Hill", "England", "London", "United Kingdom", "Tower Hill, London EC3N 4AB, United Kingdom", "London", "EC3N 4AB", 60, 12},
  {"Madison Square Garden, NY", "Stadium", 40.750310, -73.992990, 40.744944, -74.002354, 40.755676, -73.983625,
   "4 Pennsylvania Plaza", "NY", "New York Co.", "United States", "4 Pennsylvania Plaza, New York, NY 10001", "New York", "10001", 55, 12},
  {"Statue of Liberty, NY", "Monument", 40.689247, -74.044502, 40.688000, -74.046500, 40.690500, -74.042500,
   "Liberty Island", "NY", "New York Co.", "United States", "Liberty Island, New York, NY 10004", "New York", "10004", 60, 12},
  {"Colosseum, Italy", "HistoricalSite", 41.890210, 12.492231, 41.889000, 12.490300, 41.891300, 12.494200,
   "Piazza del Colosseo, 1", "Lazio", "Roma", "Italy", "Piazza del Colosseo, 1, 00184 Rome, Italy", "Rome", "00184", 60, 12},
  {"Sydney Opera House, Australia", "Landmark", -33.856784, 151.215297, -33.858500, 151.213500, -33.855000, 151.217000,
   "Bennelong Point", "NSW", "", "Australia", "Bennelong Point, Sydney, NSW 2000", "Sydney", "2000", 60, 12},
  {"Golden Gate Bridge, CA", "Bridge", 37.819929, -122.478255, 37.808000, -122.480000, 37.832400, -122.475000,
   "Golden Gate Bridge", "CA", "San Francisco Co.", "United States", "Golden Gate Bridge, San Francisco, CA 94129",
   "San Francisco", "94129", 58, 12},
  {"Great Pyramid of Giza, Egypt", "HistoricalSite", 29.979235, 31.134202, 29.978000, 31.132600, 29.980400, 31.135800,
   "Al Haram", "Giza", "", "Egypt", "Al Haram, Giza, Egypt", "Giza", "12561", 58, 12},
  {"Taj Mahal, India", "HistoricalSite", 27.175015, 78.042155, 27.173300, 78.039900, 27.177000, 78.044300,
   "Dharmapuri, Forest Colony, Tajganj", "Uttar Pradesh", "Agra", "India",
   "Dharmapuri, Forest Colony, Tajganj, Agra, Uttar Pradesh 282001", "Agra", "282001", 58, 12},
  {"Mount Everest, Nepal", "Mountain", 27.988056, 86.925278, 27.950000, 86.880000, 28.030000, 86.970000,
   "", "Province No. 1", "Solukhumbu", "Nepal", "Mount Everest, Nepal", "", "", 56, 8},
  {"1 Microsoft Way, Redmond, WA 98052", "Address", 47.640568, -122.129373, 47.636706, -122.137016, 47.644431, -122.121730,
   "1 Microsoft Way", "WA", "King Co.", "United States", "1 Microsoft Way, Redmond, WA 98052", "Redmond", "98052", 50, 14},
  // Countries, seas and deserts: large boxes that show something at low levels.
  {"Iceland", "CountryRegion", 64.963051, -19.020835, 63.296100, -24.546500, 66.566300, -13.495800,
   "", "", "", "Iceland", "Iceland", "", "", 75, 3},
  {"Italy", "CountryRegion", 42.833333, 12.833333, 35.492900, 6.626700, 47.092100, 18.520500,
   "", "", "", "Italy", "Italy", "", "", 80, 3},
  {"France", "CountryRegion", 46.603354, 1.888334, 41.333700, -5.140600, 51.089000, 9.560000,
   "", "", "", "France", "France", "", "", 80, 3},
  {"United States", "CountryRegion", 39.828300, -98.579500, 24.396300, -124.848500, 49.384400, -66.885400,
   "", "", "", "United States", "United States", "", "", 85, 2},
  {"Australia", "CountryRegion", -25.274398, 133.775136, -43.634600, 113.338900, -10.668200, 153.569500,
   "", "", "", "Australia", "Australia", "", "", 80, 2},
  {"Japan", "CountryRegion", 36.204824, 138.252924, 24.000000, 122.900000, 45.600000, 145.900000,
   "", "", "", "Japan", "Japan", "", "", 78, 3},
  {"Brazil", "CountryRegion", -14.235004, -51.925280, -33.750000, -73.990000, 5.270000, -34.790000,
   "", "", "", "Brazil", "Brazil", "", "", 78, 2},
  {"Mediterranean Sea", "Sea", 35.000000, 18.000000, 30.000000, -6.000000, 46.000000, 36.500000,
   "", "", "", "", "Mediterranean Sea", "", "", 70, 2},
  {"Caribbean Sea", "Sea", 15.000000, -75.000000, 9.000000, -88.000000, 22.000000, -60.000000,
   "", "", "", "", "Caribbean Sea", "", "", 60, 3},
  {"Lake Geneva", "Lake", 46.450000, 6.550000, 46.200000, 6.140000, 46.540000, 6.940000,
   "", "", "", "Switzerland", "Lake Geneva", "", "", 66, 8},
  {"Sahara", "Desert", 23.416203, 25.662830, 15.000000, -17.000000, 32.000000, 38.000000,
   "", "", "", "", "Sahara", "", "", 60, 2},
};
// clang-format on

std::vector<std::string> Words(std::string_view text) {
  // Splits at every ASCII character that is not a letter or digit, so "Tower Hill, London EC3N
  // 4AB" gives tower, hill, london, ec3n, 4ab. Empty words are never produced, which the prefix
  // test and Joined both rely on. Queries and place fields must both go through here, or case and
  // punctuation would stop them from matching.
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    // The character functions are defined only for values an unsigned char can hold (and EOF), so
    // a plain char that is negative must be converted first.
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters. Counting them as word characters
    // keeps an accented name in one piece instead of splitting it in the middle of a letter. In
    // the default C locale tolower leaves these bytes alone, so accented capitals are not folded
    // to small letters.
    if (std::isalnum(u) || u >= 0x80) {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    }
  }
  // The loop stores a word only when a separator follows it, so a word that runs to the end of the
  // text is added here.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The comparison looks at no more than prefix.size() characters of each word, so "par" matches
// "paris". A word shorter than the prefix compares unequal: "pariss" does not match "paris".
bool StartsSomeWord(const std::vector<std::string>& words, const std::string& prefix) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return w.compare(0, prefix.size(), prefix) == 0;
  });
}

// Word order does not matter, and two query words may match the same place word: "france par" fits
// "Paris, France". An empty query would fit everything, so the caller has to rule it out first.
bool AllStart(const std::vector<std::string>& words, const std::vector<std::string>& query) {
  return std::all_of(query.begin(), query.end(),
                     [&](const std::string& q) { return StartsSomeWord(words, q); });
}

// Words contain no spaces, so two joined strings are equal exactly when the word lists are. This
// lets a whole-name comparison ignore case, punctuation and spacing.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    // Testing the output for emptiness works as a first-word check only because no word is empty.
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Great-circle distance by the haversine formula, on a sphere with the Earth's mean radius of 6371
// km. Arguments are in degrees.
double DistanceKm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = std::numbers::pi / 180.0;
  const double dLat = (lat2 - lat1) * kRad;
  // The difference needs no wrapping at the 180 degree meridian, because the squared sine of half
  // of it is the same either way. From longitude 179 to -179 on the equator the difference is -358
  // degrees, yet the result is about 222 km, the length of 2 degrees.
  const double dLon = (lon2 - lon1) * kRad;
  const double a =
      std::sin(dLat / 2) * std::sin(dLat / 2) +
      std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
  return 6371.0 * 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
}

}  // namespace

// Returns the table itself, not a copy. It is filled during static initialization, so it should
// not be used from the initializer of another global object.
const std::vector<Place>& Gazetteer() { return kPlaces; }

// Ranks matches in three tiers: 3000 for the whole name or the part before its comma, 2000 when
// the name alone covers every query word, and 1000 when address fields are needed too. Importance
// is added within a tier. For "paris", Paris, France gets 3095 and Paris, TX gets 3040; the Eiffel
// Tower matches through its address and follows with 1060.
std::vector<PlaceMatch> FindPlaces(std::string_view query, std::size_t maxResults) {
  const std::vector<std::string> queryWords = Words(query);
  // Text with no word in it, such as "" or ", ,", ends here. Without this check every place would
  // pass AllStart and be returned as a name match.
  if (queryWords.empty()) return {};
  const std::string joinedQuery = Joined(queryWords);

  // The score is needed only for sorting and is dropped when the results are copied out.
  struct Scored {
    PlaceMatch match;
    int score;
  };
  std::vector<Scored> scored;
  for (const Place& place : kPlaces) {
    const std::vector<std::string> nameWords = Words(place.name);
    std::string head(place.name);
    // A name without a comma, such as "Iceland", stays whole: find gives npos and substr then
    // takes everything.
    head = head.substr(0, head.find(','));
    // Either form counts as exact, so "paris tx" picks out the Texan city while "paris" is exact
    // for both cities of that name.
    const bool exact = joinedQuery == Joined(nameWords) || joinedQuery == Joined(Words(head));
    int score = 0;
    if (exact) {
      score = 3000;
    } else if (AllStart(nameWords, queryWords)) {
      score = 2000;
    } else {
      // The name's words stay in the pool so that a query can mix name and address: "eiffel 75007"
      // takes one word from the name and the other from the postal code.
      std::vector<std::string> all = nameWords;
      // Fields left empty in the table add no words, and words repeated between fields do no harm,
      // because the test only asks whether some word fits.
      for (const char* part :
           {place.addressLine, place.adminDistrict, place.adminDistrict2, place.countryRegion,
            place.formattedAddress, place.locality, place.postalCode}) {
        const auto words = Words(part);
        all.insert(all.end(), words.begin(), words.end());
      }
      if (AllStart(all, queryWords)) score = 1000;
    }
    // A score of 0 means no tier applied. Importance is at most 95 in the table, far below the
    // 1000 between tiers, so it can never lift a place into a higher tier; new entries must keep
    // it under 1000.
    if (score > 0) scored.push_back({{&place, exact}, score + place.importance});
  }
  // Stability makes ties follow table order, so answers are repeatable. For "tower", the Eiffel
  // Tower and the Tower of London both score 2060, and the Eiffel Tower comes first because it is
  // listed first.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<PlaceMatch> out;
  for (const auto& s : scored) {
    // Checked before adding, so a limit of 0 gives an empty result.
    if (out.size() >= maxResults) break;
    out.push_back(s.match);
  }
  return out;
}

// Every place lands in one of the two groups, so a point in open ocean still gets the nearest
// places. The result is empty only when the limit is 0.
std::vector<const Place*> PlacesNear(double latitude, double longitude, std::size_t maxResults) {
  std::vector<const Place*> containing;
  std::vector<const Place*> others;
  for (const Place& place : kPlaces) {
    // Edges count as inside. The plain longitude comparison works because every box in the table
    // has west below east; a box crossing the 180 degree meridian would never contain a point and
    // would need its own test here.
    const bool inside = latitude >= place.south && latitude <= place.north &&
                        longitude >= place.west && longitude <= place.east;
    (inside ? containing : others).push_back(&place);
  }
  // Size is measured in square degrees, not true area, which is enough to put a city before its
  // country. For Geneva's own coordinates the order is Geneva (about 0.0036), Lake Geneva (0.272),
  // then France (about 143).
  std::stable_sort(containing.begin(), containing.end(), [](const Place* a, const Place* b) {
    return (a->north - a->south) * (a->east - a->west) <
           (b->north - b->south) * (b->east - b->west);
  });
  // Distance runs to a place's listed coordinates, not to the nearest edge of its box, so a large
  // country whose border is close can rank behind a city farther away. Each comparison computes
  // both distances again, which is affordable for a table this small.
  std::stable_sort(others.begin(), others.end(), [&](const Place* a, const Place* b) {
    return DistanceKm(latitude, longitude, a->latitude, a->longitude) <
           DistanceKm(latitude, longitude, b->latitude, b->longitude);
  });
  // Containing places stay ahead of the others even when another place's coordinates are closer to
  // the point.
  containing.insert(containing.end(), others.begin(), others.end());
  // The size check matters because resize would otherwise lengthen a short list with null
  // pointers.
  if (containing.size() > maxResults) containing.resize(maxResults);
  return containing;
}

}  // namespace aerotile::emulator
