#pragma once
// Labels and label selectors of cluster objects.
//
// `Labels` is the immutable label map of an object, held compactly and searched without
// allocating. `LabelSelector` is a selector as the cluster writes it (matchLabels and
// matchExpressions); it is converted into a `Selector` (a list of requirements) once, when it
// is built, and keeps that result or the conversion error beside it, so that matching on the
// packet path only walks pre-built requirements. All types here are immutable after
// construction and safe to read from any number of threads.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "clusterobjects/index_iterator.h"
#include "clusterobjects/shared_block.h"

namespace quellbar {

// A map of label keys to values, sorted by key, held in one immutable block that copies share
// (a map is one pointer wide). Copies may be made, read and dropped from any thread.
class Labels {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;

  Labels() = default;
  // From pairs in any order; when a key is given twice the last value counts (as a JSON
  // object with a repeated key decodes). The strings are copied.
  Labels(std::initializer_list<Entry> entries);
  explicit Labels(std::vector<Entry> entries);
  // As the constructor, sorting `entries` in place; allocates only the block.
  static Labels fromEntries(std::span<Entry> entries);

  size_t size() const { return block_ ? *reinterpret_cast<const uint32_t*>(block_.data()) : 0; }
  bool empty() const { return !block_; }
  // The value of `key`, or nullopt when the key is absent. Allocates nothing. The view lives
  // as long as any copy of these Labels.
  std::optional<std::string_view> get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key).has_value(); }
  // The i-th entry in key order, i < size().
  Entry at(size_t i) const;

  using iterator = IndexIterator<Labels, Entry, &Labels::at>;
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

  // "k1=v1,k2=v2" in key order; "" for no labels.
  std::string String() const;
  // Bytes held by this map's block (shared with its copies), its reference count included.
  size_t heapBytes() const;

  friend bool operator==(const Labels& a, const Labels& b);

 private:
  // The block, present only when there are entries: the count, 2 * count + 1 offsets (entry
  // i's key spans offsets 2i to 2i+1, its value 2i+1 to 2i+2), then the characters; offsets
  // count from the start of the characters.
  SharedBlock block_;
};

// The operators a label selector expression may use.
enum class SelectorOperator { kIn, kNotIn, kExists, kDoesNotExist };

// A selector turned into requirements, all of which must hold. Default: no requirements, which
// matches every object. Built by labelSelectorAsSelector().
class Selector {
 public:
  Selector() = default;

  // True when every requirement holds for `labels`. Allocates nothing.
  bool matches(const Labels& labels) const;
  // True when there are no requirements: the selector matches everything.
  bool empty() const { return requirements_.empty(); }
  // Requirements in key order, e.g. "app=web,tier in (a,b),!legacy".
  std::string String() const;

  struct Requirement {
    std::string key;
    SelectorOperator op;
    std::vector<std::string> values;  // sorted, no duplicates
  };
  const std::vector<Requirement>& requirements() const { return requirements_; }

 private:
  friend class SelectorBuilder;
  std::vector<Requirement> requirements_;
};

// One matchExpressions entry as the cluster writes it; the operator is kept as text because
// a value outside the known four must still reach the conversion (and fail it).
struct LabelSelectorRequirement {
  std::string key;
  std::string operator_;
  std::vector<std::string> values;

  friend bool operator==(const LabelSelectorRequirement&,
                         const LabelSelectorRequirement&) = default;
};

// A label selector as the cluster writes it, with its conversion done at construction.
// Whether a selector field is present at all is the business of its holder
// (std::optional<LabelSelector>): an absent selector matches nothing, `{}` everything.
class LabelSelector {
 public:
  // The empty selector `{}`: matches every object.
  LabelSelector();
  LabelSelector(Labels matchLabels, std::vector<LabelSelectorRequirement> matchExpressions);

  const Labels& matchLabels() const { return matchLabels_; }
  const std::vector<LabelSelectorRequirement>& matchExpressions() const {
    return matchExpressions_;
  }
  // No matchLabels and no matchExpressions: the selector matches everything.
  bool empty() const { return matchLabels_.empty() && matchExpressions_.empty(); }

  // The conversion made at construction: exactly what labelSelectorAsSelector() returns.
  const Result<Selector>& selector() const { return selector_; }
  // True when the conversion succeeded and the selector matches `labels`; a selector that
  // failed to convert matches nothing. Allocates nothing.
  bool matches(const Labels& labels) const;

  friend bool operator==(const LabelSelector& a, const LabelSelector& b) {
    return a.matchLabels_ == b.matchLabels_ && a.matchExpressions_ == b.matchExpressions_;
  }

 private:
  Labels matchLabels_;
  std::vector<LabelSelectorRequirement> matchExpressions_;
  Result<Selector> selector_;
};

// Converts `s` anew into requirements: each matchLabels entry requires the key with exactly
// that value; each expression one requirement by its operator. Fails (Code::kInvalidArgument,
// the message naming the offending key, value or operator) for an operator outside "In",
// "NotIn", "Exists", "DoesNotExist", for "In"/"NotIn" without values, for
// "Exists"/"DoesNotExist" with values, for an invalid label key or an invalid label value.
Result<Selector> labelSelectorAsSelector(const LabelSelector& s);

// Label key syntax: an optional prefix (a lower-case RFC 1123 subdomain of at most 253
// characters) and "/", then a name of 1 to 63 characters of [A-Za-z0-9-_.] that begins and ends
// with a letter or digit. On failure the message says why.
Status validateLabelKey(std::string_view key);
// Label value syntax: empty, or a name as above (without prefix).
Status validateLabelValue(std::string_view value);

}  // namespace quellbar
