// The device bodies of the stand-in's tests: one good ABP and one good OTAA
// device, and the edit that makes a bad one from them.
#pragma once

#include <string>

/// A good ABP device, as POSTed to /api/nodes.
inline const std::string kAbpBody =
    R"({"devaddr":"0011AABB","nwkskey":"00112233445566778899AABBCCDDEEFF",)"
    R"("appskey":"FFEEDDCCBBAA99887766554433221100","profile":"abp-eu","appargs":"x"})";
/// A good OTAA device, as POSTed to /api/devices.
inline const std::string kOtaaBody =
    R"({"deveui":"0011223344556677","appeui":"8899AABBCCDDEEFF",)"
    R"("appkey":"00112233445566778899AABBCCDDEEFF","profile":"otaa-eu","appargs":""})";

/// `body` with the first `from` in it replaced by `to` (`from` must be there).
inline std::string with(std::string body, const std::string& from, const std::string& to) {
    body.replace(body.find(from), from.size(), to);
    return body;
}
