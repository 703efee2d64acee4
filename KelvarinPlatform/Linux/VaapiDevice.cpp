/*
 * Looks for a directory entry whose name starts with renderD; a folder that cannot be opened gives
 * an empty listing, hence false.
 */
#include "KelvarinPlatform/Linux/VaapiDevice.h"

#include <filesystem>
#include <system_error>

namespace kelvarin::platform {

namespace {
constexpr const char* kRenderNodeFolder = "/dev/dri";
}

bool VaapiDevice::present() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kRenderNodeFolder, error)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

}  // namespace kelvarin::platform
