/*
 * Drives the SDK for socket tests. Start initialises it and scans the shared folder, then runs the
 * chosen worker loops on threads that share one stop flag. TearDown raises that flag, joins the
 * threads and then shuts the SDK down.
 */
#include "support/running_sdk.h"

#include <fstream>

#include "file_ids.h"
#include "listing_cache.h"
#include "morvane/morvane.h"
#include "resource_data.h"
#include "resources.h"

namespace morvane::testing {

void RunningSdk::Start(SdkPorts ports, const char* password, unsigned workers) {
  // ASSERT_TRUE returns from Start on failure, so no scan happens and no worker starts.
  ASSERT_TRUE(InitMorvane(ports.tcp, ports.udp, ports.client, "NAS", password, false));
  Rescan();
  // Each worker gets its own running_ slot: 0 for UDP, 1 for TCP and 2 for video reads.
  if ((workers & kUdp) != 0) threads_.emplace_back([this] { NetUdpSendRecvRun(&stop_, &running_[0]); });
  if ((workers & kTcp) != 0) threads_.emplace_back([this] { NetTcpSendRecvRun(&stop_, &running_[1]); });
  if ((workers & kVideo) != 0) threads_.emplace_back([this] { VideoFileReadRun(&stop_, &running_[2]); });
}

void RunningSdk::TearDown() {
  stop_.store(true);
  // Every worker is joined before UninitMorvane, so none is still running while the SDK shuts
  // down.
  for (std::thread& t : threads_) t.join();
  UninitMorvane();
  ClearResourceLists();
}

std::vector<uint8_t> RunningSdk::WritePattern(const std::string& relative, size_t size) {
  tree_.File(relative);
  std::vector<uint8_t> data(size);
  // PatternAt(1) is 7 and PatternAt(4097) is 8, so the same offset in neighbouring blocks holds
  // different bytes.
  for (size_t i = 0; i < size; ++i) data[i] = PatternAt(static_cast<int64_t>(i));
  std::ofstream(tree_.Path(relative), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), size);
  return data;
}

void RunningSdk::Rescan() {
  AddFileFolderResource(tree_.Path("share").c_str());
  ScanSettings settings;
  settings.extensions = &DefaultExtensions();
  settings.signature = ExtensionSignature(DefaultExtensions());
  RunResourceScanPass(settings);
}

int32_t RunningSdk::Id(const std::string& relative) { return FileIdOf(tree_.Path(relative)); }

}  // namespace morvane::testing
