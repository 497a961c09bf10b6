/*
 * Checks the label and selector types against fixed expectations: Labels lookup, key order and
 * equality; LabelSelector matching under each operator, with the kept conversion compared against
 * a fresh one; conversion failures by error code and message fragment; matching without heap
 * allocations, measured by a per-thread counter; and the text Selector::String() gives for logs.
 */
#include "clusterobjects/labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/alloc_testing.h"

namespace quellbar {
namespace {

using Expr = LabelSelectorRequirement;

TEST(Labels, SortedLookupWithLastDuplicateWinning) {
  // The key "app" is given twice and the later value "b" is kept, so three keys remain, not four.
  Labels l({{"tier", "web"}, {"app", "a"}, {"app", "b"}, {"z", ""}});
  EXPECT_EQ(l.size(), 3u);
  EXPECT_EQ(l.get("app"), "b");
  EXPECT_EQ(l.get("z"), "");
  // "tie" is a prefix of "tier" and "tiers" extends it: neither may be found, so lookup must
  // compare whole keys.
  EXPECT_EQ(l.get("tie"), std::nullopt);
  EXPECT_EQ(l.get("tiers"), std::nullopt);
  EXPECT_FALSE(Labels().get("app").has_value());
  EXPECT_EQ(l.String(), "app=b,tier=web,z=");
  // Equality ignores the order the pairs were given in, but not their values.
  EXPECT_EQ(l, Labels({{"z", ""}, {"tier", "web"}, {"app", "b"}}));
  EXPECT_NE(l, Labels({{"z", ""}, {"tier", "web"}, {"app", "a"}}));
  std::vector<std::string> keys;
  for (auto [k, v] : l) keys.emplace_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("app", "tier", "z"));
}

TEST(Labels, LookupInLargeMaps) {
  // Small maps are scanned, large ones searched: both must find every key and nothing else.
  for (int n : {1, 16, 17, 40}) {
    SCOPED_TRACE(n);
    std::vector<std::string> keys, values;
    // 7 shares no factor with 1, 16, 17 or 40, so i * 7 % n visits each index once: the keys are
    // distinct and out of order (for n = 16: k0, k7, k14, k5, ...).
    for (int i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i * 7 % n));
    for (const std::string& k : keys) values.push_back(k + "v");
    std::vector<Labels::Entry> entries;
    entries.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) entries.emplace_back(keys[i], values[i]);
    Labels l(entries);
    ASSERT_EQ(l.size(), static_cast<size_t>(n));
    for (const std::string& k : keys) EXPECT_EQ(l.get(k), k + "v");
    // "k" is a prefix of every key and "k<n>" is one past the largest index, so these probe misses
    // next to present keys, as does the empty key.
    EXPECT_FALSE(l.get("k").has_value());
    EXPECT_FALSE(l.get("k" + std::to_string(n)).has_value());
    EXPECT_FALSE(l.get("").has_value());
  }
}

TEST(LabelSelector, MatchingFollowsTheOperatorTable) {
  // The three label sets are the table's columns: webUpper differs from web only in the case of
  // its value, and none is empty.
  const Labels web{{"app", "web"}, {"tier", "front"}};
  const Labels webUpper{{"app", "Web"}};
  const Labels none;
  struct Case {
    const char* name;
    LabelSelector sel;
    bool web, webUpper, none;
  };
  // NotIn and DoesNotExist hold when the key is absent, while In and Exists need it; values
  // compare case-sensitively, so "Web" fails app=web.
  const Case cases[] = {
      {"{}", LabelSelector(), true, true, true},
      {"matchLabels app=web", LabelSelector({{"app", "web"}}, {}), true, false, false},
      {"In present", LabelSelector({}, {{"app", "In", {"db", "web"}}}), true, false, false},
      {"In absent key", LabelSelector({}, {{"x", "In", {"web"}}}), false, false, false},
      {"NotIn present", LabelSelector({}, {{"app", "NotIn", {"web"}}}), false, true, true},
      {"NotIn absent key", LabelSelector({}, {{"x", "NotIn", {"web"}}}), true, true, true},
      {"Exists present", LabelSelector({}, {{"tier", "Exists", {}}}), true, false, false},
      {"Exists absent", LabelSelector({}, {{"x", "Exists", {}}}), false, false, false},
      {"DoesNotExist present", LabelSelector({}, {{"tier", "DoesNotExist", {}}}), false, true,
       true},
      {"DoesNotExist absent", LabelSelector({}, {{"x", "DoesNotExist", {}}}), true, true, true},
      {"labels and expressions all hold",
       LabelSelector({{"app", "web"}}, {{"tier", "In", {"front"}}, {"x", "DoesNotExist", {}}}),
       true, false, false},
      {"labels hold, expression fails",
       LabelSelector({{"app", "web"}}, {{"tier", "NotIn", {"front"}}}), false, false, false},
      {"value of another key", LabelSelector({{"tier", "web"}}, {}), false, false, false},
      {"empty value", LabelSelector({{"app", ""}}, {}), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row here must convert; when one does not, the error message is printed and the rest of
    // that row is skipped.
    ASSERT_TRUE(c.sel.selector().has_value()) << c.sel.selector().error().message();
    EXPECT_EQ(c.sel.matches(web), c.web);
    EXPECT_EQ(c.sel.matches(webUpper), c.webUpper);
    EXPECT_EQ(c.sel.matches(none), c.none);
    // A fresh conversion gives the same answers as the one kept with the selector.
    auto fresh = labelSelectorAsSelector(c.sel);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->String(), c.sel.selector()->String());
    EXPECT_EQ(fresh->matches(web), c.web);
  }
  // empty() looks only at matchLabels and matchExpressions: one Exists expression with no values
  // already makes it false.
  EXPECT_TRUE(LabelSelector().empty());
  EXPECT_TRUE(LabelSelector().selector()->empty());
  EXPECT_FALSE(LabelSelector({}, {{"x", "Exists", {}}}).empty());
}

TEST(LabelSelector, ConversionFailures) {
  // 63 is the longest allowed name part and 64 the first refused; the prefixes are 249 + 4 = 253
  // and 250 + 4 = 254 characters, either side of the limit.
  const std::string name63(63, 'a'), name64(64, 'a');
  const std::string prefix253 = std::string(249, 'a') + ".com";
  const std::string prefix254 = std::string(250, 'a') + ".com";
  struct Case {
    const char* name;
    LabelSelector sel;
    const char* inMessage;  // nullptr: converts
  };
  const Case cases[] = {
      {"unknown operator", LabelSelector({}, {{"app", "Equals", {"web"}}}), "\"Equals\""},
      {"operator case", LabelSelector({}, {{"app", "in", {"web"}}}), "\"in\""},
      {"In without values", LabelSelector({}, {{"app", "In", {}}}), "needs at least one value"},
      {"NotIn without values", LabelSelector({}, {{"app", "NotIn", {}}}), "NotIn"},
      {"Exists with values", LabelSelector({}, {{"app", "Exists", {"web"}}}), "takes no values"},
      {"DoesNotExist with values", LabelSelector({}, {{"app", "DoesNotExist", {"x"}}}),
       "DoesNotExist"},
      {"empty key", LabelSelector({}, {{"", "Exists", {}}}), "name part must be non-empty"},
      {"key begins with dash", LabelSelector({{"-app", "web"}}, {}), "\"-app\""},
      {"key ends with dot", LabelSelector({}, {{"app.", "Exists", {}}}), "\"app.\""},
      {"key with space", LabelSelector({}, {{"my app", "Exists", {}}}), "\"my app\""},
      {"name of 64", LabelSelector({}, {{name64, "Exists", {}}}), "name part"},
      {"name of 63", LabelSelector({}, {{name63, "Exists", {}}}), nullptr},
      {"two slashes", LabelSelector({}, {{"a.io/b/c", "Exists", {}}}), "at most one '/'"},
      {"empty prefix", LabelSelector({}, {{"/app", "Exists", {}}}), "prefix part must be"},
      {"empty name after prefix", LabelSelector({}, {{"a.io/", "Exists", {}}}), "name part"},
      {"upper-case prefix", LabelSelector({}, {{"Example.com/app", "Exists", {}}}), "prefix"},
      {"prefix with underscore", LabelSelector({}, {{"my_co.io/app", "Exists", {}}}), "prefix"},
      {"prefix part ends with dash", LabelSelector({}, {{"a-.io/app", "Exists", {}}}), "prefix"},
      {"prefix of 254", LabelSelector({}, {{prefix254 + "/app", "Exists", {}}}), "prefix"},
      {"prefix of 253", LabelSelector({}, {{prefix253 + "/app", "Exists", {}}}), nullptr},
      {"prefixed mixed-case name", LabelSelector({{"corvane.io/My_App.1", "x"}}, {}), nullptr},
      {"value ends with dash", LabelSelector({{"app", "web-"}}, {}), "\"web-\""},
      {"value of 64", LabelSelector({}, {{"app", "In", {"ok", name64}}}), "invalid label value"},
      {"value with slash", LabelSelector({{"app", "a/b"}}, {}), "invalid label value"},
      {"empty value", LabelSelector({}, {{"app", "In", {""}}}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Selector>& r = c.sel.selector();
    if (c.inMessage == nullptr) {
      // The message is streamed only when the expectation fails, so error() is read only when
      // there is one.
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.inMessage));
    // A selector that fails to convert matches nothing, not everything.
    EXPECT_FALSE(c.sel.matches(Labels()));
    EXPECT_FALSE(c.sel.matches(Labels({{"app", "web"}})));
  }
}

TEST(LabelSelector, MatchingAllocatesNothing) {
  // The labels carry an extra key, team, that no requirement names.
  LabelSelector sel({{"app", "web"}},
                    {{"tier", "In", {"front", "back"}}, {"legacy", "DoesNotExist", {}}});
  Labels labels({{"app", "web"}, {"tier", "front"}, {"team", "a"}});
  const long before = testing::threadAllocations();
  bool all = true;
  // The && short-circuits: after a first false the remaining calls are skipped, and
  // EXPECT_TRUE(all) reports it.
  for (int i = 0; i < 100; ++i) all = all && sel.matches(labels);
  EXPECT_EQ(testing::threadAllocations(), before);
  EXPECT_TRUE(all);
  // The counter does see allocations of this thread.
  Labels more({{"a", "b"}});
  EXPECT_GT(testing::threadAllocations(), before);
}

TEST(Selector, StringForLogs) {
  // The requirements are given out of key order and NotIn repeats "b", to show String() sorting
  // both.
  LabelSelector sel({{"app", "web"}}, {{"tier", "NotIn", {"b", "a", "b"}},
                                       {"old", "DoesNotExist", {}},
                                       {"env", "Exists", {}},
                                       {"zone", "In", {"x", "y"}}});
  ASSERT_TRUE(sel.selector().has_value());
  // Exists prints the bare key, DoesNotExist the key after "!", and NotIn its values sorted
  // without the repeat, as (a,b).
  EXPECT_EQ(sel.selector()->String(), "app=web,env,!old,tier notin (a,b),zone in (x,y)");
}

}  // namespace
}  // namespace quellbar
