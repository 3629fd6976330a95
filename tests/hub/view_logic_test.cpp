// Tables of the hub view's own logic, without a broker or a browser: text kept for display, the
// rate history, the window of recent messages, the class merged from the hub's status answers and
// the monitor's telemetry, the event feed's timing and bounds, and the HTTP side's checks (token,
// who may change something, a form's JSON as the hub's request, the status passed on).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "table.h"
#include "view_events.h"
#include "view_http.h"
#include "view_server.h"
#include "view_state.h"

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using hubsim::view::SteadyClock;
namespace view = hubsim::view;

// A fixed time instead of the real clock, so that step boundaries fall at known offsets: 1000
// hours are 360,000 steps of ten seconds. It also leaves far more than the ten minutes of the rate
// history between the clock's epoch and the first message of a row.
const SteadyClock::time_point start = SteadyClock::time_point{} + 1000h;
// Offsets in whole seconds such as 10s convert to milliseconds implicitly, so rows can mix units.
SteadyClock::time_point at(std::chrono::milliseconds since_start) { return start + since_start; }

// ---- Text for display ----

struct TextCase : harness::Row {
  std::string text;
  // The bound applies to the text as shown, after replacement characters have been put in, not to
  // the bytes that came in.
  std::size_t max_bytes;
  std::string shown;
  // Counted in bytes of the original text: of two bad bytes with a limit of 4, the first becomes a
  // three-byte replacement, the second would bring the result to 6, so one original byte is
  // omitted.
  std::size_t omitted;
};

// Invalid input is replaced byte by byte, not sequence by sequence: the three bytes of an encoded
// surrogate give three replacement characters, and a sequence cut off after two bytes gives two. A
// valid character that does not fit is left out whole, so a four-byte character with a limit of 3
// shows nothing at all. The NUL row passes its length explicitly because construction from a plain
// literal would stop at the NUL, and the stray-byte row splits its literal because the hex escape
// would otherwise take in the "b".
const std::vector<TextCase> text_cases = {
    {{"ascii_fits"}, "hello", 10, "hello", 0},
    {{"ascii_cut"}, "hello world", 5, "hello", 6},
    {{"empty"}, "", 4, "", 0},
    {{"markup_kept_as_characters"}, "<script>alert(1)</script>", 100, "<script>alert(1)</script>", 0},
    {{"two_byte_not_split"}, "a\xC3\xA9", 2, "a", 2},
    {{"two_byte_whole"}, "a\xC3\xA9", 3, "a\xC3\xA9", 0},
    {{"four_byte_not_split"}, "\xF0\x9F\x98\x80!", 3, "", 5},
    {{"stray_byte_replaced"}, "a\xFF" "b", 10, "a\xEF\xBF\xBD" "b", 0},
    {{"overlong_form_replaced"}, "\xC0\xAF", 10, "\xEF\xBF\xBD\xEF\xBF\xBD", 0},
    {{"surrogate_replaced"}, "\xED\xA0\x80", 10, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0},
    {{"truncated_sequence_at_end"}, "ab\xE2\x82", 20, "ab\xEF\xBF\xBD\xEF\xBF\xBD", 0},
    {{"replacement_counts_against_the_limit"}, "\xFF\xFF", 4, "\xEF\xBF\xBD", 1},
    {{"nul_kept"}, std::string("a\0b", 3), 10, std::string("a\0b", 3), 0},
};

class ShownText : public ::testing::TestWithParam<TextCase> {};

// The omitted count comes back through the third argument. A replaced byte counts as shown, so
// rows with bad bytes that fit still expect 0 there.
TEST_P(ShownText, IsValidUtf8WithinTheLimit) {
  const TextCase& row = GetParam();
  std::size_t omitted = 0;
  EXPECT_EQ(view::shown_text(row.text, row.max_bytes, omitted), row.shown);
  EXPECT_EQ(omitted, row.omitted);
}

// GoogleTest evaluates the generator when it registers the tests from InitGoogleTest, after the
// static tables in this namespace have been built, so a table may hold strings and vectors.
INSTANTIATE_TEST_SUITE_P(Table, ShownText, ::testing::ValuesIn(text_cases), harness::RowName());

// ---- Rate history ----

struct RateCase : harness::Row {
  std::vector<std::chrono::milliseconds> messages;  // since start
  std::chrono::milliseconds now;
  // slot (0 oldest .. 59 current) -> count; every other slot 0
  std::vector<std::pair<std::size_t, std::uint32_t>> counts;
};

// `start` is at a step's beginning (1000 hours is a whole number of 10-second steps).
const std::vector<RateCase> rate_cases = {
    {{"nothing"}, {}, 0ms, {}},
    {{"one_now"}, {0ms}, 0ms, {{59, 1}}},
    {{"same_step"}, {0ms, 3s, 9999ms}, 9999ms, {{59, 3}}},
    {{"next_step_moves_it_back"}, {0ms, 10s}, 10s, {{58, 1}, {59, 1}}},
    {{"shown_at_a_later_time"}, {0ms}, 95s, {{50, 1}}},
    {{"oldest_still_shown"}, {0ms}, 599s, {{0, 1}}},
    {{"ten_minutes_on_gone"}, {0ms}, 600s, {}},
    {{"slot_reused_after_ten_minutes"}, {0ms, 600s}, 600s, {{59, 1}}},
    {{"spread"}, {0ms, 1s, 20s, 21s, 22s, 590s}, 590s, {{0, 2}, {2, 3}, {59, 1}}},
};

class Rate : public ::testing::TestWithParam<RateCase> {};

// A message's slot is 59 less the number of steps between its own step and the current one. A
// message at 0s read at 95s lies 9 steps back, in slot 50; at 599s it lies 59 back, in slot 0; at
// 600s it would be 60 back and is gone. Reading at a later time must therefore move the counts
// without any new message.
TEST_P(Rate, CountsTenSecondStepsOverTenMinutes) {
  const RateCase& row = GetParam();
  view::RateHistory history;
  // The rows add in time order. When 600s follows 0ms, the two steps are 60 apart, a full round of
  // the history, and the old count must be cleared and not added to: the row expects 1 in slot 59,
  // not 2.
  for (const auto offset : row.messages) history.add(at(offset));
  std::array<std::uint32_t, view::RateHistory::steps> expected{};
  for (const auto& [slot, count] : row.counts) expected[slot] = count;
  EXPECT_EQ(history.counts(at(row.now)), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Rate, ::testing::ValuesIn(rate_cases), harness::RowName());

// ---- Messages kept ----

hubsim::Telemetry telemetry(const std::string& id, const std::string& body, hubsim::Properties application = {},
                            hubsim::Properties system = {}) {
  // The parameters take the application's properties before the system's, but the message is built
  // with the system's first. Both have the same type, so swapping them here would compile and only
  // show up as wrong expectations.
  return {id, std::move(system), std::move(application), body};
}

// Names and values are each cut to 4 bytes on their own, which is why "alpha" loses a byte while
// its value "beta" stays whole. The limit of 2 properties holds for each of the two lists
// separately: two application properties and one system property are shown together.
TEST(ShownMessage, CutsTheBodyAndThePropertiesAndSaysHowMuch) {
  view::Limits limits;
  limits.body_bytes = 8;
  limits.property_bytes = 4;
  limits.properties = 2;
  const view::ShownMessage shown = view::shown_message(
      telemetry("dev", "0123456789abc", {{"alpha", "beta"}, {"c", "d"}, {"left", "out"}}, {{"contentType", "json"}}),
      "2026-12-18T10:00:00.000Z", limits);
  EXPECT_EQ(shown.body, "01234567");
  EXPECT_EQ(shown.body_omitted, 5u);
  const hubsim::Properties application{{"alph", "beta"}, {"c", "d"}};
  EXPECT_EQ(shown.application_properties, application);
  const hubsim::Properties system{{"cont", "json"}};
  EXPECT_EQ(shown.system_properties, system);
  // "a" of alpha, "entType" of contentType, and the whole third property ("left" and "out").
  EXPECT_EQ(shown.properties_omitted, 1u + 7u + 7u);
  // Comparing ordered_json objects also compares the order of their members, so the properties
  // have to come out in the order given here.
  const ordered_json json = shown.json();
  EXPECT_EQ(json["deviceId"], "dev");
  EXPECT_EQ(json["receivedTime"], "2026-12-18T10:00:00.000Z");
  EXPECT_EQ(json["applicationProperties"], (ordered_json{{"alph", "beta"}, {"c", "d"}}));
  EXPECT_EQ(json["systemProperties"], (ordered_json{{"cont", "json"}}));
  EXPECT_EQ(json["bodyOmitted"], 5);
  EXPECT_EQ(json["propertiesOmitted"], 15);
}

// Markup in the device id, the body, and a property's name and value comes back character for
// character. Nothing is escaped for HTML at this level, so whatever displays these fields has to
// insert them as text and not as markup.
TEST(ShownMessage, HostileTextStaysTextInItsJson) {
  const std::string hostile = "<img src=x onerror=alert(1)>\"'</script>";
  const view::ShownMessage shown =
      view::shown_message(telemetry("x'=alert(1)", hostile, {{"<b>", hostile}}), "t", view::Limits{});
  // Going through dump and parse brings in the JSON escaping of the quotes, which comparing the
  // object directly would pass over.
  const ordered_json back = ordered_json::parse(shown.json().dump());
  EXPECT_EQ(back["deviceId"], "x'=alert(1)");
  EXPECT_EQ(back["body"], hostile);
  EXPECT_EQ(back["applicationProperties"]["<b>"], hostile);
}

struct WindowCase : harness::Row {
  std::size_t max_messages;
  // Bounds the sum of the kept messages' weights; a sum equal to it still fits.
  std::size_t max_bytes;
  std::vector<std::string> bodies;  // in the order received
  std::vector<std::string> kept;    // newest first
};

// Each message weighs its body and 4 bytes more ("dev" and "t").
const std::vector<WindowCase> window_cases = {
    {{"under_both"}, 5, 1000, {"a", "b"}, {"b", "a"}},
    {{"count_bound"}, 2, 1000, {"a", "b", "c", "d"}, {"d", "c"}},
    {{"byte_bound"}, 10, 20, {"aaaaaa", "bbbbbb", "cccccc"}, {"cccccc", "bbbbbb"}},
    {{"newest_kept_over_the_bytes"}, 10, 5, {"a", "a_long_body"}, {"a_long_body"}},
};

class Window : public ::testing::TestWithParam<WindowCase> {};

// In the byte-bound row each message weighs 6 + 4 = 10, so two reach the bound of 20 exactly and
// the third pushes out the oldest. In the last row the newest weighs 11 + 4 = 15 against a bound
// of 5 and stays nevertheless: the newest message is kept even when it alone exceeds the bytes.
TEST_P(Window, KeepsTheNewestWithinCountAndBytes) {
  const WindowCase& row = GetParam();
  view::Limits limits;
  limits.window_messages = row.max_messages;
  limits.window_bytes = row.max_bytes;
  view::MessageWindow window;
  for (const std::string& body : row.bodies) window.add(view::shown_message(telemetry("dev", body), "t", limits), limits);
  std::vector<std::string> kept;
  std::size_t bytes = 0;
  // The weights are summed again from the messages left, so a running total that was not lowered
  // when a message was dropped would differ from it.
  for (const view::ShownMessage& message : window.messages()) {
    kept.push_back(message.body);
    bytes += message.bytes();
  }
  EXPECT_EQ(kept, row.kept);
  EXPECT_EQ(window.bytes(), bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, Window, ::testing::ValuesIn(window_cases), harness::RowName());

// ---- The class ----

ordered_json status_entry(const std::string& id, bool connected, int last_minute = 0) {
  // The connectedSince field holds a time only for a connected device and null otherwise. Both
  // branches of the conditional are wrapped in ordered_json because a string and a null have no
  // common type.
  return {{"deviceId", id},
          {"enabled", true},
          {"connected", connected},
          {"connectedSince", connected ? ordered_json("2026-12-18T10:00:00.000Z") : ordered_json(nullptr)},
          {"messagesLastMinute", last_minute},
          {"messagesTotal", last_minute},
          {"lastMessageTime", nullptr},
          {"lastRefusal", nullptr}};
}

ordered_json status_answer(std::vector<ordered_json> devices, const std::string& started = "2026-12-18T09:00:00.000Z") {
  // A vector becomes a JSON array whatever it holds, so an answer with a single device still
  // carries a list.
  return {{"status", 200}, {"hubStarted", started}, {"devices", devices}};
}

// Keeps the order of the snapshot, so comparing its result checks the order of the devices as well
// as which ones are there.
std::vector<std::string> ids_of(const ordered_json& snapshot) {
  std::vector<std::string> ids;
  for (const ordered_json& device : snapshot["devices"]) ids.push_back(device["deviceId"]);
  return ids;
}

struct StatusCase : harness::Row {
  std::vector<ordered_json> answers;  // given in order; the last one's effect is checked
  bool changed;                       // by the last answer
  std::vector<std::string> ids;
};

// The first row gives "b" before "a" and expects them the other way round: the snapshot is ordered
// by id, not by the hub's order. A new hubStarted alone counts as a change even though the devices
// are the same. An answer with a status of 500, or one that is not an object, must leave the known
// devices in place, whereas a good answer that leaves a device out removes it. An entry whose
// deviceId is missing or is a number is skipped without spoiling the rest of its answer.
const std::vector<StatusCase> status_cases = {
    {{"first_answer_lists"}, {status_answer({status_entry("b", false), status_entry("a", true)})}, true, {"a", "b"}},
    {{"same_answer_changes_nothing"},
     {status_answer({status_entry("a", true)}), status_answer({status_entry("a", true)})},
     false,
     {"a"}},
    {{"a_device_connects"},
     {status_answer({status_entry("a", false)}), status_answer({status_entry("a", true)})},
     true,
     {"a"}},
    {{"an_unlisted_device_is_forgotten"},
     {status_answer({status_entry("a", false), status_entry("b", false)}), status_answer({status_entry("b", false)})},
     true,
     {"b"}},
    {{"hub_restarted"},
     {status_answer({status_entry("a", false)}), status_answer({status_entry("a", false)}, "2026-12-18T11:00:00.000Z")},
     true,
     {"a"}},
    {{"refusal_ignored"},
     {status_answer({status_entry("a", false)}), {{"status", 500}, {"message", "the hub failed"}}},
     false,
     {"a"}},
    {{"not_an_object_ignored"}, {status_answer({status_entry("a", false)}), ordered_json::array()}, false, {"a"}},
    {{"entries_without_an_id_skipped"},
     {status_answer({status_entry("a", false), {{"enabled", true}}, {{"deviceId", 7}}})},
     true,
     {"a"}},
};

class ClassStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ClassStatus, FollowsTheHubsAnswers) {
  const StatusCase& row = GetParam();
  view::ViewState state(view::Limits{}, "2026-12-18T09:30:00.000Z");
  bool changed = false;
  std::uint64_t version_before = 0;
  for (const ordered_json& answer : row.answers) {
    // Read again before each answer, so that after the loop it belongs to the last one and the
    // changes made by earlier answers do not count.
    version_before = state.version();
    changed = state.apply_status(answer);
  }
  EXPECT_EQ(changed, row.changed);
  // The return value and the version have to agree: the version moves when apply_status reports a
  // change and stays put when it does not.
  EXPECT_EQ(state.version() != version_before, row.changed);
  EXPECT_EQ(ids_of(state.snapshot(start)), row.ids);
}

INSTANTIATE_TEST_SUITE_P(Table, ClassStatus, ::testing::ValuesIn(status_cases), harness::RowName());

// Two counts from different sources stand side by side: messagesLastMinute is the hub's own 4,
// taken over as it came, while messagesSinceView is the 2 telemetry messages this state received
// itself. A device without telemetry still gets a row, with a count of 0 and a null lastBody.
TEST(ClassSnapshot, CarriesTheHubsFieldsAndTheViewsOwn) {
  view::ViewState state(view::Limits{}, "2026-12-18T09:30:00.000Z");
  state.apply_status(status_answer({status_entry("dev-1", true, 4), status_entry("dev-2", false)}));
  state.set_hub({true, ""});
  state.telemetry(telemetry("dev-1", "first"), "2026-12-18T10:00:01.000Z", at(0s));
  state.telemetry(telemetry("dev-1", "second <b>"), "2026-12-18T10:00:02.000Z", at(12s));
  // At 15s the current step is the one that began at 10s, so the message at 12s falls in slot 59
  // and the one at 0s in slot 58.
  const ordered_json snapshot = state.snapshot(at(15s));
  EXPECT_EQ(snapshot["hub"], (ordered_json{{"connected", true}, {"reason", ""}}));
  EXPECT_EQ(snapshot["hubStarted"], "2026-12-18T09:00:00.000Z");
  EXPECT_EQ(snapshot["viewStarted"], "2026-12-18T09:30:00.000Z");
  EXPECT_EQ(snapshot["rateStepSeconds"], 10);
  const ordered_json& first = snapshot["devices"][0];
  EXPECT_EQ(first["deviceId"], "dev-1");
  EXPECT_EQ(first["connected"], true);
  EXPECT_EQ(first["connectedSince"], "2026-12-18T10:00:00.000Z");
  EXPECT_EQ(first["messagesLastMinute"], 4);
  EXPECT_EQ(first["messagesSinceView"], 2);
  EXPECT_EQ(first["lastBody"], "second <b>");
  // Stops the test here if the size is wrong, because the lines below index the array's last two
  // slots.
  ASSERT_EQ(first["rate"].size(), 60u);
  EXPECT_EQ(first["rate"][58], 1);
  EXPECT_EQ(first["rate"][59], 1);
  const ordered_json& second = snapshot["devices"][1];
  EXPECT_EQ(second["messagesSinceView"], 0);
  EXPECT_TRUE(second["lastBody"].is_null());
}

// The machines that could not log in, as the hub's answer lists them: carried while it carries
// them (objects only), gone once an answer has none.
TEST(ClassSnapshot, CarriesTheLoginFailuresWhileTheHubsAnswerHasThem) {
  view::ViewState state(view::Limits{}, "v");
  const ordered_json failure = {{"address", "192.168.1.23"},
                                {"time", "2026-12-18T10:00:00.000Z"},
                                {"failure", "tlsv1 alert unknown ca"},
                                {"advice", "does not trust the hub's certificate: give it ca.crt and check the fingerprint"}};
  ordered_json answer = status_answer({status_entry("a", false)});
  EXPECT_TRUE(state.apply_status(answer));
  // Absence is checked with contains because a missing list and an empty one are different states:
  // the key appears only if the hub's last answer had it.
  EXPECT_FALSE(state.snapshot(start).contains("loginFailures"));

  // The string and the number are dropped and the object is kept, so one odd element does not cost
  // the whole list.
  answer["loginFailures"] = ordered_json::array({failure, "not an object", 7});
  EXPECT_TRUE(state.apply_status(answer));
  EXPECT_EQ(state.snapshot(start)["loginFailures"], ordered_json::array({failure}));
  EXPECT_FALSE(state.apply_status(answer)) << "the same failures again are no change";

  // An empty list replaces the old one and is carried as an empty list. Taking the key out
  // afterwards is another change, although no failure is listed either before or after it.
  answer["loginFailures"] = ordered_json::array();
  EXPECT_TRUE(state.apply_status(answer));
  EXPECT_EQ(state.snapshot(start)["loginFailures"], ordered_json::array());

  answer.erase("loginFailures");
  EXPECT_TRUE(state.apply_status(answer));
  EXPECT_FALSE(state.snapshot(start).contains("loginFailures"));

  // Bounded as the rows are.
  view::Limits limits;
  // The bound on devices limits this list too: of three failures two remain. The three are
  // identical, so this also shows that equal failures are not merged into one.
  limits.devices = 2;
  view::ViewState small(limits, "v");
  answer["loginFailures"] = ordered_json::array({failure, failure, failure});
  small.apply_status(answer);
  EXPECT_EQ(small.snapshot(start)["loginFailures"].size(), 2u);
}

// One telemetry call does three things: it returns the message as shown, moves the version, and
// puts the message at the front of the device's recent ones. For an id with no row, recent gives
// an empty optional and not an empty list.
TEST(ClassSnapshot, TelemetryCountsAndKeepsNewestFirst) {
  view::ViewState state(view::Limits{}, "v");
  state.apply_status(status_answer({status_entry("dev", true)}));
  const std::uint64_t before = state.version();
  const view::ShownMessage shown = state.telemetry(telemetry("dev", "one", {{"k", "v"}}), "t1", at(0s));
  EXPECT_EQ(shown.body, "one");
  EXPECT_GT(state.version(), before);
  state.telemetry(telemetry("dev", "two"), "t2", at(1s));
  const std::optional<ordered_json> recent = state.recent("dev");
  ASSERT_TRUE(recent);
  ASSERT_EQ((*recent)["messages"].size(), 2u);
  EXPECT_EQ((*recent)["messages"][0]["body"], "two");
  EXPECT_EQ((*recent)["messages"][1]["body"], "one");
  EXPECT_EQ((*recent)["messages"][1]["applicationProperties"]["k"], "v");
  EXPECT_FALSE(state.recent("nobody"));
}

// Telemetry can arrive before a status answer names its device, so it creates the row itself. That
// row has no special standing: the next good answer that does not list the id removes it like any
// other.
TEST(ClassSnapshot, ADeviceBeforeTheHubListsItIsKeptUntilAnAnswerLeavesItOut) {
  view::ViewState state(view::Limits{}, "v");
  state.telemetry(telemetry("new", "hello"), "t", at(0s));
  EXPECT_EQ(ids_of(state.snapshot(at(0s))), std::vector<std::string>{"new"});
  state.apply_status(status_answer({status_entry("other", false)}));
  EXPECT_EQ(ids_of(state.snapshot(at(0s))), std::vector<std::string>{"other"});
}

// The bound holds on both ways in. The third device of the answer gets no row, and telemetry from
// an unknown device creates none while the state is full, so its messages cannot be asked for
// later either.
TEST(ClassSnapshot, DevicesAreBounded) {
  view::Limits limits;
  limits.devices = 2;
  view::ViewState state(limits, "v");
  state.apply_status(status_answer({status_entry("a", false), status_entry("b", false), status_entry("c", false)}));
  EXPECT_EQ(state.size(), 2u);
  state.telemetry(telemetry("d", "x"), "t", at(0s));
  EXPECT_EQ(state.size(), 2u);
  EXPECT_FALSE(state.recent("d"));
}

struct HubCase : harness::Row {
  view::HubState first, second;
  bool changed;
};

// A different reason counts as a change even when the connection is down both before and after,
// since the reason is part of what the snapshot shows.
const std::vector<HubCase> hub_cases = {
    {{"same"}, {true, ""}, {true, ""}, false},
    {{"lost"}, {true, ""}, {false, "the connection to the hub was lost"}, true},
    {{"other_reason"}, {false, "connecting"}, {false, "the hub refused the login"}, true},
};

class Hub : public ::testing::TestWithParam<HubCase> {};

TEST_P(Hub, StateChangesAreCounted) {
  const HubCase& row = GetParam();
  view::ViewState state(view::Limits{}, "v");
  state.set_hub(row.first);
  // Taken after the first state is set, so that a change from the state's initial value does not
  // enter the comparison.
  const std::uint64_t before = state.version();
  EXPECT_EQ(state.set_hub(row.second), row.changed);
  EXPECT_EQ(state.version() != before, row.changed);
  EXPECT_EQ(state.snapshot(start)["hub"]["reason"], row.second.reason);
}

INSTANTIATE_TEST_SUITE_P(Table, Hub, ::testing::ValuesIn(hub_cases), harness::RowName());

// The first call reports a step, and after that a call does so only when a new step has begun: 0s
// and 9s share one, 10s opens the next, and asking again at 10s gives false. The rate slots move
// with time alone, so a snapshot can differ from the last one although no message came.
TEST(ClassSnapshot, TicksOncePerRateStep) {
  view::ViewState state(view::Limits{}, "v");
  EXPECT_TRUE(state.tick(at(0s)));
  EXPECT_FALSE(state.tick(at(9s)));
  EXPECT_TRUE(state.tick(at(10s)));
  EXPECT_FALSE(state.tick(at(10s)));
}

// ---- Event feed ----

TEST(EventFrame, IsOneServerSentEvent) {
  // The blank line at the end is what completes an event for the browser. The data sits on a
  // single data line, so the text passed in must not contain a raw line break; JSON dumped without
  // indentation has none.
  EXPECT_EQ(view::event_frame("class", "{\"a\":1}"), "event: class\ndata: {\"a\":1}\n\n");
}

struct QueueCase : harness::Row {
  std::size_t max_frames, max_bytes;
  std::vector<std::string> pushed;
  std::vector<std::string> kept;
  // Counts frames, not bytes, and includes a frame that was itself too large to keep.
  std::uint64_t dropped;
};

// With a bound of 5 bytes, "aaa" and "bbb" make 6, so "aaa" goes, and "bbb" with "c" makes 4 and
// fits. In the last row "bbb" exceeds the bound of 2 by itself: "a" is dropped and then "bbb" as
// well, giving two drops and an empty queue. This differs from the message window, which keeps its
// newest entry whatever its size.
const std::vector<QueueCase> queue_cases = {
    {{"under"}, 3, 100, {"a", "b"}, {"a", "b"}, 0},
    {{"count_drops_oldest"}, 2, 100, {"a", "b", "c"}, {"b", "c"}, 1},
    {{"bytes_drop_oldest"}, 10, 5, {"aaa", "bbb", "c"}, {"bbb", "c"}, 1},
    {{"frame_over_the_bytes_dropped_too"}, 10, 2, {"a", "bbb"}, {}, 2},
};

class Queue : public ::testing::TestWithParam<QueueCase> {};

TEST_P(Queue, IsBoundedAndDropsTheOldest) {
  const QueueCase& row = GetParam();
  view::FrameQueue queue(row.max_frames, row.max_bytes);
  for (const std::string& frame : row.pushed) queue.push(frame);
  EXPECT_EQ(queue.dropped(), row.dropped);
  // Taking hands over the frames oldest first and empties the queue. The byte count has to return
  // to 0 with it, or later pushes would be measured against frames that are no longer there.
  EXPECT_EQ(queue.take(), row.kept);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Queue, ::testing::ValuesIn(queue_cases), harness::RowName());

struct ClassDueCase : harness::Row {
  // When false, nothing has been sent on this stream yet, and the class is due at once whatever
  // the time.
  bool sent_before;
  std::chrono::milliseconds since_sent;
  bool version_changed;
  bool due;
};

const std::vector<ClassDueCase> class_due_cases = {
    {{"first_is_due_at_once"}, false, 0ms, false, true},
    {{"unchanged_not_due"}, true, 1000ms, false, false},
    {{"changed_too_soon"}, true, 249ms, true, false},
    {{"changed_after_the_interval"}, true, 250ms, true, true},
};

class ClassDue : public ::testing::TestWithParam<ClassDueCase> {};

// The class is due on a stream when its version differs from the one last sent there and at least
// 250 ms have passed since: at 249 ms a change still waits, at exactly 250 ms it goes out. With
// the version unchanged it is not due even after a full second.
TEST_P(ClassDue, AtMostEveryQuarterSecond) {
  const ClassDueCase& row = GetParam();
  view::EventFeed feed(4, 10, 1000);
  const auto stream = feed.open();
  ASSERT_TRUE(stream);
  feed.class_changed(5);
  // Records on the stream which version went out and when; the next call compares against both.
  if (row.sent_before) feed.sent_class(*stream, 5, at(0ms));
  if (row.version_changed) feed.class_changed(6);
  EXPECT_EQ(feed.next(*stream, at(row.since_sent)).send_class, row.due);
}

INSTANTIATE_TEST_SUITE_P(Table, ClassDue, ::testing::ValuesIn(class_due_cases), harness::RowName());

// Publishing puts the frame in each open stream's own queue, so emptying one stream leaves the
// other's frames untouched. The feed's first argument bounds the open streams, and opening beyond
// it gives an empty result.
TEST(EventFeed, EveryStreamGetsEveryFrameAndTheFeedIsBounded) {
  view::EventFeed feed(2, 10, 1000);
  const auto one = feed.open();
  const auto two = feed.open();
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(feed.open());  // a third page is refused
  feed.publish("f1");
  feed.publish("f2");
  EXPECT_EQ(feed.next(*one, at(0ms)).frames, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(feed.next(*two, at(0ms)).frames, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_TRUE(feed.next(*one, at(0ms)).frames.empty());
  // Closing gives the place back, which is why the open at the end succeeds where the third one
  // failed.
  feed.close(one);
  EXPECT_EQ(feed.streams(), 1u);
  EXPECT_TRUE(feed.open());
}

TEST(EventFeed, WaitEndsWithAFrameOrTheStop) {
  view::EventFeed feed(2, 10, 1000);
  const auto stream = feed.open();
  // Uses the real clock because wait is given only a duration and no time to work from. With
  // version 0 marked as sent just now, the class cannot be what ends the wait, so the frame has to
  // be.
  feed.sent_class(*stream, 0, SteadyClock::now());  // nothing due
  // Published before the wait begins, so the test needs no second thread: wait has to notice a
  // frame that is already queued and not only one that arrives later.
  feed.publish("f");
  EXPECT_EQ(feed.wait(*stream, 10s).frames, std::vector<std::string>{"f"});
  // The stop is lasting: a wait begun after it reports stopped, and no new stream can be opened.
  feed.stop();
  EXPECT_TRUE(feed.wait(*stream, 10s).stopped);
  EXPECT_FALSE(feed.open());
}

// ---- HTTP checks ----

const std::string token = std::string(64, 'a');

struct AccessCase : harness::Row {
  std::string method;
  // An absent value and an empty one are different cases, hence the optionals.
  std::optional<std::string> header, query;
  bool allowed;
};

// For GET and HEAD the token may come in either place, and a wrong header does not spoil a right
// query. For POST, PUT and DELETE only the header counts, so a right query helps neither a missing
// header nor a wrong one. The token must match in full: 63 of its 64 characters, or all of them
// and one more, are refused.
const std::vector<AccessCase> access_cases = {
    {{"get_with_query"}, "GET", std::nullopt, token, true},
    {{"get_with_header"}, "GET", token, std::nullopt, true},
    {{"head_with_query"}, "HEAD", std::nullopt, token, true},
    {{"get_without"}, "GET", std::nullopt, std::nullopt, false},
    {{"get_wrong_query"}, "GET", std::nullopt, std::string(63, 'a') + "b", false},
    {{"get_short_query"}, "GET", std::nullopt, std::string(63, 'a'), false},
    {{"get_long_query"}, "GET", std::nullopt, token + "a", false},
    {{"get_empty_query"}, "GET", std::nullopt, "", false},
    {{"get_wrong_header_right_query"}, "GET", "nope", token, true},
    {{"post_with_header"}, "POST", token, std::nullopt, true},
    {{"post_with_query_only"}, "POST", std::nullopt, token, false},
    {{"post_wrong_header"}, "POST", std::string(64, 'b'), token, false},
    {{"put_with_query_only"}, "PUT", std::nullopt, token, false},
    {{"delete_with_query_only"}, "DELETE", std::nullopt, token, false},
};

class Access : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Access, NeedsTheTokenAndForChangesTheHeader) {
  const AccessCase& row = GetParam();
  // A null pointer stands for a header or query parameter that was not sent.
  EXPECT_EQ(view::allowed(row.method, row.header ? &*row.header : nullptr, row.query ? &*row.query : nullptr, token),
            row.allowed);
}

INSTANTIATE_TEST_SUITE_P(Table, Access, ::testing::ValuesIn(access_cases), harness::RowName());

// Each byte gives two lowercase hex digits, hence 64 characters. Two calls have to differ, so the
// token cannot be a constant or be kept from an earlier call.
TEST(Token, IsFreshHexOf32Bytes) {
  const std::string one = view::make_token();
  const std::string two = view::make_token();
  EXPECT_EQ(one.size(), 64u);
  EXPECT_EQ(one.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(one, two);
  EXPECT_TRUE(view::token_matches(one, one));
  // Without this rule an unset token would match a request that sends an empty one.
  EXPECT_FALSE(view::token_matches("", ""));  // an empty token matches nothing
}

TEST(AnswerHeaders, AllowOnlyTheViewsOwnScriptsAndStyles) {
  // The two iterators come from two separate calls, so answer_headers must return a reference to
  // one lasting container; returning it by value would make this range invalid. A header missing
  // from it reads as an empty string from the map and fails its comparison.
  std::map<std::string, std::string> headers(view::answer_headers().begin(), view::answer_headers().end());
  // Only files from the view's own origin may load, and inline scripts and styles are blocked, so
  // page code has to live in files of its own. As form-action is 'none', the browser will not
  // submit a form itself; a script has to send it to the same origin, which connect-src permits.
  EXPECT_EQ(headers["Content-Security-Policy"],
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
  // The token can stand in a page's query, and this header keeps the browser from passing that
  // address on as the referrer.
  EXPECT_EQ(headers["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(headers["Cache-Control"], "no-store");
}

struct FormCase : harness::Row {
  std::string route;
  std::string body;
  ordered_json request;  // what goes to the hub (no requestId yet); null: refused
  std::string error;     // a part of the refusal's message
};

// The patch and the payload arrive as strings that themselves hold JSON and are parsed before they
// go to the hub. The timeout may be a number or a string of digits, becomes 30 when blank, and is
// refused at 301. An error's position counts from 1: the second line of the bad patch has its "}"
// in column 8, and a patch cut off after 6 characters stops at column 7, one past its end.
// Expected property lists are spelled as arrays because a braced list of string pairs would become
// an object.
const std::vector<FormCase> form_cases = {
    {{"desired"}, "desired", R"({"deviceId":"d","patch":"{\"a\":1}"})",
     {{"op", "desired"}, {"deviceId", "d"}, {"patch", {{"a", 1}}}}, ""},
    {{"desired_not_an_object"}, "desired", R"({"deviceId":"d","patch":"[1]"})", nullptr, "not a JSON object"},
    {{"desired_blank"}, "desired", R"({"deviceId":"d","patch":"  "})", nullptr, "no patch"},
    // A slip in a patch is named by where it is: its line and column.
    {{"desired_slip_on_the_second_line"}, "desired", R"({"deviceId":"d","patch":"{\"a\": 1,\n  \"b\": }"})", nullptr,
     "not JSON: it stops being JSON at line 2, column 8"},
    {{"desired_slip_at_the_first_character"}, "desired", R"({"deviceId":"d","patch":"x"})", nullptr,
     "at line 1, column 1"},
    {{"desired_cut_short"}, "desired", R"({"deviceId":"d","patch":"{\"a\": "})", nullptr, "at line 1, column 7"},
    {{"method"}, "method", R"({"deviceId":"d","method":"m","payload":"{\"x\":[1]}","timeout":"7"})",
     {{"op", "method"}, {"deviceId", "d"}, {"method", "m"}, {"payload", {{"x", {1}}}}, {"timeout", 7}}, ""},
    {{"method_number_timeout"}, "method", R"({"deviceId":"d","method":"m","payload":"1","timeout":9})",
     {{"op", "method"}, {"deviceId", "d"}, {"method", "m"}, {"payload", 1}, {"timeout", 9}}, ""},
    {{"method_blank_payload_and_timeout"}, "method", R"({"deviceId":"d","method":"m","payload":"","timeout":""})",
     {{"op", "method"}, {"deviceId", "d"}, {"method", "m"}, {"payload", nullptr}, {"timeout", 30}}, ""},
    {{"method_payload_not_json"}, "method", R"({"deviceId":"d","method":"m","payload":"{nope"})", nullptr,
     "not JSON"},
    {{"method_timeout_not_a_number"}, "method", R"({"deviceId":"d","method":"m","timeout":"soon"})", nullptr,
     "timeout"},
    {{"method_timeout_too_long"}, "method", R"({"deviceId":"d","method":"m","timeout":"301"})", nullptr, "timeout"},
    {{"method_no_name"}, "method", R"({"deviceId":"d","method":""})", nullptr, "method"},
    {{"c2d"}, "c2d", R"({"deviceId":"d","body":"<b>hi</b>","properties":[["k","v=w"]]})",
     {{"op", "c2d"}, {"deviceId", "d"}, {"body", "<b>hi</b>"}, {"properties", ordered_json::array({ordered_json::array({"k", "v=w"})})}}, ""},
    {{"c2d_no_properties"}, "c2d", R"({"deviceId":"d","body":""})",
     {{"op", "c2d"}, {"deviceId", "d"}, {"body", ""}, {"properties", ordered_json::array()}}, ""},
    {{"c2d_bad_properties"}, "c2d", R"({"deviceId":"d","body":"x","properties":[["k"]]})", nullptr, "NAME, VALUE"},
    {{"c2d_property_without_a_name"}, "c2d", R"({"deviceId":"d","body":"x","properties":[["","v"]]})", nullptr,
     "'=v' is not NAME=VALUE"},
    {{"c2d_no_body"}, "c2d", R"({"deviceId":"d"})", nullptr, "body"},
    {{"enable"}, "enabled", R"({"deviceId":"d","enabled":true})",
     {{"op", "enabled"}, {"deviceId", "d"}, {"enabled", true}}, ""},
    {{"disable"}, "enabled", R"({"deviceId":"d","enabled":false})",
     {{"op", "enabled"}, {"deviceId", "d"}, {"enabled", false}}, ""},
    {{"enabled_not_boolean"}, "enabled", R"({"deviceId":"d","enabled":"yes"})", nullptr, "true or false"},
    {{"no_device"}, "c2d", R"({"body":"x"})", nullptr, "deviceId"},
    {{"not_json"}, "c2d", "body=x", nullptr, "not a JSON object"},
    {{"nested_without_end"}, "c2d", std::string(100000, '['), nullptr, "not a JSON object"},
    {{"unknown_route"}, "twin", R"({"deviceId":"d"})", nullptr, "unknown"},
};

class Form : public ::testing::TestWithParam<FormCase> {};

// A refusal is checked by a part of its message only, so the wording around it may change. The row
// with 100,000 open brackets requires that very deep nesting comes back as an ordinary refusal
// instead of exhausting the stack.
TEST_P(Form, BecomesTheHubsRequestOrARefusal) {
  const FormCase& row = GetParam();
  const hubsim::ServiceRequest request = view::form_request(row.route, row.body);
  if (row.request.is_null()) {
    EXPECT_NE(request.error.find(row.error), std::string::npos) << request.error;
  } else {
    EXPECT_EQ(request.error, "");
    // Only the fields named in the row are compared, so the request may carry others without
    // failing here.
    for (const auto& [name, value] : row.request.items()) EXPECT_EQ(request.request[name], value) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Form, ::testing::ValuesIn(form_cases), harness::RowName());

struct StatusCodeCase : harness::Row {
  int hub, http;
};

// A status the hub gives is passed on if HTTP can use it as a final answer. Zero, negative and
// four-digit values cannot be sent as one, and 100 only announces that an answer is still to come,
// so these become 502, a bad answer from the server behind this one.
const std::vector<StatusCodeCase> status_code_cases = {
    {{"ok"}, 200, 200}, {{"not_found"}, 404, 404}, {{"timeout"}, 504, 504}, {{"method_status"}, 201, 201},
    {{"zero"}, 0, 502}, {{"negative"}, -1, 502}, {{"too_high"}, 1000, 502}, {{"informational"}, 100, 502},
};

class StatusCode : public ::testing::TestWithParam<StatusCodeCase> {};

TEST_P(StatusCode, IsTheHubsWhereHttpHasIt) {
  EXPECT_EQ(view::http_status(GetParam().hub), GetParam().http);
}

INSTANTIATE_TEST_SUITE_P(Table, StatusCode, ::testing::ValuesIn(status_code_cases), harness::RowName());

// A request's head as the server reads it (the same parser and checks as its connections), with
// small bounds: the status it is refused with, or its parts.
struct HeadCase : harness::Row {
  std::string bytes;
  // True also for a request that is refused before its end has arrived: a line that never ends is
  // settled once it is over its bound. False means that more bytes are needed.
  bool complete;
  // 0 means accepted; otherwise it is the HTTP status of the refusal.
  int status;
  std::string path = {};
  // Decoded and ordered by name, not in the order of the request: "token=ab%2Bc&id=a+b" gives id
  // "a b" first and then token "ab+c".
  std::vector<std::pair<std::string, std::string>> query = {};
};

// With the test's bounds of 64 and 256, "/" and 63 letters are exactly 64 and pass, while one
// letter more gives 414. In the head rows the request line takes 16 bytes, "X: " takes 3 and the
// two line ends 4, together 23, so 233 letters fill the head to 256 and one more gives 431. The
// 414 bound covers the target alone, not the method and version around it.
const std::vector<HeadCase> head_cases = {
    {{"within_its_bounds"}, "GET /events?token=ab%2Bc&id=a+b HTTP/1.1\r\nHost: v\r\n\r\n", true, 0, "/events",
     {{"id", "a b"}, {"token", "ab+c"}}},
    {{"not_ended_yet"}, "GET /events HTTP/1.1\r\nHost: v\r\n", false, 0},
    {{"target_at_its_bound"}, "GET /" + std::string(63, 'a') + " HTTP/1.1\r\n\r\n", true, 0, "/" + std::string(63, 'a')},
    {{"target_one_over"}, "GET /" + std::string(64, 'a') + " HTTP/1.1\r\n\r\n", true, 414},
    {{"line_that_never_ends"}, "GET /" + std::string(4096, 'a'), true, 414},
    {{"head_at_its_bound"}, "GET / HTTP/1.1\r\nX: " + std::string(256 - 23, 'x') + "\r\n\r\n", true, 0, "/"},
    {{"head_one_over"}, "GET / HTTP/1.1\r\nX: " + std::string(256 - 22, 'x') + "\r\n\r\n", true, 431},
    {{"not_http"}, "\x16\x03\x01\x02\x00\x01\r\n\r\n", true, 400},
};

class Head : public ::testing::TestWithParam<HeadCase> {};

TEST_P(Head, IsReadAsTheServerReadsIt) {
  const HeadCase& row = GetParam();
  hubsim::view::ServerLimits limits;
  // Small bounds keep the rows at the edges short; changing either one means recomputing the
  // lengths in the table.
  limits.line_bytes = 64;
  limits.head_bytes = 256;
  const hubsim::view::HeadReading reading = hubsim::view::read_head_bytes(row.bytes, limits);
  EXPECT_EQ(reading.complete, row.complete);
  EXPECT_EQ(reading.status, row.status);
  // The path and query are compared only for an accepted head, so rows that are refused or
  // incomplete leave them at their empty defaults.
  if (row.status != 0 || !row.complete) return;
  EXPECT_EQ(reading.path, row.path);
  EXPECT_EQ(reading.query, row.query);
}

INSTANTIATE_TEST_SUITE_P(Table, Head, ::testing::ValuesIn(head_cases), harness::RowName());

}  // namespace
