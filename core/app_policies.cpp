/*
 * Assigns a policy to network connections by the path of their process and lets the policies be
 * replaced while the engine runs. At start, prepare_app_policies takes the slot rules out of the
 * route options, compiles their expressions into a Matchers table and stores a PolicyState that
 * policy_state later finds. LivePolicyRule asks the state's current table on every match. A PUT
 * request passes check_request, is compiled into a complete new table by handle_body, and
 * apply_policies then swaps it in and closes the connections it affects.
 */
#include "app_policies.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace vesmark::app_policies {

namespace engine = zv::engine;
using zv::fail;

namespace {

constexpr const char* kStateKey = "vesmark.app_policies";

bool regex_special(char c) {
  switch (c) {
    case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
    case '[': case ']': case '{': case '}': case '^': case '$':
      return true;
    default:
      return false;
  }
}

// Counts code points; the text is valid UTF-8 (it came through the JSON parser).
size_t code_points(std::string_view s) {
  // Bytes of the form 10xxxxxx continue a character and are not counted, so the two bytes of "é"
  // count as one.
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool valid_name(std::string_view name) {
  if (name.empty() || code_points(name) > kMaxNameChars) return false;
  // The explicit length 5 is needed because the list contains a NUL, at which a plain C string
  // would end and lose the two line breaks. Separators are refused because app_expression matches
  // a single path element.
  return name.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

std::optional<Kind> parse_kind(std::string_view s) {
  for (Kind k : kKinds) {
    if (kind_name(k) == s) return k;
  }
  return std::nullopt;
}

// Compares digests so that the time taken says nothing about how much of the value matched.
bool same_secret(std::string_view a, std::string_view b) {
  // Digests have one fixed length, so inputs of different lengths can be compared without an early
  // exit.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

Reply text_reply(unsigned status, std::string_view message) {
  Reply r;
  r.status = status;
  r.body = std::string(message) + "\n";
  return r;
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::block:
      return "block";
    case Kind::proxy:
      return "proxy";
    case Kind::direct:
      return "direct";
    case Kind::inherit:
      break;
  }
  return "inherit";
}

// Builds an expression that matches the name as a whole path element. "Foo" matches "/usr/bin/Foo"
// and "/Applications/Foo.app/Contents/MacOS/x" but not "/usr/bin/Foobar". Names ending in ".exe"
// also accept backslashes and ignore case, so "Foo.exe" matches "C:\Apps\foo.exe".
std::string app_expression(std::string_view name) {
  std::string quoted;
  quoted.reserve(name.size() * 2);
  for (char c : name) {
    // Escaped so that the dot in "a.b" matches only a dot.
    if (regex_special(c)) quoted.push_back('\\');
    quoted.push_back(c);
  }
  // Used for the suffix test only; the expression keeps the name as given.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.ends_with(".exe")) return "(?i)(?:^|[\\\\/])" + quoted + "$";
  return "(?:^|/)" + quoted + "(?:\\.app/|$)";
}

// One kind's expressions: each compiled on its own (the reference answer, and the parser's message on
// failure) and all of them in one set for a single pass. The set's automaton has a memory budget; when
// a search runs out of it the expressions are tried one by one instead of reporting no match.
struct Matchers::List {
  std::vector<std::unique_ptr<re2::RE2>> each;
  std::unique_ptr<re2::RE2::Set> set;

  static RE2::Options options() {
    RE2::Options o;
    // Errors go back to the caller through add, so the library need not log them too.
    o.set_log_errors(false);
    return o;
  }

  [[nodiscard]] bool match(std::string_view path) const {
    if (each.empty()) return false;
    // The set is absent when build saw fewer than two expressions or could not compile it; the
    // loop below then decides alone.
    if (set) {
      re2::RE2::Set::ErrorInfo info{};
      if (set->Match(path, nullptr, &info)) return true;
      // Without an error, the set's "no match" is final. Any other kind means the search did not
      // finish, so the single expressions are tried.
      if (info.kind == re2::RE2::Set::kNoError) return false;
    }
    for (const auto& re : each) {
      if (re2::RE2::PartialMatch(path, *re)) return true;
    }
    return false;
  }
};

Matchers::Matchers() {
  for (auto& l : lists_) l = std::make_unique<List>();
}
// Defined here because List is complete only in this file, and destroying the lists needs the full
// type.
Matchers::~Matchers() = default;

// An expression that does not compile leaves the table unchanged. All calls must come before
// build: an expression added later would be missing from the set, whose negative answer match
// trusts.
zv::Status Matchers::add(Kind kind, const std::string& expression) {
  auto re = std::make_unique<re2::RE2>(expression, List::options());
  if (!re->ok()) return fail(fmt::format("error parsing regexp: {}", re->error()));
  lists_.at(static_cast<size_t>(kind))->each.push_back(std::move(re));
  return {};
}

void Matchers::build() {
  for (auto& l : lists_) {
    // One expression gains nothing from a set; match tries it directly.
    if (l->each.size() < 2) continue;
    auto set = std::make_unique<re2::RE2::Set>(List::options(), re2::RE2::UNANCHORED);
    bool ok = true;
    for (const auto& re : l->each) ok = ok && set->Add(re->pattern(), nullptr) >= 0;
    // If adding or compiling fails, the set is dropped and matching still works, only one
    // expression at a time.
    if (ok && set->Compile()) l->set = std::move(set);
  }
}

// Kinds are the outer loop, so their order in kKinds outranks the order of the paths: a later path
// matching an earlier kind wins. With no match the answer is inherit.
Kind Matchers::policy(const std::vector<std::string_view>& paths) const {
  for (Kind k : kKinds) {
    const List& l = *lists_[static_cast<size_t>(k)];
    for (auto p : paths) {
      if (!p.empty() && l.match(p)) return k;
    }
  }
  return Kind::inherit;
}

// All or nothing: the first bad name, kind or expression ends the call, and no partly filled table
// is returned.
zv::Result<MatchersPtr> compile_policies(const std::map<std::string, std::string>& policies) {
  if (policies.size() > kMaxPolicies) return fail("too many application policies");
  auto m = std::make_shared<Matchers>();
  for (const auto& [name, kind_text] : policies) {
    if (!valid_name(name)) return fail("invalid application name");
    auto kind = parse_kind(kind_text);
    if (!kind) return fail("invalid application policy");
    if (auto s = m->add(*kind, app_expression(name)); !s) return std::move(s).take_error();
  }
  m->build();
  return MatchersPtr(std::move(m));
}

// The views point into the metadata and must not outlive it. The list is empty when the process or
// its path is unknown.
std::vector<std::string_view> process_paths(const engine::Metadata& metadata) {
  std::vector<std::string_view> out;
  if (metadata.process && !metadata.process->path.empty()) out.emplace_back(metadata.process->path);
  return out;
}

Kind policy_of(const Matchers& matchers, const engine::Metadata& metadata) {
  auto paths = process_paths(metadata);
  if (paths.empty()) return Kind::inherit;
  return matchers.policy(paths);
}

// Expects either no slot rule or one for each of the three kinds. A slot is a rule whose single
// inbound is kSlotPrefix followed by a kind's name. Rules are moved out while sorting, so the
// options should not be used after a failure.
zv::Status prepare_app_policies(engine::CreateContext& create, engine::Options& options) {
  if (!options.route) return {};
  auto& rules = options.route->rules;
  std::array<std::optional<engine::RuleOptions>, 3> slots;
  std::vector<engine::RuleOptions> ordinary;
  bool any = false;
  for (auto& rule : rules) {
    std::optional<Kind> kind;
    if (rule.inbound.size() == 1 && rule.inbound.front().starts_with(kSlotPrefix)) {
      kind = parse_kind(std::string_view(rule.inbound.front()).substr(kSlotPrefix.size()));
    }
    if (!kind) {
      // Every rule is moved out of the route, so both successful exits below have to put the
      // ordinary ones back.
      ordinary.push_back(std::move(rule));
      continue;
    }
    auto& slot = slots[static_cast<size_t>(*kind)];
    if (slot) return fail("duplicate application policy slot");
    slot = std::move(rule);
    any = true;
  }
  if (!any) {
    rules = std::move(ordinary);  // unchanged: nothing was taken out
    return {};
  }
  if (!slots[0] || !slots[1] || !slots[2]) return fail("incomplete application policy slots");
  auto table = std::make_shared<Matchers>();
  for (Kind k : kKinds) {
    for (const auto& expression : slots[static_cast<size_t>(k)]->process_path_regex) {
      if (auto s = table->add(k, expression); !s) return fail(fmt::format("application policy: {}", s.error()));
    }
  }
  // Must follow the last add and precede publication of the table.
  table->build();
  rules.clear();
  // Slots go first, in the numeric order of their kinds, and the ordinary rules follow in their
  // former order.
  for (auto& slot : slots) rules.push_back(std::move(*slot));
  for (auto& rule : ordinary) rules.push_back(std::move(rule));
  create.values[kStateKey] = std::make_shared<PolicyState>(MatchersPtr(std::move(table)));
  return {};
}

std::shared_ptr<PolicyState> policy_state(const engine::CreateContext& create) {
  auto it = create.values.find(kStateKey);
  if (it == create.values.end()) return nullptr;
  // any_cast needs exactly the type stored by prepare_app_policies and throws on another, so the
  // two must change together. Null means that no slots were configured.
  return std::any_cast<std::shared_ptr<PolicyState>>(it->second);
}

std::shared_ptr<PolicyState> policy_state(engine::ServiceContext& ctx) {
  auto& values = ctx.values();
  auto it = values.find(kStateKey);
  if (it == values.end()) return nullptr;
  return std::any_cast<std::shared_ptr<PolicyState>>(it->second);
}

// Fetches the table on each call, so an exchange takes effect at the next match without rebuilding
// the rule. A connection without a known path matches no kind.
bool LivePolicyRule::match(engine::Metadata& metadata) const {
  auto paths = process_paths(metadata);
  if (paths.empty()) return false;
  return state_->current()->policy(paths) == kind_;
}

std::string LivePolicyRule::to_string() const { return fmt::format("application-policy={}", kind_name(kind_)); }

size_t apply_policies(PolicyState& state, engine::ConnectionRegistry* connections, MatchersPtr next) {
  // Serializes updates, so `previous` is the table that `next` really replaced.
  std::lock_guard lock(state.update);
  // Swapped before the snapshot: matches made from here on use the new table, and the snapshot
  // then looks for connections that were decided by the old one.
  MatchersPtr previous = state.exchange(next);
  if (connections == nullptr) return 0;
  size_t closed = 0;
  for (const auto& t : connections->snapshot(true)) {
    auto paths = process_paths(t->route().metadata);
    if (paths.empty()) continue;
    Kind before = previous->policy(paths);
    Kind after = next->policy(paths);
    // A connection stays open only if its policy is unchanged and not block: direct to direct
    // stays, direct to proxy is closed, and block to block is closed as well.
    if (before == after && after != Kind::block) continue;
    // It may have ended since the snapshot; closing never fails in this engine, so nothing needs to
    // be rolled back.
    if (auto again = connections->find(t->id)) {
      again->close();
      ++closed;
    }
  }
  return closed;
}

std::optional<Reply> check_request(std::string_view secret, std::string_view authorization, std::string_view method) {
  // The secret is checked before the method, so a caller without it gets 401 whatever the method
  // is.
  if (!same_secret(authorization, "Bearer " + std::string(secret))) return text_reply(401, "unauthorized");
  if (method != "PUT") {
    Reply r = text_reply(405, "method not allowed");
    r.allow_put = true;
    return r;
  }
  return std::nullopt;
}

// Parses, validates and compiles the whole body before touching the state, so a rejected request
// leaves the current table in force. An empty object is valid and yields a table in which every
// path inherits.
Reply handle_body(PolicyState& state, engine::ConnectionRegistry* connections, std::string_view body,
                  bool body_too_long) {
  std::map<std::string, std::string> policies;
  bool valid = !body_too_long;
  if (valid) {
    try {
      auto parsed = zv::parse_json(body);
      if (!parsed) return text_reply(400, "invalid policies");
      auto doc = std::move(*parsed);
      valid = doc.is_object();
      // `valid` is tested first so that key() is not called on a document that is no object.
      for (auto it = doc.begin(); valid && it != doc.end(); ++it) {
        if (!it.value().is_string()) {
          valid = false;
          break;
        }
        policies[it.key()] = it.value().get<std::string>();
      }
    } catch (const nlohmann::json::exception&) {
      valid = false;
    }
  }
  if (!valid) return text_reply(400, "invalid policies");
  auto table = compile_policies(policies);
  if (!table) return text_reply(400, table.error());
  size_t closed = apply_policies(state, connections, std::move(*table));
  Reply r;
  r.status = 200;
  r.json = true;
  // Doubled braces are format escapes; with two closed connections the body reads
  // {"applied":true,"closed":2}.
  r.body = fmt::format("{{\"applied\":true,\"closed\":{}}}\n", closed);
  return r;
}

Reply handle_put(PolicyState& state, engine::ConnectionRegistry* connections, std::string_view secret,
                 std::string_view authorization, std::string_view method, std::string_view body,
                 bool body_too_long) {
  // A refused request returns before its body is looked at.
  if (auto refused = check_request(secret, authorization, method)) return std::move(*refused);
  return handle_body(state, connections, body, body_too_long);
}

}  // namespace vesmark::app_policies
