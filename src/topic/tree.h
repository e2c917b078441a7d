#pragma once

// Tree is a concurrent tree keyed by topic levels. It stores values under
// topic texts and answers the two questions the broker asks on every message
// and subscription: which stored filters match a topic name (Match), and which
// stored topic names match a filter (Search).
//
// Every node is reached by one level text from its parent (empty levels are
// ordinary keys) and holds a list of values without repeats. A node exists only
// while it or a node below it holds a value; the root always exists. A topic
// text always has at least one level: "" is the one empty level, "a/" the
// levels "a" and "". The end of a topic is tracked by position, never by a
// marker text, so every level text, NUL included, is an ordinary key.
//
// Values compare with ==: texts by contents, std::shared_ptr by identity.
//
// Walks run on an explicit stack instead of recursion, so a topic of tens of
// thousands of levels cannot exhaust a thread's stack; Match, MatchFirst,
// Search and SearchFirst reuse a per-thread stack and allocate nothing beyond
// the result list.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brontel::topic {

namespace internal {

// Transparent hash so that children are looked up by std::string_view
// without building a std::string. Deliberately not noexcept: libstdc++ then
// keeps each key's hash in its node, so a lookup compares stored hashes
// instead of hashing every key it passes in a bucket.
struct LevelHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
concept Hashable = requires(const V& v) {
  { std::hash<V>{}(v) } -> std::convertible_to<std::size_t>;
};

// Up to this many values a plain pairwise scan beats hashing.
inline constexpr std::size_t kPairwiseUniqueMax = 16;

// Drops every value equal to an earlier one, keeping first places. Removed
// entries are moved over, so the survivors keep their order.
template <typename V>
void RemoveRepeatsPairwise(std::vector<V>& values) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < kept; ++j) {
      if (values[j] == values[i]) {
        seen = true;
        break;
      }
    }
    if (!seen) {
      if (kept != i) {
        values[kept] = std::move(values[i]);
      }
      ++kept;
    }
  }
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(kept), values.end());
}

// As RemoveRepeatsPairwise, through an open-addressing table of positions that
// is kept per thread, so large results cost linear time and, once the table has
// grown, no allocation.
template <Hashable V>
void RemoveRepeatsHashed(std::vector<V>& values) {
  constexpr std::uint32_t kFree = UINT32_MAX;
  thread_local std::vector<std::uint32_t> slots;
  const std::size_t n = values.size();
  const int bits = std::bit_width(2 * n - 1);  // at least 2n slots
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  slots.assign(mask + 1, kFree);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Fibonacci hashing spreads hashes that are plain addresses (zero low bits).
    const std::uint64_t h = static_cast<std::uint64_t>(std::hash<V>{}(values[i]));
    std::size_t p = static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    bool seen = false;
    while (slots[p] != kFree) {
      if (values[slots[p]] == values[i]) {
        seen = true;
        break;
      }
      p = (p + 1) & mask;
    }
    if (!seen) {
      if (kept != i) {
        values[kept] = std::move(values[i]);
      }
      slots[p] = static_cast<std::uint32_t>(kept);
      ++kept;
    }
  }
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(kept), values.end());
}

template <typename V>
void RemoveRepeats(std::vector<V>& values) {
  if constexpr (Hashable<V>) {
    if (values.size() > kPairwiseUniqueMax) {
      RemoveRepeatsHashed(values);
      return;
    }
  }
  RemoveRepeatsPairwise(values);
}

}  // namespace internal

// Tree<V> stores values of type V under topic texts. Thread-safe: one
// reader-writer lock guards the whole tree; changes and Get take it
// exclusively, the lookups shared. Results are fresh lists owned by the
// caller; their values are copies of the stored ones (for shared_ptr values,
// shared with the tree). Values that leave the tree are destroyed after the
// lock is released.
template <typename V>
class Tree {
 public:
  // The broker's trees: separator "/", single-level wildcard "+", multi-level
  // wildcard "#".
  Tree() : Tree("/", "+", "#") {}
  Tree(std::string separator, std::string wildcard_one, std::string wildcard_some)
      : separator_(std::move(separator)),
        wildcard_one_(std::move(wildcard_one)),
        wildcard_some_(std::move(wildcard_some)),
        root_(std::make_unique<Node>()) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Stores `value` under `topic` unless an equal value is already there.
  void Add(std::string_view topic, V value) {
    std::unique_lock lock(mu_);
    Node& n = descend(topic);
    if (std::find(n.values.begin(), n.values.end(), value) == n.values.end()) {
      n.values.push_back(std::move(value));
    }
  }

  // Makes `value` the only value under `topic`.
  void Set(std::string_view topic, V value) {
    std::vector<V> replaced;
    std::unique_lock lock(mu_);
    Node& n = descend(topic);
    if (n.values.size() == 1) {
      std::swap(n.values.front(), value);  // the old value leaves with `value`
    } else {
      replaced.swap(n.values);
      n.values.push_back(std::move(value));
    }
    lock.unlock();
  }

  // The values stored exactly under `topic`; empty when there is no such node.
  std::vector<V> Get(std::string_view topic) {
    std::unique_lock lock(mu_);
    const Node* n = findNode(topic);
    return n != nullptr ? n->values : std::vector<V>{};
  }

  // Removes `value` from under `topic` (the last value of the list takes its
  // place) and deletes the nodes left without values and children. A topic
  // that is not stored changes nothing.
  void Remove(std::string_view topic, const V& value) {
    std::optional<V> removed;
    std::unique_ptr<Node> pruned;
    std::unique_lock lock(mu_);
    pruned = changeAndPrune(topic, [&](Node& n) {
      auto it = std::find(n.values.begin(), n.values.end(), value);
      if (it != n.values.end()) {
        removed.emplace(std::move(*it));
        if (it != n.values.end() - 1) {
          *it = std::move(n.values.back());
        }
        n.values.pop_back();
      }
    });
    lock.unlock();
  }

  // Removes every value under `topic` and prunes as Remove does.
  void Empty(std::string_view topic) {
    std::vector<V> removed;
    std::unique_ptr<Node> pruned;
    std::unique_lock lock(mu_);
    pruned = changeAndPrune(topic, [&](Node& n) { removed.swap(n.values); });
    lock.unlock();
  }

  // Removes `value` from every node and deletes the nodes left without values
  // and children.
  void Clear(const V& value) {
    std::vector<V> removed;
    struct Visit {
      Node* parent;
      typename Children::iterator it;
    };
    std::vector<Visit> order;
    std::unique_lock lock(mu_);
    Node* root = root_.get();
    removeFirst(root->values, value, removed);
    for (auto it = root->children.begin(); it != root->children.end(); ++it) {
      order.push_back({root, it});
    }
    // Breadth-first, so every node is listed after its parent...
    for (std::size_t i = 0; i < order.size(); ++i) {
      Node* n = order[i].it->second.get();
      removeFirst(n->values, value, removed);
      for (auto it = n->children.begin(); it != n->children.end(); ++it) {
        order.push_back({n, it});
      }
    }
    // ...and, walked backwards, children are judged before their parents.
    // Erasing one entry of a map leaves the iterators to its other entries
    // valid.
    for (std::size_t i = order.size(); i-- > 0;) {
      const Node* n = order[i].it->second.get();
      if (n->values.empty() && n->children.empty()) {
        detach(*order[i].parent, order[i].it);
      }
    }
    lock.unlock();
  }

  // The values of every stored filter that matches the topic name `topic`,
  // each once, in walk order: at each level the values under a "#" child come
  // first, then what the "+" child matches, then what the literal child
  // matches. "+" matches exactly one level; "#" also matches its parent level
  // (a/# matches a). A wildcard level in `topic` itself is not looked up
  // literally, so a name holding "+" finds only wildcard filters there.
  std::vector<V> Match(std::string_view topic) const {
    std::vector<V> out;
    Match(topic, out);
    return out;
  }

  // As Match, into `out`, which is cleared first and keeps its capacity, so a
  // caller that reuses it allocates nothing once it has grown.
  void Match(std::string_view topic, std::vector<V>& out) const {
    out.clear();
    {
      std::shared_lock lock(mu_);
      matchWalk(topic, [&](const std::vector<V>& values) {
        out.insert(out.end(), values.begin(), values.end());
        return false;
      });
    }
    internal::RemoveRepeats(out);
  }

  // The first value that Match would return, or nothing.
  std::optional<V> MatchFirst(std::string_view topic) const {
    std::optional<V> first;
    std::shared_lock lock(mu_);
    matchWalk(topic, [&](const std::vector<V>& values) {
      first = values.front();
      return true;
    });
    return first;
  }

  // The values of every stored topic name that matches the filter `filter`,
  // each once, in no fixed order. "+" matches exactly one level, "#" the
  // level it stands at and every level below (a/# finds a, a/b, a/b/c).
  std::vector<V> Search(std::string_view filter) const {
    std::vector<V> out;
    Search(filter, out);
    return out;
  }

  // As Search, into `out`, which is cleared first.
  void Search(std::string_view filter, std::vector<V>& out) const {
    out.clear();
    {
      std::shared_lock lock(mu_);
      searchWalk(filter, [&](const std::vector<V>& values) {
        out.insert(out.end(), values.begin(), values.end());
        return false;
      });
    }
    internal::RemoveRepeats(out);
  }

  // One value that Search would return, or nothing.
  std::optional<V> SearchFirst(std::string_view filter) const {
    std::optional<V> first;
    std::shared_lock lock(mu_);
    searchWalk(filter, [&](const std::vector<V>& values) {
      first = values.front();
      return true;
    });
    return first;
  }

  // The number of values in all nodes; a value stored under two topics counts
  // twice.
  std::size_t Count() const {
    std::size_t count = 0;
    std::shared_lock lock(mu_);
    forEachNode([&](const Node& n) { count += n.values.size(); });
    return count;
  }

  // Every stored value, each once, in no fixed order.
  std::vector<V> All() const {
    std::vector<V> out;
    {
      std::shared_lock lock(mu_);
      forEachNode([&](const Node& n) { out.insert(out.end(), n.values.begin(), n.values.end()); });
    }
    internal::RemoveRepeats(out);
    return out;
  }

  // Drops every node: the tree is empty afterwards.
  void Reset() {
    auto old = std::make_unique<Node>();
    std::unique_lock lock(mu_);
    root_.swap(old);
    lock.unlock();
  }

  // A dump of the tree: "topic.Tree:" followed, for each node below the root
  // in depth-first order, by "\n| ", two blanks per depth of its parent, the
  // quoted level, " => " and the node's number of values. Children appear
  // sorted by level text so that the dump is stable. The indentation makes the
  // dump grow with the square of the tree's depth; it is meant for debugging.
  std::string String() const {
    std::string out = "topic.Tree:";
    struct Entry {
      std::string_view level;
      const Node* node;
      std::size_t depth;  // of the parent
    };
    std::vector<Entry> stack;
    std::shared_lock lock(mu_);
    pushSortedChildren(*root_, 0, stack);
    while (!stack.empty()) {
      const Entry e = stack.back();
      stack.pop_back();
      out += "\n| ";
      out.append(2 * e.depth, ' ');
      out += '\'';
      out += e.level;
      out += "' => ";
      out += std::to_string(e.node->values.size());
      pushSortedChildren(*e.node, e.depth + 1, stack);
    }
    return out;
  }

 private:
  struct Node;
  using Children =
      std::unordered_map<std::string, std::unique_ptr<Node>, internal::LevelHash, std::equal_to<>>;

  struct Node {
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Tears the subtree down without recursion: a chain of nodes as deep as a
    // topic may be long would otherwise recurse once per level.
    ~Node() {
      if (children.empty()) {
        return;
      }
      std::vector<std::unique_ptr<Node>> pending;
      for (auto& entry : children) {
        pending.push_back(std::move(entry.second));
      }
      children.clear();
      while (!pending.empty()) {
        std::unique_ptr<Node> n = std::move(pending.back());
        pending.pop_back();
        for (auto& entry : n->children) {
          pending.push_back(std::move(entry.second));
        }
        n->children.clear();
      }
    }

    Children children;
    std::vector<V> values;
    // The children under the two wildcard texts, kept beside the map so that
    // matching needs one hash lookup per level (the literal one).
    Node* one = nullptr;
    Node* some = nullptr;
  };

  // A position in a topic text: the offset where the rest begins, or kDone
  // once the last level has been taken.
  static constexpr std::size_t kDone = std::string_view::npos;

  struct Level {
    std::string_view text;
    std::size_t next;  // position of the rest after this level, or kDone
  };

  // The level that starts at `pos`: the text up to the next separator. With
  // no separator configured the whole rest is one level.
  Level levelAt(std::string_view topic, std::size_t pos) const {
    const std::size_t end =
        separator_.empty() ? std::string_view::npos : topic.find(separator_, pos);
    if (end == std::string_view::npos) {
      return {topic.substr(pos), kDone};
    }
    return {topic.substr(pos, end - pos), end + separator_.size()};
  }

  static const Node* child(const Node& n, std::string_view level) {
    auto it = n.children.find(level);
    return it != n.children.end() ? it->second.get() : nullptr;
  }

  // The node of `topic`, creating missing nodes on the way.
  Node& descend(std::string_view topic) {
    Node* n = root_.get();
    for (std::size_t pos = 0; pos != kDone;) {
      const Level level = levelAt(topic, pos);
      auto it = n->children.find(level.text);
      if (it == n->children.end()) {
        it = n->children.emplace(std::string(level.text), std::make_unique<Node>()).first;
        Node* created = it->second.get();
        if (level.text == wildcard_one_) {
          n->one = created;
        } else if (level.text == wildcard_some_) {
          n->some = created;
        }
      }
      n = it->second.get();
      pos = level.next;
    }
    return *n;
  }

  // The node of `topic`, or null when the path is missing.
  const Node* findNode(std::string_view topic) const {
    const Node* n = root_.get();
    for (std::size_t pos = 0; pos != kDone && n != nullptr;) {
      const Level level = levelAt(topic, pos);
      n = child(*n, level.text);
      pos = level.next;
    }
    return n;
  }

  // Takes the child at `it` out of `parent`.
  std::unique_ptr<Node> detach(Node& parent, typename Children::iterator it) {
    std::unique_ptr<Node> gone = std::move(it->second);
    if (parent.one == gone.get()) {
      parent.one = nullptr;
    }
    if (parent.some == gone.get()) {
      parent.some = nullptr;
    }
    parent.children.erase(it);
    return gone;
  }

  // Walks existing nodes to the node of `topic` and applies `change` to it.
  // If that leaves the node without values and children, it is deleted with
  // every ancestor that is left the same way; the root stays. Returns the
  // detached chain, for the caller to destroy after unlocking.
  template <typename Change>
  std::unique_ptr<Node> changeAndPrune(std::string_view topic, Change change) {
    // The deepest node on the path that keeps existing whatever happens below
    // it (the root, or one that holds values or other children), and the
    // entry of its child on the path: pruning cuts there.
    Node* keep = nullptr;
    typename Children::iterator cut;
    Node* n = root_.get();
    for (std::size_t pos = 0; pos != kDone;) {
      const Level level = levelAt(topic, pos);
      auto it = n->children.find(level.text);
      if (it == n->children.end()) {
        return nullptr;
      }
      if (n == root_.get() || !n->values.empty() || n->children.size() > 1) {
        keep = n;
        cut = it;
      }
      n = it->second.get();
      pos = level.next;
    }
    change(*n);
    if (!n->values.empty() || !n->children.empty()) {
      return nullptr;
    }
    return detach(*keep, cut);
  }

  static void removeFirst(std::vector<V>& values, const V& value, std::vector<V>& removed) {
    auto it = std::find(values.begin(), values.end(), value);
    if (it != values.end()) {
      removed.push_back(std::move(*it));
      if (it != values.end() - 1) {
        *it = std::move(values.back());
      }
      values.pop_back();
    }
  }

  struct Frame {
    const Node* node;
    std::size_t pos;
  };

  // The per-thread walk stack. A walk never starts another on the same
  // thread, so one stack per thread suffices.
  static std::vector<Frame>& walkStack() {
    thread_local std::vector<Frame> stack;
    stack.clear();
    return stack;
  }

  // Hands `collect` each non-empty list that the match walk gathers, in
  // order, until it returns true. Frames are pushed in reverse of the order
  // in which the walks run.
  template <typename Collect>
  void matchWalk(std::string_view topic, Collect collect) const {
    std::vector<Frame>& stack = walkStack();
    stack.push_back({root_.get(), 0});
    while (!stack.empty()) {
      const Frame f = stack.back();
      stack.pop_back();
      if (f.node->some != nullptr && !f.node->some->values.empty() &&
          collect(f.node->some->values)) {
        return;
      }
      if (f.pos == kDone) {
        if (!f.node->values.empty() && collect(f.node->values)) {
          return;
        }
        continue;
      }
      const Level level = levelAt(topic, f.pos);
      if (level.text != wildcard_one_ && level.text != wildcard_some_) {
        if (const Node* c = child(*f.node, level.text)) {
          stack.push_back({c, level.next});
        }
      }
      if (f.node->one != nullptr) {
        stack.push_back({f.node->one, level.next});
      }
    }
  }

  // Hands `collect` each non-empty list that the search walk gathers until it
  // returns true.
  template <typename Collect>
  void searchWalk(std::string_view filter, Collect collect) const {
    std::vector<Frame>& stack = walkStack();
    stack.push_back({root_.get(), 0});
    while (!stack.empty()) {
      const Frame f = stack.back();
      stack.pop_back();
      if (f.pos == kDone) {
        if (!f.node->values.empty() && collect(f.node->values)) {
          return;
        }
        continue;
      }
      const Level level = levelAt(filter, f.pos);
      if (level.text == wildcard_some_) {
        // "#" stays the filter's rest in every node below.
        if (!f.node->values.empty() && collect(f.node->values)) {
          return;
        }
        for (const auto& entry : f.node->children) {
          stack.push_back({entry.second.get(), f.pos});
        }
      } else if (level.text == wildcard_one_) {
        for (const auto& entry : f.node->children) {
          stack.push_back({entry.second.get(), level.next});
        }
      } else if (const Node* c = child(*f.node, level.text)) {
        stack.push_back({c, level.next});
      }
    }
  }

  template <typename Fn>
  void forEachNode(Fn fn) const {
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      fn(*n);
      for (const auto& entry : n->children) {
        stack.push_back(entry.second.get());
      }
    }
  }

  // Pushes the children of `n` so that they pop in ascending level order.
  template <typename Entry>
  static void pushSortedChildren(const Node& n, std::size_t depth, std::vector<Entry>& stack) {
    const std::size_t first = stack.size();
    for (const auto& entry : n.children) {
      stack.push_back({entry.first, entry.second.get(), depth});
    }
    std::sort(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end(),
              [](const Entry& a, const Entry& b) { return a.level > b.level; });
  }

  const std::string separator_;
  const std::string wildcard_one_;
  const std::string wildcard_some_;

  mutable std::shared_mutex mu_;
  std::unique_ptr<Node> root_;  // guarded by mu_
};

}  // namespace brontel::topic
