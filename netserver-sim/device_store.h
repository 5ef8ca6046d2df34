// The device tables of the network-server stand-in: the checks of a device
// POSTed to the API, storing and replacing it, the listings that GET answers
// with, and the record of every authenticated POST. No HTTP here: the
// handlers pass the path and the body in and send back what they are given.
#pragma once

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/// Where ABP devices are POSTed and listed.
inline constexpr std::string_view kNodesPath = "/api/nodes";
/// Where OTAA devices are POSTed and listed.
inline constexpr std::string_view kDevicesPath = "/api/devices";
/// Where the record of the POSTs is listed.
inline constexpr std::string_view kRequestsPath = "/api/requests";

/// The HTTP statuses the store answers a POST with.
inline constexpr int kStatusStored = 204;     ///< stored, or replaced in its place
inline constexpr int kStatusBadDevice = 400;  ///< not JSON, or a member missing or malformed
inline constexpr int kStatusTableFull = 500;  ///< a new device, but its table is at capacity

/// A stored device: the JSON object as it arrived, members in their order.
using DeviceJson = nlohmann::ordered_json;

/// One table of devices, in the order first stored, found by lower-case key.
struct DeviceTable {
    std::vector<DeviceJson> devices;
    std::unordered_map<std::string, std::size_t> index;
};

/// One authenticated POST as it arrived, for GET /api/requests.
struct RecordedRequest {
    std::string path;
    std::string body;
    int status;  ///< 0: closed without an answer
};

/// Everything the stand-in holds; shared by the connection threads.
struct DeviceStore {
    long capacity = -1;  ///< devices per table; -1 unlimited
    std::mutex mutex;    ///< guards the tables and the request record
    DeviceTable nodes;
    DeviceTable devices;
    std::vector<RecordedRequest> requests;
};

/// What a POST is answered with: its status and the text body ("" for none).
struct StoreAnswer {
    int status;
    std::string text;
};

/// True for the two paths devices are POSTed to and listed at.
bool is_device_path(std::string_view path);

/// Checks and stores the device `body` POSTed to `path` (kNodesPath for ABP,
/// any other for OTAA): kStatusStored when stored or replacing the device of
/// the same key (DevAddr or DevEUI, case ignored), kStatusBadDevice with the
/// reason, or kStatusTableFull.
StoreAnswer store_device(DeviceStore& store, std::string_view path, const std::string& body);

/// Adds one POST to the request record; `status` 0 when it got no answer.
void record_request(DeviceStore& store, std::string_view path, const std::string& body, int status);

/// The JSON array (and a newline) that GET `path` answers with: the recorded
/// POSTs for kRequestsPath, else the devices of the path's table.
std::string list_json(DeviceStore& store, std::string_view path);
