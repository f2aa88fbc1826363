#!/usr/bin/env python3
"""Writes the seed corpora of the server's fuzz targets (json_records,
api_requests) into fuzz/corpus/. Run by hand after a change of a file format
or of an input layout; the corpora are kept in the repository.

json_records: one selector byte (0 settings text, 1 resources text,
2 settings.json, 3 resources.json of a data folder), then the text.
api_requests: route byte, method/content-type byte, host/origin byte, then
NUL-separated parts: path parameter or raw target, query, body, Host,
Origin, Content-Type, method or Access-Control-Request-Method (see
api_requests.cpp).
"""
import json
import pathlib

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "corpus"


def pretty(value):
    return json.dumps(value, indent=2, ensure_ascii=False).encode()


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


SETTINGS_DEFAULT = {"self_name": "Morvane NAS", "password": "", "remote_enabled": False, "deletable": False}
SETTINGS_REMOTE = {"self_name": "Wohnzimmer NAS \u00e9\u4e2d", "password": "Secr3t-pass", "remote_enabled": True,
                   "deletable": True}
RESOURCES = [
    {"id": 1, "kind": "file_folder", "label": "Movies", "target": "/shared/Movies", "is_directory": True,
     "link_id": 0, "created_at": 1700000000},
    {"id": 2, "kind": "url", "label": "example.com", "target": "https://example.com/video.mp4", "link_id": None,
     "created_at": 1700000100},
    {"id": 7, "kind": "file_folder", "label": "clip.mkv", "target": "/shared/clip.mkv", "is_directory": False,
     "link_id": -1, "created_at": 0},
]


def json_records():
    write("json_records", "settings_default", b"\x00" + pretty(SETTINGS_DEFAULT))
    write("json_records", "settings_remote_unicode", b"\x00" + pretty(SETTINGS_REMOTE))
    missing = dict(SETTINGS_DEFAULT)
    del missing["deletable"]
    write("json_records", "settings_missing_deletable", b"\x00" + pretty(missing))
    write("json_records", "settings_duplicate_key", b'\x00{"self_name":"a","self_name":"b","password":"",'
                                                   b'"remote_enabled":false,"deletable":false}')
    write("json_records", "resources_list", b"\x01" + pretty(RESOURCES))
    write("json_records", "resources_empty", b"\x01[]")
    write("json_records", "resources_unknown_kind",
          b'\x01[{"id":1,"kind":"folder","label":"x","target":"/x","created_at":1}]')
    write("json_records", "resources_link_id_out_of_range",
          b'\x01[{"id":1,"kind":"url","label":"x","target":"http://x","link_id":2147483648,"created_at":1}]')
    write("json_records", "settings_file", b"\x02" + pretty(SETTINGS_REMOTE))
    write("json_records", "settings_file_empty", b"\x02")
    write("json_records", "resources_file", b"\x03" + pretty(RESOURCES))
    write("json_records", "resources_file_truncated", b"\x03" + pretty(RESOURCES)[:90])
    write("json_records", "resources_file_extra_keys",
          b'\x03[{"id":3,"kind":"url","label":"x","target":"http://x","created_at":5,"note":[1,{"id":2}]}]')


ROUTES = ["health", "devices", "device", "resources", "file_folder", "url", "delete", "refresh", "browse", "logs",
          "thumbnail", "settings_get", "settings_put", "console", "image", "help", "raw"]


def request(route, parameter=b"", query=b"", body=b"", method_mode=0, type_mode=0, host_mode=1, origin_mode=0,
            host=b"", origin=b"", content_type=b"", method=b""):
    head = bytes([ROUTES.index(route), method_mode | (type_mode << 3), host_mode | (origin_mode << 2)])
    return head + b"\x00".join([parameter, query, body, host, origin, content_type, method])


def body(value):
    return json.dumps(value).encode()


def api_requests():
    seeds = {
        "health": request("health", host_mode=2, host=b"anything.example"),
        "devices_list": request("devices"),
        "device_disable": request("device", b"headset-1", body=body({"enabled": False})),
        "device_blank_guid": request("device", b"%20", body=body({"enabled": True})),
        "resources_list": request("resources"),
        "add_file_folder": request("file_folder", body=body({"path": " Movies ", "label": "My movies"})),
        "add_file_folder_blank": request("file_folder", body=body({"path": "   "})),
        "add_url": request("url", body=body({"url": " https://example.com/video.mp4 ", "label": None})),
        "add_url_wrong_scheme": request("url", body=body({"url": "ftp://example.com/x"})),
        "add_url_text_plain": request("url", body=body({"url": "http://x"}), type_mode=1, content_type=b"text/plain"),
        "add_url_missing_member": request("url", body=b'{"label":"x"}'),
        "add_url_not_json": request("url", body=b'{"url":'),
        "delete_resource": request("delete", b"1"),
        "delete_resource_not_a_number": request("delete", b"abc"),
        "refresh_resource": request("refresh", b"2"),
        "browse_root": request("browse"),
        "browse_folder": request("browse", query=b"path=Movies%2FSeries"),
        "browse_parent_outside": request("browse", query=b"path=.."),
        "browse_link_outside": request("browse", query=b"path=escape"),
        "browse_file": request("browse", query=b"path=notes.txt"),
        "logs": request("logs", query=b"after=0&limit=200"),
        "logs_bad_number": request("logs", query=b"after=abc"),
        "thumbnail_cached": request("thumbnail", query=b"path=cached.mp4"),
        "thumbnail_not_video": request("thumbnail", query=b"path=notes.txt"),
        "thumbnail_folder": request("thumbnail", query=b"path=Trailer.MKV"),
        "thumbnail_link_outside": request("thumbnail", query=b"path=escape.mp4"),
        "thumbnail_missing_path": request("thumbnail"),
        "settings_get": request("settings_get"),
        "settings_head": request("settings_get", method_mode=4),
        "settings_put": request("settings_put", body=body(
            {"self_name": " Living room NAS ", "password": "Secr3t-pass", "remote_enabled": True, "deletable": None})),
        "settings_put_weak_password": request("settings_put", body=body(
            {"self_name": "NAS", "password": "abc", "remote_enabled": True})),
        "settings_patch": request("settings_get", method_mode=6),
        "settings_preflight": request("settings_put", method_mode=5, origin_mode=3, method=b"PUT"),
        "settings_put_cross_origin": request("settings_put", body=body(
            {"self_name": "x", "password": "", "remote_enabled": False}), origin_mode=2,
            origin=b"http://evil.example"),
        "settings_put_same_origin": request("settings_put", body=body(
            {"self_name": "x", "password": "", "remote_enabled": False}), origin_mode=1),
        "settings_rebinding_host": request("settings_get", host_mode=2, host=b"attacker.example:18080"),
        "console_page": request("console"),
        "image": request("image", b"add.png"),
        "help_page": request("help", b"remote-service.en.html"),
        "raw_delete_file_folder": request("raw", b"/v1/resources/file-folder", method_mode=7, method=b"DELETE"),
        "raw_unknown_path": request("raw", b"/v1/nothing/here"),
    }
    for name, data in seeds.items():
        write("api_requests", name, data)


if __name__ == "__main__":
    json_records()
    api_requests()
