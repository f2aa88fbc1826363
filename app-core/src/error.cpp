#include "app_core/error.h"

#include <cstring>

namespace app_core {

std::string Error::full_chain(std::string_view separator) const {
  std::string text;
  for (const auto& message : chain_) {
    if (!text.empty()) text.append(separator);
    text.append(message);
  }
  return text;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace app_core
