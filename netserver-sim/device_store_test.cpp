// The device checks without HTTP: each refused body names the check that
// refused it, so no case is refused for another reason than the one it tests.
#include "device_store.h"

#include <gtest/gtest.h>

#include <string>

#include "device_bodies_test.h"

namespace {

// The whole reason text is compared, not just the status, which is 400 for all of these bodies.
// One store serves all the cases, so the checks after the loop show that none of them left
// anything behind.
TEST(DeviceStore, RefusedBodiesSayWhichCheckRefusedThem) {
    struct Case {
        std::string_view path;
        std::string body;
        std::string reason;
    };
    // with() changes only the first match, which matters for "8899AABBCCDDEEFF": it is the appeui
    // but also the tail of the appkey, and the appeui comes first in the body. The keys that start
    // with "0x" or a blank are still 32 characters long, so they pass the length test and only the
    // digit test can refuse them.
    const Case cases[] = {
        {kNodesPath, "", "the body is not valid JSON\n"},
        {kNodesPath, R"({"devaddr":)", "the body is not valid JSON\n"},
        {kNodesPath, "[1,2]", "the body is not a JSON object\n"},
        {kNodesPath, R"("0011AABB")", "the body is not a JSON object\n"},
        {kNodesPath, with(kAbpBody, R"(,"appargs":"x")", ""), "member appargs is missing\n"},
        {kNodesPath, with(kAbpBody, R"("x")", "7"), "member appargs is not a string\n"},
        {kNodesPath, with(kAbpBody, "0011AABB", "0011AAB"),
         "member devaddr must be 8 hex digits\n"},
        {kNodesPath, with(kAbpBody, "0011AABB", "0011AABBC"),
         "member devaddr must be 8 hex digits\n"},
        {kNodesPath, with(kAbpBody, "0011AABB", "0011AABG"),
         "member devaddr must be 8 hex digits\n"},
        {kNodesPath,
         with(kAbpBody, "00112233445566778899AABBCCDDEEFF", "0x112233445566778899AABBCCDDEEFF"),
         "member nwkskey must be 32 hex digits\n"},
        {kNodesPath, kOtaaBody, "member devaddr is missing\n"},
        {kDevicesPath, with(kOtaaBody, "8899AABBCCDDEEFF", "8899AABBCCDDEEF"),
         "member appeui must be 16 hex digits\n"},
        {kDevicesPath, with(kOtaaBody, R"("8899AABBCCDDEEFF")", "null"),
         "member appeui is not a string\n"},
        {kDevicesPath,
         with(kOtaaBody, "00112233445566778899AABBCCDDEEFF", " 0112233445566778899AABBCCDDEEFF"),
         "member appkey must be 32 hex digits\n"},
        {kDevicesPath, with(kOtaaBody, R"("otaa-eu")", "{}"), "member profile is not a string\n"},
        {kDevicesPath, kAbpBody, "member deveui is missing\n"},
    };
    DeviceStore store;
    for (const Case& c : cases) {
        const StoreAnswer answer = store_device(store, c.path, c.body);
        EXPECT_EQ(answer.status, kStatusBadDevice) << c.path << " " << c.body;
        EXPECT_EQ(answer.text, c.reason) << c.path << " " << c.body;
    }
    EXPECT_TRUE(store.nodes.devices.empty());
    EXPECT_TRUE(store.devices.devices.empty());
    // store_device does not write the request record; that takes a separate call to
    // record_request.
    EXPECT_TRUE(store.requests.empty());
}

TEST(DeviceStore, FullTableSaysSo) {
    DeviceStore store;
    // Capacity 0 means no room at all, unlike -1, so the first device already meets 0 >= 0. The
    // body is a good one and passes the member checks, which come before the capacity test.
    store.capacity = 0;
    const StoreAnswer answer = store_device(store, kNodesPath, kAbpBody);
    EXPECT_EQ(answer.status, kStatusTableFull);
    EXPECT_EQ(answer.text, "the device table is full\n");
}

}  // namespace
