// The strict readers of the data folder's files on arbitrary bytes. The
// first byte picks the way in, the rest is the file's text:
//   0  parse_settings;
//   1  parse_resources;
//   2  settings.json, 3  resources.json of a data folder that
//      AppStorage::connect opens the way start-up does; an accepted
//      resources.json then goes through the start-up restore into the
//      in-process link backend, which writes the file back.
// What a reader accepts must come back unchanged through the writer and the
// reader; a file the store refuses must be refused with the reader's own
// message under "parse json failed: <path>", as start-up reports it.
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_core/model.h"
#include "app_core/text.h"
#include "app_link/engine.h"
#include "app_storage/storage.h"
#include "scratch_folder.h"
#include "tamsel/runtime_sync.h"

namespace {

namespace fs = std::filesystem;
using fuzz_server::Check;

// The in-process backend hands out link ids from here, in call order.
constexpr std::int32_t kFirstMockLinkId = 1000;

const fs::path& DataDir() {
  static fuzz_server::ScratchFolder folder("json-records");
  return folder.path();
}

void CheckMessages(const app_core::Error& error) {
  for (const auto& message : error.chain()) {
    Check(!message.empty() && app_core::is_valid_utf8(message), "error messages are non-empty UTF-8");
  }
}

template <class T>
void CheckRoundTrip(const T& value, app_core::Result<T> (*parse)(std::string_view)) {
  auto text = app_core::to_pretty_text(app_core::to_json(value));
  Check(text.ok(), "an accepted record can be written");
  auto again = parse(*text);
  Check(again.ok() && *again == value, "an accepted record reads back the same after writing");
}

template <class T>
void ReadText(std::string_view text, app_core::Result<T> (*parse)(std::string_view)) {
  auto value = parse(text);
  if (!value) return CheckMessages(value.error());
  CheckRoundTrip(*value, parse);
}

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  Check(out.good(), "the scratch file can be written");
}

// Opens the data folder with `text` as its file `name`, the way start-up
// does. Absent when the store refuses the file, which it must do exactly
// when the reader refuses the text, with the reader's message as the cause
// of "parse json failed: <path>". Otherwise the value the reader read.
template <class T>
std::optional<std::pair<app_storage::AppStorage, T>> Open(std::string_view name, std::string_view text,
                                                          app_core::Result<T> (*parse)(std::string_view)) {
  const fs::path file = DataDir() / name;
  WriteFile(file, text);
  auto storage = app_storage::AppStorage::connect(DataDir());
  auto direct = parse(text);
  Check(storage.ok() == direct.ok(), "the store refuses exactly what the reader refuses");
  if (storage) return std::pair(std::move(*storage), std::move(*direct));
  const app_core::Error& error = storage.error();
  CheckMessages(error);
  Check(error.chain().size() == 2 && error.message() == "parse json failed: " + app_core::path_text(file) &&
            error.chain()[1] == direct.error().message(),
        "a refused file reads 'parse json failed: <path>' with the reader's message as the cause");
  return std::nullopt;
}

// settings.json as start-up loads it; an accepted one is written back
// through the store and loaded again.
void LoadSettingsFile(std::string_view text) {
  auto opened = Open("settings.json", text, &app_core::parse_settings);
  if (!opened) return;
  auto& [storage, settings] = *opened;
  Check(storage.get_settings() == settings, "the store loads what the reader reads");
  Check(storage.update_settings(settings).ok(), "the loaded settings can be stored again");
  auto reopened = app_storage::AppStorage::connect(DataDir());
  Check(reopened.ok() && reopened->get_settings() == settings, "stored settings load back the same");
}

// resources.json as start-up loads it, then the restore that registers
// every record afresh and writes the new link ids back.
void LoadResourcesFile(std::string_view text) {
  auto opened = Open("resources.json", text, &app_core::parse_resources);
  if (!opened) return;
  auto& [storage, expected] = *opened;
  Check(storage.list_resources() == expected, "the store loads what the reader reads");

  app_link::LinkEngine engine(std::make_shared<app_link::MockBackend>(app_core::AppSettings{}));
  Check(tamsel::restore_persisted_resources(storage, engine).ok(), "the restore writes its link ids");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i].link_id = kFirstMockLinkId + static_cast<std::int32_t>(i);
  }
  Check(storage.list_resources() == expected, "every restored record holds the link id it was registered under");
  if (expected.empty()) return;  // nothing written
  auto reopened = app_storage::AppStorage::connect(DataDir());
  Check(reopened.ok() && reopened->list_resources() == expected, "the restored list loads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::error_code ignored;
  fs::remove(DataDir() / "settings.json", ignored);
  fs::remove(DataDir() / "resources.json", ignored);
  switch (data[0] % 4) {
    case 0: ReadText(text, &app_core::parse_settings); break;
    case 1: ReadText(text, &app_core::parse_resources); break;
    case 2: LoadSettingsFile(text); break;
    case 3: LoadResourcesFile(text); break;
  }
  return 0;
}
