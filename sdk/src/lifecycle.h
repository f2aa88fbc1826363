// State set up by InitMorvane that later parts of the SDK read: the banned
// notice frame and the video/subtitle extension list. Both are written by
// InitMorvane before the worker threads start and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

// Stream frame sent every 2 s to sessions of banned devices:
// tag kTagServerStream, length 8, code g_iRsp_Banned, value kBannedNoticeValue.
extern std::vector<uint8_t> g_bannedNoticeFrame;
std::vector<uint8_t> BuildBannedNoticeFrame();

// Video and subtitle file extensions, sorted by strcasecmp order.
extern std::vector<std::string> g_extensionList;
std::vector<std::string> BuildExtensionList();
// Binary search with the same comparison; `extension` without the dot.
bool IsListedExtension(const char* extension);

// Room reserved in the resource and session lists at initialisation (a hint).
inline constexpr size_t kListReserve = 1000;

}  // namespace morvane
