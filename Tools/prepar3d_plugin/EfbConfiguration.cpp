// EfbConfiguration: the value forms of the EFB settings and the environment
// overrides. See EfbConfiguration.h.
#include "Tools/prepar3d_plugin/EfbConfiguration.h"

#include <charconv>

namespace EfbConfiguration {

namespace {

struct FeedName {
  const char* name;
  Feed feed;
};
// Read in both directions, by parseFeeds and feedNames. The names must be lower case, as
// equalsIgnoringCase folds only its first argument, and their order is the order feedNames writes
// them in.
constexpr FeedName kFeedNames[] = {{"gdl90", kFeedGdl90}, {"xplane", kFeedXPlane}, {"nmea", kFeedNmea}};

// Returns a view into the caller's text, so it lives no longer than that text. In "  on " the
// first kept character is at 2 and the last at 3, which gives a length of 2.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// May write `value` even when it returns false, as for a number outside the range, so the callers
// pass a local and copy it only on success.
bool parseInteger(std::string_view text, long low, long high, long& value) {
  text = trimmed(text);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "4000x" stops before the x and is refused. from_chars
  // takes no leading '+' either.
  return error == std::errc() && end == text.data() + text.size() && !text.empty() && value >= low && value <= high;
}

// `b` must already be lower case. Only A to Z are folded, whatever the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

/// One setting: its environment variable, its key path in the configuration
/// file, and how its text is read.
struct Override {
  const char* variable;
  const char* keyPath;
  // Returns false when the text cannot be read, which applySettings turns into a problem sentence.
  // The lambdas capture nothing, so they convert to this plain function pointer.
  bool (*apply)(Settings&, std::string_view);
};

// The one list behind both applySettings and keyKind: a row added here is at once read from each
// source and known as a key. Row order is also the order of the problem sentences. The name and
// callsign rows accept any text, even an empty one.
constexpr Override kOverrides[] = {
    {"TARVIK_EFB_NAME", "name", [](Settings& s, std::string_view v) { s.name = std::string(trimmed(v)); return true; }},
    {"TARVIK_EFB_CALLSIGN", "callsign",
     [](Settings& s, std::string_view v) { s.callsign = std::string(trimmed(v)); return true; }},
    {"TARVIK_EFB_GDL90", "gdl90.enabled", [](Settings& s, std::string_view v) { return parseSwitch(v, s.gdl90); }},
    {"TARVIK_EFB_GDL90_PORT", "gdl90.port", [](Settings& s, std::string_view v) { return parsePort(v, s.gdl90Port); }},
    {"TARVIK_EFB_OWNSHIP_RATE", "gdl90.ownshipRate",
     [](Settings& s, std::string_view v) { return parseRate(v, s.ownshipRate); }},
    {"TARVIK_EFB_DISCOVERY", "gdl90.discovery",
     [](Settings& s, std::string_view v) { return parseSwitch(v, s.discovery); }},
    {"TARVIK_EFB_DISCOVERY_PORT", "gdl90.discoveryPort",
     [](Settings& s, std::string_view v) { return parsePort(v, s.discoveryPort); }},
    {"TARVIK_EFB_XPLANE", "xplane.enabled", [](Settings& s, std::string_view v) { return parseSwitch(v, s.xplane); }},
    {"TARVIK_EFB_XPLANE_PORT", "xplane.port",
     [](Settings& s, std::string_view v) { return parsePort(v, s.xplanePort); }},
    {"TARVIK_EFB_XGPS_RATE", "xplane.positionRate",
     [](Settings& s, std::string_view v) { return parseRate(v, s.positionRate); }},
    {"TARVIK_EFB_XATT_RATE", "xplane.attitudeRate",
     [](Settings& s, std::string_view v) { return parseRate(v, s.attitudeRate); }},
    {"TARVIK_EFB_XATT_FORM", "xplane.attitudeForm",
     [](Settings& s, std::string_view v) { return parseAttitudeForm(v, s.attitudeForm); }},
    {"TARVIK_EFB_NMEA", "nmea.enabled", [](Settings& s, std::string_view v) { return parseSwitch(v, s.nmea); }},
    {"TARVIK_EFB_NMEA_SERVER", "nmea.server",
     [](Settings& s, std::string_view v) { return parseSwitch(v, s.nmeaServer); }},
    {"TARVIK_EFB_NMEA_PORT", "nmea.port", [](Settings& s, std::string_view v) { return parsePort(v, s.nmeaPort); }},
    {"TARVIK_EFB_BROADCAST", "broadcast.enabled",
     [](Settings& s, std::string_view v) { return parseSwitch(v, s.broadcast); }},
    {"TARVIK_EFB_BROADCAST_FEEDS", "broadcast.feeds",
     [](Settings& s, std::string_view v) { return parseFeeds(v, s.broadcastFeeds); }},
    {"TARVIK_EFB_TARGETS", "targets", [](Settings& s, std::string_view v) { return parseTargets(v, s.targets); }},
    {"TARVIK_TRAFFIC_RADIUS_NM", "traffic.radius",
     [](Settings& s, std::string_view v) { return parseRadius(v, s.trafficRadius); }},
};

// Puts one space between sentences and none before the first.
void addProblem(std::string& problems, std::string_view sentence) {
  if (!problems.empty()) problems += ' ';
  problems += sentence;
}

}  // namespace

// Leaves `value` untouched when no word matches, so a caller may pass the setting itself.
bool parseSwitch(std::string_view text, bool& value) {
  text = trimmed(text);
  for (const char* on : {"on", "true", "1", "yes"})
    if (equalsIgnoringCase(text, on)) return value = true, true;
  for (const char* off : {"off", "false", "0", "no"})
    if (equalsIgnoringCase(text, off)) return value = false, true;
  return false;
}

bool parsePort(std::string_view text, std::uint16_t& port) {
  long value = 0;
  // The range check comes before the narrowing cast, so "65536" is refused rather than wrapping
  // round to 0.
  if (!parseInteger(text, 1, 65535, value)) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool parseRate(std::string_view text, int& rate) {
  long value = 0;
  if (!parseInteger(text, 1, 10, value)) return false;
  rate = static_cast<int>(value);
  return true;
}

bool parseRadius(std::string_view text, double& nauticalMiles) {
  text = trimmed(text);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range is tested as a negated "inside" because from_chars can read "nan", for which every
  // comparison is false; "value < 0 || value > 1000" would let it through.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(value >= 0 && value <= 1000))
    return false;
  nauticalMiles = value;
  return true;
}

bool parseAttitudeForm(std::string_view text, XPlaneFeed::AttitudeForm& form) {
  text = trimmed(text);
  if (equalsIgnoringCase(text, "short")) return form = XPlaneFeed::AttitudeForm::short3, true;
  if (equalsIgnoringCase(text, "long")) return form = XPlaneFeed::AttitudeForm::long12, true;
  return false;
}

// Works on a local set, so a bad name leaves `feeds` as it was. "gdl90+xplane" gives 1 | 2 = 3,
// and a name given twice changes nothing.
bool parseFeeds(std::string_view text, unsigned& feeds) {
  unsigned parsed = 0;
  while (!text.empty()) {
    const auto plus = text.find('+');
    // Without a '+', `plus` is npos and substr takes all the remaining text as the last name.
    const std::string_view name = trimmed(text.substr(0, plus));
    const FeedName* found = nullptr;
    for (const FeedName& feedName : kFeedNames)
      if (equalsIgnoringCase(name, feedName.name)) found = &feedName;
    if (found == nullptr) return false;
    parsed |= found->feed;
    text = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
  }
  // Reached with nothing parsed when the text was empty; a feed set without feeds is refused.
  if (parsed == 0) return false;
  feeds = parsed;
  return true;
}

bool parseTargets(std::string_view text, std::vector<Target>& targets) {
  std::vector<Target> parsed;
  // Trimming on every pass removes the space left after a comma, so ", " acts as one separator.
  while (!(text = trimmed(text)).empty()) {
    const auto end = text.find_first_of(", ");
    const std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Two commas in a row leave an empty entry between them, which is skipped and is not an error.
    if (entry.empty()) continue;
    Target target;
    const auto slash = entry.find('/');
    target.host = std::string(entry.substr(0, slash));
    if (target.host.empty()) return false;
    // Without a slash the target keeps its default of all feeds; with one, the names after it must
    // be readable or the whole list is refused.
    if (slash != std::string_view::npos && !parseFeeds(entry.substr(slash + 1), target.feeds)) return false;
    parsed.push_back(std::move(target));
  }
  // The list is replaced only after every entry was read, so one bad entry keeps the former
  // targets. An empty text succeeds and clears them.
  targets = std::move(parsed);
  return true;
}

// The reverse of parseFeeds: 5 gives "gdl90+nmea". Bits that are not in the table are passed over,
// and 0 gives an empty text.
std::string feedNames(unsigned feeds) {
  std::string names;
  for (const FeedName& feedName : kFeedNames) {
    if ((feeds & feedName.feed) == 0) continue;
    if (!names.empty()) names += '+';
    names += feedName.name;
  }
  return names;
}

void applySettings(Settings& settings, const SettingSource& source, std::string& problems) {
  for (const Override& entry : kOverrides) {
    std::string where;
    const std::optional<std::string> value = source(entry.variable, entry.keyPath, where);
    // A setting the source does not give is skipped in silence; `apply` runs only when there is a
    // value, and a failure does not stop the settings after it.
    if (!value || entry.apply(settings, *value)) continue;
    addProblem(problems, where + "=\"" + *value + "\" cannot be read; its default stays.");
  }
}

KeyKind keyKind(std::string_view keyPath) {
  for (const Override& entry : kOverrides) {
    const std::string_view known = entry.keyPath;
    if (known == keyPath) return KeyKind::setting;
    // A group is a known path cut just before a dot: "gdl90" fits "gdl90.enabled", but "gdl9" does
    // not, as a '0' follows. The size test comes first so that the index stays inside the path.
    if (known.size() > keyPath.size() && known.substr(0, keyPath.size()) == keyPath && known[keyPath.size()] == '.')
      return KeyKind::group;
  }
  return KeyKind::unknown;
}

void applyEnvironment(Settings& settings, EnvironmentLookup lookup, std::string& problems) {
  applySettings(
      settings,
      [lookup](const char* variable, const char*, std::string& where) -> std::optional<std::string> {
        const char* value = lookup(variable);
        // Only a null counts as not set. A variable set to an empty text is passed on: it empties
        // the name, but is a problem for a port.
        if (value == nullptr) return std::nullopt;
        where = variable;
        return std::string(value);
      },
      problems);
}

}  // namespace EfbConfiguration
