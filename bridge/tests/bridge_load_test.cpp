// Loads the bridge the way the server does (by path, lazy binding, local
// symbols) and checks that it finds the SDK beside it and exports the C
// interface by name. Nothing here initialises the SDK.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#if !defined(MORVANE_BRIDGE_FILE) || !defined(MORVANE_SDK_FILE)
#error "MORVANE_BRIDGE_FILE and MORVANE_SDK_FILE must name the built bridge and SDK"
#endif

namespace {

TEST(BridgeLoad, ResolvesEveryExportByName) {
  void* handle = ::dlopen(MORVANE_BRIDGE_FILE, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  const char* names[] = {"morvane_bridge_set_log_callback",
                         "morvane_bridge_init",
                         "morvane_bridge_uninit",
                         "morvane_bridge_add_file_folder_resource",
                         "morvane_bridge_add_http_resource",
                         "morvane_bridge_refresh_resource",
                         "morvane_bridge_remove_resource",
                         "morvane_bridge_set_self_name",
                         "morvane_bridge_set_password",
                         "morvane_bridge_set_remote_link_enabled",
                         "morvane_bridge_is_remote_link_enabled",
                         "morvane_bridge_set_modifiable_from_vr",
                         "morvane_bridge_is_modifiable_from_vr",
                         "morvane_bridge_is_password_allowed_for_remote_link",
                         "morvane_bridge_is_router_supporting_ipv6",
                         "morvane_bridge_get_self_name",
                         "morvane_bridge_get_password",
                         "morvane_bridge_get_server_id",
                         "morvane_bridge_get_all_device_guid",
                         "morvane_bridge_get_device_name",
                         "morvane_bridge_is_disconnected",
                         "morvane_bridge_is_banned",
                         "morvane_bridge_ban_device",
                         "morvane_bridge_get_scan_status",
                         "morvane_bridge_get_link_stats"};
  for (const char* name : names) EXPECT_NE(::dlsym(handle, name), nullptr) << name;
  auto getServerId = reinterpret_cast<int (*)(char*, int)>(::dlsym(handle, "morvane_bridge_get_server_id"));
  ASSERT_NE(getServerId, nullptr);
  EXPECT_EQ(getServerId(nullptr, 0), 16);
  EXPECT_EQ(::dlsym(handle, "InitMorvane"), nullptr);  // the SDK's C++ names are not the bridge's
  ::dlclose(handle);
}

// Unloading the bridge unmaps the bridge but never the SDK, whose detached
// relay name resolver may still be running when the host lets go of it.
TEST(BridgeLoad, UnloadingTheBridgeKeepsTheSdkMapped) {
  void* handle = ::dlopen(MORVANE_BRIDGE_FILE, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  ::dlclose(handle);
  EXPECT_EQ(::dlopen(MORVANE_BRIDGE_FILE, RTLD_LAZY | RTLD_NOLOAD), nullptr);
  void* sdk = ::dlopen(MORVANE_SDK_FILE, RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(sdk, nullptr);
  if (sdk != nullptr) ::dlclose(sdk);
}

}  // namespace
