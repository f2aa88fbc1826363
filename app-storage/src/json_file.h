// Reading and atomically replacing the data folder's JSON files. Private to
// app-storage; save_json, the writing half, is public in storage.h.
//
// These functions take no lock: the caller makes sure one file is not
// written by two threads at once (the .tmp name is per file, not per write).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app_core/error.h"
#include "app_core/text.h"

namespace app_storage::detail {

// The whole content of the file. Fails with the operating system's text.
app_core::Result<std::string> read_file(const std::filesystem::path& path);

// Whether the metadata of `path` can be read (following symbolic links).
bool has_metadata(const std::filesystem::path& path);

// A file whose metadata cannot be read (missing, or behind a folder that
// cannot be searched) gives `fallback`; an existing file must read and parse:
// "read json failed: <path>" / "parse json failed: <path>", with the
// operating system's or the parser's text as the cause.
template <class T>
app_core::Result<T> load_json(const std::filesystem::path& path, T fallback,
                              app_core::Result<T> (*parse)(std::string_view)) {
  if (!has_metadata(path)) return fallback;
  auto text = read_file(path);
  if (!text) return std::move(text).error().context("read json failed: " + app_core::path_text(path));
  auto value = parse(*text);
  if (!value) return std::move(value).error().context("parse json failed: " + app_core::path_text(path));
  return value;
}

}  // namespace app_storage::detail
