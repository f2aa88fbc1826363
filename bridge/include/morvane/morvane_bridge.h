/* C interface of libmorvane_bridge.so.
 *
 * Strings in are NUL-terminated UTF-8 owned by the caller; a null pointer is
 * forwarded to the SDK as the empty string. Strings out are written into
 * caller buffers: the result is the size needed including the NUL, and the
 * buffer is filled only when it is not null and size > 0 (ask with NULL, 0
 * first). No C++ exception leaves any function.
 *
 * Order: set_log_callback (optional, any time) -> init -> anything, from any
 * thread -> uninit -> (init again). uninit must run before the library is
 * unloaded or the process ends while initialised. */
#ifndef MORVANE_BRIDGE_H
#define MORVANE_BRIDGE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVANE_BRIDGE_EXPORT __attribute__((visibility("default")))

enum { kLogInfo = 1, kLogWarn = 2, kLogError = 3 };

/* Receives every bridge and SDK log line; must be thread-safe and must not
 * call init or uninit. NULL restores standard-error output. */
typedef void (*morvane_bridge_log_callback)(int level, const char* message);

MORVANE_BRIDGE_EXPORT void morvane_bridge_set_log_callback(morvane_bridge_log_callback callback);
/* Initialises the SDK (TCP 20330, UDP 20331, client 16008) and starts its
 * four worker threads. True when running (also when already initialised). */
MORVANE_BRIDGE_EXPORT bool morvane_bridge_init(const char* self_name, const char* password, bool deletable);
/* Stops and joins the worker threads, then uninitialises the SDK. */
MORVANE_BRIDGE_EXPORT void morvane_bridge_uninit(void);

MORVANE_BRIDGE_EXPORT int morvane_bridge_add_file_folder_resource(const char* path);
MORVANE_BRIDGE_EXPORT int morvane_bridge_add_http_resource(const char* url);
MORVANE_BRIDGE_EXPORT void morvane_bridge_refresh_resource(int id);
MORVANE_BRIDGE_EXPORT void morvane_bridge_remove_resource(int id);

MORVANE_BRIDGE_EXPORT void morvane_bridge_set_self_name(const char* self_name);
MORVANE_BRIDGE_EXPORT void morvane_bridge_set_password(const char* password);
MORVANE_BRIDGE_EXPORT bool morvane_bridge_set_remote_link_enabled(bool enabled);
MORVANE_BRIDGE_EXPORT bool morvane_bridge_is_remote_link_enabled(void);
MORVANE_BRIDGE_EXPORT void morvane_bridge_set_modifiable_from_vr(bool modifiable);
MORVANE_BRIDGE_EXPORT bool morvane_bridge_is_modifiable_from_vr(void);
MORVANE_BRIDGE_EXPORT bool morvane_bridge_is_password_allowed_for_remote_link(const char* password);
MORVANE_BRIDGE_EXPORT bool morvane_bridge_is_router_supporting_ipv6(void);

MORVANE_BRIDGE_EXPORT int morvane_bridge_get_self_name(char* buf, int size);
MORVANE_BRIDGE_EXPORT int morvane_bridge_get_password(char* buf, int size);
/* 16 without touching anything when buf is NULL or size <= 0; otherwise the
 * buffer is zero-filled, then receives the 16-byte server ID when it is at
 * least 16 bytes. Always 16. */
MORVANE_BRIDGE_EXPORT int morvane_bridge_get_server_id(char* buf, int size);
MORVANE_BRIDGE_EXPORT int morvane_bridge_get_all_device_guid(char* buf, int size);
MORVANE_BRIDGE_EXPORT int morvane_bridge_get_device_name(const char* guid, char* buf, int size);
MORVANE_BRIDGE_EXPORT bool morvane_bridge_is_disconnected(const char* guid);
MORVANE_BRIDGE_EXPORT bool morvane_bridge_is_banned(const char* guid);
MORVANE_BRIDGE_EXPORT void morvane_bridge_ban_device(const char* guid, bool ban);

/* What the scan knows of one file or folder resource (by its link id). */
typedef struct morvane_scan_status {
  /* 0 waiting for its first listing, 1 being scanned, 2 built from the
   * disk, 3 built but cut short by the scan's time budget, 4 loaded from
   * its cache file. */
  int state;
  int folders;                /* below the shared folder; while scanning: found so far */
  int videos;                 /* video files; while scanning: found so far */
  long long last_scan_micros; /* duration of the last build of its listing; -1 before the first */
  long long scans;            /* listings built since init */
} morvane_scan_status;
/* False, with *status untouched, when `id` is not a file or folder resource
 * or status is NULL. */
MORVANE_BRIDGE_EXPORT bool morvane_bridge_get_scan_status(int id, morvane_scan_status* status);

/* Figures of the link for dashboards. */
typedef struct morvane_link_stats {
  int tcp_headsets;                     /* headsets connected over TCP now */
  int udp_headsets;                     /* headsets connected over reliable UDP now */
  unsigned long long video_bytes_sent;  /* since the process started */
  unsigned long long scan_passes;       /* since the process started */
} morvane_link_stats;
/* False, touching nothing, when stats is NULL. */
MORVANE_BRIDGE_EXPORT bool morvane_bridge_get_link_stats(morvane_link_stats* stats);

#ifdef __cplusplus
}
#endif

#endif /* MORVANE_BRIDGE_H */
