/*
 * Answers twin requests by combining the topic helpers, the patch rules and the TwinStore. A
 * device's request passes its request id check in device_request, then goes to a read or to
 * reported_patch, and the results of both leave through twin_answer. The owner's calls use the
 * same store but return a JSON answer, with a message for the device where one is due. In both
 * patch paths the new twin is saved before success is reported.
 */
#include "twins.h"

#include "hub_log.h"
#include "topics.h"

namespace hubsim {

// With status "204", rid "5" and extra "&$version=3" the topic becomes
// "$iothub/twin/res/204/?$rid=5&$version=3". The extra text must bring its own '&'. An empty
// Outbox means that nothing is sent, not that the request failed.
Outbox twin_answer(const std::string& device_id, bool answers_subscribed, const std::string& status,
                   const std::string& rid, const std::string& payload, const std::string& extra) {
  if (!answers_subscribed) {
    log_device(device_id, "twin answer dropped", LogLevel::notice,
               "device '%s' made a twin request without subscribing to $iothub/twin/res/#; its answer (%s) is dropped",
               device_id.c_str(), status.c_str());
    return {};
  }
  return {Outgoing{device_id, twin_responses + status + "/?$rid=" + rid + extra, payload, 0}};
}

Outbox Twins::device_request(const std::string& device_id, const std::string& topic, const std::string& body,
                             bool answers_subscribed) {
  const std::string rid = query_value(topic, "$rid");
  // Checked before anything else, because each answer, even a 400, carries the id in its topic.
  // Without a usable one there is nothing to answer to, so the request ends here and no twin is
  // touched.
  if (!is_good_request_id(rid)) {
    log_device(device_id, "twin request without $rid", LogLevel::notice,
               "device '%s' made a twin request with no usable $rid ('%s'); dropped", device_id.c_str(),
               topic.c_str());
    return {};
  }
  if (is_request(topic, twin_get)) {
    Outbox out;
    const Twin* twin = readable(device_id, rid, answers_subscribed, out);
    if (twin == nullptr) return out;
    return twin_answer(device_id, answers_subscribed, "200", rid, json_text(twin_document(*twin)));
  }
  if (is_request(topic, reported_patches)) return reported_patch(device_id, rid, body, answers_subscribed);
  log_device(device_id, "unserved twin request", LogLevel::notice,
             "device '%s' made a twin request the hub does not serve ('%s'); 400", device_id.c_str(), topic.c_str());
  return twin_answer(device_id, answers_subscribed, "400", rid, "");
}

// Writes to out only when it returns null, so a caller can return out as it stands in that case.
// It may still be empty then, if the device has not subscribed to its answers.
const Twin* Twins::readable(const std::string& device_id, const std::string& rid, bool answers_subscribed,
                            Outbox& out) {
  std::string problem;
  const Twin* twin = store_.of(device_id, problem);
  if (twin == nullptr) {
    log(LogLevel::error, "cannot read the twin of device '%s': %s; 500", device_id.c_str(), problem.c_str());
    out = twin_answer(device_id, answers_subscribed, "500", rid, "");
  }
  return twin;
}

Outbox Twins::reported_patch(const std::string& device_id, const std::string& rid, const std::string& body,
                             bool answers_subscribed) {
  // Parsed under the patch limits before the twin is looked up, so a malformed body gets its own
  // status even when the twin's file cannot be read.
  const JsonInput patch = parse_json(body, patch_rules);
  if (!patch.value) {
    log_device(device_id, "malformed reported patch", LogLevel::notice,
               "device '%s' sent a malformed reported patch (%s); %d", device_id.c_str(), patch.problem.c_str(),
               patch.status);
    return twin_answer(device_id, answers_subscribed, std::to_string(patch.status), rid, "");
  }
  Outbox out;
  const Twin* twin = readable(device_id, rid, answers_subscribed, out);
  // Whether the device listens for answers does not decide whether its patch counts: without the
  // subscription the patch is still applied and saved, and only the answer is dropped.
  if (twin == nullptr) return out;
  const PatchResult result = apply_patch(*twin, Section::reported, *patch.value);
  if (result.status != 0) {
    log_device(device_id, "refused reported patch", LogLevel::notice, "device '%s': reported patch refused (%s); %d",
               device_id.c_str(), result.problem.c_str(), result.status);
    return twin_answer(device_id, answers_subscribed, std::to_string(result.status), rid, "");
  }
  std::string problem;
  // The answer waits for the save, so a device that gets a 204 can rely on its properties being on
  // the disk. On failure the stored twin and its version stay as they were.
  if (!store_.replace(device_id, result.next, problem)) {
    log(LogLevel::error, "cannot save the twin of device '%s': %s; 500", device_id.c_str(), problem.c_str());
    return twin_answer(device_id, answers_subscribed, "500", rid, "");
  }
  // The payload is empty and the new version travels in the topic. The first patch of a new twin,
  // which starts at version 1, is answered with "$version=2".
  return twin_answer(device_id, answers_subscribed, "204", rid, "",
                     "&$version=" + std::to_string(result.next.reported_version));
}

OwnerAnswer Twins::update_desired(const std::string& id, const nlohmann::ordered_json& request,
                                  bool patches_subscribed) {
  // This also covers a request that is not a JSON object, since contains is false for any other
  // kind of value.
  if (!request.contains("patch")) return {failure(400, "no patch")};
  std::string problem;
  const Twin* twin = store_.of(id, problem);
  if (twin == nullptr) return {failure(500, "cannot read the twin of device '" + id + "': " + problem)};
  const PatchResult result = apply_patch(*twin, Section::desired, request["patch"]);
  if (result.status != 0) return {failure(result.status, result.problem)};
  if (!store_.replace(id, result.next, problem)) {
    log(LogLevel::error, "cannot save the twin of device '%s': %s; 500", id.c_str(), problem.c_str());
    return {failure(500, "cannot save the twin of device '" + id + "': " + problem)};
  }
  OwnerAnswer answer;
  // "delivered" tells whether the device had subscribed to its patches and a message was therefore
  // queued, not that the device has received it.
  answer.answer = {{"status", 200}, {"version", result.next.desired_version}, {"delivered", patches_subscribed}};
  if (patches_subscribed) {
    // The device gets the owner's patch rather than the merged section, so the nulls stay in and
    // tell it which keys to remove. The version is added to a copy, after the merge, and so never
    // ends up among the stored properties.
    nlohmann::ordered_json sent = request["patch"];
    sent["$version"] = result.next.desired_version;
    answer.to_device.push_back(Outgoing{
        id, desired_patches + "?$version=" + std::to_string(result.next.desired_version), json_text(sent), 0});
  }
  return answer;
}

// A device without a stored twin reads as two empty sections at version 1. The lookup keeps that
// twin in memory but writes no file.
nlohmann::ordered_json Twins::twin_of(const std::string& id) {
  std::string problem;
  const Twin* twin = store_.of(id, problem);
  if (twin == nullptr) return failure(500, "cannot read the twin of device '" + id + "': " + problem);
  return {{"status", 200}, {"twin", {{"deviceId", id}, {"properties", twin_document(*twin)}}}};
}

}  // namespace hubsim
