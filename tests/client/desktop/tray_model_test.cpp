// The tray's decisions without a toolkit: the snapshot reader, labels with their fallbacks, the node
// and profile texts, and the connect/disconnect rules of every phase.
#include <gtest/gtest.h>

#include "src/desktop/tray_model.hpp"

namespace {

using connection::Phase;
using tray::TraySnapshot;

// Checks what the tray would show as plain values: JSON becomes a TraySnapshot, and menu_texts
// combines it with the connection phase into texts and enabled flags. read is for snapshots that
// must be accepted; on a refusal it records the failure and returns a default snapshot, so the
// caller can go on without dereferencing an empty result. Refusals are tested by calling
// read_snapshot directly, and the phase table fills its snapshots by hand.
TraySnapshot read(const std::string& text) {
  auto s = tray::read_snapshot(*zv::parse_json(text));
  EXPECT_TRUE(s) << s.error();
  return s ? *s : TraySnapshot{};
}

TEST(TraySnapshotReader, RequiredKeysTypesAndTheArrayForm) {
  // A fragment without braces and without busy, so that each case using it can supply busy
  // correctly, with a wrong type or not at all.
  const std::string base = R"("mode":"system","route":"rule","node":"n","selected":"a","nodes":[],"profile":"p","ready":true)";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"{" + base + R"(,"busy":false})", ""},  // no showTraySpeed, no labels
      {"{" + base + R"(,"busy":false,"unknown":[1]})", ""},
      {"{" + base + "}", "missing field `busy`"},
      {"{" + base + R"(,"busy":"no"})", "invalid type: a string for field `busy`, expected a boolean"},
      {"{" + base + R"(,"busy":false,"labels":{"open":1}})", "invalid type: an unsigned integer for label `open`, expected a string"},
      {R"({"mode":"system","route":"rule","node":"n","selected":"a","nodes":[{"id":"a","name":"A"}],"profile":"p","ready":true,"busy":false})",
       "missing field `enabled`"},
      {R"([true,"tun","global","n","a",[["a","A",true]],"p",false,true])", ""},
      {R"([true,"tun","global","n","a",[],"p",false])", "invalid length 8, expected a tray snapshot of 9 or 10 values"},
      {R"("snapshot")", "invalid type: a string, expected a tray snapshot"},
  };
  for (const auto& c : cases) {
    auto s = tray::read_snapshot(*zv::parse_json(c.text));
    // An accepted snapshot is compared as an empty string, so an unexpected refusal prints its
    // error text here.
    EXPECT_EQ(s ? std::string() : s.error(), c.error) << c.text;
  }
  // Reads the accepted array again to check positions: the first value is show_tray_speed and the
  // ninth is busy. The eighth is false, so mistaking it for busy would fail.
  auto array = read(R"([true,"tun","global","n","a",[["a","A",true]],"p",false,true])");
  EXPECT_TRUE(array.show_tray_speed);
  EXPECT_EQ(array.nodes, (std::vector<tray::TrayNode>{{"a", "A", true}}));
  EXPECT_TRUE(array.busy);
}

TEST(TrayTexts, LabelsFallBackAndNamesAreCutThenEscaped) {
  auto s = read(R"({"mode":"manual","route":"rule","node":"","selected":"x","nodes":[],"profile":"","ready":false,
                    "busy":false,"labels":{"node-list":"","profile":"   ","idle":"空闲","more":"Mehr"}})");
  EXPECT_EQ(tray::label(s, "node-list"), "Select node");  // empty: fallback
  EXPECT_EQ(tray::label(s, "profile"), "   ");            // spaces count as present
  EXPECT_EQ(tray::label(s, "more"), "Mehr");
  // This key was not sent and has no fallback text, so the result is empty rather than an error.
  EXPECT_EQ(tray::label(s, "traffic-speed"), "");
  auto texts = tray::menu_texts(s, Phase::Idle);
  EXPECT_EQ(texts.status, "Zorvantel · 空闲");
  // Only labels fall back: the empty node name stays empty after the separator. In the profile
  // text below, the label's three spaces and the separator's own space make four.
  EXPECT_EQ(texts.node_menu, "Select node · ");
  EXPECT_EQ(texts.profile, "    · ");
  EXPECT_FALSE(texts.node_menu_enabled);  // no nodes

  EXPECT_EQ(tray::cut_escaped("abcdefghijklmnopqrstuvwxyz1234", 28), "abcdefghijklmnopqrstuvwxyz12");
  // The limit counts characters, not bytes. Each of these takes three bytes in UTF-8, so a limit
  // of 28 bytes would keep only nine of them.
  EXPECT_EQ(tray::cut_escaped("東京東京東京東京東京東京東京東京東京東京東京東京東京東京東京", 28),
            "東京東京東京東京東京東京東京東京東京東京東京東京東京東京");
  EXPECT_EQ(tray::cut_escaped("A&B", 28), "A&&B");
  // Two ampersands survive the cut and become four, so the result may exceed the limit. Doubling
  // first would leave "&&", a single escaped ampersand.
  EXPECT_EQ(tray::cut_escaped("&&&&", 2), "&&&&");  // cut first, then doubled
}

// Connecting needs Idle or Failed with ready set and busy clear. Disconnecting stays possible
// while Preparing is busy, but not while Connected is. No row offers both, and Disconnecting
// offers neither.
TEST(TrayPhases, ConnectAndDisconnectFollowThePhase) {
  struct Row {
    Phase phase;
    bool ready, busy;
    const char* status;
    bool connect, disconnect, connected_image;
  } rows[] = {
      {Phase::Idle, true, false, "idle", true, false, false},
      {Phase::Idle, false, false, "idle", false, false, false},
      {Phase::Idle, true, true, "idle", false, false, false},
      {Phase::Preparing, true, true, "idle", false, true, false},
      {Phase::Connecting, true, false, "idle", false, true, false},
      {Phase::Connected, true, false, "connected", false, true, true},
      {Phase::Connected, true, true, "connected", false, false, true},
      {Phase::Reconnecting, true, false, "reconnecting", false, true, false},
      {Phase::Disconnecting, true, false, "idle", false, false, false},
      {Phase::Failed, true, false, "failed", true, false, false},
      {Phase::Failed, true, true, "failed", false, false, false},
  };
  for (const auto& r : rows) {
    TraySnapshot s;
    s.ready = r.ready;
    s.busy = r.busy;
    auto texts = tray::menu_texts(s, r.phase);
    // The key depends on the phase alone, so Preparing, Connecting and Disconnecting all share
    // "idle".
    EXPECT_EQ(tray::status_key(r.phase), r.status) << connection::wire_name(r.phase);
    EXPECT_EQ(texts.connect.connect, r.connect) << connection::wire_name(r.phase) << " busy " << r.busy;
    EXPECT_EQ(texts.connect.disconnect, r.disconnect) << connection::wire_name(r.phase) << " busy " << r.busy;
    EXPECT_EQ(texts.connected_image, r.connected_image) << connection::wire_name(r.phase);
  }
}

}  // namespace
