/*
 * Seals or unseals a byte span with the Windows data protection API under the current user's key,
 * mixing in the caller's entropy. Lengths are narrowed to 32 bits, so callers must refuse larger
 * spans first.
 */
#include "platform/files/programdata.h"

#include <windows.h>
#include <dpapi.h>

#include "platform/win/win_handles.h"

namespace tolvane::platform::detail {

std::expected<std::vector<std::uint8_t>, OsError> protect_data_impl(bool protect, std::span<const std::uint8_t> data,
                                                                    std::span<const std::uint8_t> entropy) {
  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()), const_cast<BYTE*>(entropy.data())};
  DATA_BLOB out{};
  const BOOL ok = protect ? CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                          : CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return std::unexpected(last_os_error());
  // The API allocates the output with LocalAlloc; taking ownership before the copy frees it even
  // if the vector throws.
  win::UniqueLocalAlloc owner(out.pbData);
  if (out.cbData == 0 || out.pbData == nullptr) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(out.pbData, out.pbData + out.cbData);
}

}  // namespace tolvane::platform::detail
