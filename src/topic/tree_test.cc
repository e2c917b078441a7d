/*
 * Tests a topic tree that stores values under MQTT-style filters, where '+' stands for one level
 * and '#' for the rest of a topic. It answers two kinds of query. Match takes a concrete topic and
 * returns the values of matching filters in walk order. Search takes a filter and returns the
 * values stored under matching names. Table-driven cases fill a fresh tree through fill, then
 * check the queries, Get, Count, All and the String dump that shows pruning. Other tests cover
 * value identity, release of references, repeats, very deep topics and concurrent use.
 */
#include "topic/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brontel::topic {
namespace {

using namespace std::string_view_literals;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

using Stored = std::vector<std::pair<std::string_view, std::string>>;

// Adds each pair in table order. Order matters: values of one node come back in the order added,
// and an equal value added twice to one node is kept once.
void fill(Tree<std::string>& tree, const Stored& stored) {
  for (const auto& [topic, value] : stored) {
    tree.Add(topic, value);
  }
}

// Derives the expected MatchFirst from the full Match expectation, so one table checks both calls:
// the first value in walk order, or nullopt when nothing matches.
std::optional<std::string> firstOf(const std::vector<std::string>& values) {
  if (values.empty()) {
    return std::nullopt;
  }
  return values.front();
}

// Walk order is depth first, and at each node the '#' child comes before '+' and '+' before the
// literal level. For "a/b/c" with "#", "+/b/#", "a/#" and "a/b/c", this yields h (root '#'), t
// (via '+'), s (via a then '#') and l.
TEST(TreeMatch, FindsMatchingFiltersInWalkOrder) {
  const struct {
    const char* name;
    Stored stored;
    std::string_view topic;
    std::vector<std::string> want;  // exact order
  } cases[] = {
      {"multi-level matches its parent", {{"a/#", "x"}}, "a", {"x"}},
      {"multi-level matches below", {{"a/#", "x"}}, "a/b/c", {"x"}},
      {"single-level needs a level", {{"a/+", "x"}}, "a", {}},
      {"single-level matches one level", {{"a/+", "x"}}, "a/b", {"x"}},
      {"single-level matches one level only", {{"a/+", "x"}}, "a/b/c", {}},
      {"single-level in the middle", {{"a/+/c", "x"}}, "a/b/c", {"x"}},
      {"single-level matches an empty level", {{"a/+/c", "x"}}, "a//c", {"x"}},
      {"exact", {{"a/b", "x"}}, "a/b", {"x"}},
      {"longer filter does not match", {{"a/b/c", "x"}}, "a/b", {}},
      {"shorter filter does not match", {{"a", "x"}}, "a/b", {}},
      {"a value under two matching filters comes once", {{"a/#", "v"}, {"a/b", "v"}}, "a/b", {"v"}},
      {"# first, then +, then the literal",
       {{"a/b", "l"}, {"a/+", "p"}, {"#", "h"}},
       "a/b",
       {"h", "p", "l"}},
      {"# at each level before the deeper walks",
       {{"a/b/c", "l"}, {"a/#", "s"}, {"+/b/#", "t"}, {"#", "h"}},
       "a/b/c",
       {"h", "t", "s", "l"}},
      {"values of one node in the order added", {{"a/b", "x"}, {"a/b", "y"}}, "a/b", {"x", "y"}},
      {"a name holding + finds wildcard filters only",
       {{"a/+", "p"}, {"a/#", "s"}, {"#", "h"}, {"a/b", "l"}},
       "a/+",
       {"h", "s", "p"}},
      {"a name holding # finds wildcard filters only",
       {{"a/+", "p"}, {"a/#", "s"}, {"a/b", "l"}},
       "a/#",
       {"s", "p"}},
      {"$ topics get no special treatment",
       {{"#", "h"}, {"+/x", "p"}, {"$SYS/x", "l"}},
       "$SYS/x",
       {"h", "p", "l"}},
      {"empty levels are levels", {{"a//b", "x"}, {"a/b", "y"}}, "a//b", {"x"}},
      {"a leading separator makes an empty first level", {{"/a", "x"}, {"a", "y"}}, "/a", {"x"}},
      {"single-level matches the empty first level", {{"+/a", "x"}}, "/a", {"x"}},
      {"a trailing separator makes an empty last level", {{"a/", "x"}, {"a", "y"}}, "a/", {"x"}},
      {"the empty topic is one empty level", {{"", "x"}, {"+", "p"}}, "", {"p", "x"}},
      {"NUL is an ordinary level", {{"a/\0"sv, "x"}}, "a", {}},
      {"NUL level matches itself", {{"a/\0"sv, "x"}}, "a/\0"sv, {"x"}},
      // The walk stops at the first non-empty list: a path node without
      // values on the way ("+/b" below) is no answer.
      {"intermediate nodes hold nothing", {{"+/b/c", "w"}, {"a/b", "l"}}, "a/b", {"l"}},
      {"nothing stored", {}, "a", {}},
  };
  // Each case builds its own tree, so no case sees values left by another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree<std::string> tree;
    fill(tree, c.stored);
    EXPECT_THAT(tree.Match(c.topic), ElementsAreArray(c.want));
    EXPECT_EQ(tree.MatchFirst(c.topic), firstOf(c.want));
  }
}

// The overload that fills a caller's vector empties it first, both when there are matches and when
// there are none.
TEST(TreeMatch, ReusedResultIsClearedFirst) {
  Tree<std::string> tree;
  tree.Add("a/b", "x");
  std::vector<std::string> out = {"stale"};
  tree.Match("a/b", out);
  EXPECT_THAT(out, ElementsAreArray({"x"}));
  tree.Match("c", out);
  EXPECT_TRUE(out.empty());
}

// Here the query is a filter and the stored keys are plain names, so one fixed tree serves every
// case. "a/#" also finds "a" itself. "/a" has an empty first level, so "+/+" and "/+" find it but
// "+" does not.
TEST(TreeSearch, FindsMatchingNames) {
  const Stored names = {{"a", "1"}, {"a/b", "2"}, {"a/b/c", "3"}, {"x/b", "4"}, {"/a", "5"}};
  const struct {
    std::string_view filter;
    std::vector<std::string> want;  // any order
  } cases[] = {
      {"a/+", {"2"}},
      {"a/#", {"1", "2", "3"}},
      {"#", {"1", "2", "3", "4", "5"}},
      {"+", {"1"}},
      {"+/b", {"2", "4"}},
      {"+/+", {"2", "4", "5"}},
      {"a/+/c", {"3"}},
      {"+/#", {"1", "2", "3", "4", "5"}},
      {"a/b", {"2"}},
      {"a/b/c/d", {}},
      {"a/b/c/#", {"3"}},
      {"/+", {"5"}},
      {"z/#", {}},
      {"z", {}},
  };
  Tree<std::string> tree;
  fill(tree, names);
  // Search order is unspecified, so SearchFirst is only checked to be one of the wanted values, or
  // nullopt when there are none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_THAT(tree.Search(c.filter), UnorderedElementsAreArray(c.want));
    const std::optional<std::string> first = tree.SearchFirst(c.filter);
    if (c.want.empty()) {
      EXPECT_EQ(first, std::nullopt);
    } else {
      ASSERT_TRUE(first.has_value());
      EXPECT_NE(std::find(c.want.begin(), c.want.end(), *first), c.want.end());
    }
  }
}

// Count counts stored entries per node (three here), while Search and All report each distinct
// value once ("v" sits under two names).
TEST(TreeSearch, ValueUnderSeveralNamesComesOnce) {
  Tree<std::string> tree;
  fill(tree, {{"a/b", "v"}, {"a/c", "v"}, {"a/d", "w"}});
  EXPECT_THAT(tree.Search("a/+"), UnorderedElementsAreArray({"v", "w"}));
  EXPECT_THAT(tree.All(), UnorderedElementsAreArray({"v", "w"}));
  EXPECT_EQ(tree.Count(), 3u);
}

// Add ignores a value equal to one already at that node. Set leaves exactly one value, whatever
// was there. Get returns only the node's own values, so a path node or a missing topic gives an
// empty list.
TEST(Tree, AddKeepsOneOfEqualValuesAndSetReplacesAll) {
  Tree<std::string> tree;
  tree.Add("a/b", "x");
  tree.Add("a/b", "x");
  EXPECT_THAT(tree.Get("a/b"), ElementsAreArray({"x"}));
  tree.Add("a/b", "y");
  EXPECT_THAT(tree.Get("a/b"), ElementsAreArray({"x", "y"}));
  tree.Set("a/b", "z");
  EXPECT_THAT(tree.Get("a/b"), ElementsAreArray({"z"}));
  tree.Set("a/b", "w");
  EXPECT_THAT(tree.Get("a/b"), ElementsAreArray({"w"}));
  EXPECT_EQ(tree.Count(), 1u);
  EXPECT_TRUE(tree.Get("a").empty());      // a path node holds nothing
  EXPECT_TRUE(tree.Get("a/b/c").empty());  // missing path
}

// Remove fills the gap with the last value instead of shifting, so removing x from x, y, z leaves
// z, y. Removing a value not stored at that node changes nothing.
TEST(Tree, RemoveMovesTheLastValueIntoTheGap) {
  Tree<std::string> tree;
  fill(tree, {{"a", "x"}, {"a", "y"}, {"a", "z"}});
  tree.Remove("a", "x");
  EXPECT_THAT(tree.Get("a"), ElementsAreArray({"z", "y"}));
  tree.Remove("a", "q");  // not stored there
  EXPECT_THAT(tree.Get("a"), ElementsAreArray({"z", "y"}));
}

// Pruning is observed through the dump, which lists every node.
TEST(Tree, PrunesNodesLeftEmpty) {
  // Captureless lambdas convert to the plain function pointer in change. The dump shows a node
  // only while it exists, so an empty dump proves every node was pruned.
  const struct {
    const char* name;
    Stored stored;
    void (*change)(Tree<std::string>&);
    std::string want;
  } cases[] = {
      {"remove the only value of a chain",
       {{"a/b/c", "x"}},
       [](Tree<std::string>& t) { t.Remove("a/b/c", "x"); },
       "topic.Tree:"},
      {"an ancestor with a value stays",
       {{"a/b/c", "x"}, {"a", "y"}},
       [](Tree<std::string>& t) { t.Remove("a/b/c", "x"); },
       "topic.Tree:\n| 'a' => 1"},
      {"an ancestor with another child stays",
       {{"a/b/c", "x"}, {"a/d", "y"}},
       [](Tree<std::string>& t) { t.Remove("a/b/c", "x"); },
       "topic.Tree:\n| 'a' => 0\n|   'd' => 1"},
      {"a node with children stays",
       {{"a/b", "x"}, {"a/b/c", "y"}},
       [](Tree<std::string>& t) { t.Remove("a/b", "x"); },
       "topic.Tree:\n| 'a' => 0\n|   'b' => 0\n|     'c' => 1"},
      {"a remaining value keeps the node",
       {{"a/b", "x"}, {"a/b", "y"}},
       [](Tree<std::string>& t) { t.Remove("a/b", "x"); },
       "topic.Tree:\n| 'a' => 0\n|   'b' => 1"},
      {"remove under a missing topic changes nothing",
       {{"a/b", "x"}},
       [](Tree<std::string>& t) { t.Remove("a/c", "x"); },
       "topic.Tree:\n| 'a' => 0\n|   'b' => 1"},
      {"remove under a path node changes nothing",
       {{"a/b", "x"}},
       [](Tree<std::string>& t) { t.Remove("a", "x"); },
       "topic.Tree:\n| 'a' => 0\n|   'b' => 1"},
      {"empty drops every value",
       {{"a/b", "x"}, {"a/b", "y"}, {"c", "z"}},
       [](Tree<std::string>& t) { t.Empty("a/b"); },
       "topic.Tree:\n| 'c' => 1"},
      {"empty of a missing topic changes nothing",
       {{"a", "x"}},
       [](Tree<std::string>& t) { t.Empty("a/b"); },
       "topic.Tree:\n| 'a' => 1"},
      {"clear removes a value everywhere and keeps the others",
       {{"a/b", "x"}, {"a/c", "x"}, {"a/c", "y"}, {"d/e/f", "x"}, {"g", "z"}},
       [](Tree<std::string>& t) { t.Clear("x"); },
       "topic.Tree:\n| 'a' => 0\n|   'c' => 1\n| 'g' => 1"},
      {"clear of the last value empties the tree",
       {{"a/b", "x"}, {"+/#", "x"}},
       [](Tree<std::string>& t) { t.Clear("x"); },
       "topic.Tree:"},
      {"reset drops everything",
       {{"a/b", "x"}, {"c", "y"}},
       [](Tree<std::string>& t) { t.Reset(); },
       "topic.Tree:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree<std::string> tree;
    fill(tree, c.stored);
    c.change(tree);
    EXPECT_EQ(tree.String(), c.want);
  }
}

// The format is one line per node: "| ", two spaces per depth, the quoted level, then " => " and
// the node's value count. Siblings come out in byte order, not insertion order: "" before "a"
// before "x", and "b" before "c" although "c" was added first.
TEST(Tree, StringDumpsLevelsAndCounts) {
  Tree<std::string> tree;
  EXPECT_EQ(tree.String(), "topic.Tree:");
  // "/" makes an empty level with an empty child, hence the nested '' lines. "a/c" shows 2 because
  // it holds two values.
  fill(tree, {{"x", "1"}, {"a/c", "2"}, {"a/c", "3"}, {"a/b", "4"}, {"/", "5"}});
  EXPECT_EQ(tree.String(),
            "topic.Tree:"
            "\n| '' => 0"
            "\n|   '' => 1"
            "\n| 'a' => 0"
            "\n|   'b' => 1"
            "\n|   'c' => 2"
            "\n| 'x' => 1");
}

// Wildcard children are also reachable outside the map; after they are pruned
// and made again, matching must find the new nodes (a stale one would show up
// under AddressSanitizer).
TEST(Tree, WildcardNodesCanBePrunedAndMadeAgain) {
  // Removing "p" and clearing "s" prunes both wildcard children of "a". The re-added ones must be
  // the nodes Match then visits: s2 before p2 because '#' goes first.
  Tree<std::string> tree;
  tree.Add("a/+", "p");
  tree.Add("a/#", "s");
  tree.Remove("a/+", "p");
  tree.Clear("s");
  EXPECT_TRUE(tree.Match("a/b").empty());
  tree.Add("a/+", "p2");
  tree.Add("a/#", "s2");
  EXPECT_THAT(tree.Match("a/b"), ElementsAreArray({"s2", "p2"}));
  // After Reset, a '+' child of the root is made anew and must match the one-level topic "a".
  tree.Reset();
  EXPECT_TRUE(tree.Match("a/b").empty());
  tree.Add("+", "p3");
  EXPECT_THAT(tree.Match("a"), ElementsAreArray({"p3"}));
}

// Shared pointers are compared by pointer, not by the strings they hold, so two pointers to equal
// strings are both kept.
TEST(Tree, SharedPointersCompareByIdentity) {
  Tree<std::shared_ptr<std::string>> tree;
  auto one = std::make_shared<std::string>("same");
  auto two = std::make_shared<std::string>("same");
  tree.Add("a", one);
  tree.Add("a", one);
  tree.Add("a", two);
  EXPECT_THAT(tree.Get("a"), ElementsAreArray({one, two}));
  // With "#" holding two, Match("a") visits the root '#' first (two), then "a" (one, two). The
  // second two is dropped as a repeat, giving two, one.
  tree.Add("#", two);
  EXPECT_THAT(tree.Match("a"), ElementsAreArray({two, one}));
  tree.Remove("a", two);
  EXPECT_THAT(tree.Get("a"), ElementsAreArray({one}));
  tree.Clear(one);
  EXPECT_THAT(tree.All(), ElementsAreArray({two}));
}

// use_count 4 is v itself plus the three copies held by the tree.
TEST(Tree, ValuesLeavingTheTreeAreReleased) {
  Tree<std::shared_ptr<int>> tree;
  auto v = std::make_shared<int>(1);
  tree.Add("a/b", v);
  tree.Add("c", v);
  tree.Set("d", v);
  EXPECT_EQ(v.use_count(), 4);
  tree.Remove("a/b", v);
  tree.Empty("c");
  // Replacing through Set must release the old value as well.
  tree.Set("d", std::make_shared<int>(2));
  EXPECT_EQ(v.use_count(), 1);
  tree.Add("e", v);
  tree.Clear(v);
  EXPECT_EQ(v.use_count(), 1);
  tree.Add("f", v);
  tree.Reset();
  EXPECT_EQ(v.use_count(), 1);
}

// A value type without std::hash: repeats are still removed, keeping first
// places, also past the size where hashable values switch to a table.
struct Plain {
  int id;
  friend bool operator==(const Plain&, const Plain&) = default;
};

// Stores 100 values under "#" in order, then all of them again in reverse under "a/#" and "a/b",
// then one new value. Match("a/b") must keep each value at its first place (0..99 from "#"), drop
// the reversed repeats, and end with value 100.
template <typename V, typename Make>
void checkManyRepeats(Make make) {
  constexpr int kValues = 100;
  Tree<V> tree;
  std::vector<V> want;
  for (int i = 0; i < kValues; ++i) {
    want.push_back(make(i));
    tree.Add("#", want.back());
  }
  // The reverse order means keeping the last place instead of the first would change the result.
  for (int i = kValues - 1; i >= 0; --i) {
    tree.Add("a/#", want[static_cast<std::size_t>(i)]);
    tree.Add("a/b", want[static_cast<std::size_t>(i)]);
  }
  want.push_back(make(kValues));
  tree.Add("a/b", want.back());
  EXPECT_THAT(tree.Match("a/b"), ElementsAreArray(want));
  EXPECT_THAT(tree.Search("#"), UnorderedElementsAreArray(want));
  EXPECT_THAT(tree.All(), UnorderedElementsAreArray(want));
}

TEST(Tree, ManyRepeatsAreRemovedKeepingFirstPlaces) {
  checkManyRepeats<std::string>([](int i) { return "v" + std::to_string(i); });
  std::vector<std::shared_ptr<int>> keep;
  checkManyRepeats<std::shared_ptr<int>>([&](int i) {
    keep.push_back(std::make_shared<int>(i));
    return keep.back();
  });
  checkManyRepeats<Plain>([](int i) { return Plain{i}; });
}

// Topics as deep as an MQTT topic may be long must not exhaust the stack in
// any walk, nor when the nodes are torn down.
TEST(Tree, HandlesVeryDeepTopics) {
  // deep has 60000 "a" levels, and empties has 60000 '/' and so 60001 empty levels. A walk that
  // recursed once per level could overflow the stack.
  constexpr int kLevels = 60000;
  std::string deep = "a";
  for (int i = 1; i < kLevels; ++i) {
    deep += "/a";
  }
  const std::string empties(kLevels, '/');
  Tree<std::string> tree;
  tree.Add(deep, "x");
  tree.Add(empties, "e");
  tree.Add(deep + "/#", "s");
  // "deep/#" also matches deep itself and comes first as a '#' child, so s precedes x.
  EXPECT_THAT(tree.Match(deep), ElementsAreArray({"s", "x"}));
  EXPECT_EQ(tree.MatchFirst(deep), "s");
  EXPECT_THAT(tree.Match(empties), ElementsAreArray({"e"}));
  EXPECT_THAT(tree.Search("#"), UnorderedElementsAreArray({"x", "e", "s"}));
  // A filter without wildcards finds only the name equal to it.
  EXPECT_THAT(tree.Search(deep), ElementsAreArray({"x"}));
  EXPECT_EQ(tree.Count(), 3u);
  EXPECT_EQ(tree.All().size(), 3u);
  tree.Remove(deep + "/#", "s");
  tree.Clear("x");
  EXPECT_THAT(tree.All(), ElementsAreArray({"e"}));
  tree.Empty(empties);
  // Once the last value is gone, both deep chains must be pruned completely.
  EXPECT_EQ(tree.String(), "topic.Tree:");
  tree.Add(deep, "x");
  tree.Reset();
  tree.Add(empties, "e");
}  // the destructor tears down a deep chain

// Threads add, remove and match concurrently, each on values of its own
// under topics shared by all; afterwards the tree must hold exactly what each
// thread left, and no Match may ever report a value twice.
TEST(TreeConcurrency, ConcurrentChangesLeaveTheModelsState) {
  // Each thread's values start with its own index, so the threads never touch each other's pairs.
  // Each thread can keep a private model of what it left in the tree.
  constexpr int kThreads = 4;
  constexpr int kIterations = 3000;
  const std::vector<std::string> filters = {"a/b",   "a/+", "a/#", "#",    "+/b", "a/b/c",
                                            "a/+/c", "x/y", "x/#", "$q/1", "/a",  "a//b"};
  const std::vector<std::string> names = {"a/b", "a/b/c", "x/y", "$q/1", "/a", "a//b", "q"};
  Tree<std::string> tree;
  std::atomic<bool> repeats{false};
  std::vector<std::set<std::pair<std::string, std::string>>> left(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread makes each thread's operation sequence repeatable, though the
      // interleaving is not.
      std::mt19937 rng(static_cast<unsigned>(t) + 1);
      auto& mine = left[static_cast<std::size_t>(t)];
      std::vector<std::string> out;
      for (int i = 0; i < kIterations; ++i) {
        const std::string& filter = filters[rng() % filters.size()];
        // Each thread uses at most eight distinct values, "t:0" to "t:7". Repeated adds and
        // removes therefore hit pairs already present or absent.
        const std::string value = std::to_string(t) + ":" + std::to_string(rng() % 8);
        // Half the steps add, a quarter remove and a quarter match.
        switch (rng() % 4) {
          case 0:
          case 1:
            tree.Add(filter, value);
            // std::set mirrors the tree: inserting a present pair and erasing a missing one both
            // leave it unchanged.
            mine.insert({filter, value});
            break;
          case 2:
            tree.Remove(filter, value);
            mine.erase({filter, value});
            break;
          default:
            tree.Match(names[rng() % names.size()], out);
            // A set smaller than the result means Match reported some value twice.
            if (std::set<std::string>(out.begin(), out.end()).size() != out.size()) {
              repeats = true;
            }
            break;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_FALSE(repeats);

  std::size_t total = 0;
  for (const auto& mine : left) {
    total += mine.size();
    for (const auto& [filter, value] : mine) {
      const std::vector<std::string> got = tree.Get(filter);
      EXPECT_NE(std::find(got.begin(), got.end(), value), got.end()) << filter << " " << value;
    }
  }
  // Each (filter, value) pair is stored once, so the tree's entry count must equal the sum of the
  // models.
  EXPECT_EQ(tree.Count(), total);

  // Tear down concurrently too: each thread clears its own values.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int v = 0; v < 8; ++v) {
        // Clearing all eight possible values removes everything the thread may have left. The
        // empty dump afterwards shows concurrent pruning left no node behind.
        tree.Clear(std::to_string(t) + ":" + std::to_string(v));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(tree.Count(), 0u);
  EXPECT_EQ(tree.String(), "topic.Tree:");
}

}  // namespace
}  // namespace brontel::topic
