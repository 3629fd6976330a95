// The sample device examples/thermostat against the local hub, driven through hubsim's own
// scripts as the class's page drives it: its methods, its twin, its cloud-to-device messages and its
// telemetry, before and after a hub restart. Under Wine (COURSE_TARGET=windows) thermostat.exe, with
// a Wine server in this program's network namespace, where the hub listens.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "local_hub.h"
#include "own_wine.h"
#include "process.h"
#include "run_program.h"
#include "text_helpers.h"

namespace {

using namespace std::chrono_literals;
using hubtest::count_of;

struct Hub : hubtest::LocalHub {
  std::unique_ptr<hubtest::OwnWinePrefix> wine;
};
hubtest::SharedHub<Hub> hub([](Hub& started) {
  started.watch("watch.out");
  if (harness::windows_target() && !started.wine) {
    started.wine = std::make_unique<hubtest::OwnWinePrefix>(started.path("wine-prefix"));
  }
});

std::string path_for_program(const std::string& path) { return harness::windows_target() ? "z:" + path : path; }

// invoke-method.sh's answer with its spaces taken out (the payloads here hold none of their own).
std::string compact(std::string text) {
  std::erase(text, ' ');
  return text;
}

std::string invoke(const std::string& method, const std::string& payload) {
  hubtest::ScriptRun run = hub->run_script("invoke-method.sh", {"dev1", method, payload, "20"});
  return compact(run.out) + compact(run.err);
}

TEST(Thermostat, AnswersMethodsFollowsItsTwinAndPrintsMessagesAcrossAHubRestart) {
  const std::string cs = hub->add_device("dev1");
  hubtest::Command command = hubtest::course_program("thermostat");
  command.env = {{"IOTHUB_DEVICE_CONNECTION_STRING", cs}, {"SSL_CERT_FILE", path_for_program(hub->ca_file())}};
  command.unset = {"SSL_CERT_DIR"};
  hubtest::Process thermostat(command);
  // The whole twin comes after the client's subscriptions, which the hub has taken by then.
  ASSERT_TRUE(thermostat.wait_for("twin DEVICE_TWIN_UPDATE_COMPLETE: {", 30s)) << thermostat.out();

  for (int connection = 1; connection <= 2; ++connection) {
    const std::string interval = std::to_string(connection + 1);
    EXPECT_EQ(invoke("setInterval", "{\"seconds\": " + interval + "}"),
              "{\"status\":200,\"payload\":{\"interval\":" + interval + "}}");
    EXPECT_EQ(invoke("setInterval", "{\"seconds\": 0}"),
              "{\"status\":400,\"payload\":{\"error\":\"expected{\\\"seconds\\\":1to3600}\"}}");
    EXPECT_EQ(invoke("reboot", "null"), "{\"status\":404,\"payload\":{\"error\":\"nosuchmethod\"}}");

    const std::string desired = std::to_string(10 + connection);
    ASSERT_EQ(hub->run_script("update-desired.sh", {"dev1", "{\"interval\": " + desired + "}"}).status, 0);
    ASSERT_TRUE(thermostat.wait_for("reported state answered 204", 20s, connection)) << thermostat.out();
    EXPECT_NE(thermostat.out().find("reporting {\"interval\":" + desired + "}"), std::string::npos) << thermostat.out();
    EXPECT_NE(hub->run_script("twin.sh", {"dev1"}).out.find("\"interval\": " + desired), std::string::npos);

    const std::string body = "hello " + std::to_string(connection);
    ASSERT_EQ(hub->run_script("send-c2d.sh", {"dev1", body, "color=red", "n=" + std::to_string(connection)}).status, 0);
    ASSERT_TRUE(thermostat.wait_for("cloud-to-device message: " + body, 20s)) << thermostat.out();
    ASSERT_TRUE(thermostat.wait_for("  property n = " + std::to_string(connection), 10s)) << thermostat.out();
    EXPECT_EQ(count_of(thermostat.out(), "  property color = red"), static_cast<std::size_t>(connection));

    if (connection == 1) {
      // The first message, with its content type and property, reached the hub (its monitor starts
      // afresh with the hub).
      const std::string telemetry = "[\"contentType\": \"application/json\", \"contentEncoding\": \"utf-8\"] "
                                    "{\"sensor\": \"thermostat\"} {\"temperature\":20.5}";
      EXPECT_NE(hub->seen_once_it_holds(telemetry).find(telemetry), std::string::npos) << hub->seen();
      hub.restart();
      ASSERT_TRUE(thermostat.wait_for("twin DEVICE_TWIN_UPDATE_COMPLETE: {", 40s, 2)) << thermostat.out();
    }
  }

  EXPECT_EQ(invoke("stop", "null"), "{\"status\":200,\"payload\":{\"stopping\":true}}");
  ASSERT_TRUE(thermostat.wait(20s)) << thermostat.out();
  EXPECT_TRUE(thermostat.exited());
  EXPECT_EQ(thermostat.exit_status(), 0) << thermostat.out();
  EXPECT_NE(thermostat.out().find("thermostat stopped"), std::string::npos) << thermostat.out();
}

// The class's view (view.sh), as the teacher's page posts its forms: a method, a desired patch and a
// cloud-to-device message with a property, each reaching the device and answered by it.
TEST(Thermostat, IsDrivenFromTheClassView) {
  hubtest::use_built_plugin();
  hubtest::Process view(hubtest::Command{.argv = {hubtest::hubsim_script("view.sh"), "--port", "0", hub->state()}});
  ASSERT_TRUE(view.wait_for("View: ", 30s)) << view.out();
  // The address with its token, from the view's private file (never from a command line).
  const std::string url = hubtest::lines_of(hubtest::read_file(hub->path("view.url"))).at(0);
  httplib::Client page(url.substr(0, url.find("/?token=")));
  page.set_read_timeout(30, 0);
  const httplib::Headers token = {{"X-Hubsim-Token", url.substr(url.find("/?token=") + 8)}};
  const auto post = [&](const std::string& form, nlohmann::json fields) {
    fields["deviceId"] = "dev2";
    httplib::Result result = page.Post("/api/" + form, token, fields.dump(), "application/json");
    return result ? std::to_string(result->status) + " " + result->body : "no answer";
  };

  const std::string cs = hub->add_device("dev2");
  hubtest::Command command = hubtest::course_program("thermostat");
  command.env = {{"IOTHUB_DEVICE_CONNECTION_STRING", cs}, {"SSL_CERT_FILE", path_for_program(hub->ca_file())}};
  command.unset = {"SSL_CERT_DIR"};
  hubtest::Process thermostat(command);
  ASSERT_TRUE(thermostat.wait_for("twin DEVICE_TWIN_UPDATE_COMPLETE: {", 30s)) << thermostat.out();

  const std::string method =
      post("method", {{"method", "setInterval"}, {"payload", R"({"seconds": 2})"}, {"timeout", "10"}});
  EXPECT_EQ(compact(method).find("200{\"status\":200,\"payload\":{\"interval\":2}"), 0u) << method;
  EXPECT_EQ(post("desired", {{"patch", R"({"interval": 9})"}}).substr(0, 4), "200 ");
  EXPECT_TRUE(thermostat.wait_for("reported state answered 204", 20s)) << thermostat.out();
  EXPECT_NE(thermostat.out().find("reporting {\"interval\":9}"), std::string::npos) << thermostat.out();
  const std::string c2d =
      post("c2d", {{"body", "from the page"}, {"properties", nlohmann::json::array({nlohmann::json::array({"color", "blue"})})}});
  EXPECT_EQ(c2d.substr(0, 4), "200 ") << c2d;
  EXPECT_TRUE(thermostat.wait_for("  property color = blue", 20s)) << thermostat.out();
  EXPECT_NE(thermostat.out().find("cloud-to-device message: from the page"), std::string::npos) << thermostat.out();

  EXPECT_EQ(compact(post("method", {{"method", "stop"}, {"payload", "null"}})).substr(0, 4), "200{");
  EXPECT_TRUE(thermostat.wait(20s)) << thermostat.out();
  view.signal(SIGTERM);
  EXPECT_TRUE(view.wait(20s));
}

TEST(Thermostat, WithoutAConnectionStringSaysWhatItNeeds) {
  hubtest::Command command = hubtest::course_program("thermostat");
  command.unset = {"IOTHUB_DEVICE_CONNECTION_STRING"};
  if (harness::windows_target()) (void)*hub;  // the Wine server comes with the hub
  const hubtest::Finished outcome = hubtest::run(command, 30s);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_NE(outcome.out.find("Set IOTHUB_DEVICE_CONNECTION_STRING"), std::string::npos) << outcome.out;
}

}  // namespace
