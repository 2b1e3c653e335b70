// Render: check, then walk (tests: tests/html_template/render_test.cpp).
// The check visits the chosen template and all it invokes with a work list, once
// per (template, start context, data), building plans of pieces (text views,
// escaped values) and invocations; an open plan met again is a recursion, after
// which nothing is reached. Only when every plan stands is anything written, by
// a walk with its own stack, which stops a recursion at the nesting limit.
#include "html_template/internal/render.hpp"

#include <cstdint>
#include <deque>
#include <forward_list>
#include <functional>
#include <unordered_map>

#include "html_template/internal/context.hpp"
#include "html_template/internal/escape.hpp"
#include "html_template/internal/lex.hpp"
#include "html_template/internal/template.hpp"

namespace html_template {

Set::Set(std::string name) : name_(std::move(name)), data_(std::make_unique<internal::SetData>()) {}
Set::~Set() = default;

namespace internal {
namespace {

static_assert(sizeof(Context) == 20 + kMaxTemplateNesting + kMaxWord,
              "contexts are keyed by their bytes");

struct Step {
  std::string_view piece;
  int plan = -1;  // >= 0: invoke that plan
};

struct Plan {
  std::vector<Step> steps;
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

// What a plan is made for: the template, its start context and its data. The
// data's text is a view of a value in the set's nodes, which outlive the check.
struct Key {
  const Template* t;
  Context context;
  Value::Kind kind;
  std::string_view text;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  static constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
  static constexpr std::uint64_t kFnvPrime = 1099511628211ull;
  static constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;
  static std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
    return h ^ (v + kGolden + (h << 6) + (h >> 2));
  }
  std::size_t operator()(const Key& key) const {
    // FNV-1a over the context's bytes, then the template, kind and text mixed in.
    std::uint64_t h = kFnvOffset;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&key.context);
    for (std::size_t i = 0; i < sizeof key.context; ++i) h = (h ^ bytes[i]) * kFnvPrime;
    h = Mix(h, std::hash<const void*>{}(key.t));
    h = Mix(h, static_cast<std::uint64_t>(key.kind));
    h = Mix(h, std::hash<std::string_view>{}(key.text));
    return static_cast<std::size_t>(h);
  }
};

Key KeyOf(const Template* t, const Context& context, const Value& data) {
  return Key{t, context, data.kind, data.text};
}

const Value& Resolve(const Value& written, const Value& data) {
  return written.kind == Value::Kind::kDot ? data : written;
}

std::string Error(const Template& t, std::size_t at, std::string_view message) {
  return "template: " + t.file + ":" + std::to_string(LineOf(t.source, at)) + ": " +
         std::string(message);
}

class Checker {
 public:
  Checker(const SetData& set, const RenderOptions& options) : set_(set), options_(options) {}
  // Builds the plans with the root's as plan 0; returns the error's text or std::nullopt.
  std::optional<std::string> Run(const Template& root);
  const std::deque<Plan>& plans() const { return plans_; }

 private:
  int NewPlan() {
    plans_.emplace_back();
    return static_cast<int>(plans_.size() - 1);
  }

  const SetData& set_;
  const RenderOptions& options_;
  std::deque<Plan> plans_;
  std::forward_list<std::string> owned_;  // escaped values; list nodes never move
  std::unordered_map<Key, int, KeyHash> memo_;
};

std::optional<std::string> Checker::Run(const Template& root) {
  // Data is never copied: it is a value written in some node of the set, or
  // the empty data of the root.
  static const Value kNoData{};
  struct Frame {
    const Template* t;
    const Value* data;
    int plan;
    std::size_t node;
    Context context;
  };
  std::vector<Frame> stack;
  memo_.emplace(KeyOf(&root, Context{}, kNoData), NewPlan());
  stack.push_back(Frame{&root, &kNoData, 0, 0, Context{}});
  std::vector<std::string_view> pieces;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.node == f.t->nodes.size()) {
      Plan& finished = plans_[f.plan];
      finished.end = f.context;
      finished.done = true;
      int id = f.plan;
      stack.pop_back();
      if (stack.empty()) break;
      Frame& caller = stack.back();
      caller.context = finished.end;
      plans_[caller.plan].steps.push_back(Step{{}, id});
      ++caller.node;
      continue;
    }
    const Node& node = f.t->nodes[f.node];
    Plan& plan = plans_[f.plan];
    switch (node.kind) {
      case Node::Kind::kText: {
        pieces.clear();
        Scanner scanner(f.context, &pieces);
        scanner.Feed(node.text);
        f.context = scanner.context();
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
          AddPiece(plan, owned_.front());
        }
        f.context = escaped->after;
        ++f.node;
        break;
      }
      case Node::Kind::kInvoke: {
        auto found = set_.templates.find(node.name);
        if (found == set_.templates.end()) {
          return Error(*f.t, node.at, "no template \"" + node.name + "\"");
        }
        const Template* callee = &found->second;
        const Value* data = &Resolve(node.value, *f.data);
        Key key = KeyOf(callee, f.context, *data);
        auto memo = memo_.find(key);
        if (memo != memo_.end()) {
          const Plan& known = plans_[memo->second];
          if (!known.done) {
            // The template invokes itself: nothing after this invocation is
            // ever reached, in it or in the templates open around it. The
            // walk repeats it until the nesting limit.
            plan.steps.push_back(Step{{}, memo->second});
            for (std::size_t k = stack.size() - 1; k > 0; --k) {
              plans_[stack[k - 1].plan].steps.push_back(Step{{}, stack[k].plan});
            }
            return std::nullopt;
          }
          f.context = known.end;
          plan.steps.push_back(Step{{}, memo->second});
          ++f.node;
          break;
        }
        int id = NewPlan();
        memo_.emplace(key, id);
        Context start = f.context;
        stack.push_back(Frame{callee, data, id, 0, start});  // f is gone now
        break;
      }
    }
  }
  // Quotes that a value opened around an unquoted attribute value are closed
  // also when the template ends inside that value.
  const Context& end = plans_[0].end;
  if (end.state == State::kAttrValue && end.delim == Delim::kAddedQuotes) {
    plans_[0].steps.push_back(Step{"\"", -1});
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RenderWith(const Set& set, std::string_view name, const Sink& sink,
                                      const RenderOptions& options) {
  const SetData& impl = SetAccess::Data(set);
  auto found = impl.templates.find(name);
  if (found == impl.templates.end()) {
    return "template: no template \"" + std::string(name) + "\" in set \"" + set.name() + "\"";
  }
  Checker checker(impl, options);
  if (std::optional<std::string> error = checker.Run(found->second)) return error;

  const std::deque<Plan>& plans = checker.plans();
  std::vector<std::pair<int, std::size_t>> stack{{0, 0}};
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

}  // namespace internal

std::optional<std::string> Set::Render(std::string_view name, const Sink& sink) const {
  return internal::RenderWith(*this, name, sink, internal::RenderOptions{});
}

}  // namespace html_template
