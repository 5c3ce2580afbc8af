// Traffic: the traffic definition, the reading of its data blocks and the
// table of aircraft heard (see Traffic.h).
#include "Tools/prepar3d_plugin/Traffic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Tools/prepar3d_plugin/EfbConfiguration.h"

namespace Traffic {
namespace {

constexpr double kMetresPerNauticalMile = 1852.0;

struct TrafficDatum {
  const char* datumName;
  const char* unitName;  ///< null: a text of kSimConnectString256ByteCount bytes
};

/// The datums in the order they are registered and packed into a block.
constexpr TrafficDatum kDatums[] = {
    {"GPS Position Lat", "degrees latitude"},
    {"GPS Position Lon", "degrees longitude"},
    {"GPS Position Alt", "meters"},
    {"Pressure Altitude", "meters"},
    {"GPS Ground Speed", "meters per second"},
    {"GPS Ground True Track", "degrees"},
    {"Vertical Speed", "meters per second"},
    {"Sim On Ground", "bool"},
    {"ATC ID", nullptr},
    {"ATC Flight Number", nullptr},
};
// Must match the count of kDatums entries that have a unit, since readBlock addresses the numbers
// by index and finds the texts right after them. With 8 doubles and two 256-byte texts a full
// block is 64 + 512 = 576 bytes.
constexpr std::size_t kNumberCount = 8;
constexpr std::size_t kBlockByteCount = kNumberCount * sizeof(double) + 2 * kSimConnectString256ByteCount;

/// Copies the text of a 256-byte field, cut at the first zero byte and at
/// `capacity` - 1 bytes; anything not printable ASCII becomes '?'.
template <std::size_t capacity>
void copyText(const unsigned char* field, char (&text)[capacity]) {
  std::size_t length = 0;
  // The field may fill all its bytes without a zero, so its own size bounds the loop too; `length
  // + 1` keeps room for the terminator, so a char[16] takes at most 15 characters.
  while (length + 1 < capacity && length < kSimConnectString256ByteCount && field[length] != 0) {
    const unsigned char c = field[length];
    text[length++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  text[length] = '\0';
}

// Writes one member with a trailing comma, so another member must follow it. NaN and infinity
// become null because JSON has no notation for them.
void appendNumber(std::string& json, const char* key, double value) {
  json += '"';
  json += key;
  json += "\":";
  if (!std::isfinite(value)) {
    json += "null";
  } else {
    char digits[32];
    // to_chars gives the shortest digits that read back as the same double, whatever the locale.
    // It writes no terminator, so the text ends at result.ptr.
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    json.append(digits, result.ptr);
  }
  json += ',';
}

// Escapes quotes and backslashes only. That is enough for the texts readBlock fills, because
// copyText has already turned control characters and non-ASCII bytes into '?'.
void appendText(std::string& json, const char* key, const char* text) {
  json += '"';
  json += key;
  json += "\":\"";
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') json += '\\';
    json += *c;
  }
  json += "\",";
}

}  // namespace

std::string trafficJson(const std::vector<Aircraft>& aircraft) {
  std::string json = "[";
  for (const Aircraft& a : aircraft) {
    // A length above 1 means an object already follows the opening bracket, so the separator goes
    // before every object but the first.
    if (json.size() > 1) json += ',';
    json += "{\"id\":";
    json += std::to_string(a.objectId);
    json += ',';
    appendText(json, "callsign", a.atcId);
    appendText(json, "flight", a.flightNumber);
    appendNumber(json, "lat", a.sample.latitude);
    appendNumber(json, "lon", a.sample.longitude);
    appendNumber(json, "alt", a.sample.altitudeMsl);
    appendNumber(json, "palt", a.sample.pressureAltitude);
    appendNumber(json, "gs", a.sample.groundSpeed);
    appendNumber(json, "tc", a.sample.groundTrack);
    appendNumber(json, "vs", a.sample.verticalSpeed);
    // Has to come last: it closes the object and, unlike the append helpers, leaves no comma
    // behind.
    json += a.sample.onGround ? "\"gnd\":true}" : "\"gnd\":false}";
  }
  json += ']';
  return json;
}

std::uint32_t radiusMeters(double nauticalMiles) {
  // Written as a negation so that NaN gives 0 as well as zero and negative radii.
  if (!(nauticalMiles > 0)) return 0;
  // The cap stays below 2^32, so the conversion cannot overflow even for infinity. A radius of 40
  // nautical miles gives 74080 metres.
  return static_cast<std::uint32_t>(std::min(std::round(nauticalMiles * kMetresPerNauticalMile), 4.0e9));
}

// The default is stored before any parsing, so a null text succeeds with 40 nautical miles.
bool radiusFromSetting(const char* text, double& nauticalMiles) {
  nauticalMiles = kDefaultRadiusNauticalMiles;
  return text == nullptr || EfbConfiguration::parseRadius(text, nauticalMiles);
}

void addDefinition(SimConnectHandle connection) {
  // The order of these calls fixes the layout that readBlock decodes. A null unit selects the
  // 256-byte string type, any other a double.
  for (const TrafficDatum& datum : kDatums)
    SimConnect_AddToDataDefinition(connection, kDefinitionId, datum.datumName, datum.unitName,
                                   datum.unitName ? kSimConnectDatumFloat64 : kSimConnectDatumString256, 0.0f,
                                   kSimConnectUnused);
}

void request(SimConnectHandle connection, std::uint32_t radius) {
  SimConnect_RequestDataOnSimObjectType(connection, kRequestId, kDefinitionId, radius, kSimConnectObjectAircraft);
}

bool readBlock(const unsigned char* block, std::size_t byteCount, Aircraft& aircraft) {
  // Only a short block is refused; bytes beyond the definition are ignored.
  if (byteCount < kBlockByteCount) return false;
  double numbers[kNumberCount];
  // Copied rather than read through a double pointer, as the block is raw bytes with no promised
  // alignment for doubles.
  std::memcpy(numbers, block, sizeof numbers);
  EfbFeed::AircraftSample& sample = aircraft.sample;
  sample.latitude = numbers[0];
  sample.longitude = numbers[1];
  sample.altitudeMsl = numbers[2];
  sample.pressureAltitude = numbers[3];
  sample.groundSpeed = numbers[4];
  sample.groundTrack = numbers[5];
  sample.verticalSpeed = numbers[6];
  sample.onGround = numbers[7] != 0;
  // The definition asks for neither heading nor airspeed: the ground track stands in for the
  // heading, and NaN marks the airspeed as unknown.
  sample.trueHeading = numbers[5];
  sample.trueAirspeed = std::nan("");
  copyText(block + sizeof numbers, aircraft.atcId);
  copyText(block + sizeof numbers + kSimConnectString256ByteCount, aircraft.flightNumber);
  return true;
}

bool TrafficTable::take(const SimConnectObjectDataMessage* reply, std::uint32_t byteCount, double now) {
  if (reply->requestId != kRequestId || reply->definitionId != kDefinitionId) return false;
  if (reply->objectId == kUserObjectId) return true;
  Aircraft aircraft;
  aircraft.objectId = reply->objectId;
  aircraft.heardAt = now;
  // The size is tested before the subtraction, which is unsigned and would wrap to a huge count
  // for a message shorter than its header.
  if (byteCount < sizeof(SimConnectObjectDataMessage) ||
      !readBlock(SimConnectObjectData(reply), byteCount - sizeof(SimConnectObjectDataMessage), aircraft))
    return true;
  // A report without a usable position leaves an existing entry and its heardAt untouched, so such
  // an aircraft still ages out in forgetSilent.
  if (!EfbFeed::hasUsablePosition(aircraft.sample)) return true;
  std::lock_guard lock(mutex_);
  const auto known = std::find_if(aircraft_.begin(), aircraft_.end(),
                                  [&](const Aircraft& a) { return a.objectId == aircraft.objectId; });
  // Overwriting in place keeps one entry per object id and the order in which aircraft were first
  // heard.
  if (known != aircraft_.end()) *known = aircraft;
  else aircraft_.push_back(aircraft);
  return true;
}

void TrafficTable::forgetSilent(double now) {
  std::lock_guard lock(mutex_);
  // The limit itself counts as silent: an aircraft heard at 5.0 is dropped at 15.0.
  std::erase_if(aircraft_, [now](const Aircraft& a) { return now - a.heardAt >= kForgetAfterSeconds; });
}

void TrafficTable::clear() {
  std::lock_guard lock(mutex_);
  aircraft_.clear();
}

std::vector<Aircraft> TrafficTable::snapshot() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is held, so the caller can go through it without blocking
  // take.
  return aircraft_;
}

}  // namespace Traffic
