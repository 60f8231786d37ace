/*
 * Turns a 0..10 score into GOOD, MEDIUM or BAD using the bounds under the settings' "rating" node,
 * and gives rating enumeration members their text, repr and equality. band_name is the single
 * source of member names, so name(), value(), str(), repr() and the JSON texts all follow it.
 * bands_as_text walks nested lists and dicts to replace every band member with its value text.
 * band_as_text does the same for one object, as a JSON writer's fallback.
 */
#include "kalvorcore/evaluation/rating_band.hpp"

#include <algorithm>

#include "kalvorcore/platform/value/ListItems.hpp"
#include "kalvorcore/platform/value/repr.hpp"

namespace kalvorcore::evaluation {

std::string_view band_name(RatingBand band) {
  switch (band) {
    case RatingBand::GOOD:
      return "GOOD";
    case RatingBand::MEDIUM:
      return "MEDIUM";
    case RatingBand::BAD:
      // A value outside the three enumerators also falls through to the final return and reads as
      // "BAD".
      break;
  }
  return "BAD";
}

RatingBand rating_band(const Value& score, const Value& task_settings) {
  const double s = score.as_float();
  const Value& rating = task_settings["rating"];
  // Each bound is read at its comparison, as the band test reads it.
  const Value& good = rating["good"];
  // With good = [7, 10] and medium = [4, 7], a score of 7.0 fails 7 < 7 here, then passes 4 < 7 <=
  // 7 below and is MEDIUM.
  if (good[0].as_float() < s && s <= good[1].as_float()) return RatingBand::GOOD;
  // "medium" is looked up only for scores that are not GOOD, so a missing medium node raises only
  // for those scores.
  const Value& medium = rating["medium"];
  if (medium[0].as_float() < s && s <= medium[1].as_float()) return RatingBand::MEDIUM;
  return RatingBand::BAD;
}

std::string RatingEnumMember::repr() const {
  std::string out = "<";
  out.append(str()).append(": ").append(repr_text(value())).append(">");
  return out;
}

std::string RatingEnumMember::str() const {
  std::string out(enumeration());
  out.append(".").append(name());
  return out;
}

bool RatingEnumMember::equals(const Object& other) const {
  const auto* o = dynamic_cast<const RatingEnumMember*>(&other);
  // Members compare by enumeration name and band, not by identity, so two separately created
  // DataEnum.GOOD objects are equal. The same band in different enumerations is not.
  return o != nullptr && o->enumeration() == enumeration() && o->band() == band();
}

namespace {

// Whether bands_as_text may change `item`: a band, or a container that may hold one.
bool may_hold_bands(const Value& item) { return item.is_object() || item.is_list() || item.is_dict(); }

}  // namespace

Value bands_as_text(const Value& value) {
  if (value.is_object()) {
    if (const auto* band = dynamic_cast<const RatingEnumMember*>(value.as_object().get())) {
      return Value(std::string(band->value()));
    }
    // An object that is not a band member is returned unchanged.
    return value;
  }
  if (value.is_list()) {
    // A list with nothing to turn into text (a curve's floats) is kept as it is held.
    const ListItems items = list_items(value);
    if (std::none_of(items.begin(), items.end(), may_hold_bands)) return value;
    List texts;
    texts.reserve(items.size());
    // Once any item might hold a band, the whole list is rebuilt, and its plain items are copied
    // through the recursion.
    for (const Value& item : items) texts.push_back(bands_as_text(item));
    return Value(std::move(texts));
  }
  if (value.is_dict()) {
    Dict items;
    // A dict is always rebuilt, even when it holds no band, with its keys in iteration order.
    for (const auto& [key, item] : value.as_dict()) items.set(key, bands_as_text(item));
    return Value(std::move(items));
  }
  return value;
}

Value band_as_text(const Object& object) {
  if (const auto* band = dynamic_cast<const RatingEnumMember*>(&object)) return Value(std::string(band->value()));
  throw TypeError("Object of type " + object.type_name() + " is not JSON serializable");
}

}  // namespace kalvorcore::evaluation
