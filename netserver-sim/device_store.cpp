/*
 * Checks devices that arrive as JSON, keeps them in two tables and lists the tables and the
 * request record as JSON. The path picks the member list, the key member and the table.
 * store_device parses and checks a body before it takes the store's mutex, then replaces or
 * appends under it; record_request and list_json lock the same mutex. Each index entry is a
 * position in the table's vector and stays right because devices are only appended or replaced in
 * place, never removed.
 */
#include "device_store.h"

#include <array>
#include <span>

#include "hex_digit.h"

namespace {

// One device member: its name, whether it must be there, and its hex length
// (0: any string).
struct Member {
    std::string_view name;
    bool required;
    std::size_t hex_digits;
};

// check_device goes through the members in this order and reports the first that fails, so the
// order decides the reason given for a body with several faults.
constexpr std::array<Member, 5> kAbpMembers = {{{"devaddr", true, 8},
                                                {"nwkskey", true, 32},
                                                {"appskey", true, 32},
                                                {"profile", true, 0},
                                                {"appargs", true, 0}}};
constexpr std::array<Member, 5> kOtaaMembers = {{{"deveui", true, 16},
                                                 {"appeui", false, 16},
                                                 {"appkey", true, 32},
                                                 {"profile", true, 0},
                                                 {"appargs", true, 0}}};

// Folding A to F is enough because the key has passed the hex check: "0011AABB" and "0011aabb"
// both give "0011aabb" and so name the same device.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Checks a device body; "" when it is good, else why not (for the 400 body).
std::string check_device(const DeviceJson& device, std::span<const Member> members) {
    if (!device.is_object()) {
        return "the body is not a JSON object";
    }
    // Members that are not in the list are not looked at, and they are stored with the rest of the
    // device.
    for (const Member& member : members) {
        auto it = device.find(member.name);
        if (it == device.end()) {
            if (member.required) {
                return "member " + std::string(member.name) + " is missing";
            }
            continue;
        }
        if (!it->is_string()) {
            return "member " + std::string(member.name) + " is not a string";
        }
        const auto& text = it->get_ref<const std::string&>();
        if (member.hex_digits != 0 && (text.size() != member.hex_digits || !all_hex_digits(text))) {
            return "member " + std::string(member.name) + " must be " +
                   std::to_string(member.hex_digits) + " hex digits";
        }
    }
    return "";
}

}  // namespace

bool is_device_path(std::string_view path) {
    return path == kNodesPath || path == kDevicesPath;
}

StoreAnswer store_device(DeviceStore& store, std::string_view path, const std::string& body) {
    bool abp = path == kNodesPath;
    // With exceptions turned off, malformed text gives a discarded value to test for instead of a
    // throw.
    DeviceJson device = DeviceJson::parse(body, nullptr, false);
    if (device.is_discarded()) {
        return {kStatusBadDevice, "the body is not valid JSON\n"};
    }
    std::string problem = check_device(
        device, abp ? std::span<const Member>(kAbpMembers) : std::span<const Member>(kOtaaMembers));
    if (!problem.empty()) {
        return {kStatusBadDevice, problem + "\n"};
    }
    // check_device has shown that this member exists and is a string, so operator[] inserts
    // nothing and get does not throw.
    std::string key = lower(device[abp ? "devaddr" : "deveui"].get<std::string>());
    std::lock_guard lock(store.mutex);
    DeviceTable& table = abp ? store.nodes : store.devices;
    // The lookup comes before the capacity test, so a full table still takes a new version of a
    // device it holds, which keeps its place in the listing.
    auto found = table.index.find(key);
    if (found != table.index.end()) {
        table.devices[found->second] = std::move(device);
        return {kStatusStored, ""};
    }
    if (store.capacity >= 0 && table.devices.size() >= static_cast<std::size_t>(store.capacity)) {
        return {kStatusTableFull, "the device table is full\n"};
    }
    // The size is read before push_back, so it is the position the device is about to take: 0 for
    // the first one.
    table.index.emplace(std::move(key), table.devices.size());
    table.devices.push_back(std::move(device));
    return {kStatusStored, ""};
}

void record_request(DeviceStore& store, std::string_view path, const std::string& body,
                    int status) {
    std::lock_guard lock(store.mutex);
    store.requests.push_back({std::string(path), body, status});
}

std::string list_json(DeviceStore& store, std::string_view path) {
    std::lock_guard lock(store.mutex);
    DeviceJson array = DeviceJson::array();
    if (path == kRequestsPath) {
        for (const RecordedRequest& request : store.requests) {
            array.push_back({{"path", request.path},
                             {"body", request.body},
                             {"body_hex", hex_text(request.body)},
                             {"status", request.status}});
        }
    } else {
        for (const DeviceJson& device :
             (path == kNodesPath ? store.nodes : store.devices).devices) {
            array.push_back(device);
        }
    }
    // A body that is not UTF-8 is kept in body_hex exactly; the text shows U+FFFD.
    return array.dump(-1, ' ', false, DeviceJson::error_handler_t::replace) + "\n";
}
