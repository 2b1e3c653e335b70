// Render: check, then walk (tests: tests/html_template/render_test.cpp).
// The check visits the chosen template and all it invokes with a work list, once
// per (template, start context, data), building plans of pieces (text views,
// escaped values) and invocations; an open plan met again is a recursion, after
// which nothing is reached. Only when every plan stands is anything written, by
// a walk with its own stack, which stops a recursion at the nesting limit.
#include "html_template/internal/render.hpp"

#include <cstdint>
#include <cstring>
#include <forward_list>
#include <functional>
#include <vector>

#include "html_template/internal/context.hpp"
#include "html_template/internal/escape.hpp"
#include "html_template/internal/lex.hpp"
#include "html_template/internal/template.hpp"

namespace html_template {

Set::Set(internal::SetKey, std::string name, internal::SetData& data)
    : name_(std::move(name)), data_(data) {}

namespace internal {
namespace {

static_assert(sizeof(Context) == 20 + kMaxTemplateNesting + kMaxWord,
              "contexts are keyed by their bytes");

struct Step {
  std::string_view piece;
  int plan = -1;  // >= 0: invoke that plan
};

// What a plan is made for: the template, its start context and its data. The
// data's text is a view of a value in the set's nodes, which outlive the check.
struct Key {
  const Template* t = nullptr;
  Context context;
  Value::Kind kind = Value::Kind::kNone;
  std::string_view text;
  bool operator==(const Key&) const = default;
};

std::uint64_t HashOf(const Key& key) {
  // The context's bytes eight at a time, then the template, kind and text.
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
  auto mix = [](std::uint64_t h, std::uint64_t v) { return (h ^ v) * kMultiplier; };
  std::uint64_t h = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&key.context);
  std::size_t i = 0;
  for (; i + 8 <= sizeof key.context; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    h = mix(h, word);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes + i, sizeof key.context - i);
  h = mix(h, tail);
  h = mix(h, reinterpret_cast<std::uintptr_t>(key.t));
  h = mix(h, static_cast<std::uint64_t>(key.kind));
  if (!key.text.empty()) h = mix(h, std::hash<std::string_view>{}(key.text));
  return h ^ (h >> 29);
}

struct Plan {
  std::vector<Step> steps;
  Key key;
  std::uint64_t hash = 0;
  Context end;
  bool done = false;
};

void AddPiece(Plan& plan, std::string_view piece) {
  if (piece.empty()) return;
  if (!plan.steps.empty() && plan.steps.back().plan < 0) {
    std::string_view& last = plan.steps.back().piece;
    if (last.data() + last.size() == piece.data()) {
      last = std::string_view(last.data(), last.size() + piece.size());
      return;
    }
  }
  plan.steps.push_back(Step{piece, -1});
}

const Value& Resolve(const Value& written, const Value& data) {
  return written.kind == Value::Kind::kDot ? data : written;
}

std::string Error(const Template& t, std::size_t at, std::string_view message) {
  return "template: " + std::string(t.file) + ":" + std::to_string(LineOf(t.source, at)) + ": " +
         std::string(message);
}

// An open invocation in the check: the template, its data, its plan and the
// next node with the context before it.
struct Frame {
  const Template* t;
  const Value* data;
  int plan;
  std::size_t node;
  Context context;
};

// The working memory of the check and the walk. Each thread keeps one and
// clears it for every render, so a page's render allocates only where it needs
// more than the thread's renders before it; it holds nothing of a set between
// renders. Plans are kept with their steps' memory: plans[0, used) are the
// current render's. `slots` finds a plan by its key (open addressing, -1 empty).
struct Scratch {
  std::vector<Plan> plans;
  std::size_t used = 0;
  std::vector<int> slots;
  std::vector<Frame> frames;
  std::vector<std::string_view> pieces;
  std::vector<std::pair<int, std::size_t>> walk;
  bool busy = false;  // a render on this thread is using it (a sink that renders)
};

// Memory that a render left in the scratch beyond these is given back, so that
// one huge render does not keep its memory for the thread's lifetime.
// The steps count for all plans together: at most 24 KiB of them stay.
constexpr std::size_t kKeptPlans = 64;
constexpr std::size_t kKeptSteps = 1024;
constexpr std::size_t kFirstSlots = 16;

class Checker {
 public:
  Checker(const SetData& set, const RenderOptions& options, Scratch& scratch)
      : set_(set), options_(options), s_(scratch) {
    s_.used = 0;
    s_.slots.assign(kFirstSlots, -1);
    s_.frames.clear();
  }
  // Builds the plans with the root's as plan 0; returns the error's text or std::nullopt.
  std::optional<std::string> Run(const Template& root);

 private:
  // The plan made for `key`, or -1.
  int Find(const Key& key, std::uint64_t hash) const {
    const std::size_t mask = s_.slots.size() - 1;
    for (std::size_t k = hash & mask;; k = (k + 1) & mask) {
      int id = s_.slots[k];
      if (id < 0) return -1;
      const Plan& plan = s_.plans[static_cast<std::size_t>(id)];
      if (plan.hash == hash && plan.key == key) return id;
    }
  }
  void Insert(int id) {
    const std::size_t mask = s_.slots.size() - 1;
    std::size_t k = s_.plans[static_cast<std::size_t>(id)].hash & mask;
    while (s_.slots[k] >= 0) k = (k + 1) & mask;
    s_.slots[k] = id;
  }
  // A new plan for `key`; references to plans are invalid after it.
  int NewPlan(const Key& key, std::uint64_t hash) {
    if (s_.used == s_.plans.size()) s_.plans.emplace_back();
    Plan& plan = s_.plans[s_.used];
    plan.steps.clear();
    plan.key = key;
    plan.hash = hash;
    plan.done = false;
    int id = static_cast<int>(s_.used++);
    if (s_.used * 2 > s_.slots.size()) {
      s_.slots.assign(s_.slots.size() * 2, -1);
      for (int k = 0; k < id; ++k) Insert(k);
    }
    Insert(id);
    return id;
  }
  Plan& PlanAt(int id) { return s_.plans[static_cast<std::size_t>(id)]; }

  const SetData& set_;
  const RenderOptions& options_;
  Scratch& s_;
  std::forward_list<std::string> owned_;  // escaped values; list nodes never move
};

std::optional<std::string> Checker::Run(const Template& root) {
  // Data is never copied: it is a value written in some node of the set, or
  // the empty data of the root.
  static const Value kNoData{};
  std::vector<Frame>& stack = s_.frames;
  Key root_key{&root, Context{}, kNoData.kind, kNoData.text};
  NewPlan(root_key, HashOf(root_key));
  stack.push_back(Frame{&root, &kNoData, 0, 0, Context{}});
  std::vector<std::string_view>& pieces = s_.pieces;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.node == f.t->nodes.size()) {
      Plan& finished = PlanAt(f.plan);
      finished.end = f.context;
      finished.done = true;
      int id = f.plan;
      stack.pop_back();
      if (stack.empty()) break;
      Frame& caller = stack.back();
      caller.context = finished.end;
      PlanAt(caller.plan).steps.push_back(Step{{}, id});
      ++caller.node;
      continue;
    }
    const Node& node = f.t->nodes[f.node];
    switch (node.kind) {
      case Node::Kind::kText: {
        pieces.clear();
        Scanner scanner(f.context, &pieces);
        scanner.Feed(node.text);
        f.context = scanner.context();
        Plan& plan = PlanAt(f.plan);
        for (std::string_view piece : pieces) AddPiece(plan, piece);
        ++f.node;
        break;
      }
      case Node::Kind::kValue: {
        static const Value kNeutral{Value::Kind::kString, "z"};
        const Value& resolved = Resolve(node.value, *f.data);
        const Value& value =
            options_.neutral_values && !resolved.text.empty() ? kNeutral : resolved;
        std::optional<Escaped> escaped = EscapeValue(f.context, value);
        if (!escaped) {
          return Error(*f.t, node.at,
                       "no safe way to insert a value in " + std::string(Describe(f.context)));
        }
        if (!escaped->text.empty()) {
          owned_.push_front(std::move(escaped->text));
          AddPiece(PlanAt(f.plan), owned_.front());
        }
        f.context = escaped->after;
        ++f.node;
        break;
      }
      case Node::Kind::kInvoke: {
        auto found = set_.templates.find(node.name);
        if (found == set_.templates.end()) {
          return Error(*f.t, node.at, "no template \"" + std::string(node.name) + "\"");
        }
        const Template* callee = &found->second;
        const Value* data = &Resolve(node.value, *f.data);
        Key key{callee, f.context, data->kind, data->text};
        const std::uint64_t hash = HashOf(key);
        const int known_id = Find(key, hash);
        if (known_id >= 0) {
          const Plan& known = PlanAt(known_id);
          if (!known.done) {
            // The template invokes itself: nothing after this invocation is
            // ever reached, in it or in the templates open around it. The
            // walk repeats it until the nesting limit.
            PlanAt(f.plan).steps.push_back(Step{{}, known_id});
            for (std::size_t k = stack.size() - 1; k > 0; --k) {
              PlanAt(stack[k - 1].plan).steps.push_back(Step{{}, stack[k].plan});
            }
            return std::nullopt;
          }
          f.context = known.end;
          PlanAt(f.plan).steps.push_back(Step{{}, known_id});
          ++f.node;
          break;
        }
        const int id = NewPlan(key, hash);
        const Context start = f.context;
        stack.push_back(Frame{callee, data, id, 0, start});  // f is gone now
        break;
      }
    }
  }
  // Quotes that a value opened around an unquoted attribute value are closed
  // also when the template ends inside that value.
  Plan& root_plan = PlanAt(0);
  const Context& end = root_plan.end;
  if (end.state == State::kAttrValue && end.delim == Delim::kAddedQuotes) {
    root_plan.steps.push_back(Step{"\"", -1});
  }
  return std::nullopt;
}

// Writes the plans from plan 0 into `sink` with a stack of its own.
std::optional<std::string> Walk(const std::vector<Plan>& plans,
                                std::vector<std::pair<int, std::size_t>>& stack, const Sink& sink) {
  stack.clear();
  stack.emplace_back(0, 0);
  while (!stack.empty()) {
    auto [id, index] = stack.back();
    const Plan& plan = plans[static_cast<std::size_t>(id)];
    if (index == plan.steps.size()) {
      stack.pop_back();
      continue;
    }
    ++stack.back().second;
    const Step& step = plan.steps[index];
    if (step.plan >= 0) {
      if (stack.size() > kMaxInvocationDepth) {
        return "template: templates invoke one another more than " +
               std::to_string(kMaxInvocationDepth) + " deep";
      }
      stack.emplace_back(step.plan, 0);
    } else if (!sink(step.piece)) {
      return std::string("template: writing the output failed");
    }
  }
  return std::nullopt;
}

// Forgets the render's plans and gives back what a large render left in the
// scratch.
void Trim(Scratch& s) {
  for (std::size_t k = 0; k < s.used; ++k) {
    s.plans[k].steps.clear();
    s.plans[k].key = Key{};
  }
  s.used = 0;
  s.frames.clear();
  s.pieces.clear();
  s.walk.clear();
  if (s.plans.size() > kKeptPlans) {
    s.plans.resize(kKeptPlans);
    s.plans.shrink_to_fit();
  }
  std::size_t kept_steps = 0;
  for (Plan& plan : s.plans) {
    if (kept_steps + plan.steps.capacity() > kKeptSteps) std::vector<Step>().swap(plan.steps);
    kept_steps += plan.steps.capacity();
  }
  if (s.slots.capacity() > 2 * kKeptPlans) std::vector<int>().swap(s.slots);
  if (s.frames.capacity() > kKeptPlans) std::vector<Frame>().swap(s.frames);
  if (s.pieces.capacity() > kKeptSteps) std::vector<std::string_view>().swap(s.pieces);
  if (s.walk.capacity() > kKeptPlans) std::vector<std::pair<int, std::size_t>>().swap(s.walk);
}

thread_local Scratch tl_scratch;

std::optional<std::string> CheckAndWalk(const SetData& impl, const Template& root, const Sink& sink,
                                        const RenderOptions& options, Scratch& scratch) {
  Checker checker(impl, options, scratch);
  if (std::optional<std::string> error = checker.Run(root)) return error;
  return Walk(scratch.plans, scratch.walk, sink);
}

}  // namespace

std::optional<std::string> RenderWith(const Set& set, std::string_view name, const Sink& sink,
                                      const RenderOptions& options) {
  const SetData& impl = SetAccess::Data(set);
  auto found = impl.templates.find(name);
  if (found == impl.templates.end()) {
    return "template: no template \"" + std::string(name) + "\" in set \"" + set.name() + "\"";
  }
  if (tl_scratch.busy) {  // a sink that renders: it gets working memory of its own
    Scratch own;
    return CheckAndWalk(impl, found->second, sink, options, own);
  }
  struct Release {
    Scratch& s;
    ~Release() {
      Trim(s);
      s.busy = false;
    }
  } release{tl_scratch};
  tl_scratch.busy = true;
  return CheckAndWalk(impl, found->second, sink, options, tl_scratch);
}

}  // namespace internal

std::optional<std::string> Set::Render(std::string_view name, const Sink& sink) const {
  return internal::RenderWith(*this, name, sink, internal::RenderOptions{});
}

}  // namespace html_template
