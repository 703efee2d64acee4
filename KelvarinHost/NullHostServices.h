#pragma once

#include "KelvarinHost/HostServices.h"

namespace kelvarin {

// Services this system does not provide yet. Each does nothing (or fails the way its caller expects a
// failure) and says once, in the log, what it leaves undone, so an operator sees why a feature is
// missing instead of guessing.
HostServices makeNullHostServices();

// The texts the null services answer viewers with.
namespace NullServiceText {
inline constexpr const char* unavailable = "not available on this system";
inline constexpr const char* screenshotFailure = "截图失败：not available on this system";
inline constexpr const char* resolutionUnavailable = "这台电脑暂不支持调整分辨率";
inline constexpr const char* appActionUnavailable = "这台电脑暂不支持应用操作";
inline constexpr const char* fileTransferUnavailable = "这台电脑暂不支持接收文件";
inline constexpr const char* printUnavailable = "这台电脑暂不支持远程打印";
}  // namespace NullServiceText

}  // namespace kelvarin
