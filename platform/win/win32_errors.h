// The Win32 error codes the platform layer produces or tests for, by their Windows names, so that
// both backends speak the same codes.
#pragma once

#include <cstdint>

namespace tolvane::platform {

inline constexpr std::int32_t kErrorFileNotFound = 2;
inline constexpr std::int32_t kErrorPathNotFound = 3;
inline constexpr std::int32_t kErrorTooManyOpenFiles = 4;
inline constexpr std::int32_t kErrorAccessDenied = 5;
inline constexpr std::int32_t kErrorInvalidHandle = 6;
inline constexpr std::int32_t kErrorNotEnoughMemory = 8;
inline constexpr std::int32_t kErrorInvalidData = 13;
inline constexpr std::int32_t kErrorOutOfMemory = 14;
inline constexpr std::int32_t kErrorSharingViolation = 32;
inline constexpr std::int32_t kErrorNotSupported = 50;
inline constexpr std::int32_t kErrorInvalidParameter = 87;
inline constexpr std::int32_t kErrorBrokenPipe = 109;
inline constexpr std::int32_t kErrorSemTimeout = 121;
inline constexpr std::int32_t kErrorDirNotEmpty = 145;
inline constexpr std::int32_t kErrorPipeBusy = 231;
inline constexpr std::int32_t kErrorNoData = 232;
inline constexpr std::int32_t kErrorPipeNotConnected = 233;
inline constexpr std::int32_t kErrorPipeConnected = 535;
inline constexpr std::int32_t kErrorOperationAborted = 995;
inline constexpr std::int32_t kErrorIoPending = 997;
inline constexpr std::int32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::int32_t kErrorServiceDisabled = 1058;
inline constexpr std::int32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::int32_t kErrorProcessAborted = 1067;
// What the service manager reports as the exit code of a service that has not run since the system started.
inline constexpr std::int32_t kErrorServiceNeverStarted = 1077;
inline constexpr std::int32_t kErrorNoSystemResources = 1450;

}  // namespace tolvane::platform
