#pragma once

// Rating bands and the enumerations that name them.
//
// A rated aspect has its own enumeration (DataEnum, FairnessEnum, UncertaintyEnum), an
// enum class with the members GOOD, MEDIUM, BAD whose value texts are the member names. In
// a result the member is held in a Value as a RatingEnumMember object that knows its
// enumeration and member. `enum_class<E>()` is the enumeration itself, the `enum_cls` that
// the rating assessment looks members up on by name.

#include <memory>
#include <string>
#include <string_view>

#include "kalvorcore/errors/exceptions.hpp"
#include "kalvorcore/platform/value/Value.hpp"

namespace kalvorcore::evaluation {

enum class RatingBand { GOOD, MEDIUM, BAD };

// "GOOD", "MEDIUM", "BAD".
std::string_view band_name(RatingBand band);

// The band of `score` (0..10 scale) under the `rating` node of `task_settings`:
// GOOD when good[0] < score <= good[1], else MEDIUM when medium[0] < score <= medium[1],
// else BAD. Lower bounds exclusive, upper inclusive; an upper bound is read only when the
// score passed the lower one; NaN is BAD.
// Raises KeyError for a missing "rating", "good" or "medium", IndexError for a band with
// too few bounds, TypeError when the score or a bound is not a number.
RatingBand rating_band(const Value& score, const Value& task_settings);

// The name of a rated aspect's enumeration; specialised next to each enumeration.
template <class E>
struct RatingEnumTraits;

// A member of a rating enumeration, as held in a Value.
class RatingEnumMember : public Object {
 public:
  virtual std::string_view enumeration() const = 0;
  virtual RatingBand band() const = 0;
  std::string_view name() const { return band_name(band()); }
  // The member's value text, equal to its name.
  std::string_view value() const { return name(); }

  std::string type_name() const override { return std::string(enumeration()); }
  // <DataEnum.GOOD: 'GOOD'>
  std::string repr() const override;
  // DataEnum.GOOD
  std::string str() const override;
  bool equals(const Object& other) const override;
};

template <class E>
class RatingEnumMemberOf final : public RatingEnumMember {
 public:
  explicit RatingEnumMemberOf(E member) : member_(member) {}
  E member() const { return member_; }
  std::string_view enumeration() const override { return RatingEnumTraits<E>::name; }
  RatingBand band() const override { return static_cast<RatingBand>(static_cast<int>(member_)); }
  std::shared_ptr<Object> clone() const override { return std::make_shared<RatingEnumMemberOf>(member_); }

 private:
  E member_;
};

// A rating enumeration as a whole (the `enum_cls` argument).
class RatingEnumClass {
 public:
  virtual ~RatingEnumClass() = default;
  virtual std::string_view name() const = 0;
  // The member called `member` ("GOOD", "MEDIUM", "BAD") as a Value; AttributeError otherwise.
  virtual Value member(std::string_view member) const = 0;
  Value member(RatingBand band) const { return member(band_name(band)); }
};

template <class E>
class RatingEnumClassOf final : public RatingEnumClass {
 public:
  std::string_view name() const override { return RatingEnumTraits<E>::name; }
  Value member(std::string_view member) const override {
    for (RatingBand band : {RatingBand::GOOD, RatingBand::MEDIUM, RatingBand::BAD}) {
      if (band_name(band) == member) {
        return Value(std::make_shared<RatingEnumMemberOf<E>>(static_cast<E>(static_cast<int>(band))));
      }
    }
    throw AttributeError(std::string(member));
  }
  using RatingEnumClass::member;
};

template <class E>
const RatingEnumClass& enum_class() {
  static const RatingEnumClassOf<E> instance;
  return instance;
}

// `value` with every band member at any depth replaced by its value text ("GOOD",
// "MEDIUM", "BAD"), the form a result takes in JSON files and tracking artifacts. Other
// objects and values are kept as they are.
KALVOR_API Value bands_as_text(const Value& value);
// The same for one object, as a JSON writer's stand-in for objects (JsonDumpOptions::
// default_object): a band member gives its value text, any other object raises the
// writer's TypeError "Object of type X is not JSON serializable".
KALVOR_API Value band_as_text(const Object& object);

}  // namespace kalvorcore::evaluation
