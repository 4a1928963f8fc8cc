// The rules of bound and held keys, without threads or a main loop: each case feeds one
// KeyState a sequence of bindings and key reports and checks the edges it makes.
#include "key_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ptt_hook::KeyEdge;
using ptt_hook::KeyState;

// Only the order of these codes matters to the cases: the release-all case expects A's edge before
// D's because A's code is lower.
constexpr int kKeyA = 30;
constexpr int kKeyS = 31;
constexpr int kKeyD = 32;

// One step of a case: bind a key, report a key edge, or let go of everything.
struct Step {
  // The code field is read only for kBind, kDown and kUp. The action field is read only for kBind.
  enum Kind { kBind, kDown, kUp, kReleaseAll, kClearBindings } kind;
  int code = 0;
  const char* action = "";
};

// The builders below fill only the fields their kind uses. Omitted fields keep their defaults of 0
// and "".
Step Bind(int code, const char* action) { return {Step::kBind, code, action}; }
Step Down(int code) { return {Step::kDown, code}; }
Step Up(int code) { return {Step::kUp, code}; }
Step ReleaseAll() { return {Step::kReleaseAll}; }
Step ClearBindings() { return {Step::kClearBindings}; }

struct KeyStateCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<KeyEdge> edges;
};

// Runs one case on a fresh KeyState so no state leaks between cases, and returns every edge in the
// order it was made. Key gives an empty optional when a report makes no edge, and ReleaseAll gives
// one edge per key it lets go.
std::vector<KeyEdge> EdgesOf(const std::vector<Step>& steps) {
  KeyState state;
  std::vector<KeyEdge> edges;
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::kBind:
        state.Bind(step.code, step.action);
        break;
      case Step::kDown:
      case Step::kUp:
        // The press or release flag comes from the step kind, so Down and Up share one call.
        if (auto edge = state.Key(step.code, step.kind == Step::kDown)) edges.push_back(*edge);
        break;
      case Step::kReleaseAll:
        // Each edge is moved out of the vector that ReleaseAll returned.
        for (KeyEdge& edge : state.ReleaseAll()) edges.push_back(std::move(edge));
        break;
      case Step::kClearBindings:
        state.ClearBindings();
        break;
    }
  }
  return edges;
}

}  // namespace

namespace ptt_hook {
// googletest finds this printer through argument-dependent lookup, so it must live in KeyEdge's
// namespace. It makes a failed comparison print edges like "ptt down" instead of raw bytes.
void PrintTo(const KeyEdge& edge, std::ostream* os) {
  *os << edge.action << (edge.down ? " down" : " up");
}
}  // namespace ptt_hook

namespace {

TEST(KeyStateTest, EdgesFollowTheRules) {
  const KeyStateCase cases[] = {
      {.name = "a press and a release of a bound key",
       .steps = {Bind(kKeyA, "ptt"), Down(kKeyA), Up(kKeyA)},
       .edges = {{"ptt", true}, {"ptt", false}}},
      {.name = "an unbound key makes no edge",
       .steps = {Bind(kKeyA, "ptt"), Down(kKeyS), Up(kKeyS)},
       .edges = {}},
      // Two devices holding one key, or a source repeating itself: one state per key code.
      {.name = "a second press of a held key is no edge, the first release ends the hold",
       .steps = {Bind(kKeyA, "ptt"), Down(kKeyA), Down(kKeyA), Up(kKeyA), Up(kKeyA)},
       .edges = {{"ptt", true}, {"ptt", false}}},
      {.name = "a key held before it was bound: its release is dropped",
       .steps = {Down(kKeyA), Bind(kKeyA, "mute"), Up(kKeyA), Down(kKeyA), Up(kKeyA)},
       .edges = {{"mute", true}, {"mute", false}}},
      {.name = "rebinding a held key: its release lets go of the action it was pressed under",
       .steps = {Bind(kKeyA, "ptt"), Down(kKeyA), Bind(kKeyA, "mute"), Up(kKeyA), Down(kKeyA),
                 Up(kKeyA)},
       .edges = {{"ptt", true}, {"ptt", false}, {"mute", true}, {"mute", false}}},
      {.name = "several keys bound to one action each make their edges",
       .steps = {Bind(kKeyA, "ptt"), Bind(kKeyS, "ptt"), Down(kKeyA), Down(kKeyS), Up(kKeyA),
                 Up(kKeyS)},
       .edges = {{"ptt", true}, {"ptt", true}, {"ptt", false}, {"ptt", false}}},
      {.name = "letting go of everything releases each held key once, in key code order",
       .steps = {Bind(kKeyD, "deafen"), Bind(kKeyA, "ptt"), Bind(kKeyS, "mute"), Down(kKeyD),
                 Down(kKeyA), ReleaseAll(), Up(kKeyA), Up(kKeyD), ReleaseAll()},
       .edges = {{"deafen", true}, {"ptt", true}, {"ptt", false}, {"deafen", false}}},
      {.name = "after letting go, the next press counts again",
       .steps = {Bind(kKeyA, "ptt"), Down(kKeyA), ReleaseAll(), Down(kKeyA)},
       .edges = {{"ptt", true}, {"ptt", false}, {"ptt", true}}},
      {.name = "a key held when the bindings are cleared is still released once",
       .steps = {Bind(kKeyA, "ptt"), Down(kKeyA), ClearBindings(), Down(kKeyA), Up(kKeyA),
                 Down(kKeyA), Up(kKeyA)},
       .edges = {{"ptt", true}, {"ptt", false}}},
  };
  // EXPECT_EQ does not stop the loop, so one failing case still lets the later cases run.
  for (const KeyStateCase& c : cases) {
    // Adds the case name to any failure in this iteration, since the cases share one assertion
    // line.
    SCOPED_TRACE(c.name);
    const std::vector<KeyEdge> edges = EdgesOf(c.steps);
    EXPECT_EQ(edges, c.edges);
  }
}

// Binding A a second time replaces "ptt" with "mute" and leaves S's binding alone. Clearing then
// leaves no binding at all.
TEST(KeyStateTest, BindingsReplaceTheActionOfTheirKey) {
  KeyState state;
  state.Bind(kKeyA, "ptt");
  state.Bind(kKeyS, "deafen");
  state.Bind(kKeyA, "mute");
  EXPECT_EQ(state.bindings(), (ptt_hook::Bindings{{kKeyA, "mute"}, {kKeyS, "deafen"}}));
  state.ClearBindings();
  EXPECT_TRUE(state.bindings().empty());
}

}  // namespace
